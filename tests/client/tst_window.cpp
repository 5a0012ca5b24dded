// The main window's looks: controls and their places, and the states Connected and Busy
// give it, driven through the real widgets against a scripted peer.
#include "fixture.h"

#include "accessibility.h"
#include "filedrag/filedrag.h"
#include "help/helpf.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QCompleter>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

// Checks the main window by acting as its user: keys and clicks go to the real widgets, and the
// tests then read geometry, texts, enabled states and timers back from them. Qt Test runs each
// private slot as a test; a slot whose name ends in _data fills a table first, and its partner
// runs once per row, fetching the columns by name. Each test body builds a fresh ClientFixture, a
// window with its scripted peer, so no session or typed text carries over from one row to the
// next. Modal windows block the key or click that opens them, so the tests that meet one schedule
// a timer beforehand to look at it and close it from inside its own event loop.
class TestWindow final : public QObject
{
    Q_OBJECT

private slots:
    void controlsStandWhereTheyBelong_data();
    void controlsStandWhereTheyBelong();
    void windowAndFixedTexts();
    void tabOrder();
    void looks_data();
    void looks();
    void connectNeedsBothFields();
    void enterPressesConnect();
    void enterPressesTheFocusedButton_data();
    void enterPressesTheFocusedButton();
    void progressPanel_data();
    void progressPanel();
    void listClicksRestartTheIdleTimer();
    void helpButtonOpensHelpWithoutRestartingTheTimer();
    void f1OpensHelp();
    void ctrlQClosesAsTheCloseBoxDoes();
    void accessibleControls_data();
    void accessibleControls();
    void spokenNamesFollowTheState();
    void fileDialogsLeaveNoPopupBehind_data();
    void fileDialogsLeaveNoPopupBehind();
};

// Rows are object names with rectangles in the parent's coordinates, as x, y, width, height. The
// status bar closes the window off at the bottom: 330 + 19 = 349, the window height that
// windowAndFixedTexts() expects, and its 407 is the full width.
void TestWindow::controlsStandWhereTheyBelong_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");

    QTest::newRow("usernameedit") << "usernameedit" << QRect(72, 16, 121, 21);
    QTest::newRow("passwordedit") << "passwordedit" << QRect(72, 48, 121, 21);
    QTest::newRow("classlistbox") << "classlistbox" << QRect(240, 48, 113, 21);
    QTest::newRow("connectbutton") << "connectbutton" << QRect(16, 80, 75, 25);
    QTest::newRow("sendbutton") << "sendbutton" << QRect(96, 80, 75, 25);
    QTest::newRow("receivebutton") << "receivebutton" << QRect(176, 80, 75, 25);
    QTest::newRow("deletebutton") << "deletebutton" << QRect(256, 80, 75, 25);
    QTest::newRow("helpbutton") << "helpbutton" << QRect(336, 80, 57, 25);
    QTest::newRow("filelistbox") << "filelistbox" << QRect(24, 128, 369, 193);
    QTest::newRow("nameedit") << "nameedit" << QRect(240, 16, 153, 21);
    QTest::newRow("statusbar") << "statusbar" << QRect(0, 330, 407, 19);
}

void TestWindow::controlsStandWhereTheyBelong()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    ClientFixture f;
    // The lookup goes by object name, so renaming a control breaks its row here even if it has not
    // moved.
    auto *control = f.form().findChild<QWidget *>(name);
    QVERIFY(control);
    QCOMPARE(control->geometry(), geometry);
}

void TestWindow::windowAndFixedTexts()
{
    ClientFixture f;
    QCOMPARE(f.form().windowTitle(), QStringLiteral("Parvel Assignment"));
    QCOMPARE(f.form().size(), QSize(407, 349));
    // Equal minimum and maximum sizes are what keep the user from resizing the window; the fixed
    // rectangles in the table above rely on that.
    QCOMPARE(f.form().minimumSize(), f.form().maximumSize());
    QVERIFY(!(f.form().windowFlags() & Qt::WindowMaximizeButtonHint));

    const QList<std::tuple<const char *, QPoint, QString>> labels{
        {"Label2", {8, 24}, "Username:"}, {"Label3", {8, 56}, "Password:"},     {"Label4", {200, 24}, "Name:"},
        {"Label5", {200, 56}, "Class:"},  {"Label1", {16, 112}, "Filename"},    {"Label6", {136, 112}, "Size (bytes)"},
        {"Label7", {256, 112}, "Time/Date Sent"}};
    // Position and text are compared exactly, but the width only has to be large enough for the
    // text in the label's own font, since fonts differ between machines.
    for (const auto &[name, corner, text] : labels) {
        auto *label = f.control<QLabel>(name);
        QCOMPARE(label->pos(), corner);
        QCOMPARE(label->text(), text);
        QVERIFY(label->width() >= label->fontMetrics().horizontalAdvance(text)); // nothing cut off
    }
    QCOMPARE(f.control<QPushButton>("sendbutton")->text(), QStringLiteral("&Send File"));
    QCOMPARE(f.control<QPushButton>("receivebutton")->text(), QStringLiteral("&Receive File"));
    QCOMPARE(f.control<QPushButton>("deletebutton")->text(), QStringLiteral("&Delete File"));
    QCOMPARE(f.control<QPushButton>("helpbutton")->text(), QStringLiteral("&Help"));

    auto *password = f.control<QLineEdit>("passwordedit");
    QCOMPARE(password->echoMode(), QLineEdit::Password);
    // The mask character is asked of the style, with the edit passed along, because a style may
    // answer differently for each widget. The hint is a character code, hence the int.
    QCOMPARE(password->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, password), int('*'));
    auto *name = f.control<QLineEdit>("nameedit");
    QVERIFY(name->isReadOnly());
    // Read-only alone would still let the field take the focus; disabled and Qt::NoFocus together
    // keep it out of the Tab chain, which is why tabOrder() does not list it.
    QVERIFY(!name->isEnabled());
    QCOMPARE(name->focusPolicy(), Qt::NoFocus);
    // The interval is in milliseconds: 360000 is six minutes.
    QCOMPARE(f.form().Timer1->interval(), 360000);
}

void TestWindow::tabOrder()
{
    ClientFixture f;
    // With every control enabled the focus walks them in this order.
    f.form().SetConnected(true);
    // Being connected disables both edits, and Tab skips disabled controls, so the edits and
    // Connect are enabled by hand to get the whole chain walked in one go.
    f.control<QLineEdit>("usernameedit")->setEnabled(true);
    f.control<QLineEdit>("passwordedit")->setEnabled(true);
    f.control<QPushButton>("connectbutton")->setEnabled(true);
    // The first name stands again at the end, so the walk also proves that Tab wraps round from
    // the file list to the user name.
    const QStringList order{"usernameedit",  "passwordedit", "classlistbox", "connectbutton", "sendbutton",
                            "receivebutton", "deletebutton", "helpbutton",   "filelistbox",   "usernameedit"};
    f.form().activateWindow();
    f.control<QWidget>("usernameedit")->setFocus();
    // The window becomes active only once events have been processed, and no widget has the
    // application's focus before that, so this check retries instead of looking once.
    QTRY_COMPARE(QApplication::focusWidget()->objectName(), order.first());
    // Each Tab goes to whichever control has the focus now, so a wrong step shows up at the first
    // name that differs. Ten names make nine key presses.
    for (int i = 1; i < order.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget()->objectName(), order[i]);
    }
}

// The points in a session at which looks() reads the controls. DisconnectedWhileBusy goes through
// the same steps as ConnectedBusy and then loses the connection.
enum class Situation { StartUp, Connecting, LoggingIn, ConnectedIdle, ConnectedBusy, DisconnectedWhileBusy };

// One row per Situation, with the values in the order of the columns. The class list and the drops
// follow Busy and not Connected: both are on after start-up, without a connection, and both are
// off while a reply is due. The three action buttons need both, connected and not busy.
void TestWindow::looks_data()
{
    QTest::addColumn<Situation>("situation");
    QTest::addColumn<QString>("connectionPanel");
    QTest::addColumn<QString>("connectText");
    QTest::addColumn<bool>("connectEnabled");
    QTest::addColumn<bool>("connectDefault");
    QTest::addColumn<bool>("editsEnabled");
    QTest::addColumn<bool>("actionsEnabled");
    QTest::addColumn<bool>("classesEnabled");
    QTest::addColumn<bool>("timerRunning");
    QTest::addColumn<bool>("dropsAccepted");

    QTest::newRow("after start-up") << Situation::StartUp << "Not Connected." << "Connect" << false << true << true
                                    << false << true << true << true;
    // The edits stay enabled while the connection is being made; they are disabled only from the
    // next row on, when the panel says Connected.
    QTest::newRow("connecting") << Situation::Connecting << "Connecting..." << "Connect" << false << true << true
                                << false << false << true << false;
    QTest::newRow("logging in") << Situation::LoggingIn << "Connected." << "Disconnect" << false << false << false
                                << false << false << true << false;
    QTest::newRow("connected and idle") << Situation::ConnectedIdle << "Connected." << "Disconnect" << true << false
                                        << false << true << true << true << true;
    QTest::newRow("connected and busy") << Situation::ConnectedBusy << "Connected." << "Disconnect" << false << false
                                        << false << false << false << true << false;
    // Differs from the start-up row although both are not connected: the timer has stopped, and
    // the class list and drops stay off because Busy is still set.
    QTest::newRow("disconnected while busy") << Situation::DisconnectedWhileBusy << "Not Connected." << "Connect"
                                             << false << true << true << false << false << false << false;
}

void TestWindow::looks()
{
    QFETCH(Situation, situation);
    QFETCH(QString, connectionPanel);
    QFETCH(QString, connectText);
    QFETCH(bool, connectEnabled);
    QFETCH(bool, connectDefault);
    QFETCH(bool, editsEnabled);
    QFETCH(bool, actionsEnabled);
    QFETCH(bool, classesEnabled);
    QFETCH(bool, timerRunning);
    QFETCH(bool, dropsAccepted);

    ClientFixture f;
    switch (situation) {
    case Situation::StartUp:
        break;
    case Situation::Connecting:
        QTest::keyClicks(f.control<QLineEdit>("usernameedit"), QStringLiteral("u"));
        QTest::keyClicks(f.control<QLineEdit>("passwordedit"), QStringLiteral("p"));
        // Nothing waits after the click, so the checks below meet the window while the connection
        // is still being made.
        QTest::mouseClick(f.control<QPushButton>("connectbutton"), Qt::LeftButton);
        break;
    case Situation::LoggingIn:
        QVERIFY(f.connectAs("u", "p"));
        break;
    case Situation::ConnectedIdle:
        QVERIFY(f.logIn());
        break;
    case Situation::ConnectedBusy:
    case Situation::DisconnectedWhileBusy: {
        QVERIFY(f.logIn());
        auto *classes = f.control<QComboBox>("classlistbox");
        classes->setFocus();
        QTest::keyClick(classes, Qt::Key_Down); // picks CS202: CLASS goes out, the reply is due
        QVERIFY(f.peer().waitForReceived("CLASS CS202\r\n"));
        if (situation == Situation::DisconnectedWhileBusy) {
            // The peer goes away with the reply to CLASS still owed, so the window loses the
            // connection in the middle of an operation. The window learns of it through the event
            // loop, hence the retry on the next line.
            f.peer().closeConnection();
            QTRY_VERIFY(!f.form().Connected);
        }
        break;
    }
    }

    auto *connect = f.control<QPushButton>("connectbutton");
    QCOMPARE(f.panel(Panel::Connection), connectionPanel);
    QCOMPARE(connect->text(), connectText);
    QCOMPARE(connect->isEnabled(), connectEnabled);
    QCOMPARE(connect->isDefault(), connectDefault);
    QCOMPARE(f.control<QLineEdit>("usernameedit")->isEnabled(), editsEnabled);
    QCOMPARE(f.control<QLineEdit>("passwordedit")->isEnabled(), editsEnabled);
    for (const char *name : {"sendbutton", "receivebutton", "deletebutton"})
        QCOMPARE(f.control<QPushButton>(name)->isEnabled(), actionsEnabled);
    QCOMPARE(f.control<QComboBox>("classlistbox")->isEnabled(), classesEnabled);
    QCOMPARE(f.form().Timer1->isActive(), timerRunning);
    QCOMPARE(f.form().FileDrag1->EnableDrop(), dropsAccepted);
    if (situation == Situation::DisconnectedWhileBusy) {
        // Losing the connection empties the user name and the class list but does not end the busy
        // state by itself; that is left to SetBusy(false), whose effect connectNeedsBothFields()
        // checks.
        QCOMPARE(f.control<QLineEdit>("usernameedit")->text(), QString());
        QVERIFY(f.classes().isEmpty());
        QVERIFY(f.form().Busy);
    }
    if (situation == Situation::ConnectedIdle || situation == Situation::LoggingIn) // kept while connected
        QVERIFY(!f.control<QLineEdit>("usernameedit")->text().isEmpty());
}

// Connect must follow the two fields at each keystroke, in both directions: typing the first
// password character enables it, and deleting that character disables it again.
void TestWindow::connectNeedsBothFields()
{
    ClientFixture f;
    auto *connect = f.control<QPushButton>("connectbutton");
    auto *user = f.control<QLineEdit>("usernameedit");
    auto *password = f.control<QLineEdit>("passwordedit");
    QTest::keyClicks(user, QStringLiteral("ada"));
    QVERIFY(!connect->isEnabled());
    QTest::keyClicks(password, QStringLiteral("x"));
    QVERIFY(connect->isEnabled());
    QTest::keyClick(password, Qt::Key_Backspace);
    QVERIFY(!connect->isEnabled());
    QTest::keyClicks(password, QStringLiteral("y"));
    QVERIFY(connect->isEnabled());
    // Leaving the busy state while not connected re-applies the not-connected look.
    f.form().SetBusy(false);
    // The typed "ada" has been cleared, and clearing the fields must leave Connect disabled, as if
    // nothing had been typed.
    QCOMPARE(user->text(), QString());
    QVERIFY(!connect->isEnabled());
}

void TestWindow::enterPressesConnect()
{
    ClientFixture f;
    QTest::keyClicks(f.control<QLineEdit>("usernameedit"), QStringLiteral("student"));
    QTest::keyClick(f.control<QLineEdit>("usernameedit"), Qt::Key_Return); // Connect still disabled
    // Proving that nothing happens takes some time: the pause gives a wrongly started connection
    // the chance to reach the peer before the check for a missing socket.
    QTest::qWait(50);
    QVERIFY(!f.peer().socket());
    QTest::keyClicks(f.control<QLineEdit>("passwordedit"), QStringLiteral("secret"));
    QTest::keyClick(f.control<QLineEdit>("passwordedit"), Qt::Key_Return);
    QVERIFY(f.peer().waitForConnection());
    QVERIFY(f.peer().waitForReceived("student\r\nsecret\r\n"));
}

// The effect column holds the exact text that the test body puts together from what it sees: "box
// title: text" for a message box, "window title" for another dialog, "sent CLOSE" for a logout and
// "connected" for a new connection. A change of wording there needs the same change here.
void TestWindow::enterPressesTheFocusedButton_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QString>("focus");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("effect");

    // The %1 takes the verb of the button, so the Receive row expects "box Error!: You must select
    // a file to receive first." These rows count on no file being selected after the login.
    const QString noRow = QStringLiteral("box Error!: You must select a file to %1 first.");
    QTest::newRow("Help before connecting") << false << "helpbutton" << int(Qt::Key_Return) << "window Help";
    QTest::newRow("Help") << true << "helpbutton" << int(Qt::Key_Return) << "window Help";
    QTest::newRow("Send File") << true << "sendbutton" << int(Qt::Key_Return) << "window Select File to Send";
    QTest::newRow("Receive File") << true << "receivebutton" << int(Qt::Key_Return) << noRow.arg("receive");
    QTest::newRow("Delete File, keypad Enter") << true << "deletebutton" << int(Qt::Key_Enter) << noRow.arg("delete");
    QTest::newRow("Disconnect") << true << "connectbutton" << int(Qt::Key_Return) << "sent CLOSE";
    // No button has the focus: the default button, Connect, takes Enter.
    QTest::newRow("class list before connecting") << false << "classlistbox" << int(Qt::Key_Return) << "connected";
}

// Enter goes where the focus is, as Space does: the focused button is pressed, whichever
// button is the default.
void TestWindow::enterPressesTheFocusedButton()
{
    QFETCH(bool, connected);
    QFETCH(QString, focus);
    QFETCH(int, key);
    QFETCH(QString, effect);

    ClientFixture f;
    Thelpform help(QStringLiteral("help@course.example"), &f.form());
    // The window opens help through this pointer, so the test supplies a help window of its own
    // before pressing anything.
    f.form().helpform = &help;
    if (connected) {
        QVERIFY(f.logIn());
    } else { // Connect is enabled and the default
        QTest::keyClicks(f.control<QLineEdit>("usernameedit"), QStringLiteral("student"));
        QTest::keyClicks(f.control<QLineEdit>("passwordedit"), QStringLiteral("secret"));
    }
    auto *target = f.control<QWidget>(qPrintable(focus));
    target->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), target);

    QString seen;
    QTimer poller;
    // A modal dialog keeps the key click below from returning until it is closed, so code after
    // the click could not close it. The poller runs inside the dialog's own event loop, notes what
    // opened and rejects it. It has to be started before the key is sent.
    connect(&poller, &QTimer::timeout, this, [&] {
        auto *modal = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        // Only the first effect counts: once something has been noted, later ticks leave it alone.
        // A dialog that is not visible yet is left for the next tick.
        if (!seen.isEmpty() || !modal || !modal->isVisible())
            return;
        // QMessageBox is itself a QDialog, so the narrower cast decides between the two wordings;
        // a failed cast means an ordinary window such as help or the file dialog.
        auto *box = qobject_cast<QMessageBox *>(modal);
        seen = box ? QStringLiteral("box %1: %2").arg(box->windowTitle(), box->text())
                   : QStringLiteral("window ") + modal->windowTitle();
        modal->reject();
    });
    poller.start(10);
    QTest::keyClick(target, Qt::Key(key));
    // Covers the effects that open no dialog, which can only be seen at the peer. If nothing
    // happens in time, seen stays empty and the comparison below fails, showing the effect that
    // was expected.
    waitUntil([&] {
        if (seen.isEmpty() && f.peer().pending().contains("CLOSE\r\n"))
            seen = QStringLiteral("sent CLOSE");
        // Counts only in rows that began without a login; after a login the peer already has a
        // socket, and this would report "connected" whatever the key did.
        if (seen.isEmpty() && !connected && f.peer().socket())
            seen = QStringLiteral("connected");
        return !seen.isEmpty();
    }, 2000);
    QCOMPARE(seen, effect);
}

void TestWindow::progressPanel_data()
{
    QTest::addColumn<int>("percent");
    QTest::addColumn<QString>("shown");
    QTest::newRow("below zero empties") << -5 << "";
    QTest::newRow("zero shows nothing") << 0 << "";
    QTest::newRow("a value") << 42 << "42%";
    QTest::newRow("above 100 clamps") << 150 << "100%";
}

void TestWindow::progressPanel()
{
    QFETCH(int, percent);
    QFETCH(QString, shown);
    ClientFixture f;
    // Puts "7%" in the panel first, so that the rows expecting an empty text prove that the old
    // value was removed and not merely that none was ever shown.
    f.form().SetProgress(7);
    f.form().SetProgress(percent);
    QCOMPARE(f.panel(Panel::Progress), shown);
}

void TestWindow::listClicksRestartTheIdleTimer()
{
    ClientFixture f;
    QVERIFY(f.logIn({"\"a.txt\",1,\"t\"", "\"b.txt\",2,\"t\""}));
    // Qt's default coarse timers may be off by 5 percent, which is 250 ms of 5000 and more than
    // the 200 ms margin used below. The precise type keeps the comparisons meaningful.
    f.form().Timer1->setTimerType(Qt::PreciseTimer);
    f.form().Timer1->setInterval(5000);
    f.form().Timer1->start();
    QTest::qWait(300);
    // After 300 ms about 4700 remain, below the mark of 4800. This shows that the timer really was
    // running down, so a value above the mark afterwards can only come from a restart.
    QVERIFY(f.form().Timer1->remainingTime() < 4800);
    f.selectRow(1);
    QVERIFY(f.form().Timer1->remainingTime() > 4800);
    QTest::qWait(300);
    auto *classes = f.control<QComboBox>("classlistbox");
    classes->setFocus();
    // The Down key picks another class, which must restart the timer just as selecting a file row
    // did.
    QTest::keyClick(classes, Qt::Key_Down);
    QVERIFY(f.form().Timer1->remainingTime() > 4800);
}

void TestWindow::helpButtonOpensHelpWithoutRestartingTheTimer()
{
    ClientFixture f;
    Thelpform help(QStringLiteral("help@course.example"), &f.form());
    f.form().helpform = &help;
    QVERIFY(f.logIn());
    f.form().Timer1->setTimerType(Qt::PreciseTimer);
    f.form().Timer1->setInterval(5000);
    f.form().Timer1->start();
    QTest::qWait(300);
    bool shown = false;
    // Set up before the key, because help is modal and holds the event loop while it is open. The
    // 200 ms leave the button time for its delayed press; if help is not up by then, shown stays
    // false and the test fails.
    QTimer::singleShot(200, &help, [&] {
        shown = help.isVisible();
        help.accept();
    });
    // The access key presses the button as a click would, a moment later.
    QTest::keyClick(&f.form(), Qt::Key_H, Qt::AltModifier);
    QTRY_VERIFY(shown);
    QVERIFY(!help.isVisible());
    // At least 300 ms of waiting and 200 ms of help have passed, so at most about 4500 remain. Had
    // opening help restarted the timer, the rest would be well above 4600.
    QVERIFY(f.form().Timer1->remainingTime() < 4600);
}

void TestWindow::f1OpensHelp()
{
    ClientFixture f;
    Thelpform help(QStringLiteral("help@course.example"), &f.form());
    f.form().helpform = &help;
    bool shown = false;
    // One text field and the file list, so that F1 is tried from two kinds of control that handle
    // keys of their own.
    for (const char *focus : {"usernameedit", "filelistbox"}) {
        f.form().activateWindow(); // back from the help window
        QVERIFY(QTest::qWaitForWindowActive(&f.form()));
        auto *control = f.control<QWidget>(focus);
        control->setFocus();
        // Cleared for each control; otherwise the true left by the first pass would let the second
        // one succeed without help opening.
        shown = false;
        QTimer::singleShot(100, &help, [&] {
            shown = help.isVisible();
            help.accept();
        });
        QTest::keyClick(control, Qt::Key_F1);
        QTRY_VERIFY2(shown, focus);
    }
}

void TestWindow::ctrlQClosesAsTheCloseBoxDoes()
{
    // Connected: logs out, and closes once the server has ended the connection.
    ClientFixture f;
    QVERIFY(f.logIn());
    // Sets aside what the login sent, so that the wait below is about what Ctrl+Q makes the window
    // send.
    f.peer().takeReceived();
    QTest::keyClick(&f.form(), Qt::Key_Q, Qt::ControlModifier);
    QVERIFY(f.peer().waitForReceived("CLOSE\r\n"));
    // The window must outlive the CLOSE: it may go only after the peer has ended the connection,
    // so it is checked while the peer still holds on.
    QVERIFY(f.form().isVisible());
    f.peer().closeConnection();
    QTRY_VERIFY(!f.form().isVisible());

    // Not connected: at once, also from an edit field.
    ClientFixture g;
    QTest::keyClick(g.control<QLineEdit>("usernameedit"), Qt::Key_Q, Qt::ControlModifier);
    // Checked without a retry on purpose: with no server to wait for, the window has to be gone by
    // the time the key press returns.
    QVERIFY(!g.form().isVisible());
}

void TestWindow::accessibleControls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QAccessible::Role>("role");
    for (const char *edit : {"usernameedit", "passwordedit", "nameedit"})
        QTest::newRow(edit) << edit << QAccessible::EditableText;
    QTest::newRow("classlistbox") << "classlistbox" << QAccessible::ComboBox;
    QTest::newRow("filelistbox") << "filelistbox" << QAccessible::List;
    for (const char *button : {"connectbutton", "sendbutton", "receivebutton", "deletebutton", "helpbutton"})
        QTest::newRow(button) << button << QAccessible::PushButton;
    QTest::newRow("statusbar") << "statusbar" << QAccessible::StatusBar;
}

// accessibilityFault() describes what is wrong with the control for the given role; an empty
// string means it found nothing, and any other text becomes the failure message.
void TestWindow::accessibleControls()
{
    QFETCH(QString, name);
    QFETCH(QAccessible::Role, role);
    ClientFixture f;
    const QString fault = accessibilityFault(f.form().findChild<QWidget *>(name), role);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

void TestWindow::spokenNamesFollowTheState()
{
    ClientFixture f;
    QAccessibleInterface *bar = QAccessible::queryAccessibleInterface(f.control<QWidget>("statusbar"));
    QCOMPARE(bar->childCount(), 3);
    // Gathers the names of the status bar's children, but only of those with a static text or
    // progress bar role and a description. A panel lacking either drops out of the list, so the
    // comparisons below check role and description as well as the name.
    const auto panels = [bar] {
        QStringList names;
        for (int i = 0; i < bar->childCount(); ++i) {
            QAccessibleInterface *panel = bar->child(i);
            const bool shown = panel->role() == QAccessible::StaticText || panel->role() == QAccessible::ProgressBar;
            if (shown && !panel->text(QAccessible::Description).isEmpty())
                names.append(panel->text(QAccessible::Name));
        }
        return names;
    };
    // Asks for the interface anew at each call, so the name is the one spoken at that moment. Qt
    // owns the interfaces it hands out here; they must not be deleted.
    const auto connectName = [&f] {
        return QAccessible::queryAccessibleInterface(f.control<QWidget>("connectbutton"))->text(QAccessible::Name);
    };
    // A panel with nothing to show is spoken by its label alone, and one with content as label,
    // colon and text: "Progress" becomes "Progress: 42%" after SetProgress(42).
    QCOMPARE(panels(), QStringList({"Connection: Not Connected.", "Message", "Progress"}));
    QCOMPARE(connectName(), QStringLiteral("Connect"));
    QVERIFY(f.logIn());
    f.form().SetProgress(42);
    QCOMPARE(panels(), QStringList({"Connection: Connected.", "Message: Logged in okay.", "Progress: 42%"}));
    QCOMPARE(connectName(), QStringLiteral("Disconnect"));
}

void TestWindow::fileDialogsLeaveNoPopupBehind_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("typed"); // a name that the list completes
    // The open dialog needs a file that exists, so the full name is typed. The save row types
    // "alp", which begins both files in the folder and so brings up the list, yet names no
    // existing file, so there is nothing to overwrite.
    QTest::newRow("open dialog") << "sendbutton" << "alpha.txt";
    QTest::newRow("save dialog, new file") << "receivebutton" << "alp";
}

// The name field completes what is typed in a list of its own; Enter that accepts the typed
// path must not leave that list up over the main window.
void TestWindow::fileDialogsLeaveNoPopupBehind()
{
    QFETCH(QString, button);
    QFETCH(QString, typed);
    QTemporaryDir dir;
    for (const char *name : {"alpha.txt", "alpine.txt"}) {
        QFile file(dir.filePath(QLatin1String(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const QString path = dir.filePath(typed);
    ClientFixture f;
    QVERIFY(f.logIn({"\"essay.txt\",0,\"t\""}));
    // Receive File needs a selected row; without one it shows an error box instead of the save
    // dialog.
    f.selectRow(0);

    bool listShown = false;
    // The click at the end blocks while the file dialog is open, so the typing is queued
    // beforehand and runs from the dialog's event loop. Without a file dialog it returns early,
    // listShown stays false and the test fails.
    QTimer::singleShot(0, &f.form(), [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        // This is the object name of the name field in Qt's own file dialog; a dialog of the
        // platform would have no such child.
        auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        // Typed before the dialog is active, the path would go to a field without the focus.
        waitUntil([&] { return QApplication::activeWindow() == dialog; });
        name->clear();
        QTest::keyClicks(name, path);
        // Remembers whether the list really came up. Without that, a run in which no completion
        // appeared would pass while proving nothing about closing it.
        listShown = waitUntil([&] { return name->completer()->popup()->isVisible(); });
        // Keys go to the list while it is up, as they do on a desktop.
        QWidget *popup = QApplication::activePopupWidget();
        QTest::keyClick(popup ? popup : name, Qt::Key_Return);
        // If Enter closed only the list, the dialog is ended here, as the click that opened it
        // would otherwise never return.
        if (dialog->isVisible())
            dialog->reject();
    });
    QTest::mouseClick(f.control<QPushButton>(qPrintable(button)), Qt::LeftButton);
    QVERIFY(listShown);
    QVERIFY(f.peer().waitForReceived("\r\n")); // PUT or GET: the dialog took the path
    QCOMPARE(QApplication::activePopupWidget(), nullptr);
    // A popup can be visible without being the active one, so all top-level widgets are gone
    // through as well. The class name in the message tells which one stayed.
    for (QWidget *window : QApplication::topLevelWidgets())
        QVERIFY2(!window->isVisible() || window->windowType() != Qt::Popup, window->metaObject()->className());
}

// Creates the QApplication the widgets need and runs the slots. The moc include has to follow the
// class, since a Q_OBJECT class declared in a source file gets its meta-object code compiled in
// this way.
QTEST_MAIN(TestWindow)
#include "tst_window.moc"
