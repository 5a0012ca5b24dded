/*
 * Drives the client's form through key, mouse and drop events while m_peer plays the server. A
 * modal dialog runs its own event loop and holds up the test's code, so timers find and answer it
 * from within. The login helpers build on one another: connectAs sends the credentials, the peer's
 * lines complete the login, and answerListing serves the directory. Each waits for the client's
 * text before the peer replies.
 */
#include "fixture.h"

#include "platform/sortedlistbox.h"
#include "platform/statuspanels.h"

#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QFileDialog>
#include <QLineEdit>
#include <QMimeData>
#include <QUrl>
#include <QPushButton>
#include <QTest>
#include <QWindow>


BoxAnswerer::BoxAnswerer()
{
    m_timer.setInterval(10);
    connect(&m_timer, &QTimer::timeout, this, &BoxAnswerer::poll);
    m_timer.start();
}

QMessageBox *BoxAnswerer::openBox() const
{
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    return box && box->isVisible() ? box : nullptr;
}

void BoxAnswerer::poll()
{
    QMessageBox *box = openBox();
    // A box may still be visible at the next tick after its click. The mark keeps it from using up
    // the answer meant for the box after it. Without a queued answer the box stays open.
    if (!box || m_answers.isEmpty() || box->property("answered").toBool())
        return;
    box->setProperty("answered", true);
    BoxSeen seen{box->text(), box->windowTitle(), box->icon(), box->standardButtons(), QMessageBox::NoButton};
    if (QPushButton *defaultButton = box->defaultButton())
        seen.defaultButton = box->standardButton(defaultButton);
    // Recorded before the click, which closes the box and may let the client open another.
    m_seen.append(seen);
    // The queued answer must be a button the box has, since button() returns null for any other.
    box->button(m_answers.takeFirst())->click();
}

// The count is compared with all boxes in m_seen, not only those that open after this call.
bool BoxAnswerer::waitForBoxes(int count, int ms)
{
    return waitUntil([&] { return m_seen.size() >= count; }, ms);
}

// Returns the path when everything was written, otherwise an empty string, which callers can test.
QString writeFile(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size() ? path : QString();
}

void dropFiles(QWidget *target, const QStringList &paths)
{
    QMimeData data;
    QList<QUrl> urls;
    for (const QString &path : paths)
        urls << QUrl::fromLocalFile(path);
    data.setUrls(urls);
    const QPointF at = QPointF(target->rect().center());
    // Null until the widget's window has a native handle, so the form must have been shown before.
    QWindow *window = target->window()->windowHandle();
    const QPointF inWindow = QPointF(target->mapTo(target->window(), at.toPoint()));
    // Enter, move and drop go to the window in the order a platform sends them, with positions in
    // window coordinates; Qt then finds the widget below and drops only where the drag was
    // accepted.
    QDragEnterEvent enter(inWindow.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &enter);
    QDragMoveEvent move(inWindow.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &move);
    QDropEvent drop(inWindow, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &drop);
    QCoreApplication::processEvents();
}

// The shared flag outlives this call and turns true once a dialog has been answered. An empty path
// cancels the dialog.
std::shared_ptr<bool> answerNextFileDialog(const QString &path)
{
    auto answered = std::make_shared<bool>(false);
    auto *timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, path, answered] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        // Stopped before the dialog is touched, so that events handled meanwhile cannot answer
        // twice.
        timer->stop();
        timer->deleteLater();
        *answered = true;
        if (path.isEmpty()) {
            dialog->reject();
            return;
        }
        // This is the object name inside Qt's own widget dialog; a native file dialog has no such
        // child.
        auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        name->setText(path);
        QTest::keyClick(name, Qt::Key_Return);
    });
    timer->start();
    return answered;
}

ClientFixture::ClientFixture()
    : m_form(std::make_unique<Tparvelform>())
{
    m_form->session().setServer(QStringLiteral("127.0.0.1"), m_peer.port());
    // Counts the form's requests to exit, so a test can check them.
    m_form->exitAction = [this] { ++m_exitCalls; };
    m_form->show();
    m_form->activateWindow(); // access keys work only in the active window
    (void)QTest::qWaitForWindowActive(m_form.get());
}

QString ClientFixture::panel(Panel which)
{
    return control<platform::StatusPanels>("statusbar")->panelText(int(which));
}

QStringList ClientFixture::classes()
{
    auto *list = control<QComboBox>("classlistbox");
    QStringList items;
    for (int i = 0; i < list->count(); ++i)
        items << list->itemText(i);
    return items;
}

QList<QByteArray> ClientFixture::rows()
{
    auto *list = control<platform::SortedListBox>("filelistbox");
    QList<QByteArray> result;
    for (int i = 0; i < list->rowCount(); ++i)
        result << list->rowAt(i);
    return result;
}

void ClientFixture::selectRow(int index)
{
    auto *list = control<platform::SortedListBox>("filelistbox");
    // Item views take mouse events on their viewport, and visualRect uses its coordinates.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(index, 0)).center());
}

void ClientFixture::pickClass(int index)
{
    auto *list = control<QComboBox>("classlistbox");
    list->setFocus();
    // The sign gives the direction: from 3 to 1 is -2, two presses of Up. The classes in between
    // are selected on the way.
    const int steps = index - list->currentIndex();
    for (int i = 0; i < std::abs(steps); ++i)
        QTest::keyClick(list, steps > 0 ? Qt::Key_Down : Qt::Key_Up);
}

bool ClientFixture::connectAs(const QByteArray &user, const QByteArray &password)
{
    QTest::keyClicks(control<QLineEdit>("usernameedit"), QString::fromLatin1(user));
    QTest::keyClicks(control<QLineEdit>("passwordedit"), QString::fromLatin1(password));
    QTest::mouseClick(control<QPushButton>("connectbutton"), Qt::LeftButton);
    return m_peer.waitForConnection() && m_peer.waitForReceived(user + "\r\n" + password + "\r\n");
}

// Stops with the DIR request unanswered, leaving the listing to the test.
bool ClientFixture::logInUntilListing()
{
    if (!connectAs("ada", "pw"))
        return false;
    m_peer.sendLines({"Hi", ".OK", "Ada", "CS101", ".OK"});
    return m_peer.waitForReceived("SYNC\r\nDIR\r\n");
}

bool ClientFixture::logIn(const QList<QByteArray> &listing, const QByteArray &classes, const QByteArray &greeting)
{
    if (!connectAs("student", "secret"))
        return false;
    // Drops the credentials before the peer replies; done later, it could discard the client's
    // next request.
    m_peer.takeReceived();
    m_peer.sendLines({greeting, ".OK", "Ada Student", classes, ".OK"});
    return answerListing(listing);
}

bool ClientFixture::answerListing(const QList<QByteArray> &listing, const QByteArray &terminator)
{
    if (!m_peer.waitForReceived("SYNC\r\nDIR\r\n"))
        return false;
    m_peer.takeReceived();
    // The first line answers the client's SYNC, the rest its DIR.
    m_peer.sendLines(QList<QByteArray>{".SYNC"} + listing + QList<QByteArray>{terminator});
    // The session waiting for nothing shows that the listing has been read to its end.
    return waitUntil([this] { return m_form->session().awaiting() == awNothing; });
}
