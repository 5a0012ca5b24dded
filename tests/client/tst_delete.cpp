// Deleting a handed-in file: the question, SYNC and DELETE, and the three kinds of answer.
#include "fixture.h"

#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

// Every test builds its own window and peer. Answers to a box are queued before the click that
// raises it, because a modal box holds the click until it is closed.
class TestDelete final : public QObject
{
    Q_OBJECT

private slots:
    void answers_data();
    void answers();
    void answeringNoSendsNothing();
    void noRowSelected();
    void rowWithoutAField();
    void answerUnderTheRefusalsBox();
};

// Deleted brings a new listing, Refused a second box and no listing, and StillWaiting leaves the
// window busy with the delete unanswered.
enum class Outcome { Deleted, Refused, StillWaiting };

void TestDelete::answers_data()
{
    QTest::addColumn<QList<QByteArray>>("reply");
    QTest::addColumn<Outcome>("outcome");

    using L = QList<QByteArray>;
    QTest::newRow(".OK with text after it") << L{".SYNC", ".OK deleted it"} << Outcome::Deleted;
    // The first ".OK" comes before ".SYNC" and so belongs to something older; the verdict is the
    // ".ERROR" after the barrier.
    QTest::newRow(".OK swallowed by the barrier") << L{".OK stale", ".SYNC", ".ERROR no such file"}
                                                  << Outcome::Refused;
    QTest::newRow(".ERROR") << L{".SYNC", ".ERROR"} << Outcome::Refused;
    // The dot and the capitals both matter: "OK" and ".ok" are passed over.
    QTest::newRow("lines that are neither") << L{".SYNC", "OK", ".ok", "whatever"} << Outcome::StillWaiting;
    // The start of the line decides, so ".OKAY" counts as ".OK", while ".Error" differs in case
    // and is skipped.
    QTest::newRow("neither, then .OK") << L{".SYNC", ".Error", ".OKAY"} << Outcome::Deleted;
}

void TestDelete::answers()
{
    QFETCH(QList<QByteArray>, reply);
    QFETCH(Outcome, outcome);

    ClientFixture f;
    QVERIFY(f.logIn({"a.txt,1,t", "old essay.txt,2,t"}));
    // Drops the login traffic, so that the comparison below sees only what the delete sends.
    f.peer().takeReceived();
    f.selectRow(1);
    f.boxes().answer(QMessageBox::Yes);
    if (outcome == Outcome::Refused)
        f.boxes().answer(QMessageBox::Ok);
    QTest::mouseClick(f.control<QPushButton>("deletebutton"), Qt::LeftButton);
    // value(0) gives an empty BoxSeen when no box came, so the comparisons fail instead of reading
    // out of range.
    const BoxSeen question = f.boxes().seen().value(0);
    QCOMPARE(question.text, QStringLiteral("Are you sure you want to delete this file?"));
    QCOMPARE(question.caption, QStringLiteral("Warning!"));
    QCOMPARE(question.icon, QMessageBox::Warning);
    QCOMPARE(question.buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(question.defaultButton, QMessageBox::Yes);
    QVERIFY(f.peer().waitForReceived("DELETE old essay.txt\r\n"));
    // Compares everything sent, so an extra line or a DELETE ahead of its SYNC fails. The blank in
    // the file name goes out as it is.
    QCOMPARE(f.peer().takeReceived(), QByteArray("SYNC\r\nDELETE old essay.txt\r\n"));
    QCOMPARE(f.panel(Panel::Message), QStringLiteral("Deleting file..."));

    f.peer().sendLines(reply);
    switch (outcome) {
    case Outcome::Deleted:
        QVERIFY(f.peer().waitForReceived("SYNC\r\nDIR\r\n"));
        QCOMPARE(f.panel(Panel::Message), QStringLiteral("File deleted successfully."));
        QVERIFY(f.answerListing({"a.txt,1,t"}));
        // Checked a second time because the finished refresh must not replace the message.
        QCOMPARE(f.panel(Panel::Message), QStringLiteral("File deleted successfully."));
        QCOMPARE(f.rows(), (QList<QByteArray>{"a.txt\t1\tt"}));
        break;
    case Outcome::Refused:
        // The question was the first box, so the refusal is the second, at index 1.
        QVERIFY(f.boxes().waitForBoxes(2));
        QCOMPARE(f.boxes().seen().at(1).text, QStringLiteral("Error deleting file!"));
        QCOMPARE(f.boxes().seen().at(1).caption, QStringLiteral("Error!"));
        QCOMPARE(f.boxes().seen().at(1).icon, QMessageBox::NoIcon);
        QTRY_VERIFY(!f.form().Busy);
        QCOMPARE(f.panel(Panel::Message), QStringLiteral("Error deleting file."));
        QCOMPARE(f.rows().size(), 2); // not refreshed
        break;
    case Outcome::StillWaiting:
        // Nothing visible marks a line that was passed over, so the test gives the lines a fixed
        // time to arrive.
        QTest::qWait(100);
        QVERIFY(f.form().Busy);
        QCOMPARE(f.form().session().awaiting(), awDeleteReply);
        break;
    }
    // The request was taken above, so after a refusal or while waiting, any byte sent since then
    // fails here.
    QVERIFY(f.peer().silentFor(30));
}

void TestDelete::answeringNoSendsNothing()
{
    ClientFixture f;
    QVERIFY(f.logIn({"a.txt,1,t"}));
    f.peer().takeReceived();
    f.selectRow(0);
    f.boxes().answer(QMessageBox::No);
    // Goes by Alt+D instead of the button, so the shortcut is covered as well.
    QTest::keyClick(&f.form(), Qt::Key_D, Qt::AltModifier);
    QVERIFY(f.boxes().waitForBoxes(1));
    QVERIFY(!f.form().Busy);
    // Still the message from the login: answering No leaves the status text alone.
    QCOMPARE(f.panel(Panel::Message), QStringLiteral("Logged in okay."));
    QVERIFY(f.peer().silentFor(50));
}

void TestDelete::noRowSelected()
{
    ClientFixture f;
    QVERIFY(f.logIn({"a.txt,1,t"}));
    f.peer().takeReceived();
    f.boxes().answer(QMessageBox::Ok);
    QTest::mouseClick(f.control<QPushButton>("deletebutton"), Qt::LeftButton);
    // Exactly one box: the notice comes in place of the question, not before it.
    QCOMPARE(f.boxes().seen().size(), 1);
    QCOMPARE(f.boxes().seen().first().text, QStringLiteral("You must select a file to delete first."));
    QCOMPARE(f.boxes().seen().first().icon, QMessageBox::NoIcon);
    QVERIFY(!f.form().Busy);
    QVERIFY(f.peer().silentFor(50));
}

// The row has no comma, so no file name is found in it; the command still goes out, with nothing
// after the blank.
void TestDelete::rowWithoutAField()
{
    ClientFixture f;
    QVERIFY(f.logIn({"lonely"}));
    f.peer().takeReceived();
    f.selectRow(0);
    f.boxes().answer(QMessageBox::Yes);
    QTest::mouseClick(f.control<QPushButton>("deletebutton"), Qt::LeftButton);
    QVERIFY(f.peer().waitForReceived("DELETE \r\n"));
    QCOMPARE(f.peer().takeReceived(), QByteArray("SYNC\r\nDELETE \r\n"));
}

QTEST_MAIN(TestDelete)
// A server that answers ".ERROR" and then ".OK": the second line comes while the refusal's
// box is open and is still read as the answer, so the refresh begins under the box.
// Closing the box must leave that refresh running, not end it with its listing due.
void TestDelete::answerUnderTheRefusalsBox()
{
    ClientFixture f;
    QVERIFY(f.logIn({"a.txt,1,t", "old essay.txt,2,t"}));
    f.selectRow(1);
    f.boxes().answer(QMessageBox::Yes);
    QTest::mouseClick(f.control<QPushButton>("deletebutton"), Qt::LeftButton);
    QVERIFY(f.peer().waitForReceived("DELETE old essay.txt\r\n"));
    // Leaves pending() empty, so that it can later be compared with the refresh request alone.
    f.peer().takeReceived();

    bool closed = false;
    QTimer poll;
    poll.setInterval(10);
    // Only the question had an answer queued, so the refusal's box stays open, and this timer
    // keeps ticking in the box's own event loop. The first tick that finds the box sends ".OK";
    // later ones wait until exactly "SYNC" and "DIR" are pending and then press Ok.
    connect(&poll, &QTimer::timeout, this, [&] {
        QMessageBox *box = f.boxes().openBox();
        if (!box || box->property("sent").toBool()) {
            if (box && f.peer().pending() == "SYNC\r\nDIR\r\n") {
                box->button(QMessageBox::Ok)->click();
                closed = true;
            }
            return;
        }
        // Marks the box so that ".OK" goes out once and not again every 10 ms.
        box->setProperty("sent", true);
        f.peer().sendLines({".OK"});
    });
    poll.start();
    f.peer().sendLines({".SYNC", ".ERROR"});
    QTRY_VERIFY(closed);
    // The box is closed but the listing has not been answered, so the window must still be waiting
    // for it.
    QCOMPARE(f.form().session().awaiting(), awListing);
    QVERIFY(f.form().Busy);
    QVERIFY(f.answerListing({"a.txt,1,t"}));
    QTRY_COMPARE(f.rows(), (QList<QByteArray>{"a.txt\t1\tt"}));
    // The listing's barrier is used up and nothing is left to wait for.
    QVERIFY(!f.form().session().syncArmed());
    QVERIFY(!f.form().Busy);
}

#include "tst_delete.moc"
