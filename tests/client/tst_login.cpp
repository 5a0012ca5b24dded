// The line channel and the login: exact bytes on the wire, the login reply and its
// failures, reads cut anywhere, the sync barrier, logging out, socket errors, closing the
// window and the idle logout.
#include "fixture.h"

#include "net/clientsocket.h"

#include "platform/sortedlistbox.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

// Checks both ends of a connection between the client window and a scripted peer: the bytes the
// peer receives, and the panels, controls, message boxes and exit calls on the window's side. The
// helper that opens a test sets what is due: connectAs leaves the login reply open,
// logInUntilListing the listing, and logIn nothing. That state decides whether leaving sends CLOSE
// or just drops the connection. Answers to message boxes are queued before the step that opens the
// box, because a box runs its own event loop inside that step. Things that must happen are polled
// for; things that must not happen are given a fixed time to show up.
class TestLogin final : public QObject
{
    Q_OBJECT

private slots:
    void loginSucceeds();
    void loginFails_data();
    void loginFails();
    void classLine_data();
    void classLine();
    void readsCutAnywhere();
    void barrierSwallowsUntilExactSync();
    void linesAfterTheBarrierInTheSameRead();
    void strayLinesWhileNothingIsAwaited();
    void newConnectionStartsClean();
    void overlongLine_data();
    void overlongLine();
    void disconnectWhileIdle();
    void disconnectWhileAReplyIsDue();
    void refusedConnection();
    void unknownHost();
    void otherSocketErrorEndsTheProgram();
    void resetByTheServerEndsTheProgram();
    void serverClosingRightAfterAReplyIsADisconnect_data();
    void serverClosingRightAfterAReplyIsADisconnect();
    void closingTheWindow();
    void closingWhileAReplyIsDueClosesAtOnce();
    void idleLogout();
    void noIdleLogoutWhileBusy();
    void socketEventsRunWhileABoxIsOpen();
    void replyThatNeverComes_data();
    void replyThatNeverComes();
    void noReplyTimeoutWhileABoxWaitsForTheUser_data();
    void noReplyTimeoutWhileABoxWaitsForTheUser();
};

void TestLogin::loginSucceeds()
{
    ClientFixture f;
    QVERIFY(f.connectAs("ada", "s3cret pass"));
    // User name and password go out as one CRLF line each, and the blank inside the password is
    // sent as typed.
    QCOMPARE(f.peer().received(), QByteArray("ada\r\ns3cret pass\r\n"));
    QCOMPARE(f.panel(Panel::Message), QStringLiteral("Logging in..."));
    f.peer().takeReceived();
    // The five lines are a greeting, the status, the full name, the classes and a closing status.
    // The name carries odd blanks to show that it is displayed untrimmed.
    f.peer().sendLines({"Hello there", ".OK", "  Ada  Lovelace ", "CS101,CS202", ".OK"});
    QVERIFY(f.peer().waitForReceived("SYNC\r\nDIR\r\n"));
    QCOMPARE(f.peer().takeReceived(), QByteArray("SYNC\r\nDIR\r\n"));
    QCOMPARE(f.control<QLineEdit>("nameedit")->text(), QStringLiteral("  Ada  Lovelace "));
    QCOMPARE(f.classes(), (QStringList{"CS101", "CS202"}));
    QCOMPARE(f.control<QComboBox>("classlistbox")->currentIndex(), 0);
    QCOMPARE(f.panel(Panel::Message), QStringLiteral("Logged in okay."));
    // The login is reported as done while its listing is still due, so the session is not idle
    // yet.
    QCOMPARE(f.form().session().awaiting(), awListing);
    QVERIFY(f.control<QPushButton>("connectbutton")->isEnabled());

    f.peer().sendLines({".SYNC", "\"a.txt\",3,\"2026-12-01 10:00:00\"", ".OK"});
    QTRY_COMPARE(f.form().session().awaiting(), awNothing);
    QCOMPARE(f.rows(), (QList<QByteArray>{"a.txt\t3\t2026-12-01 10:00:00"}));
    QCOMPARE(f.panel(Panel::Message), QStringLiteral("Logged in okay."));
    QVERIFY(f.peer().silentFor(50)); // selecting the first class sent no CLASS
}

void TestLogin::loginFails_data()
{
    QTest::addColumn<QList<QByteArray>>("reply");
    QTest::newRow("refused at line 1") << QList<QByteArray>{"Hi", ".ERROR bad login", "Ada", "CS101", ".OK"};
    QTest::newRow("lower case .ok") << QList<QByteArray>{"Hi", ".ok", "Ada", "CS101", ".OK"};
    // A status that is merely the beginning of .OK is a refusal too.
    QTest::newRow("only .O") << QList<QByteArray>{"Hi", ".O", "Ada", "CS101", ".OK"};
    QTest::newRow("empty status line") << QList<QByteArray>{"Hi", "", "Ada", "CS101", ".OK"};
    // Here the name and the classes were received before the refusal, so the checks for empty
    // fields show that a late failure clears them again.
    QTest::newRow("refused at line 4") << QList<QByteArray>{"Hi", ".OK", "Ada", "CS101", ".ERROR", "more"};
}

void TestLogin::loginFails()
{
    QFETCH(QList<QByteArray>, reply);
    ClientFixture f;
    QVERIFY(f.connectAs("ada", "wrong"));
    f.peer().takeReceived();
    f.peer().sendLines(reply); // all in one read: nothing behind the failing line is dispatched
    QTRY_COMPARE(f.panel(Panel::Connection), QStringLiteral("Not Connected."));
    QCOMPARE(f.panel(Panel::Message), QStringLiteral("Login failed."));
    QCOMPARE(f.control<QLineEdit>("usernameedit")->text(), QString());
    QCOMPARE(f.control<QLineEdit>("passwordedit")->text(), QString());
    QCOMPARE(f.control<QLineEdit>("nameedit")->text(), QString());
    QVERIFY(f.classes().isEmpty());
    QVERIFY(!f.form().Busy);
    // The peer learns of the close through its own socket events, so this is waited for even
    // though the window already says it is not connected.
    QTRY_VERIFY(!f.peer().isPeerConnected());
    QCOMPARE(f.peer().takeReceived(), QByteArray()); // no CLOSE, no DIR
    // A failed login is told in the message panel alone, unlike a socket error, which opens a box.
    QVERIFY(f.boxes().seen().isEmpty());
}

void TestLogin::classLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QStringList>("classes");
    QTest::newRow("three") << QByteArray("CS101,Math 2,Art") << QStringList{"CS101", "Math 2", "Art"};
    // Splitting at commas gives one part more than there are commas, so an empty line still gives
    // one class, with an empty name.
    QTest::newRow("empty line: one empty class") << QByteArray() << QStringList{""};
    QTest::newRow("two commas") << QByteArray("a,,b") << QStringList{"a", "", "b"};
    // Two commas make three parts: the comma at the end adds an empty class after b.
    QTest::newRow("comma at the end") << QByteArray("a,b,") << QStringList{"a", "b", ""};
}

void TestLogin::classLine()
{
    QFETCH(QByteArray, line);
    QFETCH(QStringList, classes);
    ClientFixture f;
    // The listing is left empty; the second argument takes the place of the class line in the
    // login reply.
    QVERIFY(f.logIn({}, line));
    QCOMPARE(f.classes(), classes);
    QCOMPARE(f.control<QComboBox>("classlistbox")->currentIndex(), 0);
}

void TestLogin::readsCutAnywhere()
{
    ClientFixture f;
    QVERIFY(f.connectAs("ada", "pw"));
    const QByteArray reply = "Hi\r\n.OK\r\nAda\r\nCS101\r\n.OK\r\n";
    // One byte a read: every CR arrives apart from its LF.
    for (char c : reply) {
        // The short wait runs the event loop, so the window handles this byte before the next one
        // is sent.
        f.peer().send(QByteArray(1, c));
        QTest::qWait(2);
    }
    QVERIFY(f.peer().waitForReceived("SYNC\r\nDIR\r\n"));
    // Without its LF this is not a line yet, so the barrier must stay armed until the next read
    // completes it.
    f.peer().send(".SYNC\r");
    QTest::qWait(20);
    // Three things in one read: the LF that completes .SYNC, a whole row, and the start of the
    // terminator. If .O were handled before its line end came, the listing would end with an
    // error.
    f.peer().send("\n\"a\",1,t\r\n.O");
    QTest::qWait(20);
    f.peer().send("K\r\n");
    QTRY_COMPARE(f.form().session().awaiting(), awNothing);
    QCOMPARE(f.control<QLineEdit>("nameedit")->text(), QStringLiteral("Ada"));
    QCOMPARE(f.rows(), (QList<QByteArray>{"a\t1\tt"}));
    QCOMPARE(f.panel(Panel::Message), QStringLiteral("Logged in okay."));
}

void TestLogin::barrierSwallowsUntilExactSync()
{
    ClientFixture f;
    QVERIFY(f.logInUntilListing());
    // None of these is the barrier's answer, and none reaches the listing.
    f.peer().sendLines({".SYNC ", ".sync", "\"stale\",1,t", ".ERROR stale", ""});
    // Nothing is supposed to change, so there is no event to wait for; the pause gives a wrong
    // reaction time to show.
    QTest::qWait(100);
    // A trailing blank or lower case does not open the barrier. Had it opened, the stale row would
    // be in the list and .ERROR stale would have ended the listing.
    QVERIFY(f.form().session().syncArmed());
    QVERIFY(f.rows().isEmpty());
    QCOMPARE(f.form().session().awaiting(), awListing);
    // From the exact .SYNC on, lines count again; the rows are sent as b, a and appear sorted.
    f.peer().sendLines({".SYNC", "\"b\",2,t", "", "\"a\",1,t", ".OK"});
    QTRY_COMPARE(f.form().session().awaiting(), awNothing);
    // The empty line names no file and is passed over.
    QCOMPARE(f.rows(), (QList<QByteArray>{"a\t1\tt", "b\t2\tt"}));
    QCOMPARE(f.panel(Panel::Message), QStringLiteral("Logged in okay."));
}

void TestLogin::linesAfterTheBarrierInTheSameRead()
{
    ClientFixture f;
    QVERIFY(f.logInUntilListing());
    // The barrier's answer and the listing after it in one read.
    f.peer().sendLines({".SYNC", "x,1,t", "."});
    // The lone dot ends the listing, and not well. That it takes effect shows that the rest of a
    // read is still worked through after the barrier opens.
    QTRY_COMPARE(f.form().session().awaiting(), awNothing);
    QCOMPARE(f.rows(), (QList<QByteArray>{"x\t1\tt"}));
    QCOMPARE(f.panel(Panel::Message), QStringLiteral("Error getting directory listing"));
}

void TestLogin::strayLinesWhileNothingIsAwaited()
{
    ClientFixture f;
    QVERIFY(f.logIn({"a,1,t"}));
    // With nothing due, even lines that look like protocol answers must change neither the rows
    // nor the status.
    f.peer().sendLines({".OK", ".SYNC", "junk"});
    QTest::qWait(100);
    QCOMPARE(f.form().session().awaiting(), awNothing);
    QCOMPARE(f.rows(), (QList<QByteArray>{"a\t1\tt"}));
    QCOMPARE(f.panel(Panel::Message), QStringLiteral("Logged in okay."));
    // An enabled send button shows that the stray .OK and .SYNC did not make the window busy.
    QVERIFY(f.control<QPushButton>("sendbutton")->isEnabled());
}

// A connection lost with the barrier armed and half a line received must not spoil the
// next login.
void TestLogin::newConnectionStartsClean()
{
    ClientFixture f;
    QVERIFY(f.logInUntilListing());
    // Has no line end, so it stays in the input buffer when the connection goes.
    f.peer().send("half a li");
    QTest::qWait(50);
    f.peer().closeConnection();
    QTRY_COMPARE(f.panel(Panel::Connection), QStringLiteral("Not Connected."));
    // Losing the connection does not disarm the barrier, so the next connection has to. Left
    // armed, it would swallow the coming login reply while waiting for a .SYNC.
    QVERIFY(f.form().session().syncArmed());

    QVERIFY(f.logIn({"n,1,t"}));
    QCOMPARE(f.control<QLineEdit>("nameedit")->text(), QStringLiteral("Ada Student"));
    QCOMPARE(f.rows(), (QList<QByteArray>{"n\t1\tt"}));
}

void TestLogin::overlongLine_data()
{
    QTest::addColumn<QList<QByteArray>>("reads");
    QTest::addColumn<bool>("dropped");
    // The limit counts the text without its CRLF. A line of exactly this length followed by CR is
    // one byte over it in the buffer and must still be accepted, because the LF may come in a
    // later read; one more x makes the line too long.
    const qsizetype most = client::Session::MaxLineLength;
    QTest::newRow("no line end at all") << QList<QByteArray>{QByteArray(8 * most, 'x')} << true;
    QTest::newRow("one byte too long") << QList<QByteArray>{QByteArray(most + 1, 'x') + "\r\n"} << true;
    QTest::newRow("as long as a line may be, its LF late")
        << QList<QByteArray>{QByteArray(most, 'x') + "\r", "\n"} << false;
}

// However much the server sends without a line end, the window keeps at most one line of
// it: past the limit the connection is dropped, once, with a box that says why.
void TestLogin::overlongLine()
{
    QFETCH(QList<QByteArray>, reads);
    QFETCH(bool, dropped);
    ClientFixture f;
    QVERIFY(f.logIn({"a,1,t"}));
    f.peer().takeReceived();
    // Queued for the case that is dropped; the accepted line opens no box and leaves the answer
    // unused.
    f.boxes().answer(QMessageBox::Ok);
    for (const QByteArray &read : reads) {
        f.peer().send(read);
        QTest::qWait(50);
    }
    if (!dropped) {
        QTRY_COMPARE(f.form().session().pendingInput(), 0); // taken, and dropped as a stray line
        QVERIFY(f.peer().silentFor(50));
        QVERIFY(f.form().Connected);
        QVERIFY(f.boxes().seen().isEmpty());
        return;
    }
    QVERIFY(f.boxes().waitForBoxes(1));
    const BoxSeen box = f.boxes().seen().first();
    QCOMPARE(box.text, QStringLiteral("The server sent a line that is too long; the connection was closed."));
    QCOMPARE(box.caption, QStringLiteral("Error!"));
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(f.panel(Panel::Connection), QStringLiteral("Not Connected."));
    // The buffer is emptied with the drop, so none of the overlong text can run into a later
    // connection.
    QCOMPARE(f.form().session().pendingInput(), 0);
    QTRY_VERIFY(!f.peer().isPeerConnected());
    QVERIFY(f.peer().silentFor(50)); // no CLOSE: the line is dropped
    // Counted again after the silence: data still on its way must not bring a second box.
    QCOMPARE(f.boxes().seen().size(), 1);
    QCOMPARE(f.exitCalls(), 0);
}

void TestLogin::disconnectWhileIdle()
{
    ClientFixture f;
    QVERIFY(f.logIn({"a,1,t"}));
    f.peer().takeReceived();
    QTest::mouseClick(f.control<QPushButton>("connectbutton"), Qt::LeftButton);
    QVERIFY(f.peer().waitForReceived("CLOSE\r\n"));
    QCOMPARE(f.peer().takeReceived(), QByteArray("CLOSE\r\n"));
    // The window is cleared as soon as CLOSE is sent, without waiting for the server.
    QVERIFY(f.rows().isEmpty());
    QVERIFY(f.classes().isEmpty());
    QCOMPARE(f.control<QLineEdit>("nameedit")->text(), QString());
    // Still connected: after CLOSE it is the server that closes the connection, and the panel
    // follows that.
    QCOMPARE(f.panel(Panel::Connection), QStringLiteral("Connected."));
    QCOMPARE(f.panel(Panel::Message), QStringLiteral("Disconnecting..."));

    f.peer().closeConnection();
    QTRY_COMPARE(f.panel(Panel::Connection), QStringLiteral("Not Connected."));
    QCOMPARE(f.panel(Panel::Message), QString());
    QVERIFY(f.control<QLineEdit>("usernameedit")->isEnabled());
    QCOMPARE(f.control<QLineEdit>("usernameedit")->text(), QString());
    QVERIFY(!f.control<QPushButton>("connectbutton")->isEnabled());
    // The idle timer must not go on running without a connection.
    QVERIFY(!f.form().Timer1->isActive());
}

void TestLogin::disconnectWhileAReplyIsDue()
{
    ClientFixture f;
    QVERIFY(f.logInUntilListing());
    f.peer().takeReceived();
    // The listing is still due: Disconnect drops the connection without a CLOSE.
    QTest::mouseClick(f.control<QPushButton>("connectbutton"), Qt::LeftButton);
    // Compared without waiting: the drop takes place within the click itself.
    QCOMPARE(f.panel(Panel::Connection), QStringLiteral("Not Connected."));
    QTRY_VERIFY(!f.peer().isPeerConnected());
    QCOMPARE(f.peer().takeReceived(), QByteArray());
}

void TestLogin::refusedConnection()
{
    ClientFixture f;
    // With no listener on the port, the connection attempt is refused.
    f.peer().stopListening();
    f.boxes().answer(QMessageBox::Ok);
    QTest::keyClicks(f.control<QLineEdit>("usernameedit"), QStringLiteral("ada"));
    QTest::keyClicks(f.control<QLineEdit>("passwordedit"), QStringLiteral("pw"));
    QTest::mouseClick(f.control<QPushButton>("connectbutton"), Qt::LeftButton);
    // The click only starts the attempt; its failure comes later through the event loop, so this
    // text can be checked first.
    QCOMPARE(f.panel(Panel::Connection), QStringLiteral("Connecting..."));
    QCOMPARE(f.panel(Panel::Message), QString());
    QVERIFY(f.boxes().waitForBoxes(1));
    const BoxSeen box = f.boxes().seen().first();
    QCOMPARE(box.text, QStringLiteral("Cannot contact server!"));
    QCOMPARE(box.caption, QStringLiteral("Error!"));
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QTRY_COMPARE(f.panel(Panel::Connection), QStringLiteral("Not Connected."));
    QCOMPARE(f.control<QLineEdit>("usernameedit")->text(), QString());
    // A server that cannot be reached leaves the program running, so the user can try again.
    QCOMPARE(f.exitCalls(), 0);
}

void TestLogin::unknownHost()
{
    ClientFixture f;
    // The top-level domain .invalid is reserved and never resolves, so the lookup fails whatever
    // network the test runs on.
    f.form().session().setServer(QStringLiteral("no-such-host.invalid"), f.peer().port());
    f.boxes().answer(QMessageBox::Ok);
    QTest::keyClicks(f.control<QLineEdit>("usernameedit"), QStringLiteral("ada"));
    QTest::keyClicks(f.control<QLineEdit>("passwordedit"), QStringLiteral("pw"));
    QTest::mouseClick(f.control<QPushButton>("connectbutton"), Qt::LeftButton);
    // A failing name lookup can take far longer than a refused connection, hence the larger limit.
    QVERIFY(f.boxes().waitForBoxes(1, 20000));
    QCOMPARE(f.boxes().seen().first().text, QStringLiteral("Cannot find server!"));
    QCOMPARE(f.boxes().seen().first().caption, QStringLiteral("Error!"));
    QCOMPARE(f.boxes().seen().first().icon, QMessageBox::Warning);
    QTRY_COMPARE(f.panel(Panel::Connection), QStringLiteral("Not Connected."));
    QCOMPARE(f.exitCalls(), 0);
}

void TestLogin::otherSocketErrorEndsTheProgram()
{
    ClientFixture f;
    QVERIFY(f.logIn());
    f.peer().takeReceived();
    f.boxes().answer(QMessageBox::Ok);
    // Kept in a variable so that it can be checked after the call that the handler left it
    // unchanged.
    int code = net::wsa::TimedOut;
    // The handler is called directly, so no real timeout has to be provoked. The queued Ok closes
    // the box, which lets the call return.
    f.form().ClientSocket1Error(net::ClientSocket::ErrorEvent::General, code);
    QCOMPARE(f.boxes().seen().size(), 1);
    QCOMPARE(f.boxes().seen().first().text, QStringLiteral("Error code 10060"));
    QCOMPARE(f.boxes().seen().first().caption, QStringLiteral("Error!"));
    QCOMPARE(f.boxes().seen().first().icon, QMessageBox::NoIcon);
    QCOMPARE(code, 10060);
    // Requests to end the program are counted, so the test itself goes on running and can look at
    // the wire afterwards.
    QCOMPARE(f.exitCalls(), 1);
    QVERIFY(f.peer().silentFor(50)); // no CLOSE on the way out
}

// A reset is not the server closing: it is a socket error like any other.
void TestLogin::resetByTheServerEndsTheProgram()
{
#ifndef Q_OS_LINUX
    QSKIP("a reset is told from a close on Linux only");
#endif
    ClientFixture f;
    QVERIFY(f.logIn());
    f.boxes().answer(QMessageBox::Ok);
    f.peer().resetConnection();
    QVERIFY(f.boxes().waitForBoxes(1));
    // The number shown is the Winsock one for a reset connection, although this test runs on
    // Linux.
    QCOMPARE(f.boxes().seen().first().text, QStringLiteral("Error code 10054"));
    QCOMPARE(f.boxes().seen().first().caption, QStringLiteral("Error!"));
    QCOMPARE(f.boxes().seen().first().icon, QMessageBox::NoIcon);
    // The request to end follows the box, so it may not have been made yet when the box has been
    // seen.
    QTRY_COMPARE(f.exitCalls(), 1);
}

// A server that closes right after a reply (a restart, a stop) meets the two sends the
// window makes after it, SYNC and DIR, and resets the connection in answer to the first.
// That is still the server's close: the window is disconnected, and the program goes on.
void TestLogin::serverClosingRightAfterAReplyIsADisconnect_data()
{
    QTest::addColumn<bool>("classChange");
    QTest::newRow("the login reply") << false;
    QTest::newRow("a class change's .OK") << true;
}

void TestLogin::serverClosingRightAfterAReplyIsADisconnect()
{
    QFETCH(bool, classChange);
    ClientFixture f;
    // Both branches end with a reply that makes the window send SYNC and DIR.
    if (classChange) {
        QVERIFY(f.logIn());
        f.pickClass(1);
        QVERIFY(f.peer().waitForReceived("CLASS CS202\r\n"));
        f.peer().sendLines({".OK"});
    } else {
        QVERIFY(f.connectAs("ada", "pw"));
        f.peer().sendLines({"Hi", ".OK", "Ada", "CS101", ".OK"});
    }
    // Closed with no wait after the reply, so that those two sends meet a connection the server
    // has already given up.
    f.peer().closeConnection();
    QTRY_COMPARE(f.panel(Panel::Connection), QStringLiteral("Not Connected."));
    // A wrongly reported reset could come after the panel has changed, so it gets time to appear.
    QTest::qWait(100);
    QVERIFY(f.boxes().seen().isEmpty());
    QCOMPARE(f.exitCalls(), 0);
}

void TestLogin::closingTheWindow()
{
    ClientFixture f;
    QVERIFY(f.logIn());
    f.peer().takeReceived();
    f.form().close();
    QVERIFY(f.peer().waitForReceived("CLOSE\r\n"));
    // The first request only sends CLOSE; the window stays until the server has closed the
    // connection.
    QVERIFY(f.form().isVisible());
    f.peer().closeConnection();
    QTRY_VERIFY(!f.form().isVisible());

    // A second request while the CLOSE is on its way closes at once.
    ClientFixture g;
    QVERIFY(g.logIn());
    g.form().close();
    QVERIFY(g.peer().waitForReceived("CLOSE\r\n"));
    QVERIFY(g.form().isVisible());
    g.form().close();
    // Checked at once: the second request does not wait for the server, which never closes here.
    QVERIFY(!g.form().isVisible());

    // Not connected: closes at once.
    ClientFixture h;
    h.form().close();
    QVERIFY(!h.form().isVisible());
}

void TestLogin::closingWhileAReplyIsDueClosesAtOnce()
{
    ClientFixture f;
    QVERIFY(f.connectAs("ada", "pw"));
    f.peer().takeReceived();
    f.form().close(); // the login reply is due
    QVERIFY(!f.form().isVisible());
    QTRY_VERIFY(!f.peer().isPeerConnected());
    // A login reply is due, so the connection is dropped without CLOSE, just as Disconnect does in
    // that state.
    QCOMPARE(f.peer().takeReceived(), QByteArray());
}

void TestLogin::idleLogout()
{
    ClientFixture f;
    QVERIFY(f.logIn());
    f.peer().takeReceived();
    f.boxes().answer(QMessageBox::Ok);
    // Shortened only after the login, so that the idle time cannot run out during it.
    f.form().Timer1->setInterval(100);
    f.form().RestartIdleTimer();
    QVERIFY(f.boxes().waitForBoxes(1));
    f.form().Timer1->setInterval(600000); // no second round while the server has not closed
    QCOMPARE(f.boxes().seen().first().text, QStringLiteral("Idle too long; disconnected."));
    QCOMPARE(f.boxes().seen().first().caption, QStringLiteral("Message"));
    QCOMPARE(f.boxes().seen().first().icon, QMessageBox::NoIcon);
    QVERIFY(f.peer().waitForReceived("CLOSE\r\n"));
    // Exactly one CLOSE: the idle logout goes through the same orderly goodbye as Disconnect.
    QCOMPARE(f.peer().takeReceived(), QByteArray("CLOSE\r\n"));
}

void TestLogin::noIdleLogoutWhileBusy()
{
    ClientFixture f;
    QVERIFY(f.logIn());
    auto *classes = f.control<QComboBox>("classlistbox");
    classes->setFocus();
    // Moves the selection from the first class to the second. The CLASS reply is never sent, so
    // the window stays busy for the rest of the test.
    QTest::keyClick(classes, Qt::Key_Down);
    QVERIFY(f.peer().waitForReceived("CLASS CS202\r\n"));
    f.peer().takeReceived();
    // Changing the interval of a running QTimer restarts it, so it runs out about six times in the
    // 200 ms below.
    f.form().Timer1->setInterval(30);
    QVERIFY(f.peer().silentFor(200));
    QVERIFY(f.boxes().seen().isEmpty());
    // Running out while busy must not stop the timer, or there would be no idle logout once the
    // reply is in.
    QVERIFY(f.form().Timer1->isActive());
}

// The idle box stays open while the server answers the CLOSE: the read and the disconnect
// are handled inside the box's loop. Everything below runs within that loop.
void TestLogin::socketEventsRunWhileABoxIsOpen()
{
    ClientFixture f;
    QVERIFY(f.logIn());
    f.peer().takeReceived();
    // 0 waits for the CLOSE, 1 means the server has answered and closed, 2 means the window has
    // noticed and the box has been told to close.
    int stage = 0;
    QTimer poll;
    poll.setInterval(10);
    // The timer fires in whichever event loop is running, so this function goes on working while
    // the box holds up the code that opened it.
    connect(&poll, &QTimer::timeout, this, [&] {
        QMessageBox *box = f.boxes().openBox();
        if (!box)
            return;
        if (stage == 0 && f.peer().pending() == "CLOSE\r\n") {
            f.peer().sendLines({"bye"});
            f.peer().closeConnection();
            stage = 1;
        } else if (stage == 1 && f.panel(Panel::Connection) == QLatin1String("Not Connected.")) {
            stage = 2;
            // Clicked only after the disconnect has been seen, which proves that it was handled
            // while the box was open.
            box->button(QMessageBox::Ok)->click();
        }
    });
    poll.start();
    // Started from the event loop because Timer1Timer does not return before the box is closed,
    // and the test has to get on to its own waiting.
    QTimer::singleShot(0, &f.form(), [&] { f.form().Timer1Timer(); }); // six idle minutes are up
    QTRY_COMPARE(stage, 2);
    QTRY_VERIFY(!f.boxes().openBox());
    // The disconnect ran inside the box; what follows the box must not put a message back into the
    // emptied panel.
    QCOMPARE(f.panel(Panel::Message), QString());
}

// The points at which the window waits for the server. As a data column it tells the test how far
// to play the exchange before falling silent.
enum class Due { Login, Listing, ClassChange, PutReply, UploadSync, Verdict, Download, Delete };

void TestLogin::replyThatNeverComes_data()
{
    QTest::addColumn<Due>("due");
    QTest::newRow("login reply") << Due::Login;
    QTest::newRow("listing after the login") << Due::Listing;
    QTest::newRow("class change") << Due::ClassChange;
    QTest::newRow("PUT reply") << Due::PutReply;
    QTest::newRow(".SYNC after an upload batch") << Due::UploadSync;
    QTest::newRow("upload verdict") << Due::Verdict;
    QTest::newRow("download data, after some came") << Due::Download;
    QTest::newRow("delete reply") << Due::Delete;
}

// A server that stops answering while a reply is due: after the reply interval of silence
// the connection is dropped and a box says why.
void TestLogin::replyThatNeverComes()
{
    QFETCH(Due, due);
    const int interval = 200;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ClientFixture f;
    // Set before connecting, so that the login reply is covered by the short interval too.
    f.form().session().replyTimer()->setInterval(interval);
    // These two cases stop inside the login, so they go through it themselves in the switch below.
    if (due != Due::Login && due != Due::Listing)
        QVERIFY(f.logIn({"a.txt,9,t"}));
    f.peer().takeReceived();
    // A delete opens its question first, so Yes has to be queued ahead of the Ok for the timeout
    // box.
    if (due == Due::Delete)
        f.boxes().answer(QMessageBox::Yes); // are you sure?
    f.boxes().answer(QMessageBox::Ok);
    switch (due) {
    case Due::Login:
        QVERIFY(f.connectAs("ada", "pw"));
        break;
    case Due::Listing:
        QVERIFY(f.logInUntilListing());
        break;
    case Due::ClassChange:
        f.pickClass(1);
        QVERIFY(f.peer().waitForReceived("CLASS CS202\r\n"));
        break;
    case Due::PutReply:
    case Due::UploadSync:
    case Due::Verdict:
        // 320 bytes go in three batches, the first two ending with #SYNC.
        f.form().SendFile(
            writeFile(dir.filePath(QStringLiteral("lab.txt")), QByteArray(due == Due::UploadSync ? 320 : 3, 'a')));
        QVERIFY(f.peer().waitForReceived("PUT lab.txt\r\n"));
        // Stops with PUT unanswered; the other two cases accept it and let the data go out.
        if (due == Due::PutReply)
            break;
        f.peer().sendLines({".OK"});
        // The short file is sent whole and waits for its verdict: three bytes of value 97 add up
        // to 291. The long one halts at the first #SYNC.
        QVERIFY(f.peer().waitForReceived(due == Due::UploadSync ? QByteArray("#SYNC\r\n") : ".END 3 291\r\n"));
        break;
    case Due::Download:
        f.selectRow(0);
        // Prepared before the click, because the click opens the dialog that asks where to save.
        answerNextFileDialog(dir.filePath(QStringLiteral("a.txt")));
        QTest::mouseClick(f.control<QPushButton>("receivebutton"), Qt::LeftButton);
        QVERIFY(f.peer().waitForReceived("GET a.txt\r\n"));
        // Data that keeps coming keeps the download alive well past one interval.
        for (int i = 0; i < 6; ++i) {
            f.peer().sendLines({"61"});
            QTest::qWait(interval / 2);
        }
        QVERIFY(f.form().Connected);
        QVERIFY(f.boxes().seen().isEmpty());
        break;
    case Due::Delete:
        f.selectRow(0);
        QTest::mouseClick(f.control<QPushButton>("deletebutton"), Qt::LeftButton);
        QVERIFY(f.peer().waitForReceived("DELETE a.txt\r\n"));
        break;
    }
    f.peer().takeReceived();
    // The delete question has already been seen by now, so the timeout box is the second one in
    // that case and the first in the others.
    const qsizetype before = f.boxes().seen().size();
    QVERIFY(f.boxes().waitForBoxes(before + 1));
    const BoxSeen box = f.boxes().seen().last();
    QCOMPARE(box.text, QStringLiteral("The server did not answer; the connection was closed."));
    QCOMPARE(box.caption, QStringLiteral("Error!"));
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(f.panel(Panel::Connection), QStringLiteral("Not Connected."));
    QTRY_VERIFY(!f.peer().isPeerConnected());
    QCOMPARE(f.peer().takeReceived(), QByteArray()); // dropped, no CLOSE
    QCOMPARE(f.exitCalls(), 0);
    // Matters for the download: data had already arrived, but a broken transfer must leave no file
    // under the chosen name.
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("a.txt"))));
}

void TestLogin::noReplyTimeoutWhileABoxWaitsForTheUser_data()
{
    QTest::addColumn<bool>("deleteRefused");
    // This box comes before anything is sent, the refused delete's only after the reply. In both
    // cases the reply timer must not be running while the box is open.
    QTest::newRow("the overwrite question") << false;
    QTest::newRow("a refused delete") << true;
}

// Nothing is due from the server while a box of ours waits for the user, however long it
// stays open.
void TestLogin::noReplyTimeoutWhileABoxWaitsForTheUser()
{
    QFETCH(bool, deleteRefused);
    const int interval = 100;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ClientFixture f;
    // Applies to the login as well, whose replies must therefore keep coming within 100 ms of
    // silence.
    f.form().session().replyTimer()->setInterval(interval);
    QVERIFY(f.logIn({"a.txt,1,t"}));
    f.peer().takeReceived();

    // The box runs its own loop: it is looked at from in there, once it has been open for
    // four intervals, and then closed (as are any boxes that should not have come).
    QString shown;
    // Taken while the box is still open, because that is the time in which a wrong timeout would
    // have dropped the connection.
    bool connectedMeanwhile = false;
    QElapsedTimer openFor;
    QTimer poll;
    poll.setInterval(10);
    connect(&poll, &QTimer::timeout, this, [&] {
        QMessageBox *box = f.boxes().openBox();
        if (!box)
            return;
        // An invalid QElapsedTimer has not been started, so the count begins at the first tick
        // that finds a box open.
        if (!openFor.isValid())
            openFor.start();
        // Leaves the box alone until 400 ms have passed. Once a text has been recorded, any
        // further box is closed at the next tick.
        if (shown.isEmpty() && openFor.elapsed() < 4 * interval)
            return;
        if (shown.isEmpty()) {
            shown = box->text();
            connectedMeanwhile = f.form().Connected;
        }
        box->reject(); // No to the question
    });
    poll.start();
    if (deleteRefused) {
        f.selectRow(0);
        // Answers the question whether to delete; the error box that follows is left to the poll
        // above.
        f.boxes().answer(QMessageBox::Yes);
        QTest::mouseClick(f.control<QPushButton>("deletebutton"), Qt::LeftButton);
        QVERIFY(f.peer().waitForReceived("DELETE a.txt\r\n"));
        f.peer().sendLines({".SYNC", ".ERROR not yours"});
    } else {
        // The listing already holds a.txt, so the overwrite question opens inside this call, which
        // returns only after the poll has closed it.
        f.form().SendFile(writeFile(dir.filePath(QStringLiteral("a.txt")), "a"));
    }
    QTRY_VERIFY(!shown.isEmpty());
    QCOMPARE(shown, deleteRefused ? QStringLiteral("Error deleting file!")
                                  : QStringLiteral("A file with this name has already been turned in.  "
                                                   "Do you want to overwrite it?"));
    QVERIFY(connectedMeanwhile);
    // Either way out, a refused delete or No to the question, must free the window while the
    // connection stays up.
    QTRY_VERIFY(!f.form().Busy);
    QVERIFY(f.form().Connected);
}

QTEST_MAIN(TestLogin)
#include "tst_login.moc"
