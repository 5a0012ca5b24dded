// Handing files in: the upload stream to the byte with its pacing, every refusal before
// anything is sent, the overwrite question, the server's answers, and dropped files.
#include "fixture.h"

#include "filedrag/filedrag.h"
#include "transfer/receipts.h"
#include "wire/uploadstream.h"
#include "testbytes.h"

#include <QDir>
#include <QFileDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

// Drives a real client window from SendFile, the send button or a drop, while a scripted peer in
// the same process takes the bytes and plays the server's part. Files to send come from
// makeFile(), in a temporary folder made anew for each run. Where an upload is let through, a test
// waits for the PUT line, empties the peer's buffer, has receiveUpload() collect the stream and
// compares it with wire::uploadStream(), then sends the verdict itself. Message box answers are
// queued before the step that raises the box. The functions ending in _data supply the rows for
// the function of the same name.
class TestSend final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void pacedUpload_data();
    void pacedUpload();
    void sendButtonUsesTheDialog();
    void cancelledDialogSendsNothing();
    void refusals_data();
    void refusals();
    void overwriteQuestion_data();
    void overwriteQuestion();
    void refusedPut_data();
    void refusedPut();
    void failedVerdictStillRefreshes();
    void droppedFilesGoOneAfterAnother();
    void dropWhileNotConnected();
    void receiptForEveryVerdict_data();
    void receiptForEveryVerdict();
    void receiptLine_data();
    void receiptLine();
    void unwritableReceiptsCostOnlyALine();

private:
    QString makeFile(const QString &name, const QByteArray &contents);

    std::unique_ptr<QTemporaryDir> m_dir;
};

// Qt Test runs this before each test function and again before each data row. Assigning the new
// folder destroys the previous one along with its files, so no row finds a file or receipt left by
// another.
void TestSend::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

// Gives back the path of the written file, ready for SendFile(). The name is used as it stands, so
// it may hold blanks, quotes or letters outside ASCII.
QString TestSend::makeFile(const QString &name, const QByteArray &contents)
{
    return writeFile(m_dir->filePath(name), contents);
}

// Plays the server's side of one upload after PUT: checks that no batch comes before the
// ".SYNC" that releases it (waiting `pause` ms for one), answers each "#SYNC", and returns
// the stream without them.
static QByteArray receiveUpload(ClientFixture &f, QList<int> *progress = nullptr, int pause = 30)
{
    QByteArray stream;
    // Answering has to be on before .OK goes out, because .OK is what starts the stream. This
    // branch never touches `progress`, so the caller's list stays empty.
    if (pause == 0) {
        // Answered at full speed by the peer itself; only the stream is checked.
        f.peer().setAnswerSyncs(true);
        f.peer().sendLines({".OK"});
        // The trailer's .END may arrive before the rest of its line, so the line end is waited for
        // too. The text returned on a timeout cannot equal a stream, so the caller's comparison
        // fails and shows it.
        if (!waitUntil([&] { return f.peer().pending().contains(".END ") && f.peer().pending().endsWith("\r\n"); }, 20000))
            return "timed out";
        f.peer().setAnswerSyncs(false);
        return f.peer().takeReceived().replace("#SYNC\r\n", "");
    }
    f.peer().sendLines({".OK"});
    for (;;) {
        // A batch is complete when it ends in #SYNC. The last one has no #SYNC behind it and is
        // known by its .END line.
        if (!waitUntil([&] {
                const QByteArray got = f.peer().pending();
                return got.endsWith("#SYNC\r\n") || (got.contains(".END ") && got.endsWith("\r\n"));
            }, 5000))
            return "timed out";
        // Taking the bytes empties the buffer, so the next round sees the following batch alone.
        const QByteArray batch = f.peer().takeReceived();
        // Read before .SYNC is sent, so the value belongs to the batch that has just arrived and
        // not to the next one.
        if (progress)
            progress->append(f.form().ProgressPercent);
        if (!batch.endsWith("#SYNC\r\n"))
            return stream + batch;
        // "#SYNC\r\n" is 7 bytes. It paces the transfer and is no part of the stream that
        // wire::uploadStream() builds.
        stream += batch.chopped(7);
        // The silence is the proof of pacing: a client that did not wait for .SYNC would send its
        // next batch within these milliseconds.
        if (!f.peer().silentFor(pause))
            return "a batch went out before its .SYNC";
        f.peer().sendLines({".SYNC"});
    }
}

void TestSend::pacedUpload_data()
{
    QTest::addColumn<int>("size");
    // One entry for each batch, the last included: 320 bytes come in three batches, with the bar
    // at 50, 100 and 100. With 128 bytes the data fills the first batch, so the bar is at 100
    // before the trailer has gone.
    QTest::addColumn<QList<int>>("progress");
    QTest::newRow("3 bytes, one batch") << 3 << QList<int>{100};
    QTest::newRow("empty file") << 0 << QList<int>{100};
    QTest::newRow("128 bytes: trailer alone") << 128 << QList<int>{100, 100};
    QTest::newRow("160 bytes") << 160 << QList<int>{100, 100};
    QTest::newRow("320 bytes, three batches") << 320 << QList<int>{50, 100, 100};
    // Exactly the limit still goes through; refusals() tries one byte more. The empty list means
    // that progress is not compared, since this size is received at full speed.
    QTest::newRow("the largest") << int(wire::MaxUploadSize) << QList<int>{};
}

void TestSend::pacedUpload()
{
    QFETCH(int, size);
    QFETCH(QList<int>, progress);

    ClientFixture f;
    // The listing holds a different name, so no overwrite question comes up and the check for no
    // boxes at the end can hold.
    QVERIFY(f.logIn({"\"other.txt\",1,t"}));
    f.peer().takeReceived();
    const QByteArray data = patternedBytes(size);
    const QString path = makeFile(QStringLiteral("essay.txt"), data);
    f.form().SendFile(path);
    QVERIFY(f.peer().waitForReceived("PUT essay.txt\r\n"));
    // The whole buffer is compared, not just searched: nothing of the file may follow PUT until
    // the server has answered it.
    QCOMPARE(f.peer().takeReceived(), QByteArray("PUT essay.txt\r\n"));
    QCOMPARE(f.panel(Panel::Message), QStringLiteral("Sending file..."));
    QCOMPARE(f.form().session().awaiting(), awPutReply);

    QList<int> shown;
    // Above 1000 bytes the pause is 0 and the peer answers each #SYNC itself. Waiting 30 ms for
    // every batch of the largest file would take far too long.
    QCOMPARE(receiveUpload(f, &shown, size > 1000 ? 0 : 30), wire::uploadStream(data));
    if (!progress.isEmpty())
        QCOMPARE(shown, progress);
    // The stream is out but nothing is decided yet: the window stays busy until the verdict and
    // then the new listing have come.
    QCOMPARE(f.form().session().awaiting(), awUploadResult);
    QVERIFY(f.form().Busy);
    f.peer().sendLines({".OK stored"});
    QVERIFY(f.peer().waitForReceived("SYNC\r\nDIR\r\n"));
    QCOMPARE(f.panel(Panel::Message), QStringLiteral("File transferred successfully."));
    QCOMPARE(f.panel(Panel::Progress), QString());
    QVERIFY(f.form().Busy); // until the refreshed listing is in
    QVERIFY(f.answerListing({}));
    QVERIFY(!f.form().Busy);
    QVERIFY(f.boxes().seen().isEmpty());
}

// The chosen name has a blank in it, and PUT carries it without quotes. The upload is followed
// only to the end of its stream; no verdict is sent.
void TestSend::sendButtonUsesTheDialog()
{
    ClientFixture f;
    QVERIFY(f.logIn());
    f.peer().takeReceived();
    const QString path = makeFile(QStringLiteral("lab 1.c"), "int x;\n");
    answerNextFileDialog(path);
    QTest::mouseClick(f.control<QPushButton>("sendbutton"), Qt::LeftButton);
    QVERIFY(f.peer().waitForReceived("PUT lab 1.c\r\n"));
    f.peer().takeReceived();
    QCOMPARE(receiveUpload(f), wire::uploadStream("int x;\n"));
    // The dialog keeps the last choice for its next use.
    QCOMPARE(f.form().OpenDialog1->selectedFiles().value(0), path);
}

void TestSend::cancelledDialogSendsNothing()
{
    ClientFixture f;
    QVERIFY(f.logIn());
    f.peer().takeReceived();
    const auto answered = answerNextFileDialog(QString());
    QTest::keyClick(&f.form(), Qt::Key_S, Qt::AltModifier);
    // Shows that Alt+S did open the dialog. Without this, a shortcut that did nothing would pass
    // the two checks below just as well.
    QTRY_VERIFY(*answered);
    QVERIFY(!f.form().Busy);
    QVERIFY(f.peer().silentFor(50));
}

// Selects the path that refusals() prepares, since a data row cannot create the file or folder
// itself.
enum class Refused { Folder, Missing, TooLarge };

void TestSend::refusals_data()
{
    QTest::addColumn<Refused>("what");
    QTest::addColumn<QString>("message");
    QTest::newRow("folder") << Refused::Folder << "You can turn in only files, not directories.";
    QTest::newRow("missing") << Refused::Missing << "Can't find file to send : %1";
    QTest::newRow("one byte too large") << Refused::TooLarge << "This file is too large to turn in : %1";
}

void TestSend::refusals()
{
    QFETCH(Refused, what);
    QFETCH(QString, message);
    ClientFixture f;
    QVERIFY(f.logIn());
    f.peer().takeReceived();
    QString path;
    switch (what) {
    case Refused::Folder:
        path = m_dir->filePath(QStringLiteral("sub.dir"));
        QVERIFY(QDir().mkdir(path));
        break;
    case Refused::Missing:
        path = m_dir->filePath(QStringLiteral("nothing here.txt"));
        break;
    case Refused::TooLarge:
        // One byte above the size that pacedUpload() sends successfully, so the two tests together
        // fix the limit from both sides.
        path = makeFile(QStringLiteral("big.bin"), patternedBytes(wire::MaxUploadSize + 1));
        break;
    }
    f.boxes().answer(QMessageBox::Ok);
    f.form().SendFile(path);
    // Checked without waiting: SendFile() puts up the box and returns only after it has been
    // answered.
    QCOMPARE(f.boxes().seen().size(), 1);
    // The path is filled in only where the text has a %1, because QString::arg() prints a warning
    // when there is no place for its argument. The box shows the path with the platform's own
    // separators.
    QCOMPARE(f.boxes().seen().first().text,
             message.contains(QLatin1String("%1")) ? message.arg(QDir::toNativeSeparators(path)) : message);
    QCOMPARE(f.boxes().seen().first().caption, QStringLiteral("Error!"));
    QCOMPARE(f.boxes().seen().first().icon, QMessageBox::Warning);
    QVERIFY(!f.form().Busy);
    // A refused file must leave nothing waiting in the session, or a later reply could be taken as
    // the answer to it.
    QVERIFY(!f.form().session().uploadPending());
    QVERIFY(f.peer().silentFor(50));
}

void TestSend::overwriteQuestion_data()
{
    QTest::addColumn<QList<QByteArray>>("listing");
    QTest::addColumn<QList<QMessageBox::StandardButton>>("answers");
    QTest::addColumn<int>("questions");
    QTest::addColumn<bool>("sent");

    using A = QList<QMessageBox::StandardButton>;
    // Two listed names differ from Essay.txt only in case, and each match asks its own question.
    const QList<QByteArray> two{"ESSAY.TXT,1,t", "essay.txt,2,t", "other,3,t"};
    QTest::newRow("two matches, yes and yes") << two << A{QMessageBox::Yes, QMessageBox::Yes} << 2 << true;
    // Every question needs a yes: the no to the second match stops the upload although the first
    // was agreed to.
    QTest::newRow("two matches, yes then no") << two << A{QMessageBox::Yes, QMessageBox::No} << 2 << false;
    QTest::newRow("no at the first") << two << A{QMessageBox::No} << 1 << false;
    // The bytes C3 89 are a capital É in UTF-8, and the file handed in begins with a small é.
    // Folding ASCII letters alone leaves those two different, so no question is asked.
    QTest::newRow("only ASCII letters fold") << QList<QByteArray>{"\xc3\x89SSAY.TXT,1,t"} << A{} << 0 << true;
    QTest::newRow("a row without a field never matches") << QList<QByteArray>{"Essay.txt"} << A{} << 0 << true;
}

void TestSend::overwriteQuestion()
{
    QFETCH(QList<QByteArray>, listing);
    QFETCH(QList<QMessageBox::StandardButton>, answers);
    QFETCH(int, questions);
    QFETCH(bool, sent);

    ClientFixture f;
    QVERIFY(f.logIn(listing));
    f.peer().takeReceived();
    // Rows that expect questions hand in Essay.txt, the others éssay.txt. The é is one character
    // here and goes out in the PUT line as the two bytes C3 A9.
    const QString name = questions ? QStringLiteral("Essay.txt") : QStringLiteral("\xe9ssay.txt");
    const QString path = makeFile(name, "abc");
    // Queued in the order in which the questions will come. SendFile() asks them all before it
    // returns, which is why the count can be compared straight away.
    for (auto answer : answers)
        f.boxes().answer(answer);
    f.form().SendFile(path);
    QCOMPARE(f.boxes().seen().size(), questions);
    for (const BoxSeen &box : f.boxes().seen()) {
        QCOMPARE(box.text, QStringLiteral("A file with this name has already been turned in.  Do you want to overwrite it?"));
        QCOMPARE(box.caption, name);
        QCOMPARE(box.icon, QMessageBox::Question);
        QCOMPARE(box.buttons, QMessageBox::Yes | QMessageBox::No);
        QCOMPARE(box.defaultButton, QMessageBox::Yes);
    }
    if (sent) {
        QVERIFY(f.peer().waitForReceived("PUT " + name.toUtf8() + "\r\n"));
    } else {
        QVERIFY(!f.form().Busy);
        QVERIFY(f.peer().silentFor(50));
    }
}

void TestSend::refusedPut_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("error") << QByteArray(".ERROR upload closed");
    // Only a bare .OK opens the upload. A verdict is read more loosely: there ".OK stored" counts
    // as success.
    QTest::newRow(".OK with a blank") << QByteArray(".OK ");
}

void TestSend::refusedPut()
{
    QFETCH(QByteArray, reply);
    ClientFixture f;
    QVERIFY(f.logIn());
    f.form().SendFile(makeFile(QStringLiteral("a.txt"), "abc"));
    QVERIFY(f.peer().waitForReceived("PUT a.txt\r\n"));
    f.peer().takeReceived();
    f.boxes().answer(QMessageBox::Ok);
    f.peer().sendLines({reply});
    QVERIFY(f.boxes().waitForBoxes(1));
    // The server's line follows the message with nothing in between, so the first row reads "Can't
    // send file right now..ERROR upload closed".
    QCOMPARE(f.boxes().seen().first().text, QStringLiteral("Can't send file right now.") + QString::fromLatin1(reply));
    QCOMPARE(f.boxes().seen().first().icon, QMessageBox::Warning);
    QTRY_VERIFY(!f.form().Busy);
    // The panel keeps the text from the start of the upload; the box alone tells of the refusal.
    QCOMPARE(f.panel(Panel::Message), QStringLiteral("Sending file..."));
    QVERIFY(!f.form().session().uploadPending());
    QVERIFY(f.peer().silentFor(50)); // no data, no refresh
}

void TestSend::failedVerdictStillRefreshes()
{
    ClientFixture f;
    QVERIFY(f.logIn());
    f.form().SendFile(makeFile(QStringLiteral("a.txt"), "abc"));
    QVERIFY(f.peer().waitForReceived("PUT a.txt\r\n"));
    f.peer().takeReceived();
    QCOMPARE(receiveUpload(f), wire::uploadStream("abc"));
    f.boxes().answer(QMessageBox::Ok);
    f.peer().sendLines({".ERROR sum differs"});
    QVERIFY(f.boxes().waitForBoxes(1));
    // The box leaves out the server's words, unlike the one for a refused PUT.
    QCOMPARE(f.boxes().seen().first().text, QStringLiteral("Error sending file!"));
    // The refresh follows a failure as it does a success, so the list shows what the server really
    // holds.
    QVERIFY(f.peer().waitForReceived("SYNC\r\nDIR\r\n"));
    QCOMPARE(f.panel(Panel::Message), QStringLiteral("Error transferring file."));
}

void TestSend::droppedFilesGoOneAfterAnother()
{
    ClientFixture f;
    QVERIFY(f.logIn());
    f.peer().takeReceived();
    const QString folder = m_dir->filePath(QStringLiteral("folder"));
    QVERIFY(QDir().mkdir(folder));
    const QString second = makeFile(QStringLiteral("two.txt"), "22");
    const QString third = makeFile(QStringLiteral("three.txt"), "333");
    // One answer, for the folder. Its refusal must not end the queue: the two files behind it are
    // still sent.
    f.boxes().answer(QMessageBox::Ok);
    // Dropped on the user name field: the whole window takes drops.
    dropFiles(f.control<QWidget>("usernameedit"), {folder, second, third});
    QVERIFY(f.peer().waitForReceived("PUT two.txt\r\n"));
    QCOMPARE(f.boxes().seen().size(), 1);
    QCOMPARE(f.boxes().seen().first().text, QStringLiteral("You can turn in only files, not directories."));
    f.peer().takeReceived();
    QCOMPARE(receiveUpload(f), wire::uploadStream("22"));
    f.peer().sendLines({".OK"});
    // The peer has sent nothing but the verdict on two.txt, and no listing. The next file
    // therefore has to start on the verdict alone; the refresh is awaited after the last one.
    QVERIFY(f.peer().waitForReceived("PUT three.txt\r\n"));
    f.peer().takeReceived();
    QCOMPARE(receiveUpload(f), wire::uploadStream("333"));
    f.peer().sendLines({".OK"});
    QVERIFY(f.peer().waitForReceived("SYNC\r\nDIR\r\n"));
    // The list of dropped names has been used up, so nothing is left over for a later drop.
    QVERIFY(f.form().FileDrag1->NameWithPath().isEmpty());
}

void TestSend::dropWhileNotConnected()
{
    ClientFixture f;
    f.boxes().answer(QMessageBox::Ok);
    dropFiles(&f.form(), {makeFile(QStringLiteral("a.txt"), "a"), makeFile(QStringLiteral("b.txt"), "b")});
    QVERIFY(f.boxes().waitForBoxes(1));
    QCOMPARE(f.boxes().seen().first().text, QStringLiteral("You must connect to the server first."));
    QCOMPARE(f.boxes().seen().first().caption, QStringLiteral("Error"));
    QCOMPARE(f.boxes().seen().first().icon, QMessageBox::Warning);
    // The names are thrown away, not kept until a connection is made, and the drop does not open
    // one by itself either.
    QVERIFY(f.form().FileDrag1->NameWithPath().isEmpty());
    QVERIFY(!f.peer().socket());
}

void TestSend::receiptForEveryVerdict_data()
{
    QTest::addColumn<QByteArray>("putReply");
    QTest::addColumn<QByteArray>("verdict"); // none when PUT is refused
    QTest::addColumn<bool>("earlierReceipt");
    QTest::newRow("taken") << QByteArray(".OK") << QByteArray(".OK stored") << false;
    // The one row where the receipts file is there beforehand. In the others neither the file nor
    // its folders exist, and the client has to make both.
    QTest::newRow("failed, after an earlier receipt") << QByteArray(".OK") << QByteArray(".ERROR sum differs") << true;
    QTest::newRow("PUT refused") << QByteArray(".ERROR upload closed, deadline passed") << QByteArray() << false;
    // A hostile server's words: a formula, an escape, a right-to-left override, 10 kB.
    QTest::newRow("hostile verdict") << QByteArray(".OK")
                                     << "=HYPERLINK(\"http://x\")\x1b[2J\xe2\x80\xae" + QByteArray(10000, 'v')
                                     << false;
}

void TestSend::receiptForEveryVerdict()
{
    QFETCH(QByteArray, putReply);
    QFETCH(QByteArray, verdict);
    QFETCH(bool, earlierReceipt);

    const QByteArray header = "time,server,user,class,file,size,byte sum,verdict,sha256\n";
    const QString receipts = m_dir->filePath(QStringLiteral("data/parvel/receipts.csv"));
    QByteArray before;
    if (earlierReceipt) {
        // Begun before the sha256 column came: the lines go on below the old header.
        before = "time,server,user,class,file,size,byte sum,verdict\n"
                 "2026-01-05T09:00:00+01:00,handin:5166,student,CS101,old.c,1,2,.OK\n";
        QVERIFY(QDir().mkpath(QFileInfo(receipts).path()));
        QFile file(receipts);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(before) == before.size());
    }
    ClientFixture f;
    f.form().session().setReceiptsFile(receipts);
    QVERIFY(f.logIn());
    f.form().SendFile(makeFile(QStringLiteral("lab \"1\", final.c"), "abc"));
    QVERIFY(f.peer().waitForReceived("PUT lab \"1\", final.c\r\n"));
    f.peer().takeReceived();
    // With PUT refused there is no stream and no refresh. The receipt then carries the reply to
    // PUT in its verdict field.
    if (verdict.isEmpty()) {
        f.boxes().answer(QMessageBox::Ok);
        f.peer().sendLines({putReply});
    } else {
        QCOMPARE(receiveUpload(f), wire::uploadStream("abc"));
        if (!verdict.startsWith(".OK"))
            f.boxes().answer(QMessageBox::Ok);
        f.peer().sendLines({verdict});
        QVERIFY(f.answerListing({})); // the refresh after a verdict
    }
    // The file is read as soon as this holds, so the receipt must have been written by the time
    // the window is free again.
    QTRY_VERIFY(!f.form().Busy);

    QFile file(receipts);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();
    // What was there stays byte for byte. The old header names eight columns, yet the line added
    // below it has nine.
    QVERIFY2(content.startsWith(earlierReceipt ? before : header), content.constData());
    const QByteArray added = content.sliced(earlierReceipt ? before.size() : header.size());
    // The time differs from run to run, so it is cut off at the first comma and checked by its
    // form and by being less than a minute old. The rest of the line is compared exactly.
    const qsizetype comma = added.indexOf(',');
    const QString time = QString::fromLatin1(added.first(comma));
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d$")).match(time).hasMatch(),
             qPrintable(time));
    QVERIFY(qAbs(QDateTime::fromString(time, Qt::ISODate).secsTo(QDateTime::currentDateTime())) < 60);
    // As shown, at most 300 characters, and never a formula.
    const QByteArray kept = verdict.startsWith('=')
        ? "\"'=HYPERLINK(\"\"http://x\"\") [2J" + QByteArray(300 - 26 - 1, 'v') + "\xe2\x80\xa6\""
        : verdict;
    // 3 is the size of "abc" and 294 its byte sum, 97 + 98 + 99. Fields with a comma or quote are
    // quoted, their quotes doubled. In the hostile verdict the escape turns into a blank and the
    // override vanishes, leaving 26 characters before the v's; 273 v's and the ellipsis make 300.
    // The apostrophe that stops the formula is not counted.
    QCOMPARE(added.sliced(comma + 1), "127.0.0.1:" + QByteArray::number(f.peer().port())
                                          + ",student,CS101,\"lab \"\"1\"\", final.c\",3,294,"
                                          + (verdict.isEmpty() ? "\"" + putReply + "\"" : kept)
                                          // The SHA-256 of "abc", as sha256sum prints it.
                                          + ",ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n");
    QVERIFY(!content.contains("secret"));
}

void TestSend::receiptLine_data()
{
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("line");
    const QDate day(2026, 3, 2);
    const QTime at(14, 5, 9);
    // The offset is given in seconds: 3600 is written as +01:00, and -(3 * 3600 + 1800), which is
    // -12600, as -03:30 below.
    QTest::newRow("east of UTC") << QDateTime(day, at, QTimeZone(3600)) << "handin.example.edu" << "essay.txt"
                                 << "2026-03-02T14:05:09+01:00,handin.example.edu:5166,ada,CS101,essay.txt,12,345,.OK,5a1e";
    // UTC is written as +00:00 and not as Z, so the field has the same form everywhere. The
    // brackets keep the colons of the address apart from the one before the port.
    QTest::newRow("UTC, IPv6") << QDateTime(day, at, QTimeZone(0)) << "fd00::5" << "essay.txt"
                               << "2026-03-02T14:05:09+00:00,[fd00::5]:5166,ada,CS101,essay.txt,12,345,.OK,5a1e";
    QTest::newRow("west of UTC, a line break in the name")
        << QDateTime(day, at, QTimeZone(-(3 * 3600 + 1800))) << "handin" << "two\nlines.txt"
        << "2026-03-02T14:05:09-03:30,handin:5166,ada,CS101,\"two\nlines.txt\",12,345,.OK,5a1e";
}

void TestSend::receiptLine()
{
    QFETCH(QDateTime, time);
    QFETCH(QString, host);
    QFETCH(QString, fileName);
    QFETCH(QString, line);
    // The line comes without a line end; in the receipts file each one is closed by "\n".
    QCOMPARE(receipts::line({time, host, 5166, "ada", "CS101", fileName, 12, 345, ".OK", "5a1e"}), line);
}

void TestSend::unwritableReceiptsCostOnlyALine()
{
    ClientFixture f;
    // A plain file where the receipts' folder belongs: no one can write there, root included.
    f.form().session().setReceiptsFile(makeFile(QStringLiteral("not a folder"), "x") + QStringLiteral("/receipts.csv"));
    QVERIFY(f.logIn());
    f.form().SendFile(makeFile(QStringLiteral("a.txt"), "abc"));
    QVERIFY(f.peer().waitForReceived("PUT a.txt\r\n"));
    f.peer().takeReceived();
    QCOMPARE(receiveUpload(f), wire::uploadStream("abc"));
    // Set up before the verdict, since the receipt is written when that arrives. The test fails if
    // this message does not come. The path is escaped because its dots would otherwise match any
    // character.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^parvel: cannot write the receipt to %1: .+$")
                                                              .arg(QRegularExpression::escape(f.form().session().settings().ReceiptsFile))));
    // The expected message is used up by its first match, so a second warning of any kind fails
    // the test.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    f.peer().sendLines({".OK stored"});
    QVERIFY(f.peer().waitForReceived("SYNC\r\nDIR\r\n"));
    QCOMPARE(f.panel(Panel::Message), QStringLiteral("File transferred successfully."));
    // The upload itself succeeded, so the user sees the usual message and no box; the trouble with
    // the receipt shows in the log alone.
    QVERIFY(f.boxes().seen().isEmpty());
    QVERIFY(!f.boxes().openBox());
}

// Makes the application object that the widgets need, then runs the slots. The moc file is
// included below because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(TestSend)
#include "tst_send.moc"
