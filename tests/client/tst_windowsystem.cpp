// What the window system is given for the program's windows: every caption exactly as the
// window sets it, nothing appended. Runs on an X server and reads the windows' properties
// there, as a window manager does.
#include "fixture.h"

#include "app/appnames.h"
#include "help/helpf.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>

#include <xcb/xcb.h>

#include <cstdlib>

namespace {

xcb_connection_t *connection()
{
    return qApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

QByteArray property(QWidget *window, const char *name)
{
    xcb_connection_t *c = connection();
    xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, qstrlen(name), name), nullptr);
    if (!atom)
        return {};
    const xcb_get_property_cookie_t cookie =
        xcb_get_property(c, 0, xcb_window_t(window->winId()), atom->atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096);
    std::free(atom);
    xcb_get_property_reply_t *reply = xcb_get_property_reply(c, cookie, nullptr);
    if (!reply)
        return {};
    const QByteArray value(static_cast<const char *>(xcb_get_property_value(reply)),
                           xcb_get_property_value_length(reply));
    std::free(reply);
    return value;
}

// The caption a window manager shows in the title bar and the task bar.
QString caption(QWidget *window)
{
    return QString::fromUtf8(property(window, "_NET_WM_NAME"));
}

// Runs `open`, which brings up a modal window, and closes that window again; returns what
// `look` found in it, or nothing when no window came within the time limit.
QString lookAtNextModal(const std::function<void()> &open, const std::function<QString(QWidget *)> &look)
{
    QString found;
    bool seen = false;
    QTimer poller;
    QObject::connect(&poller, &QTimer::timeout, [&] {
        auto *modal = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (seen || !modal || !modal->isVisible())
            return;
        seen = true;
        found = look(modal);
        modal->reject();
    });
    poller.start(10);
    open();
    waitUntil([&] { return seen; });
    return found;
}

} // namespace

enum class Window { Main, Help, Box, OpenDialog, SaveDialog };

class TestWindowSystem final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void captions_data();
    void captions();
};

void TestWindowSystem::initTestCase()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("needs an X server; ctest runs this test on one of its own when Xvfb is installed");
    setApplicationNames();
}

void TestWindowSystem::captions_data()
{
    QTest::addColumn<Window>("window");
    QTest::addColumn<QString>("caption");
    QTest::newRow("main window") << Window::Main << "Parvel Assignment";
    QTest::newRow("help") << Window::Help << "Help";
    QTest::newRow("message box") << Window::Box << "Error!";
    QTest::newRow("open dialog") << Window::OpenDialog << "Select File to Send";
    QTest::newRow("save dialog") << Window::SaveDialog << "Save Received File As...";
}

void TestWindowSystem::captions()
{
    QFETCH(Window, window);
    QFETCH(QString, caption);

    ClientFixture f;
    Thelpform help(&f.form());
    f.form().helpform = &help;
    QVERIFY(f.logIn({"\"essay.txt\",3,\"t\""}));
    if (window == Window::SaveDialog)
        f.selectRow(0);

    const char *button = "";
    switch (window) {
    case Window::Main:
        QCOMPARE(::caption(&f.form()), caption);
        return;
    case Window::Help: button = "helpbutton"; break;
    case Window::Box: // Receive File with no row selected
    case Window::SaveDialog: button = "receivebutton"; break;
    case Window::OpenDialog: button = "sendbutton"; break;
    }
    const QString shown = lookAtNextModal(
        [&] { QTest::mouseClick(f.control<QPushButton>(button), Qt::LeftButton); }, ::caption);
    QCOMPARE(shown, caption);
}

QTEST_MAIN(TestWindowSystem)
#include "tst_windowsystem.moc"
