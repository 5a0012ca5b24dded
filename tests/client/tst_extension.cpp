// A server that announces what it offers beyond the plain protocol at the end of its
// greeting: the batches and the upload limit the window then uses, for announcements good,
// bad and hostile; the server's reasons shown with its verdicts, and not without the
// announcement; the progress while a large batch leaves; each connection on its own.
#include "fixture.h"

#include "testbytes.h"
#include "wire/announcement.h"
#include "wire/hexcodec.h"
#include "wire/transferlines.h"
#include "wire/uploadstream.h"

#include <QDir>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

namespace {

constexpr qint64 Whole = wire::WholeStream;
constexpr qint64 Cap = Tparvelform::AnnouncedUploadCap;
const QByteArray Ours = "Parvel hand-in server ready [parvel-ext/1 batch=end max-upload=102400]";

// The lines of each batch the window sent, "#SYNC" cutting them apart.
QList<int> batchSizes(const QByteArray &sent)
{
    QList<int> sizes;
    for (const QByteArray &batch : sent.split('#')) {
        QByteArray lines = batch;
        if (lines.startsWith("SYNC\r\n"))
            lines = lines.sliced(6);
        sizes << int(lines.count("\r\n"));
    }
    return sizes;
}

QList<int> expectedSizes(int lines, qint64 perBatch)
{
    QList<int> sizes;
    for (int left = lines; left > 0; left -= int(std::min<qint64>(left, perBatch)))
        sizes << int(std::min<qint64>(left, perBatch));
    return sizes;
}

} // namespace

class TestExtension final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void announcements_data();
    void announcements();
    void verdictReasons_data();
    void verdictReasons();
    void loginRefusalsAreRead();
    void progressFollowsALargeBatchOut();
    void eachConnectionStartsAfresh();

private:
    QString makeFile(const QString &name, qint64 size);
    // Sends `path` after PUT and plays the server: answers each "#SYNC", then gives `verdict`.
    // Returns what came after PUT, "#SYNC" lines and all.
    QByteArray upload(ClientFixture &f, const QString &path, const QByteArray &verdict);

    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestExtension::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

QString TestExtension::makeFile(const QString &name, qint64 size)
{
    return writeFile(m_dir->filePath(name), patternedBytes(size));
}

QByteArray TestExtension::upload(ClientFixture &f, const QString &path, const QByteArray &verdict)
{
    f.peer().takeReceived();
    f.form().SendFile(path);
    if (!f.peer().waitForReceived("PUT " + QFileInfo(path).fileName().toUtf8() + "\r\n"))
        return "no PUT";
    f.peer().takeReceived();
    f.peer().setAnswerSyncs(true);
    f.peer().sendLines({".OK"});
    const bool ended = waitUntil([&] { return f.peer().pending().contains(".END "); }, 20000)
        && f.peer().waitForReceived("\r\n");
    f.peer().setAnswerSyncs(false);
    if (!ended)
        return "no end line";
    const QByteArray sent = f.peer().takeReceived();
    f.peer().sendLines({verdict});
    return sent;
}

void TestExtension::announcements_data()
{
    QTest::addColumn<QByteArray>("greeting");
    QTest::addColumn<qint64>("linesPerBatch");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<bool>("reasons");

    const qint64 plain = wire::MaxUploadSize;
    QTest::newRow("plain greeting") << QByteArray("Welcome") << qint64(5) << plain << false;
    QTest::newRow("our server's") << Ours << Whole << plain << true;
    QTest::newRow("batches of 40, a larger limit")
        << QByteArray("Hi [parvel-ext/1 batch=40 max-upload=2000000]") << qint64(40) << qint64(2000000) << true;
    QTest::newRow("the marker alone") << QByteArray("[parvel-ext/1]") << qint64(5) << plain << true;
    QTest::newRow("brackets in the greeting before it")
        << QByteArray("Welcome to [CS] [parvel-ext/1 batch=end]") << Whole << plain << true;
    QTest::newRow("unknown items are passed over")
        << QByteArray("Hi [parvel-ext/1 colour=blue batch=end tls-hint=a.b_C max-upload=50000]") << Whole
        << qint64(50000) << true;
    QTest::newRow("no upload at all") << QByteArray("Hi [parvel-ext/1 max-upload=0]") << qint64(5) << qint64(0) << true;
    QTest::newRow("a limit above the client's cap")
        << QByteArray("Hi [parvel-ext/1 max-upload=104857600]") << qint64(5) << Cap << true;
    QTest::newRow("absurd numbers")
        << QByteArray("Hi [parvel-ext/1 batch=99999999999999999999999 max-upload=99999999999999999999999]") << Whole
        << Cap << true;

    // Anything wrong: the plain protocol, as from a greeting without an announcement.
    const QList<QByteArray> malformed{
        "Hi [parvel-ext/2 batch=end]",
        "Hi [PARVEL-EXT/1 batch=end]",
        "Hi [parvel-ext/1 batch=end",
        "Hi [parvel-ext/1 batch=end] welcome",
        "Hi[parvel-ext/1 batch=end]",
        "Hi [parvel-ext/1  batch=end]",
        "Hi [parvel-ext/1batch=end]",
        "Hi [parvel-ext/1 batch]",
        "Hi [parvel-ext/1 batch=]",
        "Hi [parvel-ext/1 batch=end batch=end]",
        "Hi [parvel-ext/1 x=1 batch=end x=2]",
        "Hi [parvel-ext/1 batch=0]",
        "Hi [parvel-ext/1 batch=+40]",
        "Hi [parvel-ext/1 batch=forty]",
        "Hi [parvel-ext/1 max-upload=-1]",
        "Hi [parvel-ext/1 max-upload=0200000]",
        "Hi [parvel-ext/1 max-upload=200k]",
        "Hi [parvel-ext/1 Batch=end]",
        "Hi [parvel-ext/1 batch=end] [v2]",
        "Hi [parvel-ext/1 batch=end\xc2\xa0]",
    };
    for (const QByteArray &greeting : malformed)
        QTest::newRow(greeting.constData()) << greeting << qint64(5) << plain << false;
}

void TestExtension::announcements()
{
    QFETCH(QByteArray, greeting);
    QFETCH(qint64, linesPerBatch);
    QFETCH(qint64, limit);
    QFETCH(bool, reasons);

    ClientFixture f;
    QVERIFY(f.logIn({}, "CS101", greeting));

    // 3000 bytes where the limit allows: 93 full lines, the rest, the end line.
    const qint64 size = std::min<qint64>(3000, limit);
    const QByteArray stream = wire::uploadStream(patternedBytes(size));
    const QByteArray sent = upload(f, makeFile(QStringLiteral("essay.txt"), size), ".OK late: CS101 closed at 2027-01-20 23:59");
    QCOMPARE(batchSizes(sent), expectedSizes(int(size / 32 + 2), linesPerBatch));
    QCOMPARE(QByteArray(sent).replace("#SYNC\r\n", ""), stream);
    QVERIFY(f.peer().waitForReceived("SYNC\r\nDIR\r\n"));
    QCOMPARE(f.panel(Panel::Message), reasons ? QStringLiteral("File transferred successfully. late: CS101 closed at 2027-01-20 23:59")
                                              : QStringLiteral("File transferred successfully."));
    QVERIFY(f.answerListing({}));

    // One byte over the limit is refused before anything is sent, naming a limit of its own.
    const QString over = makeFile(QStringLiteral("over.bin"), limit + 1);
    f.boxes().answer(QMessageBox::Ok);
    f.peer().takeReceived();
    f.form().SendFile(over);
    QCOMPARE(f.boxes().seen().size(), 1);
    QString refusal = QStringLiteral("This file is too large to turn in : ") + QDir::toNativeSeparators(over);
    if (limit != wire::MaxUploadSize)
        refusal += QStringLiteral("\nThe largest file you can hand in here is %1 bytes.").arg(limit);
    QCOMPARE(f.boxes().seen().first().text, refusal);
    QVERIFY(f.peer().silentFor(20));

    // A file of the limit goes.
    f.form().SendFile(makeFile(QStringLiteral("limit.bin"), limit));
    QVERIFY(f.peer().waitForReceived("PUT limit.bin\r\n"));
    f.boxes().answer(QMessageBox::Ok);
    f.peer().sendLines({".ERROR not now"});
    QVERIFY(f.boxes().waitForBoxes(2));
    QTRY_VERIFY(!f.form().Busy);
}

void TestExtension::verdictReasons_data()
{
    QTest::addColumn<bool>("announced");
    QTest::addColumn<QByteArray>("verdict");
    QTest::addColumn<QString>("shown"); // the status text after success, the box's text after failure

    const QByteArray late = ".OK late: CS101 closed at 2027-01-20 23:59";
    const QByteArray mismatch = ".ERROR the size or byte sum does not match the data received";
    QTest::newRow("late, plain server") << false << late << "File transferred successfully.";
    QTest::newRow("late") << true << late << "File transferred successfully. late: CS101 closed at 2027-01-20 23:59";
    QTest::newRow("taken, nothing to say") << true << QByteArray(".OK") << "File transferred successfully.";
    QTest::newRow("blanks only") << true << QByteArray(".OK   ") << "File transferred successfully.";
    QTest::newRow("refused, plain server") << false << mismatch << "Error sending file!";
    QTest::newRow("refused") << true << mismatch
                             << "Error sending file!\nthe size or byte sum does not match the data received";
    QTest::newRow("refused without a reason") << true << QByteArray(".ERROR") << "Error sending file!";
    QTest::newRow("neither .OK nor .ERROR") << true << QByteArray("no space left") << "Error sending file!\nno space left";
    QTest::newRow("control characters") << true << QByteArray(".ERROR bad\tline\x1b[2Jhere")
                                        << "Error sending file!\nbad line [2Jhere";
    QTest::newRow("a long reason") << true << ".ERROR " + QByteArray(100000, 'x')
                                          << "Error sending file!\n" + QString(199, u'x') + QChar(0x2026);
    // A right-to-left override would draw the rest backwards; a zero-width space hides.
    QTest::newRow("format characters") << true << QByteArray(".ERROR \xe2\x80\xae" "evil\xe2\x80\x8b" " name")
                                       << "Error sending file!\nevil name";
}

void TestExtension::verdictReasons()
{
    QFETCH(bool, announced);
    QFETCH(QByteArray, verdict);
    QFETCH(QString, shown);

    ClientFixture f;
    QVERIFY(f.logIn({}, "CS101", announced ? Ours : QByteArray("Welcome")));
    const bool taken = verdict.startsWith(".OK");
    if (!taken)
        f.boxes().answer(QMessageBox::Ok);
    QVERIFY(!upload(f, makeFile(QStringLiteral("a.txt"), 3), verdict).isEmpty());
    QVERIFY(f.peer().waitForReceived("SYNC\r\nDIR\r\n"));
    if (taken) {
        QCOMPARE(f.panel(Panel::Message), shown);
        QVERIFY(f.boxes().seen().isEmpty());
    } else {
        QCOMPARE(f.boxes().seen().size(), 1);
        QCOMPARE(f.boxes().seen().first().text, shown);
        QCOMPARE(f.panel(Panel::Message), QStringLiteral("Error transferring file."));
    }
}

// A refused login of a server that announced itself says why after "Login failed." (the
// server is busy, say); a plain server's is "Login failed." alone.
void TestExtension::loginRefusalsAreRead()
{
    for (const bool announced : {true, false}) {
        ClientFixture f;
        QVERIFY(f.connectAs("student", "secret"));
        f.peer().sendLines({announced ? QByteArray("Parvel hand-in server busy [parvel-ext/1 batch=end]")
                                      : QByteArray("Parvel hand-in server busy"),
                            ".ERROR the server is busy; try again in a few minutes"});
        QTRY_COMPARE(f.panel(Panel::Connection), QStringLiteral("Not Connected."));
        QCOMPARE(f.panel(Panel::Message), announced ? QStringLiteral("Login failed. the server is busy; try again in a few minutes")
                                                    : QStringLiteral("Login failed."));
        QVERIFY(f.boxes().seen().isEmpty());
    }
}

// A whole stream in one batch takes as long to leave as the link needs; a peer that takes it
// in steps shows that the progress moves meanwhile, and that the reply timer, which waits
// for the verdict, counts from the last bytes that left rather than from the send.
//
// Each step the peer reads until the window's progress moves (its socket has heard that
// bytes left: a third or so of its system buffer, a few megabytes, is free again), then
// reads nothing for Pause. So the upload takes at least a dozen pauses, far longer than the
// reply timer's Patience, while no two reports of bytes leaving are more than a pause and
// a quick read apart. Patience leaves room for a loaded machine (the sanitizers' build beside
// other tests) to be slow between two reports.
void TestExtension::progressFollowsALargeBatchOut()
{
    constexpr int Patience = 800;
    constexpr int Pause = 200;
    ClientFixture f;
    QVERIFY(f.logIn({}, "CS101", "Hi [parvel-ext/1 batch=end max-upload=10485760]"));
    const qint64 size = Cap;
    const QString path = makeFile(QStringLiteral("big.bin"), size);
    f.form().SendFile(path);
    QVERIFY(f.peer().waitForReceived("PUT big.bin\r\n"));
    f.peer().takeReceived();
    f.peer().pauseReading(256 * 1024);
    f.boxes().answer(QMessageBox::Ok); // for a drop, which must not come
    f.peer().sendLines({".OK"});
    QVERIFY(waitUntil([&] { return f.form().ProgressPercent > 0; }));
    // The systems' buffers hold a few megabytes: most of the 21 MB have not left.
    QTest::qWait(Pause);
    const int whilePaused = f.form().ProgressPercent;
    QVERIFY2(whilePaused > 0 && whilePaused < 50, qPrintable(QString::number(whilePaused)));

    const QByteArray endLine = wire::endLine(size, wire::addToByteSum(0, patternedBytes(size))) + "\r\n";
    // received() shares the text: no copy of megabytes at every look.
    const auto over = [&] { return f.peer().received().endsWith(endLine) || !f.form().Connected; };
    QList<int> shown{whilePaused};
    f.form().session().replyTimer()->setInterval(Patience); // restarts it
    int steps = 0;
    while (!over() && steps < 1000) {
        ++steps;
        const int before = f.form().ProgressPercent;
        QVERIFY(waitUntil([&] {
            f.peer().readBuffered();
            return f.form().ProgressPercent != before || over();
        }, 10000));
        shown << f.form().ProgressPercent;
        if (!over())
            QTest::qWait(Pause);
    }
    // From here the peer takes its time over the verdict.
    f.form().session().replyTimer()->setInterval(client::Session::ReplyTimeout);
    QVERIFY2(f.form().Connected, "dropped while the batch was still leaving");
    QVERIFY(f.boxes().seen().isEmpty());
    QVERIFY(over());
    QVERIFY2(steps * Pause > 2 * Patience, qPrintable(QStringLiteral("%1 steps: too quick to tell").arg(steps)));
    QTRY_COMPARE(f.form().ProgressPercent, 100);
    QVERIFY(std::is_sorted(shown.begin(), shown.end()));
    QVERIFY(!f.peer().takeReceived().contains("#SYNC"));

    f.peer().resumeReading();
    f.peer().sendLines({".OK"});
    QVERIFY(f.peer().waitForReceived("SYNC\r\nDIR\r\n"));
    QCOMPARE(f.panel(Panel::Progress), QString());
    QVERIFY(f.boxes().seen().isEmpty());
}

// A reconnect may reach another server: what the first one offered is forgotten.
void TestExtension::eachConnectionStartsAfresh()
{
    ClientFixture f;
    QVERIFY(f.logIn({}, "CS101", "Hi [parvel-ext/1 batch=end max-upload=2000000]"));
    QCOMPARE(batchSizes(upload(f, makeFile(QStringLiteral("a.txt"), 3000), ".OK")), QList<int>{95});
    QVERIFY(f.answerListing({}));
    QTest::mouseClick(f.control<QPushButton>("connectbutton"), Qt::LeftButton); // Disconnect
    QVERIFY(f.peer().waitForReceived("CLOSE\r\n"));
    f.peer().closeConnection();
    QTRY_VERIFY(!f.form().Connected);

    QVERIFY(f.logIn({}, "CS101", "Welcome"));
    QCOMPARE(batchSizes(upload(f, makeFile(QStringLiteral("b.txt"), 3000), ".OK fine")), expectedSizes(95, 5));
    QVERIFY(f.peer().waitForReceived("SYNC\r\nDIR\r\n"));
    QCOMPARE(f.panel(Panel::Message), QStringLiteral("File transferred successfully."));
    QVERIFY(f.answerListing({}));
    const QString over = makeFile(QStringLiteral("c.bin"), wire::MaxUploadSize + 1);
    f.boxes().answer(QMessageBox::Ok);
    f.form().SendFile(over);
    QCOMPARE(f.boxes().seen().first().text,
             QStringLiteral("This file is too large to turn in : ") + QDir::toNativeSeparators(over));
}

QTEST_MAIN(TestExtension)
#include "tst_extension.moc"
