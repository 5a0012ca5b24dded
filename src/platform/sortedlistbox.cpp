#include "platform/sortedlistbox.h"

#include <QAbstractListModel>
#include <QKeyEvent>
#include <QPainter>
#include <QStyledItemDelegate>

#include <algorithm>

namespace platform {

namespace {

constexpr int TextMargin = 2;
constexpr int ColumnGap = 4;

class ColumnDelegate final : public QStyledItemDelegate
{
public:
    explicit ColumnDelegate(SortedListBox *list)
        : QStyledItemDelegate(list)
        , m_list(list)
    {}

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        const QString text = opt.text;
        opt.text.clear();
        const QWidget *widget = opt.widget;
        QStyle *style = widget ? widget->style() : nullptr;
        if (style)
            style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

        const QList<int> columns = m_list->columnPositions();
        QList<QString> fields = text.split(QLatin1Char('\t'));
        // Fields past the last column share it.
        while (fields.size() > columns.size())
            fields[fields.size() - 2] += QLatin1Char(' ') + fields.takeLast();

        painter->save();
        painter->setFont(opt.font);
        const bool selected = opt.state & QStyle::State_Selected;
        painter->setPen(opt.palette.color(opt.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled,
                                          selected ? QPalette::HighlightedText : QPalette::Text));
        const QRect rect = opt.rect;
        for (int i = 0; i < fields.size(); ++i) {
            const int left = rect.left() + TextMargin + columns[i];
            const int right = i + 1 < columns.size() ? rect.left() + TextMargin + columns[i + 1] - ColumnGap
                                                     : rect.right();
            const QRect cell(left, rect.top(), std::max(0, right - left), rect.height());
            const QString shown = opt.fontMetrics.elidedText(fields[i], Qt::ElideRight, cell.width());
            painter->drawText(cell, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
        }
        painter->restore();
    }

private:
    SortedListBox *m_list;
};

struct Row
{
    QByteArray raw;
    QString shown;
};

bool sortsBefore(const Row &a, const Row &b)
{
    return QString::compare(a.shown, b.shown, Qt::CaseInsensitive) < 0;
}

} // namespace

// The rows in the order shown, each with its bytes and its text as shown.
class RowModel final : public QAbstractListModel
{
    Q_DISABLE_COPY_MOVE(RowModel)

public:
    explicit RowModel(QObject *parent)
        : QAbstractListModel(parent)
    {}

    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(m_rows.size()); }

    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!index.isValid() || index.row() >= m_rows.size())
            return {};
        const QString &shown = m_rows.at(index.row()).shown;
        if (role == Qt::DisplayRole || role == Qt::EditRole)
            return shown;
        if (role == Qt::ToolTipRole) // made when asked for: most rows never show one
            return QString(shown).replace(QLatin1Char('\t'), QStringLiteral("    "));
        if (role == Qt::AccessibleTextRole) // what a screen reader says of the row
            return m_reader ? m_reader(shown.split(QLatin1Char('\t'))) : QString(shown).replace(QLatin1Char('\t'), QStringLiteral(", "));
        return {};
    }

    void setRowReader(SortedListBox::RowReader reader) { m_reader = std::move(reader); }

    QByteArray rawAt(int index) const { return index >= 0 && index < m_rows.size() ? m_rows.at(index).raw : QByteArray(); }

private:
    SortedListBox::RowReader m_reader;

public:

    // The new rows are sorted among themselves, stably, then announced at the end of the list
    // and moved to their places in one change of layout. Inserting each in its place instead
    // would shift every row after it, once per new row: quadratic over a long listing.
    void addRows(const QList<QByteArray> &rows)
    {
        if (rows.isEmpty())
            return;
        QList<Row> added;
        added.reserve(rows.size());
        for (const QByteArray &raw : rows)
            added.append(Row{raw, QString::fromLocal8Bit(raw)});
        std::stable_sort(added.begin(), added.end(), sortsBefore);

        const qsizetype kept = m_rows.size();
        beginInsertRows({}, int(kept), int(kept + added.size() - 1));
        m_rows.append(added);
        endInsertRows();
        if (kept == 0)
            return;

        emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
        const auto first = m_rows.begin();
        const auto keptEnd = first + kept;
        // Where a row stands once merged: a kept row after the added ones that sort before it, an
        // added one after the kept ones that sort before it or equal it. The selection and the
        // current row follow their rows.
        auto mergedRow = [&](int row) {
            if (row < kept)
                return row + int(std::lower_bound(added.cbegin(), added.cend(), m_rows.at(row), sortsBefore) - added.cbegin());
            return row - int(kept) + int(std::upper_bound(first, keptEnd, m_rows.at(row), sortsBefore) - first);
        };
        const QModelIndexList from = persistentIndexList();
        QModelIndexList to;
        to.reserve(from.size());
        for (const QModelIndex &index : from)
            to.append(this->index(mergedRow(index.row())));

        // From the last added row back, each finds its place among the kept rows not yet moved,
        // after those equal to it; the kept rows behind that place move once, to their end.
        qsizetype unmoved = kept;
        for (qsizetype i = added.size() - 1; i >= 0; --i) {
            const auto place = std::upper_bound(first, first + unmoved, added.at(i), sortsBefore);
            std::move_backward(place, first + unmoved, first + unmoved + i + 1);
            unmoved = place - first;
            m_rows[unmoved + i] = std::move(added[i]);
        }
        changePersistentIndexList(from, to);
        emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    }

    void clear()
    {
        beginResetModel();
        m_rows.clear();
        endResetModel();
    }

private:
    QList<Row> m_rows;
};

SortedListBox::SortedListBox(QWidget *parent)
    : QListView(parent)
    , m_rows(new RowModel(this))
{
    setModel(m_rows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setUniformItemSizes(true);
    setTextElideMode(Qt::ElideRight);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setItemDelegate(new ColumnDelegate(this));
}

void SortedListBox::setRowReader(RowReader reader)
{
    m_rows->setRowReader(std::move(reader));
}

void SortedListBox::setColumnPositions(const QList<int> &positions)
{
    m_columns = positions.isEmpty() ? QList<int>{0} : positions;
    viewport()->update();
}

void SortedListBox::addRow(const QByteArray &row)
{
    m_rows->addRows({row});
}

void SortedListBox::addRows(const QList<QByteArray> &rows)
{
    m_rows->addRows(rows);
}

QByteArray SortedListBox::rowAt(int index) const
{
    return m_rows->rawAt(index);
}

int SortedListBox::rowCount() const
{
    return m_rows->rowCount();
}

void SortedListBox::clearRows()
{
    m_rows->clear();
}

int SortedListBox::selectedIndex() const
{
    const QModelIndexList selected = selectionModel()->selectedIndexes();
    return selected.isEmpty() ? -1 : selected.first().row();
}

void SortedListBox::setCurrentRow(int row)
{
    setCurrentIndex(m_rows->index(row));
}

void SortedListBox::mousePressEvent(QMouseEvent *event)
{
    QListView::mousePressEvent(event);
    if (indexAt(event->position().toPoint()).isValid())
        emit clicked();
}

void SortedListBox::mouseDoubleClickEvent(QMouseEvent *event)
{
    QListView::mouseDoubleClickEvent(event);
    if (event->button() == Qt::LeftButton)
        emit doubleClicked();
}

void SortedListBox::keyPressEvent(QKeyEvent *event)
{
    const int before = selectedIndex();
    const QString text = event->text();
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        emit keyPressed('\r');
        return;
    }
    QListView::keyPressEvent(event);
    if (selectedIndex() != before)
        emit clicked();
    if (text.size() == 1 && text.at(0).unicode() < 0x100)
        emit keyPressed(char(text.at(0).unicode()));
}

} // namespace platform
