#include "filedrag/filedrag.h"

#include <QDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWindow>

#include <memory>

namespace {

// A main window as the component meets it: edits that take text drops by default, a button
// that takes none, and empty space of the window itself.
class OwnerWindow final : public QWidget
{
public:
    OwnerWindow()
    {
        resize(400, 300);
        auto *edit = new QLineEdit(this);
        edit->setObjectName("edit");
        edit->setGeometry(10, 10, 200, 24);
        auto *disabledEdit = new QLineEdit(this);
        disabledEdit->setObjectName("disabledEdit");
        disabledEdit->setGeometry(220, 10, 150, 24);
        disabledEdit->setEnabled(false);
        auto *button = new QPushButton("Send File", this);
        button->setObjectName("button");
        button->setGeometry(10, 50, 100, 30);
    }

    // Widgets that come after the component was made must be covered as well.
    void addGroupWithEdit()
    {
        auto *group = new QGroupBox("Later", this);
        group->setObjectName("group");
        group->setGeometry(10, 100, 300, 100);
        auto *edit = new QLineEdit(group);
        edit->setObjectName("groupEdit");
        edit->setGeometry(10, 30, 200, 24);
        group->show();
    }

    using QWidget::create;
    using QWidget::destroy;
};

struct DropResult
{
    bool enterAccepted = false;
    bool dropAccepted = false;
    Qt::DropAction action = Qt::IgnoreAction;
};

constexpr Qt::DropActions FileManagerActions = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;

// Sends one whole drag, as the platform delivers it, to the window under `pos` (in `top`'s
// coordinates). The drop is sent even when the drag was refused, so that a refusal is seen
// to hold at every step, not only because a real platform would stop early.
DropResult dragAndDrop(QWidget *top, QPoint pos, const QMimeData &mime,
                       Qt::DropActions actions = FileManagerActions)
{
    QWindow *window = top->windowHandle();
    DropResult result;
    QDragEnterEvent enter(pos, actions, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &enter);
    result.enterAccepted = enter.isAccepted();
    QDragMoveEvent move(pos, actions, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &move);
    QDropEvent drop(pos, actions, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &drop);
    result.dropAccepted = drop.isAccepted();
    result.action = drop.dropAction();
    // Deliveries are queued behind the drop event; let them run.
    QCoreApplication::processEvents();
    return result;
}

DropResult dropOnWidget(QWidget *target, const QMimeData &mime,
                        Qt::DropActions actions = FileManagerActions)
{
    QWidget *top = target->window();
    return dragAndDrop(top, target->mapTo(top, target->rect().center()), mime, actions);
}

// A file manager offers the paths as plain text too, which an edit would insert.
std::unique_ptr<QMimeData> filesMime(const QStringList &paths)
{
    auto mime = std::make_unique<QMimeData>();
    QList<QUrl> urls;
    for (const QString &path : paths)
        urls.append(QUrl::fromLocalFile(path));
    mime->setUrls(urls);
    mime->setText(paths.join(u'\n'));
    return mime;
}

// What the handler saw when OnDrop was raised.
struct Delivery
{
    TFileDrag *sender = nullptr;
    QStringList nameWithPath;
    QStringList nameOnly;
    QStringList extension;
    int fileCount = -1;
};

} // namespace

class TestFileDrag final : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<OwnerWindow> m_window;
    QList<Delivery> m_deliveries;

    void record(TFileDrag &drag)
    {
        connect(&drag, &TFileDrag::OnDrop, this, [this](TFileDrag *sender) {
            m_deliveries.append({sender, sender->NameWithPath(), sender->NameOnly(),
                                 sender->Extension(), sender->FileCount()});
        });
    }

    QWidget *child(const char *name) const { return m_window->findChild<QWidget *>(name); }

private slots:
    void init()
    {
        m_deliveries.clear();
        m_window = std::make_unique<OwnerWindow>();
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }
    void cleanup() { m_window.reset(); }

    void dropListsEveryItemInOrder_data();
    void dropListsEveryItemInOrder();
    void secondDropReplacesTheLists();
    void fileDropAnywhereOnTheOwner_data();
    void fileDropAnywhereOnTheOwner();
    void onlyLocalFilesAreTaken_data();
    void onlyLocalFilesAreTaken();
    void dropIsTakenAsACopy_data();
    void dropIsTakenAsACopy();
    void dialogsOfTheOwnerAreNotItsArea();
    void dropSwitchedOffBeforeDeliveryIsDiscarded();
    void nonWidgetOwnerNeverGetsADrop();
    void destructionUnhooksTheOwner();
    void ownerDeletedWithTheComponent();
    void ownerRecreatingItsWindowKeepsDrops();
};

void TestFileDrag::dropListsEveryItemInOrder_data()
{
    QTest::addColumn<QByteArray>("uriList");
    // The same five items, once as Qt writes them and once as the bytes a file manager puts
    // on the clipboard (percent-encoded UTF-8, CRLF, a folder with its trailing slash).
    QStringList paths{
        "/home/student/hand in/essay final.txt", "/home/student/Übung/résumé.pdf",
        "/home/student/my.dir/README", "/home/student/archive.tar.gz",
        "/home/student/project.v2"};
    QTest::newRow("written by Qt") << filesMime(paths)->data("text/uri-list");
    QTest::newRow("file manager bytes")
        << QByteArray("file:///home/student/hand%20in/essay%20final.txt\r\n"
                      "file:///home/student/%C3%9Cbung/r%C3%A9sum%C3%A9.pdf\r\n"
                      "file:///home/student/my.dir/README\r\n"
                      "file:///home/student/archive.tar.gz\r\n"
                      "file:///home/student/project.v2/\r\n");
}

void TestFileDrag::dropListsEveryItemInOrder()
{
    QFETCH(QByteArray, uriList);
    TFileDrag drag(m_window.get());
    record(drag);
    drag.SetEnableDrop(true);

    QMimeData mime;
    mime.setData("text/uri-list", uriList);
    const DropResult result = dragAndDrop(m_window.get(), {350, 250}, mime);
    QVERIFY(result.enterAccepted);
    QVERIFY(result.dropAccepted);

    QCOMPARE(m_deliveries.size(), 1);
    const Delivery &got = m_deliveries.first();
    QCOMPARE(got.sender, &drag);
    QCOMPARE(got.fileCount, 5);
    QCOMPARE(got.nameWithPath,
             QStringList({"/home/student/hand in/essay final.txt", "/home/student/Übung/résumé.pdf",
                          "/home/student/my.dir/README", "/home/student/archive.tar.gz",
                          "/home/student/project.v2"}));
    QCOMPARE(got.nameOnly, QStringList({"essay final.txt", "résumé.pdf", "README",
                                        "archive.tar.gz", "project.v2"}));
    QCOMPARE(got.extension, QStringList({"txt", "pdf", "", "tar.gz", "v2"}));
    // The handler saw the lists the component keeps.
    QCOMPARE(drag.NameWithPath(), got.nameWithPath);
}

void TestFileDrag::secondDropReplacesTheLists()
{
    TFileDrag drag(m_window.get());
    record(drag);
    drag.SetEnableDrop(true);

    dropOnWidget(child("button"), *filesMime({"/a/one.txt", "/a/two.c", "/a/three"}));
    QCOMPARE(m_deliveries.size(), 1);
    // The main window takes names off the front as it sends them.
    drag.NameWithPath().removeFirst();
    QCOMPARE(drag.NameWithPath().size(), 2);
    QCOMPARE(drag.FileCount(), 3);

    dropOnWidget(child("button"), *filesMime({"/b/only.md"}));
    QCOMPARE(m_deliveries.size(), 2);
    QCOMPARE(drag.FileCount(), 1);
    QCOMPARE(drag.NameWithPath(), QStringList{"/b/only.md"});
    QCOMPARE(drag.NameOnly(), QStringList{"only.md"});
    QCOMPARE(drag.Extension(), QStringList{"md"});
}

void TestFileDrag::fileDropAnywhereOnTheOwner_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("enabled");
    for (const char *target : {"window", "edit", "disabledEdit", "button", "groupEdit", "group"}) {
        QTest::addRow("%s, enabled", target) << QString(target) << true;
        QTest::addRow("%s, disabled", target) << QString(target) << false;
    }
}

void TestFileDrag::fileDropAnywhereOnTheOwner()
{
    QFETCH(QString, target);
    QFETCH(bool, enabled);
    TFileDrag drag(m_window.get());
    record(drag);
    m_window->addGroupWithEdit();
    // Switched on and, for the refused rows, off again: the last call counts.
    drag.SetEnableDrop(true);
    drag.SetEnableDrop(enabled);
    QCOMPARE(drag.EnableDrop(), enabled);
    QCOMPARE(m_window->acceptDrops(), enabled);

    auto mime = filesMime({"/home/student/essay.txt"});
    const DropResult result = target == "window"
        ? dragAndDrop(m_window.get(), {350, 250}, *mime)
        : dropOnWidget(m_window->findChild<QWidget *>(target), *mime);

    QCOMPARE(result.enterAccepted, enabled);
    QCOMPARE(result.dropAccepted, enabled);
    QCOMPARE(m_deliveries.size(), enabled ? 1 : 0);
    if (enabled) {
        QCOMPARE(result.action, Qt::CopyAction);
        QCOMPARE(drag.NameOnly(), QStringList{"essay.txt"});
    } else {
        QCOMPARE(drag.FileCount(), 0);
        QVERIFY(drag.NameWithPath().isEmpty());
    }
    for (QLineEdit *edit : m_window->findChildren<QLineEdit *>())
        QVERIFY2(edit->text().isEmpty(), qPrintable(edit->objectName() + " took the drop as text"));
}

void TestFileDrag::onlyLocalFilesAreTaken_data()
{
    QTest::addColumn<QList<QUrl>>("urls");
    QTest::addColumn<QStringList>("taken");
    QTest::newRow("web address only") << QList<QUrl>{QUrl("https://example.org/essay.txt")}
                                      << QStringList();
    QTest::newRow("remote share only") << QList<QUrl>{QUrl("sftp://lab.example.org/home/s/a.c")}
                                       << QStringList();
    QTest::newRow("mixed") << QList<QUrl>{QUrl("https://example.org/x.txt"),
                                          QUrl::fromLocalFile("/tmp/first.c"),
                                          QUrl("ftp://example.org/y.txt"),
                                          QUrl::fromLocalFile("/tmp/second.h")}
                           << QStringList{"/tmp/first.c", "/tmp/second.h"};
}

void TestFileDrag::onlyLocalFilesAreTaken()
{
    QFETCH(QList<QUrl>, urls);
    QFETCH(QStringList, taken);
    TFileDrag drag(m_window.get());
    record(drag);
    drag.SetEnableDrop(true);

    QMimeData mime;
    mime.setUrls(urls);
    const DropResult result = dragAndDrop(m_window.get(), {350, 250}, mime);
    QCOMPARE(result.dropAccepted, !taken.isEmpty());
    if (taken.isEmpty()) {
        QVERIFY(m_deliveries.isEmpty());
        return;
    }
    QCOMPARE(m_deliveries.size(), 1);
    QCOMPARE(drag.NameWithPath(), taken);
    QCOMPARE(drag.FileCount(), taken.size());
}

void TestFileDrag::dropIsTakenAsACopy_data()
{
    QTest::addColumn<Qt::DropActions>("offered");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<Qt::DropAction>("taken");
    QTest::newRow("copy proposed") << FileManagerActions << Qt::KeyboardModifiers()
                                   << Qt::CopyAction;
    QTest::newRow("move proposed with shift") << FileManagerActions
                                              << Qt::KeyboardModifiers(Qt::ShiftModifier)
                                              << Qt::CopyAction;
    QTest::newRow("link only") << Qt::DropActions(Qt::LinkAction) << Qt::KeyboardModifiers()
                               << Qt::LinkAction;
    QTest::newRow("move only") << Qt::DropActions(Qt::MoveAction) << Qt::KeyboardModifiers()
                               << Qt::IgnoreAction;
}

void TestFileDrag::dropIsTakenAsACopy()
{
    // Accepting a move could let the source drop its originals; the files are only read.
    QFETCH(Qt::DropActions, offered);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(Qt::DropAction, taken);
    TFileDrag drag(m_window.get());
    record(drag);
    drag.SetEnableDrop(true);

    auto mime = filesMime({"/tmp/a.txt"});
    const QPoint pos = child("button")->geometry().center();
    QDragEnterEvent enter(pos, offered, mime.get(), Qt::LeftButton, modifiers);
    QCoreApplication::sendEvent(m_window->windowHandle(), &enter);
    QDragMoveEvent move(pos, offered, mime.get(), Qt::LeftButton, modifiers);
    QCoreApplication::sendEvent(m_window->windowHandle(), &move);
    QDropEvent drop(pos, offered, mime.get(), Qt::LeftButton, modifiers);
    QCoreApplication::sendEvent(m_window->windowHandle(), &drop);
    QCoreApplication::processEvents();

    const bool accepted = taken != Qt::IgnoreAction;
    QCOMPARE(move.isAccepted(), accepted);
    QCOMPARE(drop.isAccepted(), accepted);
    if (accepted) {
        QCOMPARE(move.dropAction(), taken);
        QCOMPARE(drop.dropAction(), taken);
    }
    QCOMPARE(m_deliveries.size(), accepted ? 1 : 0);
}

void TestFileDrag::dialogsOfTheOwnerAreNotItsArea()
{
    // A message box or file dialog is the owner's child but a window of its own: a drop on it
    // is that window's business, as on a desktop where each window takes its own drops.
    TFileDrag drag(m_window.get());
    record(drag);
    drag.SetEnableDrop(true);
    auto *dialog = new QDialog(m_window.get());
    auto *edit = new QLineEdit(dialog);
    edit->setGeometry(10, 10, 200, 24);
    dialog->resize(300, 100);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));

    auto mime = filesMime({"/tmp/a.txt"});
    dropOnWidget(edit, *mime);
    QVERIFY(m_deliveries.isEmpty());
    QCOMPARE(edit->text(), mime->text());
}

void TestFileDrag::dropSwitchedOffBeforeDeliveryIsDiscarded()
{
    // The main window goes busy between a drop and its delivery: nothing may start then.
    TFileDrag drag(m_window.get());
    record(drag);
    drag.SetEnableDrop(true);
    auto mime = filesMime({"/tmp/a.txt"});
    const QPoint pos = child("button")->geometry().center();
    QDragEnterEvent enter(pos, FileManagerActions, mime.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(m_window->windowHandle(), &enter);
    QDropEvent drop(pos, FileManagerActions, mime.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(m_window->windowHandle(), &drop);
    QVERIFY(drop.isAccepted());
    drag.SetEnableDrop(false);
    QCoreApplication::processEvents();
    QVERIFY(m_deliveries.isEmpty());
    QCOMPARE(drag.FileCount(), 0);
}

void TestFileDrag::nonWidgetOwnerNeverGetsADrop()
{
    // A non-visual owner living inside the window: the component must not reach past it.
    auto *timerOwner = new QTimer(m_window.get());
    TFileDrag drag(timerOwner);
    TFileDrag orphan(nullptr);
    record(drag);
    QCOMPARE(drag.parent(), timerOwner);
    QVERIFY(!drag.EnableDrop());
    QVERIFY(!orphan.EnableDrop());
    drag.SetEnableDrop(true);
    orphan.SetEnableDrop(true);
    QVERIFY(drag.EnableDrop());
    QVERIFY(orphan.EnableDrop());
    QVERIFY(!m_window->acceptDrops());

    m_window->setAcceptDrops(true);
    dragAndDrop(m_window.get(), {350, 250}, *filesMime({"/tmp/a.txt"}));
    dropOnWidget(child("button"), *filesMime({"/tmp/a.txt"}));
    QVERIFY(m_deliveries.isEmpty());
    QCOMPARE(drag.FileCount(), 0);
}

void TestFileDrag::destructionUnhooksTheOwner()
{
    auto drag = std::make_unique<TFileDrag>(m_window.get());
    record(*drag);
    drag->SetEnableDrop(true);
    drag.reset();
    QVERIFY(!m_window->acceptDrops());

    auto mime = filesMime({"/tmp/a.txt"});
    QVERIFY(!dropOnWidget(child("button"), *mime).dropAccepted);
    // The edit has its own behaviour back: it takes the drop as text again.
    auto *edit = static_cast<QLineEdit *>(child("edit"));
    QVERIFY(dropOnWidget(edit, *mime).dropAccepted);
    QCOMPARE(edit->text(), mime->text());
    QVERIFY(m_deliveries.isEmpty());

    // A new component on the same owner starts afresh.
    TFileDrag second(m_window.get());
    record(second);
    QVERIFY(!m_window->acceptDrops());
    second.SetEnableDrop(true);
    dropOnWidget(child("button"), *mime);
    QCOMPARE(m_deliveries.size(), 1);
    QCOMPARE(m_deliveries.first().sender, &second);
}

void TestFileDrag::ownerDeletedWithTheComponent()
{
    // The usual end: the main window goes and takes the component and every child with it,
    // in an order the component does not choose.
    auto *drag = new TFileDrag(m_window.get());
    drag->SetEnableDrop(true);
    m_window->addGroupWithEdit();
    auto *late = new QLineEdit(m_window.get());
    late->show();
    QSignalSpy destroyed(drag, &QObject::destroyed);
    m_window.reset();
    QCOMPARE(destroyed.size(), 1);
}

void TestFileDrag::ownerRecreatingItsWindowKeepsDrops()
{
    TFileDrag drag(m_window.get());
    record(drag);
    drag.SetEnableDrop(true);
    const QPointer<QWindow> before = m_window->windowHandle();
    m_window->hide();
    m_window->destroy();
    QVERIFY(before.isNull());
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    QVERIFY(m_window->windowHandle());

    dropOnWidget(child("edit"), *filesMime({"/tmp/after.txt"}));
    QCOMPARE(m_deliveries.size(), 1);
    QCOMPARE(drag.NameOnly(), QStringList{"after.txt"});
}

QTEST_MAIN(TestFileDrag)
#include "tst_filedrag.moc"
