#include "platform/sortedlistbox.h"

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

// A row keeps its bytes and its shown text as plain members: the search for a new row's
// place reads them by reference, where the item's data() would hand out a copy through a
// QVariant for every comparison.
class Row final : public QListWidgetItem
{
public:
    static constexpr int Kind = QListWidgetItem::UserType;

    explicit Row(const QByteArray &raw)
        : QListWidgetItem(nullptr, Kind)
        , m_raw(raw)
        , m_text(QString::fromLocal8Bit(raw))
    {}

    const QByteArray &raw() const { return m_raw; }
    const QString &shown() const { return m_text; }

    QVariant data(int role) const override
    {
        if (role == Qt::DisplayRole || role == Qt::EditRole)
            return m_text;
        if (role == Qt::ToolTipRole) // made when asked for: most rows never show one
            return QString(m_text).replace(QLatin1Char('\t'), QStringLiteral("    "));
        return QListWidgetItem::data(role);
    }

private:
    QByteArray m_raw;
    QString m_text;
};

const Row *asRow(const QListWidgetItem *entry)
{
    return entry && entry->type() == Row::Kind ? static_cast<const Row *>(entry) : nullptr;
}

} // namespace

SortedListBox::SortedListBox(QWidget *parent)
    : QListWidget(parent)
{
    setSelectionMode(QAbstractItemView::SingleSelection);
    setUniformItemSizes(true);
    setTextElideMode(Qt::ElideRight);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setItemDelegate(new ColumnDelegate(this));
}

void SortedListBox::setColumnPositions(const QList<int> &positions)
{
    m_columns = positions.isEmpty() ? QList<int>{0} : positions;
    viewport()->update();
}

void SortedListBox::addRow(const QByteArray &row)
{
    auto *entry = new Row(row);
    const QString &text = entry->shown();
    int low = 0;
    int high = count();
    while (low < high) {
        const int mid = (low + high) / 2;
        if (QString::compare(static_cast<const Row *>(item(mid))->shown(), text, Qt::CaseInsensitive) <= 0)
            low = mid + 1;
        else
            high = mid;
    }
    insertItem(low, entry);
}

QByteArray SortedListBox::rowAt(int index) const
{
    const Row *entry = asRow(item(index));
    return entry ? entry->raw() : QByteArray();
}

void SortedListBox::clearRows()
{
    clear();
}

int SortedListBox::selectedIndex() const
{
    const QModelIndexList selected = selectionModel()->selectedIndexes();
    return selected.isEmpty() ? -1 : selected.first().row();
}

void SortedListBox::mousePressEvent(QMouseEvent *event)
{
    QListWidget::mousePressEvent(event);
    if (itemAt(event->position().toPoint()))
        emit clicked();
}

void SortedListBox::mouseDoubleClickEvent(QMouseEvent *event)
{
    QListWidget::mouseDoubleClickEvent(event);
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
    QListWidget::keyPressEvent(event);
    if (selectedIndex() != before)
        emit clicked();
    if (text.size() == 1 && text.at(0).unicode() < 0x100)
        emit keyPressed(char(text.at(0).unicode()));
}

} // namespace platform
