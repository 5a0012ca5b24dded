// TFileDrag: lets the window area of the widget that owns it take files dropped from the
// file manager, and tells its owner about each drop through three parallel lists and one
// signal. It knows nothing of what a drop means to its owner.
//
// Contract:
// - The owner is the component's parent. Only a QWidget owner is hooked: the component
//   filters the events of the owner and of every widget inside it, present or added later.
//   With any other owner (or none) EnableDrop only records its value and no drop arrives.
// - EnableDrop is false after construction. SetEnableDrop sets the owner's acceptDrops on
//   every call, and while it is false no file drop is taken: not by the component, and not
//   as text by a child such as a QLineEdit, which accepts text drops by default.
// - A file drop is a drag whose URLs hold at least one local file. Its local files are taken
//   wherever it lands on the owner, child widgets included; other URLs are ignored, and a
//   drag without a local file is left to whatever widget it lands on. Widgets inside the
//   owner that are windows of their own (dialogs, message boxes) are not part of its area.
// - OnDrop is raised from the event loop right after the drop event has returned, with the
//   lists already filled. The file manager's drag session has ended by then, so a handler
//   may open modal boxes without holding the file manager up. A drop whose delivery finds
//   EnableDrop switched off in the meantime is discarded.
// - NameWithPath holds each dropped item's full path (native separators), NameOnly the text
//   after its last '/' or backslash, Extension the text after the first dot of that bare
//   name (empty without one). Entry i of each list describes the same item, in the order the
//   file manager gave them. Folders are listed like files. The lists are the component's
//   own: a user may take entries out, and the next drop replaces all three. FileCount is the
//   number of items of the last drop and does not follow such removals.
// - Destruction unhooks the owner and leaves it refusing drops.
//
// The hook is on the owner widget, not on its native window: when the owner destroys and
// re-creates its native window (a change of window flags or of parent does), the event
// filters and the acceptDrops attribute stay with the widget, so drops keep arriving on the
// new window without the component doing anything.
#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <vector>

class QDropEvent;
class QWidget;

class TFileDrag final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TFileDrag)

public:
    explicit TFileDrag(QObject *owner);
    ~TFileDrag() override;

    QStringList &NameWithPath() { return m_nameWithPath; }
    QStringList &NameOnly() { return m_nameOnly; }
    QStringList &Extension() { return m_extension; }
    int FileCount() const { return m_fileCount; }

    bool EnableDrop() const { return m_enableDrop; }
    void SetEnableDrop(bool value);

signals:
    void OnDrop(TFileDrag *sender);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void HookOwner(QObject *owner);
    void UnhookOwner();
    void hookTree(QWidget *top);
    void unhookTree(QWidget *top);
    bool isInOwnerArea(QWidget *widget) const;
    bool handleDragEvent(QDropEvent *event);
    void HandleDroppedFiles(const QStringList &paths);

    QStringList m_nameWithPath;
    QStringList m_nameOnly;
    QStringList m_extension;
    int m_fileCount = 0;
    bool m_enableDrop = false;
    QPointer<QWidget> m_owner;
    // Every widget the filter is installed on, so that unhooking never has to walk a tree
    // that is being torn down (the owner deleting its children deletes us among them).
    std::vector<QPointer<QWidget>> m_hooked;
};
