// A single-selection list of rows kept in ascending order of their text, letter case
// ignored; equal rows are all kept, a new one after those already there. Each row keeps
// the bytes it was added with, exactly; on screen it shows them decoded as the system's
// 8-bit text, its TAB-separated fields each drawn at a fixed column and elided, so a long
// field never pushes the next one out of its column. Rows come in through addRow() and
// addRows() only; adding many at once ends as adding them one by one in the order given.
//
// The user's gestures come as signals; changes made from code raise none of them:
// - clicked(): the user selected a row, with the mouse or the keyboard;
// - doubleClicked(): a double click of the primary button anywhere in the list, on a row
//   or not;
// - keyPressed(key): a key with a character was pressed in the list (Enter gives '\r').
#pragma once

#include <QList>
#include <QListView>
#include <QStringList>

#include <functional>

namespace platform {

class RowModel;

class SortedListBox final : public QListView
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SortedListBox)

public:
    explicit SortedListBox(QWidget *parent = nullptr);

    // Left edges of the fields within a row, in pixels; the first is normally 0.
    void setColumnPositions(const QList<int> &positions);
    // What a screen reader says of a row, made from its fields as shown; without one, the
    // fields joined by ", ".
    using RowReader = std::function<QString(const QStringList &fields)>;
    void setRowReader(RowReader reader);
    QList<int> columnPositions() const { return m_columns; }

    void addRow(const QByteArray &row);
    // One binary search per new row, and each row already there moved at most once: a long
    // listing that comes in a few batches stays linear, whatever the order of its rows.
    void addRows(const QList<QByteArray> &rows);
    QByteArray rowAt(int index) const;
    int rowCount() const;
    void clearRows();
    // The selected row, or -1 when none is selected.
    int selectedIndex() const;
    // Selects `row` and makes it current, as a click would, but without clicked().
    void setCurrentRow(int row);

signals:
    void keyPressed(char key);
    void clicked();
    void doubleClicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    QList<int> m_columns{0};
    RowModel *m_rows = nullptr;
};

} // namespace platform
