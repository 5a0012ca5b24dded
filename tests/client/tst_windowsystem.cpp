// What the window system is given for the program's windows: every caption exactly as the
// window sets it, nothing appended, and which windows the user may resize. Runs on an X
// server and reads the windows' properties there, as a window manager does.
#include "fixture.h"

#include "app/appnames.h"
#include "help/helpf.h"

#include <QApplication>
#include <QPushButton>
#include <QtEndian>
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

// Whether the window manager lets the user resize the window: not when the size hints
// give equal least and largest sizes. The hints are 32-bit fields: the flags, four unused,
// the least width and height, the largest width and height, and more.
bool resizable(QWidget *window)
{
    constexpr quint32 HasLeast = 1 << 4;
    constexpr quint32 HasLargest = 1 << 5;
    const QByteArray hints = property(window, "WM_NORMAL_HINTS");
    if (hints.size() < 9 * 4)
        return true;
    const auto field = [&](int index) { return qFromUnaligned<quint32>(hints.constData() + 4 * index); };
    const bool fixed = (field(0) & HasLeast) && (field(0) & HasLargest) && field(5) == field(7) && field(6) == field(8);
    return !fixed;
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

enum class Window { Main, Help, Box, OpenDialog, SaveDialog };

// Brings `window` up as the user does, in a logged-in window with one file listed, and
// returns what `look` found in it; a modal window is closed again.
QString lookAt(Window window, const std::function<QString(QWidget *)> &look)
{
    ClientFixture f;
    Thelpform help(QStringLiteral("help@course.example"), &f.form());
    f.form().helpform = &help;
    if (!f.logIn({"\"essay.txt\",3,\"t\""}))
        return QStringLiteral("not logged in");
    if (window == Window::SaveDialog)
        f.selectRow(0);

    const char *button = "";
    switch (window) {
    case Window::Main: return look(&f.form());
    case Window::Help: button = "helpbutton"; break;
    case Window::Box: // Receive File with no row selected
    case Window::SaveDialog: button = "receivebutton"; break;
    case Window::OpenDialog: button = "sendbutton"; break;
    }
    return lookAtNextModal([&] { QTest::mouseClick(f.control<QPushButton>(button), Qt::LeftButton); }, look);
}

} // namespace

class TestWindowSystem final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void captions_data();
    void captions();
    void resizing_data();
    void resizing();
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
    QCOMPARE(lookAt(window, ::caption), caption);
}

void TestWindowSystem::resizing_data()
{
    QTest::addColumn<Window>("window");
    QTest::addColumn<QString>("resizing");
    QTest::newRow("main window") << Window::Main << "fixed";
    QTest::newRow("help") << Window::Help << "fixed";
    QTest::newRow("open dialog") << Window::OpenDialog << "resizable";
    QTest::newRow("save dialog") << Window::SaveDialog << "fixed";
}

void TestWindowSystem::resizing()
{
    QFETCH(Window, window);
    QFETCH(QString, resizing);
    QCOMPARE(lookAt(window, [](QWidget *shown) { return ::resizable(shown) ? "resizable" : "fixed"; }), resizing);
}

QTEST_MAIN(TestWindowSystem)
#include "tst_windowsystem.moc"
