// The session without a window, against the scripted peer: every byte it sends, and what it
// tells its driver, for a server that speaks only the plain protocol, one that announces
// its extensions without sending ahead, and one that takes what is sent ahead (by its
// greeting, or by the TLS handshake). The driver here is the least one: it logs in, asks
// for the listing the window always asks for, and writes down every signal.
#include "scriptedpeer.h"

#include "connection/session.h"
#include "testbytes.h"
#include "testcertificates.h"
#include "tls/sshsig.h"
#include "wire/signedreceipt.h"
#include "wire/uploadstream.h"

#include <QCryptographicHash>
#include <QDir>

#include <QTemporaryDir>
#include <QTest>

namespace {

const QByteArray Plain = "Welcome";
const QByteArray Announced = "Hi [parvel-ext/1 batch=end max-upload=102400]";
const QByteArray SendsAhead = "Hi [parvel-ext/1 batch=end max-upload=102400 send-ahead=1]";
const QByteArray SignsReceipts = "Hi [parvel-ext/1 batch=end max-upload=102400 send-ahead=1 receipts=sshsig]";
const QByteArray TellsTimes = "Hi [parvel-ext/1 batch=end max-upload=102400 send-ahead=1 class-times=1]";
const QByteArray Credentials = "ada\r\npw\r\n";
const QByteArray Listing = "SYNC\r\nDIR\r\n";

// What a driver of the session does at the least, each signal written down as it comes.
class Driver
{
public:
    explicit Driver(quint16 port, const client::AfterLogin &after = {{}, true})
    {
        using client::Session;
        session.setServer(QStringLiteral("127.0.0.1"), port);
        QObject::connect(&session, &Session::connectionUp, [this, after] { session.logIn("ada", "pw", after); });
        QObject::connect(&session, &Session::loginStatusPassed, [this](bool complete) {
            if (complete) {
                events << "logged in";
                session.RequestFileList();
            }
        });
        QObject::connect(&session, &Session::loginRefused, [this](const QByteArray &line) { events << "login refused " + line; });
        QObject::connect(&session, &Session::classRefused, [this] { events << "class refused"; });
        QObject::connect(&session, &Session::listingEnded, [this](bool complete) {
            events << "listing " + session.listing().join('|') + (complete ? "" : " (incomplete)");
        });
        QObject::connect(&session, &Session::putRefused, [this](const QByteArray &line) { events << "put refused " + line; });
        QObject::connect(&session, &Session::uploadVerdict, [this](const QByteArray &line) { events << "verdict " + line; });
        QObject::connect(&session, &Session::deleted, [this] { events << "deleted"; });
        QObject::connect(&session, &Session::downloadEnded, [this](client::DownloadEnd end) {
            events << "download " + QByteArray::number(int(end));
        });
        QObject::connect(&session, &Session::classTimesReceived, [this](const QByteArray &name, const wire::ClassTimes &times) {
            events << "times " + name + ": "
                    + (times.serverNow.isValid() ? wire::closingText(name, times, 0).toUtf8() : QByteArray("none"));
        });
    }

    bool idle() { return waitUntil([this] { return session.awaiting() == awNothing && !session.syncArmed(); }); }

    client::Session session;
    QList<QByteArray> events;
};

} // namespace

class TestSession final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void serversThatTakeNothingAheadGetThePlainSteps_data();
    void serversThatTakeNothingAheadGetThePlainSteps();
    void whatDoesNotWaitForAnAnswerGoesAhead_data();
    void whatDoesNotWaitForAnAnswerGoesAhead();
    void refusalsDropTheListingSentAhead_data();
    void refusalsDropTheListingSentAhead();
    void listingAfterAVerdictWaitsForItsDriver();
    void classTimesWhereTheServerTellsThem();
    void signedReceiptsThatCheckOutAreKept_data();
    void signedReceiptsThatCheckOutAreKept();

private:
    QString file(const QByteArray &bytes);

    std::unique_ptr<QTemporaryDir> m_dir;
    TestCertificates m_certificates;
};

void TestSession::initTestCase()
{
    const QString fault = m_certificates.make();
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

void TestSession::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

QString TestSession::file(const QByteArray &bytes)
{
    static int made = 0;
    const QString path = m_dir->filePath(QStringLiteral("file%1.txt").arg(++made));
    QFile out(path);
    return out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size() ? path : QString();
}

void TestSession::serversThatTakeNothingAheadGetThePlainSteps_data()
{
    QTest::addColumn<QByteArray>("greeting");
    QTest::addColumn<int>("linesPerBatch");
    QTest::newRow("plain server") << Plain << 5;
    QTest::newRow("announced, nothing ahead") << Announced << 1000;
}

// Each command waits for what answers the one before, and each reply's bytes are the plain
// protocol's: the credentials alone, SYNC and DIR once the login is through, CLASS and then
// the listing, PUT and then its stream, DELETE behind SYNC, GET and then its receipt.
void TestSession::serversThatTakeNothingAheadGetThePlainSteps()
{
    QFETCH(QByteArray, greeting);
    QFETCH(int, linesPerBatch);
    ScriptedPeer peer;
    Driver d(peer.port());
    d.session.open();
    QVERIFY(peer.waitForConnection());
    QVERIFY(peer.waitForReceived(Credentials));
    QCOMPARE(peer.takeReceived(), Credentials);
    peer.sendLines({greeting});
    QVERIFY(peer.silentFor(50));
    peer.sendLines({".OK", "Ada", "CS101,CS202", ".OK"});
    QVERIFY(peer.waitForReceived(Listing));
    QCOMPARE(peer.takeReceived(), Listing);
    peer.sendLines({".SYNC", "\"a.txt\",3,\"2026-01-05 10:00:00\"", ".OK"});
    QVERIFY(d.idle());

    d.session.changeClass("CS202");
    QVERIFY(peer.waitForReceived("CLASS CS202\r\n"));
    QCOMPARE(peer.takeReceived(), QByteArray("CLASS CS202\r\n"));
    QVERIFY(peer.silentFor(50));
    peer.sendLines({".OK"});
    QVERIFY(peer.waitForReceived(Listing));
    QCOMPARE(peer.takeReceived(), Listing);
    peer.sendLines({".SYNC", ".OK"});
    QVERIFY(d.idle());
    QCOMPARE(d.session.currentClass(), QByteArray("CS202"));

    const QByteArray bytes = patternedBytes(500);
    QCOMPARE(d.session.startUpload(file(bytes), "essay.txt", true), client::UploadRefusal::None);
    QVERIFY(peer.waitForReceived("PUT essay.txt\r\n"));
    QCOMPARE(peer.takeReceived(), QByteArray("PUT essay.txt\r\n"));
    QVERIFY(peer.silentFor(50));
    peer.setAnswerSyncs(true);
    peer.sendLines({".OK"});
    QVERIFY(waitUntil([&] { return peer.pending().contains(".END "); }) && peer.waitForReceived("\r\n"));
    peer.setAnswerSyncs(false);
    const QByteArray stream = wire::uploadStream(bytes);
    const QByteArray sent = peer.takeReceived();
    QCOMPARE(QByteArray(sent).replace("#SYNC\r\n", ""), stream);
    QCOMPARE(sent.count("#SYNC"), (stream.count("\r\n") - 1) / linesPerBatch);
    peer.sendLines({".OK stored"});
    QVERIFY(waitUntil([&] { return d.events.last() == "verdict .OK stored"; }));
    QVERIFY(peer.silentFor(50)); // the listing after it is the driver's to ask for
    d.session.RequestFileList();
    QVERIFY(peer.waitForReceived(Listing));
    peer.sendLines({".SYNC", ".OK"});
    QVERIFY(d.idle());

    peer.takeReceived();
    d.session.deleteFile("a.txt");
    QVERIFY(peer.waitForReceived("SYNC\r\nDELETE a.txt\r\n"));
    peer.sendLines({".SYNC", ".OK"});
    QVERIFY(waitUntil([&] { return d.events.last() == "deleted"; }));
    QCOMPARE(d.events, (QList<QByteArray>{"logged in", "listing a.txt\t3\t2026-01-05 10:00:00", "listing ",
                                          "verdict .OK stored", "listing ", "deleted"}));
}

void TestSession::whatDoesNotWaitForAnAnswerGoesAhead_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("told by the greeting") << false;
    QTest::newRow("told by the TLS handshake") << true;
}

// Against a server that takes it, the listing goes behind the credentials (through TLS at
// once, in plain text as soon as the greeting says so), CLASS with its listing, and an upload
// whole behind PUT-STREAM with the listing after it: each answered in order, and the driver,
// asking for them as always, sends nothing again.
void TestSession::whatDoesNotWaitForAnAnswerGoesAhead()
{
    QFETCH(bool, tls);
    ScriptedPeer peer;
    Driver d(peer.port());
    if (tls) {
        QVERIFY(peer.useTls(m_certificates.path("chain.pem"), m_certificates.path("chain.key"), true));
        d.session.setTls(true, m_certificates.path("ca.pem"));
    }
    d.session.open();
    QVERIFY(peer.waitForConnection());
    if (tls) {
        // The handshake cannot say whether the server tells class times: they are asked for,
        // and this server, which does not, refuses the command.
        QVERIFY(peer.waitForReceived(Credentials + "CLASS-TIMES\r\n" + Listing));
        QCOMPARE(peer.takeReceived(), Credentials + "CLASS-TIMES\r\n" + Listing);
    } else {
        QVERIFY(peer.waitForReceived(Credentials));
        QCOMPARE(peer.takeReceived(), Credentials);
        QVERIFY(peer.silentFor(50));
        peer.sendLines({SendsAhead});
        QVERIFY(peer.waitForReceived(Listing));
        QCOMPARE(peer.takeReceived(), Listing);
    }
    const QList<QByteArray> login{".OK", "Ada", "CS101,CS202", ".OK"};
    const QList<QByteArray> listing{".SYNC", "\"a.txt\",3,t", ".OK"};
    peer.sendLines(tls ? QList<QByteArray>{SendsAhead} + login + QList<QByteArray>{".ERROR unknown command"} + listing
                       : login + listing);
    QVERIFY(d.idle());
    QVERIFY(d.session.sendsAhead());
    QVERIFY(peer.silentFor(50));

    d.session.changeClass("CS202");
    QVERIFY(peer.waitForReceived("CLASS CS202\r\n" + Listing));
    QCOMPARE(peer.takeReceived(), "CLASS CS202\r\n" + Listing);
    peer.sendLines({".OK", ".SYNC", "\"b.txt\",4,t", ".OK"});
    QVERIFY(d.idle());

    const QByteArray bytes = patternedBytes(500);
    QCOMPARE(d.session.startUpload(file(bytes), "essay.txt", true), client::UploadRefusal::None);
    QVERIFY(peer.waitForReceived(Listing));
    QCOMPARE(peer.takeReceived(), "PUT-STREAM essay.txt\r\n" + wire::uploadStream(bytes) + Listing);
    peer.sendLines({".OK", ".OK stored", ".SYNC", "\"b.txt\",4,t", "\"essay.txt\",500,t", ".OK"});
    QVERIFY(waitUntil([&] { return d.events.last() == "verdict .OK stored"; }));
    d.session.RequestFileList();
    QVERIFY(d.idle());
    QVERIFY(peer.silentFor(50));
    QList<QByteArray> events{"logged in", "listing a.txt\t3\tt", "listing b.txt\t4\tt", "verdict .OK stored",
                             "listing b.txt\t4\tt|essay.txt\t500\tt"};
    if (tls)
        events.insert(1, "times CS101: none");
    QCOMPARE(d.events, events);
}

// A server that announces class-times=1 is asked when the class the login lands in closes,
// ahead of the listing that waits for the answer, and each class picked with CLASS-TIMES; a
// refusal of it is a refused class, and the listing sent behind it is dropped.
void TestSession::classTimesWhereTheServerTellsThem()
{
    ScriptedPeer peer;
    Driver d(peer.port());
    d.session.open();
    QVERIFY(peer.waitForReceived(Credentials));
    QCOMPARE(peer.takeReceived(), Credentials);
    peer.sendLines({TellsTimes});
    QVERIFY(peer.waitForReceived("CLASS-TIMES\r\n" + Listing));
    QCOMPARE(peer.takeReceived(), "CLASS-TIMES\r\n" + Listing);
    peer.sendLines({".OK", "Ada", "CS101,CS202", ".OK",
                    ".OK closes=2027-01-20T23:59:00+01:00 zone=CET late-days=2/3 now=2027-01-20T20:45:00.000Z",
                    ".SYNC", "\"a.txt\",3,t", ".OK"});
    QVERIFY(d.idle());

    d.session.changeClass("CS202");
    QVERIFY(peer.waitForReceived("CLASS-TIMES CS202\r\n" + Listing));
    QCOMPARE(peer.takeReceived(), "CLASS-TIMES CS202\r\n" + Listing);
    peer.sendLines({".OK now=2027-01-20T20:45:01.000Z team=the t07", ".SYNC", ".OK"});
    QVERIFY(d.idle());
    QCOMPARE(d.session.currentClass(), QByteArray("CS202"));

    d.session.changeClass("CS999");
    QVERIFY(peer.waitForReceived("CLASS-TIMES CS999\r\n" + Listing));
    QCOMPARE(peer.takeReceived(), "CLASS-TIMES CS999\r\n" + Listing);
    peer.sendLines({".ERROR no such class", ".SYNC", ".OK"});
    QVERIFY(d.idle());
    QVERIFY(peer.silentFor(50));
    QCOMPARE(d.events, (QList<QByteArray>{"logged in",
                                          "times CS101: CS101 closes Wed 20 Jan 23:59 CET, in 2 h 14 min; 2 of your 3 late "
                                          "days left",
                                          "listing a.txt\t3\tt", "times CS202: ", "listing ", "class refused"}));
}

void TestSession::signedReceiptsThatCheckOutAreKept_data()
{
    QTest::addColumn<QByteArray>("kind");
    QTest::addColumn<QString>("problem"); // a part of why it was not kept; empty: kept
    QTest::newRow("a good receipt") << QByteArray("good") << QString();
    QTest::newRow("a good receipt, by a key the course publishes") << QByteArray("published") << QString();
    QTest::newRow("by a key the course does not publish") << QByteArray("unpublished") << "has this key";
    QTest::newRow("one byte changed") << QByteArray("byte") << "does not match";
    QTest::newRow("of another file") << QByteArray("file") << "another user, class or file";
    QTest::newRow("of another size") << QByteArray("size") << "size or SHA-256";
    QTest::newRow("of a refusal, the verdict a success") << QByteArray("verdict") << "verdict";
    QTest::newRow("signed for another namespace") << QByteArray("namespace") << "not of a receipt";
    QTest::newRow("malformed") << QByteArray("malformed") << "malformed";
    QTest::newRow("none given") << QByteArray("none") << "no receipt";
    QTest::newRow("a server that signs nothing") << QByteArray("plain") << QString();
}

// A server that signs receipts is asked for one right behind the upload; what it answers is
// kept beside the receipts file only when it is the signed receipt of that very verdict. A
// hostile server's is not kept, and the session goes on as before; a server that signs
// nothing is sent nothing more.
void TestSession::signedReceiptsThatCheckOutAreKept()
{
    QFETCH(QByteArray, kind);
    QFETCH(QString, problem);
    const bool kept = problem.isEmpty() && kind != "plain";
    const std::optional<sshsig::Ed25519Key> key = sshsig::Ed25519Key::generate();
    const std::optional<sshsig::Ed25519Key> other = sshsig::Ed25519Key::generate();
    QVERIFY(key && other);
    const QString receiptsFile = m_dir->filePath(QStringLiteral("receipts.csv"));
    const QString signers = m_dir->filePath(QStringLiteral("allowed_signers"));
    QFile published(signers);
    QVERIFY(published.open(QIODevice::WriteOnly));
    published.write(sshsig::allowedSignersLine("handin.test", sshsig::ReceiptNamespace,
                                               kind == "unpublished" ? *other : *key, {}, {}));
    published.close();

    ScriptedPeer peer;
    Driver d(peer.port());
    d.session.setReceiptsFile(receiptsFile);
    if (kind == "published" || kind == "unpublished")
        d.session.setAllowedSigners(signers);
    d.session.open();
    QVERIFY(peer.waitForReceived(Credentials));
    peer.takeReceived();
    peer.sendLines({kind == "plain" ? SendsAhead : SignsReceipts});
    QVERIFY(peer.waitForReceived(Listing));
    peer.takeReceived();
    peer.sendLines({".OK", "Ada", "CS101,CS202", ".OK", ".SYNC", ".OK"});
    QVERIFY(d.idle());

    const QByteArray bytes = patternedBytes(500);
    QCOMPARE(d.session.startUpload(file(bytes), "essay.txt", true), client::UploadRefusal::None);
    QVERIFY(peer.waitForReceived(Listing));
    QCOMPARE(peer.takeReceived(), "PUT-STREAM essay.txt\r\n" + wire::uploadStream(bytes)
                                      + (kind == "plain" ? QByteArray() : QByteArray("RECEIPT\r\n")) + Listing);

    wire::ReceiptFacts facts;
    facts.server = "handin.test";
    facts.sequence = 12;
    facts.time = QDateTime(QDate(2027, 1, 20), QTime(23, 58, 40));
    facts.zone = "CET";
    facts.user = "ada";
    facts.className = "CS101";
    facts.fileName = kind == "file" ? "other.txt" : "essay.txt";
    facts.size = kind == "size" ? 499 : 500;
    facts.sha256 = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
    facts.accepted = kind != "verdict";
    if (kind == "verdict")
        facts.text = "CS101 closed at 2027-01-20 23:59 CET";
    QByteArray text = wire::receiptText(facts);
    const QByteArray signature = key->sign(text, kind == "namespace" ? "file" : sshsig::ReceiptNamespace);
    if (kind == "byte")
        text.replace("12", "13");
    QList<QByteArray> answer{".OK", ".OK"};
    if (kind == "none")
        answer << ".ERROR no receipt";
    else if (kind == "malformed")
        answer << ".OK 2" << "Parvel hand-in receipt 1" << "server: handin.test";
    else if (kind != "plain")
        for (const QByteArray &line : wire::receiptReply(text, signature).split('\n'))
            answer << line.trimmed();
    peer.sendLines(answer + QList<QByteArray>{".SYNC", "\"essay.txt\",500,t", ".OK"});
    QVERIFY(waitUntil([&] { return d.events.last() == "verdict .OK"; }));
    d.session.RequestFileList();
    QVERIFY(d.idle());
    QVERIFY(peer.silentFor(50));
    QCOMPARE(d.events, (QList<QByteArray>{"logged in", "listing ", "verdict .OK", "listing essay.txt\t500\tt"}));

    const QDir folder(m_dir->filePath(QStringLiteral("receipts")));
    const QStringList files = folder.entryList(QDir::Files);
    if (!kept) {
        QVERIFY2(files.isEmpty(), qPrintable(files.join(u' ')));
        QVERIFY(d.session.signedReceiptKept().isEmpty());
        QVERIFY2(d.session.signedReceiptProblem().contains(problem), qPrintable(d.session.signedReceiptProblem()));
        QCOMPARE(d.session.signedReceiptProblem().isEmpty(), kind == "plain");
        return;
    }
    const QString stem = QStringLiteral("20270120-") + facts.time.toUTC().toString(QStringLiteral("HHmmss"))
        + QStringLiteral("_CS101_essay.txt");
    QCOMPARE(files, (QStringList{stem + ".txt", stem + ".txt.sig"}));
    QCOMPARE(d.session.signedReceiptKept(), folder.filePath(stem + ".txt"));
    QFile keptText(folder.filePath(stem + ".txt"));
    QFile keptSignature(folder.filePath(stem + ".txt.sig"));
    QVERIFY(keptText.open(QIODevice::ReadOnly) && keptSignature.open(QIODevice::ReadOnly));
    QCOMPARE(keptText.readAll(), text);
    QCOMPARE(keptSignature.readAll(), signature);
}

void TestSession::refusalsDropTheListingSentAhead_data()
{
    QTest::addColumn<bool>("upload");
    QTest::addColumn<QByteArray>("refusal");
    QTest::addColumn<QByteArray>("told");
    QTest::newRow("an upload refused at its PUT") << true << QByteArray(".ERROR CS101 closed at 2027-01-20 23:59")
                                                  << QByteArray("put refused .ERROR CS101 closed at 2027-01-20 23:59");
    QTest::newRow("a class refused") << false << QByteArray(".ERROR no such class") << QByteArray("class refused");
}

// The listing sent behind a command the server refused is nobody's: it is read to its end
// before the refusal is told, and the next command gets its own answers.
void TestSession::refusalsDropTheListingSentAhead()
{
    QFETCH(bool, upload);
    QFETCH(QByteArray, refusal);
    QFETCH(QByteArray, told);
    ScriptedPeer peer;
    Driver d(peer.port());
    d.session.open();
    QVERIFY(peer.waitForReceived(Credentials));
    peer.sendLines({SendsAhead, ".OK", "Ada", "CS101,CS202", ".OK", ".SYNC", ".OK"});
    QVERIFY(d.idle());
    if (upload)
        QCOMPARE(d.session.startUpload(file("abc"), "lab.txt", true), client::UploadRefusal::None);
    else
        d.session.changeClass("CS999");
    QVERIFY(peer.waitForReceived(Listing));
    d.events.clear();
    peer.sendLines({refusal, ".SYNC"});
    QTest::qWait(50);
    QVERIFY(d.events.isEmpty()); // not before the listing has been read
    peer.sendLines({"\"stale.txt\",1,t", ".OK"});
    QVERIFY(waitUntil([&] { return !d.events.isEmpty(); }));
    QCOMPARE(d.events, QList<QByteArray>{told});
    QCOMPARE(d.session.awaiting(), awNothing);

    peer.takeReceived();
    d.session.deleteFile("lab.txt");
    QVERIFY(peer.waitForReceived("SYNC\r\nDELETE lab.txt\r\n"));
    peer.sendLines({".SYNC", ".OK"});
    QVERIFY(waitUntil([&] { return d.events.last() == "deleted"; }));
}

// A driver may ask for the listing that follows a verdict only once its user has read the
// verdict: what came meanwhile is held, and handed over when it asks.
void TestSession::listingAfterAVerdictWaitsForItsDriver()
{
    ScriptedPeer peer;
    Driver d(peer.port());
    d.session.open();
    QVERIFY(peer.waitForReceived(Credentials));
    peer.sendLines({SendsAhead, ".OK", "Ada", "CS101", ".OK", ".SYNC", ".OK"});
    QVERIFY(d.idle());
    QCOMPARE(d.session.startUpload(file("abc"), "lab.txt", true), client::UploadRefusal::None);
    QVERIFY(peer.waitForReceived(Listing));
    peer.sendLines({".OK", ".ERROR lab.txt is not a PDF", ".SYNC", "\"old.pdf\",9,t", ".OK"});
    QVERIFY(waitUntil([&] { return d.events.last() == "verdict .ERROR lab.txt is not a PDF"; }));
    QTest::qWait(50);
    QCOMPARE(d.events.size(), 3); // logged in, its listing, the verdict
    peer.takeReceived();
    d.session.RequestFileList();
    QCOMPARE(d.events.last(), QByteArray("listing old.pdf\t9\tt"));
    QCOMPARE(d.session.awaiting(), awNothing);
    QVERIFY(peer.silentFor(50));
}

QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"
