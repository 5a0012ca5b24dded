#include "filedrag/filedrag.h"

#include <QChildEvent>
#include <QDir>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

#include <algorithm>

namespace {

bool isSeparator(QChar c)
{
    return c == u'/' || c == u'\\';
}

// The local files among a drag's URLs, in the file manager's order. A folder may come with
// a trailing separator; it is cut so that the folder has a bare name like any file.
QStringList localFiles(const QMimeData *mime)
{
    QStringList paths;
    if (!mime || !mime->hasUrls())
        return paths;
    const QList<QUrl> urls = mime->urls();
    for (const QUrl &url : urls) {
        if (!url.isLocalFile())
            continue;
        QString path = QDir::toNativeSeparators(url.toLocalFile());
        while (path.size() > 1 && isSeparator(path.back()) && path.at(path.size() - 2) != u':')
            path.chop(1);
        if (!path.isEmpty())
            paths.append(path);
    }
    return paths;
}

} // namespace

TFileDrag::TFileDrag(QObject *owner)
    : QObject(owner)
{
    HookOwner(owner);
    SetEnableDrop(m_enableDrop);
}

TFileDrag::~TFileDrag()
{
    UnhookOwner();
    SetEnableDrop(false);
}

void TFileDrag::SetEnableDrop(bool value)
{
    m_enableDrop = value;
    if (m_owner)
        m_owner->setAcceptDrops(value);
}

void TFileDrag::HookOwner(QObject *owner)
{
    auto *widget = qobject_cast<QWidget *>(owner);
    if (!widget) {
        m_enableDrop = false;
        return;
    }
    m_owner = widget;
    hookTree(widget);
}

void TFileDrag::UnhookOwner()
{
    for (const QPointer<QWidget> &widget : m_hooked) {
        if (widget)
            widget->removeEventFilter(this);
    }
    m_hooked.clear();
}

void TFileDrag::hookTree(QWidget *top)
{
    std::erase_if(m_hooked, [](const QPointer<QWidget> &widget) { return widget.isNull(); });
    QList<QWidget *> widgets = top->findChildren<QWidget *>();
    widgets.prepend(top);
    for (QWidget *widget : std::as_const(widgets)) {
        // Installing twice only moves the filter to the front, but the list must not grow.
        widget->installEventFilter(this);
        if (std::find(m_hooked.begin(), m_hooked.end(), widget) == m_hooked.end())
            m_hooked.emplace_back(widget);
    }
}

void TFileDrag::unhookTree(QWidget *top)
{
    // A removed child may be in the middle of its destruction: QObject calls only.
    QObject *object = top;
    object->removeEventFilter(this);
    const QList<QObject *> descendants = object->findChildren<QObject *>();
    for (QObject *descendant : descendants)
        descendant->removeEventFilter(this);
}

bool TFileDrag::isInOwnerArea(QWidget *widget) const
{
    // Decided when the event comes rather than when the filter is installed, because a
    // widget can become or stop being a window of its own at any time.
    for (QWidget *w = widget; w; w = w->parentWidget()) {
        if (w == m_owner)
            return true;
        if (w->isWindow())
            return false;
    }
    return false;
}

bool TFileDrag::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::ChildAdded: {
        QObject *child = static_cast<QChildEvent *>(event)->child();
        if (child->isWidgetType())
            hookTree(static_cast<QWidget *>(child));
        break;
    }
    case QEvent::ChildRemoved: {
        QObject *child = static_cast<QChildEvent *>(event)->child();
        if (child->isWidgetType())
            unhookTree(static_cast<QWidget *>(child));
        break;
    }
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        if (watched->isWidgetType() && isInOwnerArea(static_cast<QWidget *>(watched)))
            return handleDragEvent(static_cast<QDropEvent *>(event));
        break;
    default:
        break;
    }
    return false;
}

// Returns whether the event was taken here, which keeps it from the widget it was sent to.
bool TFileDrag::handleDragEvent(QDropEvent *event)
{
    const QStringList paths = localFiles(event->mimeData());
    if (paths.isEmpty())
        return false;

    if (!m_enableDrop) {
        event->ignore();
        return true;
    }
    // The files are only read, never moved: a move accepted here could make the file
    // manager think the originals are no longer needed.
    const Qt::DropActions possible = event->possibleActions();
    if (possible.testFlag(Qt::CopyAction)) {
        event->setDropAction(Qt::CopyAction);
    } else if (possible.testFlag(Qt::LinkAction)) {
        event->setDropAction(Qt::LinkAction);
    } else {
        event->ignore();
        return true;
    }
    event->accept();

    if (event->type() == QEvent::Drop) {
        // Delivered once the drop event has returned and the drag session is over, the way
        // a posted message would be; the paths are copied because the mime data goes away.
        QMetaObject::invokeMethod(
            this, [this, paths] { HandleDroppedFiles(paths); }, Qt::QueuedConnection);
    }
    return true;
}

void TFileDrag::HandleDroppedFiles(const QStringList &paths)
{
    if (!m_enableDrop)
        return;

    m_nameWithPath.clear();
    m_nameOnly.clear();
    m_extension.clear();
    m_fileCount = int(paths.size());
    for (const QString &path : paths) {
        const qsizetype separator = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
        const QString bareName = path.mid(separator + 1);
        const qsizetype dot = bareName.indexOf(u'.');
        m_nameWithPath.append(path);
        m_nameOnly.append(bareName);
        m_extension.append(dot < 0 ? QString() : bareName.mid(dot + 1));
    }
    emit OnDrop(this);
}
