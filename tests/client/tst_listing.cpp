// Choosing another class and the listing that answers DIR.
#include "fixture.h"

#include "filedrag/filedrag.h"

#include <QComboBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

// Plays a scripted server against the client window and checks the file list, the message panel,
// the Busy flag and the controls around a directory listing. Each test builds its own
// ClientFixture, brings the session to a chosen point with logIn, logInUntilListing or connectAs,
// and then answers through peer(). The order follows the exchange: a command, its reply, SYNC and
// DIR sent together, then .SYNC, the rows and a terminator. Results arrive through the event loop,
// so they are waited for before anything that depends on them is checked. Table rows come from the
// _data slot that Qt Test pairs with a test by name.
class TestListing final : public QObject
{
    Q_OBJECT

private slots:
    void classChangeAccepted();
    void classChangeRefused_data();
    void classChangeRefused();
    void listings_data();
    void listings();
    void rowsShowAsEachReadBringsThem();
    void refreshAfterACommandRunsBusy_data();
    void refreshAfterACommandRunsBusy();
};

void TestListing::classChangeAccepted()
{
    ClientFixture f;
    QVERIFY(f.logIn({"old,1,t"}));
    // Drops the bytes the login left behind, so that the exact comparison below sees the class
    // change alone.
    f.peer().takeReceived();
    f.pickClass(1);
    QVERIFY(f.peer().waitForReceived("CLASS CS202\r\n"));
    // The wait shows that CLASS arrived; comparing the whole buffer shows that SYNC and DIR did
    // not go out before the server accepted.
    QCOMPARE(f.peer().takeReceived(), QByteArray("CLASS CS202\r\n"));
    QVERIFY(f.form().Busy);
    QVERIFY(!f.control<QComboBox>("classlistbox")->isEnabled());
    f.peer().sendLines({".OK"});
    QVERIFY(f.peer().waitForReceived("SYNC\r\nDIR\r\n"));
    QVERIFY(f.rows().isEmpty()); // emptied when the request goes out
    QVERIFY(f.form().Busy);      // and still busy through the listing
    QVERIFY(f.answerListing({"\"new.txt\",5,\"t\""}));
    QVERIFY(!f.form().Busy);
    QCOMPARE(f.rows(), (QList<QByteArray>{"new.txt\t5\tt"}));
    QVERIFY(f.control<QComboBox>("classlistbox")->isEnabled());
}

void TestListing::classChangeRefused_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("error") << QByteArray(".ERROR not your class");
    // The reply must be .OK exactly: a trailing blank or another case counts as a refusal, just as
    // an error does.
    QTest::newRow(".OK with a blank") << QByteArray(".OK ");
    QTest::newRow("lower case") << QByteArray(".ok");
    QTest::newRow("empty line") << QByteArray("");
}

void TestListing::classChangeRefused()
{
    QFETCH(QByteArray, reply);
    ClientFixture f;
    QVERIFY(f.logIn({"old,1,t"}));
    f.pickClass(1);
    QVERIFY(f.peer().waitForReceived("CLASS CS202\r\n"));
    f.peer().takeReceived();
    f.peer().sendLines({reply});
    QTRY_COMPARE(f.panel(Panel::Message), QStringLiteral("Error changing class"));
    QCOMPARE(f.form().session().awaiting(), awNothing);
    QVERIFY(!f.form().Busy);
    // The rows survive because the list is emptied with the listing request, and a refusal sends
    // none.
    QCOMPARE(f.rows(), (QList<QByteArray>{"old\t1\tt"}));
    // The choice is not put back: the box goes on showing CS202 above the rows listed before.
    QCOMPARE(f.control<QComboBox>("classlistbox")->currentText(), QStringLiteral("CS202"));
    QVERIFY(f.peer().silentFor(50)); // no listing asked for
    // Nothing is due any more, so Disconnect logs out properly.
    QTest::mouseClick(f.control<QPushButton>("connectbutton"), Qt::LeftButton);
    QVERIFY(f.peer().waitForReceived("CLOSE\r\n"));
}

void TestListing::listings_data()
{
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::addColumn<QByteArray>("terminator");
    QTest::addColumn<QList<QByteArray>>("rows");
    QTest::addColumn<QString>("status");

    using L = QList<QByteArray>;
    // A listing that ends well writes no message, so the text from the login is still there.
    const QString kept = QStringLiteral("Logged in okay.");
    const QString failed = QStringLiteral("Error getting directory listing");
    QTest::newRow("quoted fields") << L{"\"essay.txt\",1234,\"2026-12-01 10:00:00\""} << QByteArray(".OK")
                                   << L{"essay.txt\t1234\t2026-12-01 10:00:00"} << kept;
    // Quotes do not protect a comma: "a,b.txt" is split into a and b.txt, which gives this row
    // four columns instead of three.
    QTest::newRow("comma inside quotes") << L{"\"a,b.txt\",3,\"t\""} << QByteArray(".OK") << L{"a\tb.txt\t3\tt"}
                                         << kept;
    QTest::newRow("duplicates kept, sorted ignoring case")
        << L{"b,1,t", "A,2,t", "b,1,t", "a,3,t"} << QByteArray(".OK") << L{"A\t2\tt", "a\t3\tt", "b\t1\tt", "b\t1\tt"}
        << kept;
    QTest::newRow("row without a comma") << L{"lonely"} << QByteArray(".OK") << L{"lonely"} << kept;
    QTest::newRow("spaces kept") << L{"x , 1 , t"} << QByteArray(".OK") << L{"x \t 1 \t t"} << kept;
    QTest::newRow("error terminator keeps rows") << L{"a,1,t"} << QByteArray(".ERROR no class") << L{"a\t1\tt"}
                                                 << failed;
    // A line that begins with a dot ends the listing, but only .OK ends it well.
    QTest::newRow("lone dot") << L{"a,1,t"} << QByteArray(".") << L{"a\t1\tt"} << failed;
    QTest::newRow("empty listing") << L{} << QByteArray(".OK") << L{} << kept;
    // .hidden,2,t is itself taken as the terminator. It is not .OK, so the status is the error,
    // and b,3,t and the real .OK come when nothing is awaited and are dropped.
    QTest::newRow("a name beginning with a dot ends it") << L{"a,1,t", ".hidden,2,t", "b,3,t"} << QByteArray(".OK")
                                                         << L{"a\t1\tt"} << failed;
}

void TestListing::listings()
{
    QFETCH(QList<QByteArray>, lines);
    QFETCH(QByteArray, terminator);
    QFETCH(QList<QByteArray>, rows);
    QFETCH(QString, status);

    ClientFixture f;
    // Stops with SYNC and DIR sent and nothing answered, so the whole reply comes from the table
    // row.
    QVERIFY(f.logInUntilListing());
    QVERIFY(f.answerListing(lines, terminator));
    QCOMPARE(f.rows(), rows);
    QCOMPARE(f.panel(Panel::Message), status);
    QVERIFY(!f.form().Busy);
}

// Each read's rows are in the list once the read is handled, among those of the reads
// before, in the order that adding them one by one gives.
void TestListing::rowsShowAsEachReadBringsThem()
{
    using L = QList<QByteArray>;
    ClientFixture f;
    QVERIFY(f.logInUntilListing());
    f.peer().sendLines({".SYNC", "m,1,t", "B,2,t", "a,3,t"});
    // By byte value B would come before a; ignoring case gives a, B, m.
    QTRY_COMPARE(f.rows(), (L{"a\t3\tt", "B\t2\tt", "m\t1\tt"}));
    f.peer().sendLines({"b,4,t", "M,5,t", "c,6,t", "a,3,t"});
    QTRY_COMPARE(f.rows(), (L{"a\t3\tt", "a\t3\tt", "B\t2\tt", "b\t4\tt", "c\t6\tt", "m\t1\tt", "M\t5\tt"}));
    // No line beginning with a dot has come since .SYNC, so the listing is still open although
    // rows are already shown.
    QCOMPARE(f.form().session().awaiting(), awListing);
    // A row and the terminator in one read: the row must be in the list although the same read
    // ends the listing.
    f.peer().sendLines({"A,7,t", ".OK"});
    QTRY_COMPARE(f.form().session().awaiting(), awNothing);
    QCOMPARE(f.rows(),
             (L{"a\t3\tt", "a\t3\tt", "A\t7\tt", "B\t2\tt", "b\t4\tt", "c\t6\tt", "m\t1\tt", "M\t5\tt"}));
}

enum class Refresh { AfterLogin, AfterUpload, AfterDelete };

void TestListing::refreshAfterACommandRunsBusy_data()
{
    QTest::addColumn<Refresh>("after");
    QTest::addColumn<bool>("connectionLost");
    QTest::newRow("after the login") << Refresh::AfterLogin << false;
    QTest::newRow("after an upload") << Refresh::AfterUpload << false;
    QTest::newRow("after a delete") << Refresh::AfterDelete << false;
    QTest::newRow("after the login, connection lost") << Refresh::AfterLogin << true;
}

// The listing that ends a login, an upload or a delete is a reply like any other: until it
// is in, nothing may start an exchange whose reply would be taken for the listing.
void TestListing::refreshAfterACommandRunsBusy()
{
    QFETCH(Refresh, after);
    QFETCH(bool, connectionLost);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = writeFile(dir.filePath(QStringLiteral("lab.txt")), "abc");
    QVERIFY(!file.isEmpty());

    ClientFixture f;
    switch (after) {
    case Refresh::AfterLogin:
        QVERIFY(f.connectAs("ada", "pw"));
        // The last .OK completes the login reply and sets off the listing request.
        f.peer().sendLines({"Hi", ".OK", "Ada", "CS101,CS202", ".OK"});
        break;
    case Refresh::AfterUpload:
        QVERIFY(f.logIn());
        f.form().SendFile(file);
        QVERIFY(f.peer().waitForReceived("PUT lab.txt\r\n"));
        f.peer().sendLines({".OK"});
        // 3 is the size of abc and 294 the sum of its byte values, 97 + 98 + 99.
        QVERIFY(f.peer().waitForReceived(".END 3 294\r\n"));
        f.peer().sendLines({".OK"});
        break;
    case Refresh::AfterDelete:
        QVERIFY(f.logIn({"a.txt,1,t"}));
        f.selectRow(0);
        // Lined up before the click, because the question opens while the click is still being
        // handled.
        f.boxes().answer(QMessageBox::Yes);
        QTest::mouseClick(f.control<QPushButton>("deletebutton"), Qt::LeftButton);
        QVERIFY(f.peer().waitForReceived("DELETE a.txt\r\n"));
        // The delete reply stands behind a barrier of its own, hence .SYNC before the .OK.
        f.peer().sendLines({".SYNC", ".OK"});
        break;
    }
    QVERIFY(f.peer().waitForReceived("SYNC\r\nDIR\r\n"));
    f.peer().takeReceived();
    f.peer().sendLines({".SYNC", "a.txt,1,t"}); // the terminator is slow to come
    // One row shown means the barrier is passed and the listing has begun, which is the state the
    // checks below need.
    QTRY_COMPARE(f.rows().size(), 1);

    auto *send = f.control<QPushButton>("sendbutton");
    auto *receive = f.control<QPushButton>("receivebutton");
    auto *erase = f.control<QPushButton>("deletebutton");
    auto *classes = f.control<QComboBox>("classlistbox");
    // The element type is spelled out because buttons and a combo box have different pointer
    // types, from which a braced list cannot deduce one.
    for (QWidget *control : std::initializer_list<QWidget *>{send, receive, erase, classes})
        QVERIFY2(!control->isEnabled(), qPrintable(control->objectName()));
    QVERIFY(!f.form().FileDrag1->EnableDrop());
    // Disconnect stays open: it drops a listing that does not come.
    QVERIFY(f.control<QPushButton>("connectbutton")->isEnabled());

    // The gestures of a hurried user: none of them reaches the server.
    f.selectRow(0);
    // With a row selected, receive, delete and Return have a file to act on, so the silence below
    // cannot come from an empty selection.
    QTest::mouseClick(send, Qt::LeftButton);
    QTest::mouseClick(receive, Qt::LeftButton);
    QTest::keyClick(f.control<QWidget>("filelistbox"), Qt::Key_Return);
    QTest::keyClick(classes, Qt::Key_Down);
    dropFiles(&f.form(), {file});
    QVERIFY(f.peer().silentFor(50));
    QVERIFY(f.boxes().seen().size() <= 1); // the delete question only
    QCOMPARE(f.form().session().awaiting(), awListing);

    if (connectionLost) {
        f.peer().closeConnection();
        QTRY_COMPARE(f.panel(Panel::Connection), QStringLiteral("Not Connected."));
        // The lost listing must not leave the window busy: a full login on the same window has to
        // work and free the controls.
        QVERIFY(f.logIn());
    } else {
        f.peer().sendLines({".OK"});
        QTRY_COMPARE(f.form().session().awaiting(), awNothing);
    }
    for (QWidget *control : std::initializer_list<QWidget *>{send, receive, erase, classes})
        QVERIFY2(control->isEnabled(), qPrintable(control->objectName()));
    QVERIFY(f.form().FileDrag1->EnableDrop());
    QVERIFY(!f.form().Busy);
}

// The moc output is included after this because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestListing)
#include "tst_listing.moc"
