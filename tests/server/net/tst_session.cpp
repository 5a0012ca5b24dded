// Sessions over loopback: the server runs in this process on 127.0.0.1 port 0, and each
// test talks to it through Peer, a scripted client that sends raw lines and reads replies
// while the event loop runs (the server shares the thread, so nothing may block). Every test
// runs twice, in plain text and through TLS (Peer then speaks TLS through Qt's own socket),
// for what a session does must not depend on it; the tests of TLS itself are at the end.
#include "testfiles.h"
#include "linereading.h"
#include "server/accounts/accounts.h"
#include "server/accounts/hashcheck.h"
#include "server/course/classesfile.h"
#include "server/course/receiptkey.h"
#include "server/net/connection.h"
#include "server/net/handinserver.h"
#include "server/net/session.h"
#include "server/net/sessionslots.h"
#include "server/net/connectlog.h"
#include "server/net/tlscertificate.h"
#include "server/storage/storage.h"
#include "server/storage/versions.h"
#include "wire/announcement.h"
#include "wire/classtimes.h"
#include "wire/hexcodec.h"
#include "wire/linesplitter.h"
#include "wire/names.h"
#include "wire/signedreceipt.h"
#include "wire/transferlines.h"
#include "wire/uploadstream.h"
#include "peerreset.h"
#include "proxyheaders.h"
#include "sshkeygen.h"
#include "testbytes.h"
#include "testcertificates.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDeadlineTimer>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStringDecoder>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace server;
using namespace std::chrono_literals;

namespace {

constexpr int ReplyWaitMs = 5000;

enum class Stage { BeforeLogin, LoggedIn };

// The authority a TLS peer trusts; empty while the tests run in plain text.
QString g_trustFile;

class Peer
{
public:
    enum class Speaks { AsTheTestRuns, PlainText };

    // `from` is the address the connection comes from; any loopback address will do.
    // `balancerHeader`, when there is one, goes first, as a load balancer sends it: before
    // anything else, a TLS handshake too.
    explicit Peer(quint16 port, const QHostAddress &from = QHostAddress(), Speaks speaks = Speaks::AsTheTestRuns,
                  const QByteArray &balancerHeader = {})
    {
        if (!from.isNull())
            m_socket.bind(from);
        const bool tls = !g_trustFile.isEmpty() && speaks != Speaks::PlainText;
        if (tls) {
            QSslConfiguration configuration = m_socket.sslConfiguration();
            configuration.setCaCertificates(QSslCertificate::fromPath(g_trustFile));
            m_socket.setSslConfiguration(configuration);
        }
        if (balancerHeader.isEmpty() && tls) {
            m_tls = true;
            m_socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
            return;
        }
        m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        if (balancerHeader.isEmpty())
            return;
        // The server's part of connecting needs no event loop; its reading does, so what is
        // sent here waits for it together, the handshake's first flight behind the header.
        if (!m_socket.waitForConnected(ReplyWaitMs))
            return;
        m_socket.write(balancerHeader);
        m_socket.waitForBytesWritten(ReplyWaitMs);
        if (tls) {
            m_tls = true;
            m_socket.startClientEncryption();
        }
    }

    void send(const QByteArray &text) { m_socket.write(text); }
    // The next line from the server; "<none>" when none came in time.
    QByteArray next(int waitMs = ReplyWaitMs)
    {
        return nextLineOf(m_socket, m_splitter, waitMs);
    }
    // True when nothing more arrives within `waitMs`, or before the server closes: for
    // replies that must not come.
    bool silentFor(int waitMs)
    {
        waitClosed(waitMs);
        m_splitter.append(m_socket.readAll());
        return m_splitter.pendingSize() == 0;
    }
    bool waitClosed(int waitMs = ReplyWaitMs)
    {
        return QTest::qWaitFor([&] { return m_socket.state() == QAbstractSocket::UnconnectedState; },
                               waitMs);
    }
    QSslSocket &socket() { return m_socket; }
    // Ready for what the test sends next to reach the server only when the event loop runs:
    // through TLS, once the handshake is through, which needs the server and so the loop.
    bool ready(int waitMs = ReplyWaitMs)
    {
        return !m_tls || QTest::qWaitFor([&] { return m_socket.isEncrypted(); }, waitMs);
    }
    // Everything sent is with the system, waited for without the event loop, so that the
    // server has read none of it yet; through TLS, after ready().
    bool sent(int waitMs = ReplyWaitMs)
    {
        return m_socket.waitForBytesWritten(waitMs) || (m_socket.bytesToWrite() == 0 && m_socket.encryptedBytesToWrite() == 0);
    }
    // What a client turned away is told: the busy greeting and reply, through TLS once the
    // handshake is through. True when it was turned away so and the connection closed.
    // Without `toldThroughTls` (out of descriptors, where a handshake would hold one more),
    // a client of TLS is closed without a word instead.
    bool turnedAway(bool toldThroughTls = true)
    {
        if (!m_tls || toldThroughTls) {
            if (!next().startsWith("Parvel hand-in server busy"))
                return false;
            if (!next().startsWith(".ERROR"))
                return false;
        }
        return waitClosed() && next(0) == "<none>";
    }

    // The connection's own descriptor, which Qt's TLS socket does not show.
    int descriptor() const { return socketDescriptorOf(&m_socket); }

private:
    QSslSocket m_socket;
    bool m_tls = false;
    wire::LineSplitter m_splitter;
};

} // namespace

class TestSession final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase_data();
    void initTestCase();
    void init();
    void cleanup();

    void loginSucceeds();
    void greetingAnnouncesTheExtension_data();
    void greetingAnnouncesTheExtension();
    void failedLoginsLookAlike();
    void usersAddedWhileRunningCanLogIn();
    void passwordChecksRunBesideTheSessions();
    void connectionEndsDuringPasswordCheck();
    void repeatedFailuresAreSlowedPerAddress();
    void failuresSlowTheNameNotTheLab();
    void checksOfConnectionsThatAreGoneAreDropped();
    void waitingChecksAreBoundedPerAddress();
    void everyLineSentBeforeAHalfCloseIsAnswered_data();
    void everyLineSentBeforeAHalfCloseIsAnswered();
    void simpleReplies_data();
    void simpleReplies();
    void classesAndListings();
    void roundTrip_data();
    void roundTrip();
    void badUploads_data();
    void badUploads();
    void badNamesAreRefused_data();
    void badNamesAreRefused();
    void logLinesHoldNothingThatActs();
    void quotaPerClass();
    void vanishingUploadLeavesNothing();
    void largeDownloadStreamsBeforeLaterLines();
    void downloadOfMissingFile();
    void receiptsAreNeverAnswered();
    void deleteFile();
    void closeEndsTheConnection_data();
    void closeEndsTheConnection();
    void overlongLineEndsTheConnection_data();
    void overlongLineEndsTheConnection();
    void silentConnectionsAreClosed();
    void loginHasADeadline();
    void connectionsBeyondTheCapAreTurnedAway();
    void runningOutOfDescriptors();
    void pipelinedLinesDoNotHoldUpOthers();
    void replyLeavesInTheTurnThatReadItsLine();
    void unreadRepliesStopTheInput_data();
    void unreadRepliesStopTheInput();
    void manyClientsAtOnce();
    void wholeStreamAtOnce();
    void streamsBehindTheirPut_data();
    void streamsBehindTheirPut();
    void lockedFolderHoldsUpNoOtherStudent();
    void deadlines();
    void deadlineIsJudgedWhenTheUploadIsWhole_data();
    void deadlineIsJudgedWhenTheUploadIsWhole();
    void uploadMustBeWholeInTime();
    void classTimesTellWhenTheClassCloses();
    void loginsThatWaitedAreNotLate();
    void everyVerdictHasASignedReceipt_data();
    void everyVerdictHasASignedReceipt();
    void sessionsPerStudentAreBounded();
    void connectionsLoggingInAreBoundedPerAddress();
    void removedStudentIsLoggedOut();
    void removedClassIsRefusedFromTheNextCommand();
    void filesReplacedWithoutTheSystemsNoticeAreRead();
    void connectionsThatNeverLogInAreSummedUp();
    void connectionsTurnedAwayAreSummedUp();
    void limitsPerAddressCountAnIPv6NetworkAsOne();

    void balancersHeaderNamesTheClient_data();
    void balancersHeaderNamesTheClient();
    void connectionWithoutAValidHeaderIsRefused_data();
    void connectionWithoutAValidHeaderIsRefused();
    void connectionsAwaitingTheirHeaderCountAgainstTheCap();
    void limitsPerAddressSeeTheClientsOwnAddress();
    void failedLoginsSlowTheClientsOwnAddress();
    void balancersHealthChecksAreQuiet();
    void headerIsNotTrustedWhenNotAsked();
    void eachListenerReadsTheHeaderOnlyWhenAsked();

    void plainClientAgainstTheTlsListener();
    void plainListenerBesideTls();
    void stalledHandshakeHoldsNobodyUp();
    void pairReplacedOnDisk();

private:
    void startServer();
    // A connection through the whole login exchange; null, with the reply in the test's
    // output, when the login did not succeed.
    std::unique_ptr<Peer> login(const QByteArray &user = "alice", const QByteArray &password = "alice pw",
                                const QByteArray &balancerHeader = {});
    // Sends a file the way the client does: PUT, then the stream in batches of five lines
    // paced by "#SYNC"/".SYNC". Returns the verdict, or what came instead of a reply due.
    QByteArray upload(Peer &peer, const QByteArray &name, const QByteArray &stream);
    QString folder(const QByteArray &cls, const QByteArray &user = "alice") const;
    void putFile(const QByteArray &cls, const QByteArray &name, const QByteArray &bytes);
    QByteArray fileBytes(const QByteArray &cls, const QByteArray &name) const;
    QStringList folderEntries(const QByteArray &cls) const;
    bool logHas(const QByteArray &part) const;
    qsizetype logIndex(const QByteArray &part) const;
    // The server's end of the only connection it has.
    server::Connection *serverSide() const;

    QByteArray m_users;
    std::unique_ptr<QTemporaryDir> m_dir;
    ServerConfig m_config;
    Accounts m_accounts;
    std::unique_ptr<Storage> m_storage;
    std::unique_ptr<HandinServer> m_server;
    QList<QByteArray> m_log;
    TestCertificates m_certificates;
    TlsCertificate m_tls;
    bool m_tlsRun = false;
};

void TestSession::initTestCase_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("plain") << false;
    QTest::newRow("TLS") << true;
}

void TestSession::initTestCase()
{
    const QString fault = m_certificates.make();
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    const Result<> loaded = m_tls.load(m_certificates.path("chain.pem"), m_certificates.path("chain.key"));
    QVERIFY2(loaded, qPrintable(loaded.error()));
    const Result<QByteArray> alice = hashPassword("alice pw", 1);
    const Result<QByteArray> bob = hashPassword("bob pw", 1);
    // Carol's hash has libcrypt's default cost, a good part of a second of CPU.
    const Result<QByteArray> carol = hashPassword("carol pw");
    QVERIFY(alice && bob && carol);
    m_users = "alice:" + *alice + ":Alice Example:CS101,CS202\n" + "bob:" + *bob + ":Bob:CS303\n" + "carol:"
        + *carol + ":Carol:CS101\n";
}

void TestSession::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QFile users(m_dir->filePath("users"));
    QVERIFY(users.open(QIODevice::WriteOnly));
    users.write(m_users);
    users.close();
    const Result<> loaded = m_accounts.load(users.fileName());
    QVERIFY2(loaded, qPrintable(loaded.error()));
    m_storage = std::make_unique<Storage>(m_dir->filePath("root"));
    m_config = ServerConfig();
    m_config.failedLoginDelay = 150ms;
    m_config.passwords.failurePenalty = 20ms;
    m_config.idleTimeout = 0ms;
    QFETCH_GLOBAL(bool, tls);
    m_tlsRun = tls;
    m_config.tls = tls ? &m_tls : nullptr;
    g_trustFile = tls ? m_certificates.path("ca.pem") : QString();
    m_log.clear();
    // Tests that need other settings change m_config and call startServer() again.
    startServer();
}

void TestSession::cleanup()
{
    m_server.reset();
}

void TestSession::startServer()
{
    m_server = std::make_unique<HandinServer>(m_accounts, *m_storage, m_config);
    connect(m_server.get(), &HandinServer::logLine, this, [this](const QByteArray &line) { m_log.append(line); });
    QVERIFY(m_server->listen(QHostAddress::LocalHost, 0));
}

std::unique_ptr<Peer> TestSession::login(const QByteArray &user, const QByteArray &password,
                                         const QByteArray &balancerHeader)
{
    auto peer = std::make_unique<Peer>(m_server->serverPort(), QHostAddress(), Peer::Speaks::AsTheTestRuns,
                                       balancerHeader);
    peer->send(user + "\r\n" + password + "\r\n");
    peer->next(); // the greeting, which the client skips
    QByteArray status = peer->next();
    if (status == ".OK") {
        peer->next(); // the full name
        peer->next(); // the classes
        status = peer->next();
    }
    if (status != ".OK") {
        qWarning("login of %s answered %s", user.constData(), status.constData());
        return nullptr;
    }
    return peer;
}

QByteArray TestSession::upload(Peer &peer, const QByteArray &name, const QByteArray &stream)
{
    peer.send("PUT " + name + "\r\n");
    const QByteArray reply = peer.next();
    if (reply != ".OK")
        return "PUT answered: " + reply;
    qsizetype pos = 0;
    for (;;) {
        const wire::UploadBatch batch = wire::takeUploadBatch(stream, pos);
        peer.send(batch.text);
        if (!batch.syncRequested)
            break;
        const QByteArray sync = peer.next();
        if (sync != ".SYNC")
            return "#SYNC answered: " + sync;
    }
    return peer.next();
}

QString TestSession::folder(const QByteArray &cls, const QByteArray &user) const
{
    return m_storage->folder(cls, user);
}

void TestSession::putFile(const QByteArray &cls, const QByteArray &name, const QByteArray &bytes)
{
    QVERIFY(QDir().mkpath(folder(cls)));
    QVERIFY(writeFile(folder(cls) + '/' + QString::fromUtf8(name), bytes));
}

QByteArray TestSession::fileBytes(const QByteArray &cls, const QByteArray &name) const
{
    return fileBytesAt(folder(cls) + '/' + QString::fromUtf8(name));
}

QStringList TestSession::folderEntries(const QByteArray &cls) const
{
    return QDir(folder(cls)).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                       QDir::Name);
}

bool TestSession::logHas(const QByteArray &part) const
{
    for (const QByteArray &line : m_log) {
        if (line.contains(part))
            return true;
    }
    return false;
}

qsizetype TestSession::logIndex(const QByteArray &part) const
{
    for (qsizetype i = 0; i < m_log.size(); ++i) {
        if (m_log[i].contains(part))
            return i;
    }
    return -1;
}

server::Connection *TestSession::serverSide() const
{
    const QList<server::Connection *> sockets = m_server->findChildren<server::Connection *>();
    return sockets.size() == 1 ? sockets.first() : nullptr;
}

void TestSession::loginSucceeds()
{
    Peer peer(m_server->serverPort());
    peer.send("alice\r\nalice pw\r\n");
    QVERIFY(!peer.next().startsWith('.')); // a greeting, not a status the client could misread
    QCOMPARE(peer.next(), QByteArray(".OK"));
    QCOMPARE(peer.next(), QByteArray("Alice Example"));
    QCOMPARE(peer.next(), QByteArray("CS101,CS202"));
    QCOMPARE(peer.next(), QByteArray(".OK"));
    QVERIFY(peer.silentFor(50));
    QCOMPARE(peer.socket().state(), QAbstractSocket::ConnectedState);

    QVERIFY(logHas("alice logged in"));
    for (const QByteArray &line : std::as_const(m_log)) {
        QVERIFY2(line.contains("127.0.0.1:"), line.constData()); // every line names the peer
        QVERIFY(!line.contains("alice pw"));
    }
}

void TestSession::greetingAnnouncesTheExtension_data()
{
    QTest::addColumn<bool>("announce");
    QTest::addColumn<qint64>("maxUpload");
    QTest::newRow("default limit") << true << qint64(102400);
    QTest::newRow("larger limit") << true << qint64(5000000);
    QTest::newRow("announcing nothing") << false << qint64(5000000);
}

void TestSession::greetingAnnouncesTheExtension()
{
    QFETCH(bool, announce);
    QFETCH(qint64, maxUpload);
    m_config.announceExtensions = announce;
    m_config.maxUpload = maxUpload;
    startServer();
    Peer peer(m_server->serverPort());
    const QByteArray greeting = peer.next();
    QVERIFY(greeting.startsWith("Parvel hand-in server ready")); // no status a client could misread
    if (announce)
        QCOMPARE(wire::parseAnnouncement(greeting), (wire::Announcement{wire::WholeStream, maxUpload, true, true}));
    else
        QCOMPARE(greeting, QByteArray("Parvel hand-in server ready"));
}

void TestSession::failedLoginsLookAlike()
{
    const QList<QByteArray> attempts{
        "alice\r\nwrong\r\n",
        "mallory\r\nalice pw\r\n",
        "\r\n\r\n",
        "bob\r\nalice pw\r\nSYNC\r\nDIR\r\n", // lines behind a refused login are never served
    };
    QByteArray firstRefusal;
    for (const QByteArray &attempt : attempts) {
        Peer peer(m_server->serverPort());
        QElapsedTimer clock;
        clock.start();
        peer.send(attempt);
        peer.next(); // greeting
        const QByteArray refusal = peer.next();
        QVERIFY2(clock.elapsed() >= 140, "the refusal came before the delay"); // 150 ms, some slack for clocks
        QVERIFY2(refusal.startsWith(".ERROR"), refusal.constData());
        if (firstRefusal.isEmpty())
            firstRefusal = refusal;
        QCOMPARE(refusal, firstRefusal); // a wrong user name is not told from a wrong password
        QVERIFY(peer.waitClosed());
        QVERIFY(peer.silentFor(100));
    }
    QVERIFY(logHas("login failed for user \"alice\""));
    // A user name that is none may be a password typed into the wrong field.
    QVERIFY(logHas("login failed: unknown user"));
    for (const QByteArray &line : std::as_const(m_log)) {
        QVERIFY2(!line.contains("wrong") && !line.contains("alice pw") && !line.contains("mallory"),
                 line.constData());
    }
}

void TestSession::usersAddedWhileRunningCanLogIn()
{
    const Result<QByteArray> hash = hashPassword("carol pw", 1);
    QVERIFY(hash);
    QVERIFY(storeAccount(m_dir->filePath("users"), {"carol", *hash, "Carol", {"CS202"}}));
    Peer peer(m_server->serverPort());
    peer.send("carol\r\ncarol pw\r\n");
    peer.next();
    QCOMPARE(peer.next(), QByteArray(".OK"));
    QCOMPARE(peer.next(), QByteArray("Carol"));
    QCOMPARE(peer.next(), QByteArray("CS202"));
}

void TestSession::passwordChecksRunBesideTheSessions()
{
    auto alice = login();
    QVERIFY(alice);
    Peer carol(m_server->serverPort());
    carol.send("carol\r\ncarol pw\r\nSYNC\r\nDIR\r\n");
    carol.next(); // greeting

    // While Carol's password is being checked, Alice is served.
    alice->send("SYNC\r\n");
    QCOMPARE(alice->next(), QByteArray(".SYNC"));
    QVERIFY(carol.silentFor(0));

    // The lines sent behind the password are handled after the login, in order.
    for (const char *line : {".OK", "Carol", "CS101", ".OK", ".SYNC", ".OK"})
        QCOMPARE(carol.next(), QByteArray(line));
}

void TestSession::connectionEndsDuringPasswordCheck()
{
    // One worker: the checks run in the order they were asked for.
    m_config.passwords.threads = 1;
    startServer();
    auto alice = login();
    QVERIFY(alice);
    {
        Peer gone(m_server->serverPort());
        gone.send("carol\r\nwrong\r\n");
        gone.next();
        alice->send("SYNC\r\n"); // by its answer the server has read the credentials too
        QCOMPARE(alice->next(), QByteArray(".SYNC"));
        resetConnection(&gone.socket()); // gone, not just done sending
    }
    QTRY_VERIFY(logHas("closed: by the client"));
    // The check of the connection that is gone ends before this one begins.
    Peer carol(m_server->serverPort());
    carol.send("carol\r\ncarol pw\r\n");
    carol.next();
    QCOMPARE(carol.next(), QByteArray(".OK"));
    QVERIFY(!logHas("login failed")); // nothing was left to log it
}

void TestSession::repeatedFailuresAreSlowedPerAddress()
{
    m_config.failedLoginDelay = 10ms;
    m_config.passwords.failurePenalty = 50ms;
    startServer();
    auto refuse = [](Peer &peer) {
        peer.next();
        return peer.next().startsWith(".ERROR");
    };
    for (int i = 0; i < 2; ++i) {
        Peer guess(m_server->serverPort());
        guess.send("alice\r\nguess\r\n");
        QVERIFY(refuse(guess));
    }

    // Three more at once from the same address are checked one at a time, 100, 200 and
    // 400 ms after the failure before each.
    QElapsedTimer clock;
    clock.start();
    std::vector<std::unique_ptr<Peer>> guesses;
    for (int i = 0; i < 3; ++i) {
        guesses.push_back(std::make_unique<Peer>(m_server->serverPort()));
        guesses.back()->send("alice\r\nguess\r\n");
    }
    // Meanwhile a login from another address goes through at once.
    auto other = std::make_unique<Peer>(m_server->serverPort(), QHostAddress("127.0.0.2"));
    other->send("bob\r\nbob pw\r\n");
    other->next();
    QCOMPARE(other->next(), QByteArray(".OK"));
    for (auto &guess : guesses) {
        guess->next(); // greeting
        QVERIFY(guess->silentFor(0));
    }
    for (auto &guess : guesses)
        QVERIFY(guess->next(3000).startsWith(".ERROR"));
    QVERIFY2(clock.elapsed() >= 650, qPrintable(QString::number(clock.elapsed())));
}

// Behind one address (a lab behind NAT), one student's typos slow that student's next try,
// not the others'; guessing across many names slows the whole address once it passes the
// address's own, much higher threshold.
void TestSession::failuresSlowTheNameNotTheLab()
{
    m_config.failedLoginDelay = 10ms;
    m_config.passwords.failurePenalty = 10s;
    m_config.passwords.addressFailureThreshold = 3;
    startServer();
    auto refused = [this](const QByteArray &user) {
        Peer guess(m_server->serverPort());
        guess.send(user + "\r\nguess\r\n");
        guess.next();
        return guess.next().startsWith(".ERROR");
    };
    QVERIFY(refused("alice"));
    // Alice's next try waits out her penalty; Bob, from the same address, does not.
    Peer alice(m_server->serverPort());
    alice.send("alice\r\nalice pw\r\n");
    QVERIFY(login("bob", "bob pw"));
    alice.next();
    QVERIFY(alice.silentFor(200));

    // Two more names fail: the address has its three failures, and every check from it now
    // waits, whoever it is for.
    QVERIFY(refused("carol"));
    QVERIFY(refused("nobody"));
    Peer bob(m_server->serverPort());
    bob.send("bob\r\nbob pw\r\n");
    bob.next();
    QVERIFY(bob.silentFor(300));
    // Another address is not touched.
    Peer other(m_server->serverPort(), QHostAddress("127.0.0.2"));
    other.send("bob\r\nbob pw\r\n");
    other.next();
    QCOMPARE(other.next(), QByteArray(".OK"));
}

// Connect, credentials, close, over and over, as a script does: each connection's check is
// dropped when its turn comes, for nobody is left to read its answer, and an honest login
// from elsewhere does not wait behind them all.
void TestSession::checksOfConnectionsThatAreGoneAreDropped()
{
    m_config.passwords.threads = 1;
    startServer();
    constexpr int Rounds = 40;
    for (int i = 0; i < Rounds; ++i) {
        Peer gone(m_server->serverPort());
        QVERIFY(gone.ready());
        gone.send("carol\r\nnot her password\r\n"); // carol's hash is the costly one
        QVERIFY(gone.sent());
        // Without reading the greeting, so its system resets the connection. Qt's TLS socket
        // may have read it already while its handshake ran, so the reset is made sure of.
        resetConnection(&gone.socket());
        QCoreApplication::processEvents();
    }
    Peer bob(m_server->serverPort(), QHostAddress("127.0.0.2"));
    bob.send("bob\r\nbob pw\r\n");
    bob.next();
    QCOMPARE(bob.next(ReplyWaitMs * 2), QByteArray(".OK"));
    // Bob's, and any that began before its connection was seen to be gone.
    const qint64 begun = m_server->findChild<PasswordChecker *>()->checksBegun();
    QVERIFY2(begun <= 3, qPrintable(QString::number(begun)));
}

// A fourth check waiting from one address is refused at once, and its connection closed
// without an answer; other addresses are not touched. (A failed login first, so that the
// address's checks wait their turn one at a time.)
void TestSession::waitingChecksAreBoundedPerAddress()
{
    m_config.failedLoginDelay = 10ms;
    m_config.passwords.failurePenalty = 200ms;
    m_config.passwords.maxFailurePenalty = 200ms;
    m_config.passwords.maxWaitingPerAddress = 3;
    startServer();
    {
        Peer guess(m_server->serverPort());
        guess.send("alice\r\nguess\r\n");
        guess.next();
        QVERIFY(guess.next().startsWith(".ERROR"));
    }
    // All four are there before the server reads any of them: every handshake through first,
    // for it runs the event loop, where the server would take the lines sent so far.
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 4; ++i) {
        peers.push_back(std::make_unique<Peer>(m_server->serverPort()));
        QVERIFY(peers.back()->socket().waitForConnected(ReplyWaitMs));
        QVERIFY(peers.back()->ready());
    }
    for (auto &peer : peers) {
        peer->send("alice\r\nalice pw\r\n");
        QVERIFY(peer->sent());
    }
    QVERIFY(QTest::qWaitFor([&] { return logHas("closed: too many logins waiting from this address"); }));
    Peer bob(m_server->serverPort(), QHostAddress("127.0.0.2"));
    bob.send("bob\r\nbob pw\r\n");
    bob.next();
    QCOMPARE(bob.next(), QByteArray(".OK"));
    int answered = 0;
    for (auto &peer : peers) {
        peer->next(); // the greeting
        answered += peer->next() == ".OK";
    }
    QCOMPARE(answered, 3);
}

// A client may shut down its sending side once it has sent everything (as `nc -N` does) and
// still read the answers: every line it sent is handled, and then the connection closed.
void TestSession::everyLineSentBeforeAHalfCloseIsAnswered_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArrayList>("replies");
    const QByteArrayList login{".OK", "Alice Example", "CS101,CS202", ".OK"};
    QTest::newRow("credentials and DIR") << QByteArray("alice\r\nalice pw\r\nDIR\r\n")
                                         << login + QByteArrayList{".OK"};
    QByteArray syncs;
    QByteArrayList answers = login;
    for (int i = 0; i < 100; ++i) {
        syncs += "SYNC\r\n";
        answers += ".SYNC";
    }
    QTest::newRow("100 SYNC") << "alice\r\nalice pw\r\n" + syncs << answers;
    const QByteArray file = patternedBytes(1000);
    QTest::newRow("a whole upload") << "alice\r\nalice pw\r\nPUT half.bin\r\n" + wire::uploadStream(file)
                                    << login + QByteArrayList{".OK", ".OK"};
}

void TestSession::everyLineSentBeforeAHalfCloseIsAnswered()
{
    QFETCH(QByteArray, sent);
    QFETCH(QByteArrayList, replies);
    Peer peer(m_server->serverPort());
    QVERIFY(peer.ready());
    peer.send(sent);
    QVERIFY(peer.sent());
    QCOMPARE(::shutdown(peer.descriptor(), SHUT_WR), 0);
    peer.next(); // the greeting
    for (const QByteArray &reply : replies)
        QCOMPARE(peer.next(), reply);
    QVERIFY(peer.waitClosed());
    QVERIFY(peer.silentFor(0));
    if (QTest::currentDataTag() == QByteArray("a whole upload"))
        QCOMPARE(fileBytes("CS101", "half.bin"), patternedBytes(1000));
}

void TestSession::simpleReplies_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("reply");

    QTest::newRow("SYNC") << QByteArray("SYNC") << QByteArray(".SYNC");
    QTest::newRow("#SYNC outside an upload") << QByteArray("#SYNC") << QByteArray(".SYNC");
    QTest::newRow("unknown word") << QByteArray("LIST") << QByteArray(".ERROR unknown command");
    QTest::newRow("lower case") << QByteArray("dir") << QByteArray(".ERROR unknown command");
    QTest::newRow("DIR with an argument") << QByteArray("DIR CS101") << QByteArray(".ERROR unknown command");
    QTest::newRow("empty line") << QByteArray("") << QByteArray(".ERROR unknown command");
    QTest::newRow("a reply sent back") << QByteArray(".SYNC") << QByteArray(".ERROR unknown command");
    QTest::newRow("an upload trailer out of place") << QByteArray(".END 3 294") << QByteArray(".ERROR unknown command");
    QTest::newRow("GET without a blank") << QByteArray("GETessay.txt") << QByteArray(".ERROR unknown command");
}

void TestSession::simpleReplies()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, reply);

    auto peer = login();
    QVERIFY(peer);
    peer->send(command + "\r\nSYNC\r\n");
    QCOMPARE(peer->next(), reply);
    QCOMPARE(peer->next(), QByteArray(".SYNC")); // the session goes on
}

void TestSession::classesAndListings()
{
    putFile("CS101", "zeta.txt", "zz");
    putFile("CS101", "alpha.txt", "a");
    putFile("CS202", "other.pdf", QByteArray(1234, 'x'));
    auto peer = login();
    QVERIFY(peer);
    const QRegularExpression row(QStringLiteral(R"re(^"([^"]+)",(\d+),"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"$)re"));

    // Right after login the current class is the first one.
    peer->send("SYNC\r\nDIR\r\n");
    QCOMPARE(peer->next(), QByteArray(".SYNC"));
    QRegularExpressionMatch match = row.match(QString::fromUtf8(peer->next()));
    QVERIFY(match.hasMatch());
    QCOMPARE(match.captured(1), QStringLiteral("alpha.txt"));
    QCOMPARE(match.captured(2), QStringLiteral("1"));
    match = row.match(QString::fromUtf8(peer->next()));
    QCOMPARE(match.captured(1), QStringLiteral("zeta.txt"));
    QCOMPARE(peer->next(), QByteArray(".OK"));

    peer->send("CLASS CS202\r\n");
    QCOMPARE(peer->next(), QByteArray(".OK")); // exactly: the client compares the whole line
    peer->send("SYNC\r\nDIR\r\n");
    QCOMPARE(peer->next(), QByteArray(".SYNC"));
    match = row.match(QString::fromUtf8(peer->next()));
    QCOMPARE(match.captured(1), QStringLiteral("other.pdf"));
    QCOMPARE(match.captured(2), QStringLiteral("1234"));
    QCOMPARE(peer->next(), QByteArray(".OK"));

    // Another student's class, an unknown one and a near miss are refused, and the class
    // stays what it was.
    for (const QByteArray &refused : {QByteArray("CS303"), QByteArray("CS999"), QByteArray("cs101"), QByteArray()}) {
        peer->send("CLASS " + refused + "\r\n");
        QVERIFY(peer->next().startsWith(".ERROR"));
    }
    peer->send("SYNC\r\nDIR\r\n");
    QCOMPARE(peer->next(), QByteArray(".SYNC"));
    QVERIFY(peer->next().startsWith("\"other.pdf\""));
    QCOMPARE(peer->next(), QByteArray(".OK"));

    // An empty class lists nothing but the terminator.
    auto bob = login("bob", "bob pw");
    QVERIFY(bob);
    bob->send("SYNC\r\nDIR\r\n");
    QCOMPARE(bob->next(), QByteArray(".SYNC"));
    QCOMPARE(bob->next(), QByteArray(".OK"));
}

void TestSession::roundTrip_data()
{
    QTest::addColumn<int>("size");

    QTest::newRow("empty") << 0;
    QTest::newRow("three bytes") << 3;
    QTest::newRow("one full line") << 32;
    QTest::newRow("five lines and the empty one") << 160;
    QTest::newRow("odd size over several batches") << 1001;
    QTest::newRow("the largest allowed") << int(wire::MaxUploadSize);
}

void TestSession::roundTrip()
{
    QFETCH(int, size);
    const QByteArray data = patternedBytes(size, size);
    auto peer = login();
    QVERIFY(peer);

    QCOMPARE(upload(*peer, "essay.bin", wire::uploadStream(data)), QByteArray(".OK"));
    QCOMPARE(fileBytes("CS101", "essay.bin"), data);

    peer->send("SYNC\r\nDIR\r\n");
    QCOMPARE(peer->next(), QByteArray(".SYNC"));
    QVERIFY(peer->next().startsWith("\"essay.bin\"," + QByteArray::number(size) + ",\""));
    QCOMPARE(peer->next(), QByteArray(".OK"));

    peer->send("GET essay.bin\r\n");
    QByteArray received;
    QByteArray line;
    quint16 sum = 0;
    while (!(line = peer->next()).startsWith(".")) {
        QByteArray bytes(line.size() / 2, 0);
        QVERIFY(wire::decodeHex(line, reinterpret_cast<uchar *>(bytes.data()), sum).ok);
        received += bytes;
    }
    QCOMPARE(received, data);
    QCOMPARE(wire::parseEndLine(line), (wire::TransferFigures{size, wire::addToByteSum(0, data)}));
    peer->send(wire::receiptLine(received.size(), sum));

    peer->send("SYNC\r\nDELETE essay.bin\r\n");
    QCOMPARE(peer->next(), QByteArray(".SYNC")); // the receipt got no answer
    QCOMPARE(peer->next(), QByteArray(".OK"));
    QCOMPARE(folderEntries("CS101"), (QStringList{".history", ".lock", ".submissions"})); // where the deleted file is kept
    QVERIFY(logHas("GET CS101/essay.bin receipt matches"));
}

void TestSession::badUploads_data()
{
    QTest::addColumn<QByteArray>("stream");

    const QByteArray abc = "616263\r\n.END 3 294\r\n";
    QTest::newRow("byte sum off by one") << QByteArray("616263\r\n.END 3 295\r\n");
    QTest::newRow("size off by one") << QByteArray("616263\r\n.END 4 294\r\n");
    QTest::newRow("end line without the sum") << QByteArray("616263\r\n.END 3\r\n");
    QTest::newRow("end line with more after the sum") << QByteArray("616263\r\n.END 3 294 x\r\n");
    QTest::newRow("not a hexadecimal digit") << QByteArray("61626G\r\n.END 3 294\r\n");
    QTest::newRow("odd number of digits") << QByteArray("6162630\r\n.END 3 294\r\n");
    QTest::newRow("line of 66 digits")
        << wire::uploadStream(QByteArray(33, 'a')).replace("\r\n61\r\n", "61\r\n\r\n");
    QTest::newRow("data after the short last line") << QByteArray("6162\r\n63\r\n.END 3 294\r\n");
    // Failures in the first batch of a long stream: the rest must still be paced.
    QByteArray spoiled = wire::uploadStream(patternedBytes(1000, 1));
    spoiled[70] = 'x';
    QTest::newRow("bad digit early in a long upload") << spoiled;
    QTest::newRow("one byte over the limit") << wire::uploadStream(patternedBytes(wire::MaxUploadSize + 1, 2));
    QTest::newRow("far over the limit") << wire::uploadStream(patternedBytes(300000, 3));
}

void TestSession::badUploads()
{
    QFETCH(QByteArray, stream);
    putFile("CS101", "essay.txt", "the earlier hand-in");
    auto peer = login();
    QVERIFY(peer);

    // A refusal during the upload would be swallowed by the client's barrier: every #SYNC
    // is answered and the verdict carries the refusal.
    const QByteArray verdict = upload(*peer, "essay.txt", stream);
    QVERIFY2(verdict.startsWith(".ERROR "), verdict.constData());
    QCOMPARE(fileBytes("CS101", "essay.txt"), QByteArray("the earlier hand-in"));
    QCOMPARE(folderEntries("CS101"), QStringList{"essay.txt"});
    QVERIFY(logHas("PUT CS101/essay.txt refused"));

    peer->send("SYNC\r\n");
    QCOMPARE(peer->next(), QByteArray(".SYNC"));
}

void TestSession::badNamesAreRefused_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("PUT, empty") << QByteArray("PUT") << QByteArray();
    QTest::newRow("PUT, hidden") << QByteArray("PUT") << QByteArray(".bashrc");
    QTest::newRow("PUT, path") << QByteArray("PUT") << QByteArray("../CS202/essay.txt");
    QTest::newRow("PUT, comma") << QByteArray("PUT") << QByteArray("a,b.txt");
    QTest::newRow("GET, path") << QByteArray("GET") << QByteArray("../CS202/essay.txt");
    QTest::newRow("DELETE, hidden") << QByteArray("DELETE") << QByteArray(".bashrc");
}

void TestSession::badNamesAreRefused()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, name);
    putFile("CS202", "essay.txt", "another class's");
    auto peer = login();
    QVERIFY(peer);
    peer->send(command + ' ' + name + "\r\n");
    const QByteArray reply = peer->next();
    // The client shows the reason.
    QVERIFY2(reply.startsWith(".ERROR bad file name: ") && reply.size() > 22, reply.constData());
    QVERIFY(logHas(command + " CS101/" + name + " refused: "));
    // Not in upload mode: the next line is a command again.
    peer->send("SYNC\r\n");
    QCOMPARE(peer->next(), QByteArray(".SYNC"));
    QVERIFY(folderEntries("CS101").isEmpty());
    QCOMPARE(fileBytes("CS202", "essay.txt"), QByteArray("another class's"));
}

void TestSession::quotaPerClass()
{
    m_config.quota = {2, 100};
    startServer();
    putFile("CS101", "a.txt", QByteArray(60, 'a'));
    putFile("CS202", "x.txt", QByteArray(100, 'x'));
    auto peer = login();
    QVERIFY(peer);
    auto stream = [](char c, int size) { return wire::uploadStream(QByteArray(size, c)); };

    // A replaced file counts with its new size only; the limit itself is allowed.
    QCOMPARE(upload(*peer, "a.txt", stream('A', 90)), QByteArray(".OK"));
    QCOMPARE(upload(*peer, "b.txt", stream('b', 10)), QByteArray(".OK"));

    // One file too many is refused at PUT, where the client shows the reason; one byte too
    // many only at the end, when the size is known.
    QCOMPARE(upload(*peer, "c.txt", stream('c', 1)),
             QByteArray("PUT answered: .ERROR you have 2 files in CS101, the most allowed: delete one first"));
    QCOMPARE(upload(*peer, "b.txt", stream('B', 11)),
             QByteArray(".ERROR your files in CS101 would take 101 bytes, more than the 100 allowed"));
    QCOMPARE(fileBytes("CS101", "b.txt"), QByteArray(10, 'b'));
    QCOMPARE(folderEntries("CS101"), (QStringList{".history", ".lock", ".submissions", "a.txt", "b.txt"})); // the first a.txt is kept
    QVERIFY(logHas("PUT CS101/c.txt refused: you have 2 files"));

    // Each class has a quota of its own.
    peer->send("CLASS CS202\r\n");
    QCOMPARE(peer->next(), QByteArray(".OK"));
    QCOMPARE(upload(*peer, "x.txt", stream('X', 100)), QByteArray(".OK"));
    QCOMPARE(upload(*peer, "y.txt", stream('y', 1)).left(7), QByteArray(".ERROR "));
}

void TestSession::logLinesHoldNothingThatActs()
{
    auto peer = login();
    QVERIFY(peer);
    peer->send("GET a\x1b[2Jb\r\nGET c\xc2\x9b" "31m\r\nDELETE cod\xe2\x80\xae" "fdp.exe\r\nDELETE caf\xe9\r\nSYNC\r\n");
    for (int i = 0; i < 4; ++i)
        QVERIFY(peer->next().startsWith(".ERROR"));
    QCOMPARE(peer->next(), QByteArray(".SYNC"));

    QVERIFY(logHas("GET CS101/a\\x1b[2Jb refused"));
    for (const QByteArray &line : std::as_const(m_log)) {
        QStringDecoder utf8(QStringDecoder::Utf8);
        const QString text = utf8.decode(line);
        QVERIFY2(!utf8.hasError(), line.constData());
        for (const char32_t c : text.toUcs4())
            QVERIFY2(QChar::isPrint(c), line.constData());
    }
}

void TestSession::vanishingUploadLeavesNothing()
{
    putFile("CS101", "essay.txt", "the earlier hand-in");
    auto peer = login();
    QVERIFY(peer);
    const QByteArray stream = wire::uploadStream(patternedBytes(5000, 4));
    peer->send("PUT essay.txt\r\n");
    QCOMPARE(peer->next(), QByteArray(".OK"));
    qsizetype pos = 0;
    peer->send(wire::takeUploadBatch(stream, pos).text);
    QCOMPARE(peer->next(), QByteArray(".SYNC"));
    peer->socket().abort();

    QTRY_VERIFY(logHas("abandoned"));
    QCOMPARE(fileBytes("CS101", "essay.txt"), QByteArray("the earlier hand-in"));
    QCOMPARE(folderEntries("CS101"), QStringList{"essay.txt"});
}

void TestSession::largeDownloadStreamsBeforeLaterLines()
{
    // Larger than the upload limit and many times the server's read and write buffers.
    const QByteArray data = patternedBytes(1024 * 1024 + 17, 5);
    putFile("CS101", "big.bin", data);
    auto peer = login();
    QVERIFY(peer);

    // Lines sent behind the GET wait until the whole stream is out.
    peer->send("GET big.bin\r\nSYNC\r\nDIR\r\n");
    QByteArray received;
    received.reserve(data.size());
    QByteArray line;
    quint16 sum = 0;
    uchar bytes[32];
    int lines = 0;
    while (!(line = peer->next()).startsWith(".")) {
        ++lines;
        QVERIFY2(line.size() == 64 || received.size() + line.size() / 2 == data.size(), "only the last line is short");
        QCOMPARE(wire::asciiUpper(line), line);
        QVERIFY(wire::decodeHex(line, bytes, sum).ok);
        received.append(reinterpret_cast<const char *>(bytes), line.size() / 2);
    }
    QCOMPARE(lines, (data.size() + 31) / 32);
    QVERIFY(received == data);
    QCOMPARE(line, ".END " + QByteArray::number(data.size()) + ' ' + QByteArray::number(sum));
    QCOMPARE(peer->next(), QByteArray(".SYNC"));
    QVERIFY(peer->next().startsWith("\"big.bin\","));
    QCOMPARE(peer->next(), QByteArray(".OK"));
}

void TestSession::downloadOfMissingFile()
{
    auto peer = login();
    QVERIFY(peer);
    putFile("CS202", "elsewhere.txt", "in the other class");
    peer->send("GET elsewhere.txt\r\nGET ../CS202/elsewhere.txt\r\nSYNC\r\n");
    QVERIFY(peer->next().startsWith(".ERROR"));
    QVERIFY(peer->next().startsWith(".ERROR"));
    QCOMPARE(peer->next(), QByteArray(".SYNC"));
}

void TestSession::receiptsAreNeverAnswered()
{
    putFile("CS101", "a.txt", "abc");
    auto peer = login();
    QVERIFY(peer);

    // A stray ".OK" when no receipt is due: no answer, or the client would take it for the
    // reply to its next CLASS.
    peer->send(".OK\r\n.OK 3 294 \r\nCLASS CS202\r\n");
    QCOMPARE(peer->next(), QByteArray(".OK"));
    peer->send("CLASS CS101\r\n");
    QCOMPARE(peer->next(), QByteArray(".OK"));

    struct Case
    {
        QByteArray afterDownload;
        QList<QByteArray> replies;
        QByteArray logged;
    };
    const QList<Case> cases{
        {".OK 3 294 \r\nSYNC\r\n", {".SYNC"}, "GET CS101/a.txt receipt matches"},
        {".OK 3 295 \r\nSYNC\r\n", {".SYNC"}, "GET CS101/a.txt receipt does not match"},
        // The client stopped on bad data and sent no receipt.
        {"SYNC\r\nSYNC\r\n", {".SYNC", ".SYNC"}, "GET CS101/a.txt no receipt"},
    };
    for (const Case &c : cases) {
        m_log.clear();
        peer->send("GET a.txt\r\n");
        QCOMPARE(peer->next(), QByteArray("616263"));
        QCOMPARE(peer->next(), QByteArray(".END 3 294"));
        peer->send(c.afterDownload);
        for (const QByteArray &reply : c.replies)
            QCOMPARE(peer->next(), reply);
        QVERIFY2(logHas(c.logged), c.logged.constData());
    }
    QVERIFY(peer->silentFor(50));
}

void TestSession::deleteFile()
{
    putFile("CS101", "essay.txt", "x");
    putFile("CS202", "essay.txt", "kept");
    auto peer = login();
    QVERIFY(peer);
    peer->send("SYNC\r\nDELETE essay.txt\r\n");
    QCOMPARE(peer->next(), QByteArray(".SYNC"));
    QCOMPARE(peer->next(), QByteArray(".OK"));
    QCOMPARE(folderEntries("CS101"), (QStringList{".history", ".lock"})); // where the deleted file is kept
    QCOMPARE(fileBytes("CS202", "essay.txt"), QByteArray("kept")); // only the current class
    QVERIFY(logHas("DELETE CS101/essay.txt deleted"));

    for (const QByteArray &name : {QByteArray("essay.txt"), QByteArray("../CS202/essay.txt"), QByteArray()}) {
        peer->send("SYNC\r\nDELETE " + name + "\r\n");
        QCOMPARE(peer->next(), QByteArray(".SYNC"));
        QVERIFY(peer->next().startsWith(".ERROR"));
    }
    QCOMPARE(fileBytes("CS202", "essay.txt"), QByteArray("kept"));
}

void TestSession::closeEndsTheConnection_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArrayList>("replies");
    QTest::newRow("alone") << QByteArray("CLOSE\r\n") << QByteArrayList{};
    // The reply still waits to be written when CLOSE is read: it goes first, then the close.
    QTest::newRow("after a reply in the same read") << QByteArray("SYNC\r\nCLOSE\r\n") << QByteArrayList{".SYNC"};
}

void TestSession::closeEndsTheConnection()
{
    QFETCH(QByteArray, sent);
    QFETCH(QByteArrayList, replies);
    auto peer = login();
    QVERIFY(peer);
    peer->send(sent);
    for (const QByteArray &reply : replies)
        QCOMPARE(peer->next(), reply);
    QVERIFY(peer->waitClosed());
    QVERIFY(peer->silentFor(100)); // no reply line
    QTRY_VERIFY(logHas("closed"));
}

void TestSession::overlongLineEndsTheConnection_data()
{
    QTest::addColumn<Stage>("stage");
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("user name without an end") << Stage::BeforeLogin << QByteArray(5000, 'u');
    QTest::newRow("complete long line") << Stage::LoggedIn << "PUT " + QByteArray(5000, 'n') + "\r\n";
    QTest::newRow("a megabyte without a line end") << Stage::LoggedIn << QByteArray(1 << 20, '0');
}

void TestSession::overlongLineEndsTheConnection()
{
    QFETCH(Stage, stage);
    QFETCH(QByteArray, text);

    std::unique_ptr<Peer> peer = stage == Stage::LoggedIn ? login() : std::make_unique<Peer>(m_server->serverPort());
    QVERIFY(peer);
    peer->send(text);
    QVERIFY(peer->waitClosed());
    QVERIFY(logHas("line too long"));
}

void TestSession::silentConnectionsAreClosed()
{
    m_config.idleTimeout = 500ms;
    startServer();
    auto silent = login();
    QVERIFY(silent);
    auto talking = login();
    QElapsedTimer clock;
    clock.start();
    // Talking every 50 ms for twice the timeout; the margin is for a loaded machine.
    while (clock.elapsed() < 1000) {
        talking->send("SYNC\r\n");
        QCOMPARE(talking->next(), QByteArray(".SYNC"));
        QTest::qWait(50);
    }
    QVERIFY(silent->waitClosed(3000));
    QCOMPARE(talking->socket().state(), QAbstractSocket::ConnectedState);
    QVERIFY(logHas("idle timeout"));
}

void TestSession::pipelinedLinesDoNotHoldUpOthers()
{
    auto busy = login();
    auto other = login("bob", "bob pw");
    QVERIFY(busy && other);
    QByteArray lines;
    for (int i = 0; i < 3000; ++i)
        lines += "DIR\r\n";
    busy->send(lines + "DELETE busy-done\r\n");
    QCOMPARE(busy->next(), QByteArray(".OK")); // the server has begun on them
    other->send("DELETE other-done\r\n");
    QVERIFY(other->next().startsWith(".ERROR"));
    QTRY_VERIFY(logHas("busy-done"));
    // Each DELETE is logged when it is handled.
    QVERIFY(logIndex("other-done") < logIndex("busy-done"));
}

// The client waits for each reply: it goes to the system in the same pass of the event loop
// that read its line, not on a later one.
void TestSession::replyLeavesInTheTurnThatReadItsLine()
{
    auto peer = login();
    QVERIFY(peer);
    server::Connection *server = serverSide();
    QVERIFY(server);
    qint64 leftAfterTheTurn = -1;
    // Connected after the session's own slot, so it runs right after it.
    connect(server, &server::Connection::readyRead, this, [&] { leftAfterTheTurn = server->bytesToWrite(); });
    peer->send("SYNC\r\n");
    QCOMPARE(peer->next(), QByteArray(".SYNC"));
    QCOMPARE(leftAfterTheTurn, 0);
}

void TestSession::loginHasADeadline()
{
    m_config.loginTimeout = 300ms;
    m_config.idleTimeout = 10s;
    startServer();
    auto loggedIn = login();
    QVERIFY(loggedIn);

    // A byte every 50 ms keeps the connection from being idle, not from its deadline.
    Peer trickle(m_server->serverPort());
    QElapsedTimer clock;
    clock.start();
    for (char c : QByteArray("alice\r\nalice pw\r\n")) {
        if (trickle.waitClosed(50))
            break;
        trickle.send(QByteArray(1, c));
    }
    QVERIFY(trickle.waitClosed(0));
    QVERIFY(logHas("closed: no login within"));

    // The deadline is for the login only.
    loggedIn->send("SYNC\r\n");
    QCOMPARE(loggedIn->next(), QByteArray(".SYNC"));
}

void TestSession::connectionsBeyondTheCapAreTurnedAway()
{
    m_config.maxConnections = 2;
    startServer();
    auto alice = login();
    std::unique_ptr<Peer> unknown = std::make_unique<Peer>(m_server->serverPort());
    QVERIFY(alice);
    unknown->next();

    // Told at once, rather than left waiting in a queue for a place that may never free.
    Peer third(m_server->serverPort());
    QVERIFY(third.turnedAway());
    QVERIFY(logHas("turning new ones away"));

    unknown.reset();
    QTRY_VERIFY(logHas("closed: by the client"));
    QVERIFY(login("bob", "bob pw"));
}

void TestSession::runningOutOfDescriptors()
{
    m_config.acceptRetryDelay = 50ms;
    startServer();
    auto alice = login();
    QVERIFY(alice);

    // Take every descriptor this process (the server and its clients) may still open, with
    // a low limit so that there are few to take.
    rlimit saved{};
    QVERIFY(getrlimit(RLIMIT_NOFILE, &saved) == 0);
    int highest = 0;
    for (QDirIterator it("/proc/self/fd"); it.hasNext();)
        highest = std::max(highest, it.next().section('/', -1).toInt());
    rlimit low = saved;
    low.rlim_cur = rlim_t(highest + 16);
    QVERIFY(setrlimit(RLIMIT_NOFILE, &low) == 0);
    QList<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        taken << fd;
    auto release = [&taken](qsizetype count) {
        for (qsizetype i = 0; i < count && !taken.isEmpty(); ++i)
            ::close(taken.takeLast());
    };
    const auto restore = qScopeGuard([&] {
        release(taken.size());
        setrlimit(RLIMIT_NOFILE, &saved);
    });

    // Room for three clients but none of the server's ends: they are told the server is
    // busy instead of waiting in the queue until a place frees.
    release(3);
    std::vector<std::unique_ptr<Peer>> waiting;
    for (int i = 0; i < 3; ++i)
        waiting.push_back(std::make_unique<Peer>(m_server->serverPort()));
    for (auto &peer : waiting)
        QVERIFY(peer->turnedAway(false));
    QVERIFY(logHas("cannot accept connections"));
    waiting.clear();

    // Once there is room again, a new connection is served.
    release(2);
    QVERIFY(login("bob", "bob pw"));
    alice->send("SYNC\r\n");
    QCOMPARE(alice->next(), QByteArray(".SYNC"));
}

void TestSession::unreadRepliesStopTheInput_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("files");

    QTest::newRow("SYNC") << QByteArray("SYNC") << 1000000 << 0;
    QTest::newRow("DIR over 40 files") << QByteArray("DIR") << 3000 << 40;
    // The file is read from disk only as its lines leave.
    QTest::newRow("GET of a large file") << QByteArray("GET big.bin") << 2 << 0;
    QTest::newRow("GET of a large file, 2000 times") << QByteArray("GET big.bin") << 2000 << 0;
}

void TestSession::unreadRepliesStopTheInput()
{
    QFETCH(QByteArray, command);
    QFETCH(int, count);
    QFETCH(int, files);

    QList<QByteArray> reply;
    for (int i = 0; i < files; ++i) {
        const QByteArray name = QByteArray::number(1000 + i) + QByteArray(60, 'n');
        putFile("CS101", name, "x");
        reply << '"' + name + "\",1,\"";
    }
    // What may wait beyond the mark: the reply to one line (a line of a download's text).
    qint64 slack = 4096;
    if (command.startsWith("GET")) {
        const QByteArray data = patternedBytes(4 * 1024 * 1024, 6);
        putFile("CS101", "big.bin", data);
        QByteArray text;
        wire::appendHexLines(text, data);
        for (const QByteArray &line : text.split('\n'))
            reply << line.chopped(line.isEmpty() ? 0 : 1);
        reply.last() = wire::endLine(data.size(), wire::addToByteSum(0, data));
    } else {
        reply << (command == "SYNC" ? ".SYNC" : ".OK");
    }
    auto peer = login();
    QVERIFY(peer);
    server::Connection *server = serverSide();
    QVERIFY(server);
    // Megabytes of replies, far more than the kernel's buffers hold, asked for by a client
    // that takes none of them. The server's replies go straight to the kernel, which would
    // take megabytes; a small send buffer makes it hold little.
    const int sendBuffer = 64 * 1024;
    QCOMPARE(setsockopt(server->socketDescriptor(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
    peer->socket().setReadBufferSize(1);
    QByteArray lines;
    for (int i = 0; i < count; ++i)
        lines += command + "\r\n";
    peer->send(lines);
    // It did answer, up to a point, and then stopped taking lines.
    QTRY_VERIFY_WITH_TIMEOUT(server->bytesToWrite() > 0, 10000);
    QTest::qWait(300);
    QVERIFY2(server->bytesToWrite() <= m_config.outputHighWater + slack,
             qPrintable(QString::number(server->bytesToWrite())));
    // Nor does the connection hold more than the bound its settings give, all buffers counted.
    const Session *session = m_server->findChild<Session *>();
    QVERIFY(session);
    const qint64 listing = files * (4 + 64 + 30);
    QVERIFY2(session->memoryHeld() <= m_config.connectionMemoryBound(std::max<qint64>(listing, slack)),
             qPrintable(QString::number(session->memoryHeld())));
    if (count > 1000) { // for the rest, a reply at a time is read until all have come
        peer->socket().abort();
        return;
    }

    // Once the client reads, every reply comes, in order.
    peer->socket().setReadBufferSize(0);
    for (int i = 0; i < count; ++i) {
        for (const QByteArray &line : reply) {
            const QByteArray got = peer->next();
            if (!got.startsWith(line))
                QFAIL(qPrintable("reply " + QByteArray::number(i) + ": " + got));
        }
    }
    peer->send("CLASS CS202\r\n");
    QCOMPARE(peer->next(), QByteArray(".OK"));
}

void TestSession::manyClientsAtOnce()
{
    constexpr int Clients = 12;
    m_config.maxSessionsPerUser = Clients; // all are Alice
    startServer();
    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<QByteArray> streams;
    std::vector<qsizetype> positions(Clients, 0);
    for (int i = 0; i < Clients; ++i) {
        peers.push_back(login());
        QVERIFY(peers.back());
        streams.push_back(wire::uploadStream(patternedBytes(600 + i * 50, i)));
        peers[i]->send("PUT file" + QByteArray::number(i) + "\r\n");
    }
    for (auto &peer : peers)
        QCOMPARE(peer->next(), QByteArray(".OK"));

    // One batch from every client in turn, so the uploads interleave on the server.
    std::vector<bool> done(Clients, false);
    for (int active = Clients; active > 0;) {
        std::vector<int> sent;
        for (int i = 0; i < Clients; ++i) {
            if (done[i])
                continue;
            const wire::UploadBatch batch = wire::takeUploadBatch(streams[i], positions[i]);
            peers[i]->send(batch.text);
            sent.push_back(i);
            if (!batch.syncRequested) {
                done[i] = true;
                --active;
            }
        }
        for (int i : sent)
            QCOMPARE(peers[i]->next(), QByteArray(done[i] ? ".OK" : ".SYNC"));
    }
    for (int i = 0; i < Clients; ++i)
        QCOMPARE(fileBytes("CS101", "file" + QByteArray::number(i)), patternedBytes(600 + i * 50, i));
}

// The whole stream of a 100 KB file in one send, no "#SYNC", as our client sends it to a
// server that announced it needs none: it is stored, the connection holds no more than its
// bound meanwhile, and another connection's line is handled long before the upload ends.
// Another server holding a student's folder (here the test, with the folder's lock) holds
// up that student's hand-ins and deletes, and nobody else: the wait is not the event loop's.
void TestSession::lockedFolderHoldsUpNoOtherStudent()
{
    QVERIFY(QDir().mkpath(folder("CS101")));
    const int lock = ::open(QFile::encodeName(folder("CS101") + "/.lock").constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    QVERIFY(lock >= 0);
    const auto closeLock = qScopeGuard([lock] { ::close(lock); });
    QCOMPARE(::flock(lock, LOCK_EX), 0);
    m_storage->setLockWait(20s);

    auto alice = login();
    auto bob = login("bob", "bob pw");
    QVERIFY(alice && bob);
    alice->send("PUT essay.txt\r\n" + wire::uploadStream("waits for its folder"));
    QCOMPARE(alice->next(), QByteArray(".OK"));
    QTest::qWait(100); // the commit is waiting for the lock by now: on the event loop, so would this test
    bob->send("SYNC\r\nDIR\r\n");
    QCOMPARE(bob->next(), QByteArray(".SYNC"));
    QCOMPARE(bob->next(), QByteArray(".OK"));
    QCOMPARE(alice->next(0), QByteArray("<none>"));
    QVERIFY(!QFileInfo::exists(folder("CS101") + "/essay.txt"));

    QCOMPARE(::flock(lock, LOCK_UN), 0);
    QCOMPARE(alice->next(), QByteArray(".OK"));
    QCOMPARE(fileBytes("CS101", "essay.txt"), QByteArray("waits for its folder"));
}

void TestSession::streamsBehindTheirPut_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("announced");
    QTest::addColumn<QList<QByteArray>>("replies"); // to the stream, then to the SYNC behind it
    const QList<QByteArray> taken{".OK", ".OK", ".SYNC"};
    QTest::newRow("taken") << QByteArray("first.txt") << true << taken; // a replace: no file more
    // The refusal comes once, after the stream has been read to its end line.
    QTest::newRow("refused at its PUT") << QByteArray(".hidden") << true
                                        << QList<QByteArray>{".ERROR bad file name: the name begins with '.'",
                                                             ".SYNC"};
    QTest::newRow("quota full at its PUT")
        << QByteArray("third.txt") << true
        << QList<QByteArray>{".ERROR you have 2 files in CS101, the most allowed: delete one first", ".SYNC"};
    // Not announced, not known.
    QTest::newRow("--no-extensions") << QByteArray("first.txt") << false
                                     << QList<QByteArray>{".ERROR unknown command"};
}

// PUT-STREAM, the PUT that its stream follows without waiting: answered ".OK" and then the
// verdict when taken, and when refused by one ".ERROR" once the stream has come to its end,
// its lines never read as commands.
void TestSession::streamsBehindTheirPut()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, announced);
    QFETCH(QList<QByteArray>, replies);
    m_config.announceExtensions = announced;
    m_config.quota = {2, 1000000};
    startServer();
    putFile("CS101", "first.txt", "1");
    putFile("CS101", "second.txt", "2");
    auto alice = login();
    QVERIFY(alice);
    alice->send("PUT-STREAM " + name + "\r\n" + wire::uploadStream(patternedBytes(300, 5)) + "SYNC\r\n");
    for (const QByteArray &reply : replies)
        QCOMPARE(alice->next(), reply);
    if (!announced)
        return;
    QVERIFY(alice->silentFor(100));
    QCOMPARE(fileBytes("CS101", name) == patternedBytes(300, 5), replies.size() == 3);
    // One line of the log for the refusal, as for a PUT.
    QCOMPARE(std::ranges::count_if(m_log, [&](const QByteArray &line) { return line.contains(" refused: "); }),
             replies.size() == 3 ? 0 : 1);
}

void TestSession::wholeStreamAtOnce()
{
    auto whole = login();
    auto other = login("bob", "bob pw");
    QVERIFY(whole && other);
    Session *session = nullptr;
    for (Session *candidate : m_server->findChildren<Session *>()) {
        if (candidate->findChild<server::Connection *>()->peerPort() == whole->socket().localPort())
            session = candidate;
    }
    QVERIFY(session);
    qint64 mostHeld = 0;
    QTimer sampler; // at every pass of the event loop
    connect(&sampler, &QTimer::timeout, this, [&] { mostHeld = std::max(mostHeld, session->memoryHeld()); });
    sampler.start(0);

    const QByteArray data = patternedBytes(wire::MaxUploadSize, 3);
    whole->send("PUT whole.bin\r\n");
    QCOMPARE(whole->next(), QByteArray(".OK"));
    whole->send(wire::uploadStream(data));
    other->send("DELETE other-done\r\n");
    QVERIFY(other->next().startsWith(".ERROR"));
    QCOMPARE(whole->next(), QByteArray(".OK"));
    sampler.stop();

    QCOMPARE(fileBytes("CS101", "whole.bin"), data);
    QVERIFY(logIndex("other-done") >= 0);
    QVERIFY(logIndex("other-done") < logIndex("PUT CS101/whole.bin stored"));
    QVERIFY(mostHeld > 0);
    QVERIFY2(mostHeld <= m_config.connectionMemoryBound(4096), qPrintable(QString::number(mostHeld)));
}

void TestSession::deadlines()
{
    ClassesFile classes;
    QVERIFY(classes.parse("CS101 closes 2027-01-20T23:59\nCS101 late-until 2027-01-22T23:59\n"));
    QDateTime now(QDate(2027, 1, 20), QTime(23, 58, 59));
    classes.setClock([&now] { return now; });
    m_config.classes = &classes;
    startServer();
    putFile("CS101", "old.txt", "handed in long ago");
    auto peer = login();
    QVERIFY(peer);
    // The client shows this line as it is; the zone's name at its end is tst_coursefiles's.
    const QByteArray closed = ".ERROR " + classes.closedText("CS101");
    QVERIFY(closed.startsWith(".ERROR CS101 closed at 2027-01-20 23:59 "));

    QCOMPARE(upload(*peer, "essay.txt", wire::uploadStream("on time")), QByteArray(".OK"));

    // The late window: a PUT is taken and marked late, a DELETE no longer. (Half a minute
    // after the closing time: the wait for the login's check is not the student's.)
    now = QDateTime(QDate(2027, 1, 20), QTime(23, 59, 30));
    // Marked in the verdict too, which a plain client takes as ".OK" all the same.
    const QByteArray lateVerdict = upload(*peer, "late.txt", wire::uploadStream("late"));
    QVERIFY2(lateVerdict.startsWith(".OK late: CS101 closed at 2027-01-20 23:59 "), lateVerdict.constData());
    peer->send("SYNC\r\nDELETE old.txt\r\n");
    QCOMPARE(peer->next(), QByteArray(".SYNC"));
    QCOMPARE(peer->next(), closed);
    QVERIFY(logHas("PUT CS101/late.txt late: CS101 closed at 2027-01-20 23:59"));
    const QSet<VersionKey> late = lateVersions(folder("CS101"));
    const QDateTime lateSent = QFileInfo(folder("CS101") + "/late.txt").lastModified();
    QCOMPARE(late, (QSet<VersionKey>{{"late.txt", lateSent.toMSecsSinceEpoch()}}));

    // After it, both are refused and nothing changes; listing and fetching go on.
    now = QDateTime(QDate(2027, 1, 22), QTime(23, 59, 30));
    peer->send("PUT essay.txt\r\nSYNC\r\nDELETE essay.txt\r\n");
    QCOMPARE(peer->next(), closed);
    QCOMPARE(peer->next(), QByteArray(".SYNC"));
    QCOMPARE(peer->next(), closed);
    QCOMPARE(fileBytes("CS101", "essay.txt"), QByteArray("on time"));
    peer->send("SYNC\r\nDIR\r\nGET essay.txt\r\n");
    QCOMPARE(peer->next(), QByteArray(".SYNC"));
    QVERIFY(peer->next().startsWith("\"essay.txt\""));
    QVERIFY(peer->next().startsWith("\"late.txt\""));
    QVERIFY(peer->next().startsWith("\"old.txt\""));
    QCOMPARE(peer->next(), QByteArray(".OK"));
    QByteArray get = peer->next();
    QCOMPARE(get, wire::uploadStream("on time").split('\r').first()); // the data line
    QVERIFY(peer->next().startsWith(".END"));

    // A class without a deadline is not touched.
    peer->send("CLASS CS202\r\n");
    QCOMPARE(peer->next(), QByteArray(".OK"));
    QCOMPARE(upload(*peer, "essay.txt", wire::uploadStream("other class")), QByteArray(".OK"));
    QCOMPARE(lateVersions(folder("CS202")), QSet<VersionKey>());
    m_server.reset(); // before the deadlines go
}

// CLASS-TIMES, where the server announces it: the student's own closing time, the late days
// left to them or their team, and the server's clock, for the current class or one it
// changes to; a server announcing nothing answers it as any unknown command, and CLASS as
// the plain protocol has it.
void TestSession::classTimesTellWhenTheClassCloses()
{
    ClassesFile classes;
    QVERIFY(classes.parse("CS101 closes 2027-01-20T23:59\nCS101 late-until 2027-01-22T23:59\n"
                          "CS101 extend alice 2027-01-21T23:59\nCS101 late-days 3\nCS101 team t07 alice carol\n"));
    const QDateTime now(QDate(2027, 1, 20), QTime(12, 0), Qt::UTC);
    classes.setClock([&now] { return now; });
    m_config.classes = &classes;
    m_config.announceExtensions = true;
    startServer();
    auto alice = login();
    QVERIFY(alice);
    alice->send("CLASS-TIMES\r\n");
    const QDateTime hers = QDateTime(QDate(2027, 1, 21), QTime(23, 59)); // local time, as the file has it
    QCOMPARE(alice->next(), ".OK closes=" + hers.toOffsetFromUtc(hers.offsetFromUtc()).toString(Qt::ISODate).toLatin1()
                                + " zone=" + ClassesFile::zoneOf(hers) + " late-days=3/3 now=2027-01-20T12:00:00.000Z team=t07");
    alice->send("CLASS-TIMES CS202\r\nSYNC\r\nDIR\r\nCLASS-TIMES CS999\r\n");
    QCOMPARE(alice->next(), QByteArray(".OK now=2027-01-20T12:00:00.000Z"));
    QCOMPARE(alice->next(), QByteArray(".SYNC"));
    QCOMPARE(alice->next(), QByteArray(".OK")); // CS202's empty listing
    QCOMPARE(alice->next(), QByteArray(".ERROR no such class"));

    m_config.announceExtensions = false;
    startServer();
    alice = login();
    QVERIFY(alice);
    alice->send("CLASS-TIMES CS101\r\nCLASS CS101\r\n");
    QCOMPARE(alice->next(), QByteArray(".ERROR unknown command"));
    QCOMPARE(alice->next(), QByteArray(".OK"));
    m_server.reset(); // before the classes go
}

// At the deadline: what the server made a student wait for, the queue of password checks
// and the hashing, is not counted against them. Logins sent before the closing time and
// answered after it hand in on time; one sent after it does not.
void TestSession::loginsThatWaitedAreNotLate()
{
    QElapsedTimer timer;
    timer.start();
    QVERIFY(m_accounts.find("carol") && passwordMatches("carol pw", m_accounts.find("carol")->hash));
    const auto oneCheck = std::chrono::milliseconds(std::max<qint64>(timer.elapsed(), 20));

    // One typo of carol's first: her next checks wait out its penalty, then run one at a
    // time. The class closes well after her logins are sent and well before that penalty
    // ends, so every login is answered after the closing time, whatever the machine's pace.
    const auto margin = 2 * oneCheck + std::chrono::milliseconds(500);
    m_config.failedLoginDelay = std::chrono::milliseconds(10);
    m_config.passwords.failurePenalty = margin + std::chrono::milliseconds(500);
    m_config.passwords.threads = 1;
    ClassesFile classes;
    QVERIFY(classes.parse("CS101 closes 2027-01-20T23:59\n"));
    const QDateTime closes(QDate(2027, 1, 20), QTime(23, 59));
    qint64 shift = 0;
    QDateTime lastAsked;
    classes.setClock([&] { return lastAsked = QDateTime::currentDateTime().addMSecs(shift); });
    m_config.classes = &classes;
    const int students = 4;
    m_config.maxSessionsPerUser = students + 1;
    startServer();

    Peer typo(m_server->serverPort());
    typo.send("carol\r\nnot her password\r\n");
    typo.next();
    QVERIFY(typo.next(20000).startsWith(".ERROR"));

    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < students; ++i) {
        peers.push_back(std::make_unique<Peer>(m_server->serverPort()));
        peers.back()->next(); // the greeting: connected, through TLS too
    }
    shift = QDateTime::currentDateTime().msecsTo(closes) - margin.count();
    for (const auto &peer : peers)
        peer->send("carol\r\ncarol pw\r\n");
    for (int i = 0; i < students; ++i) {
        Peer &peer = *peers[i];
        for (const char *line : {".OK", "Carol", "CS101", ".OK"})
            QCOMPARE(peer.next(20000), QByteArray(line));
        const QByteArray name = "essay" + QByteArray::number(i) + ".txt";
        QCOMPARE(upload(peer, name, wire::uploadStream("on time")), QByteArray(".OK"));
        QVERIFY2(lastAsked > closes, "the hand-in was judged after the closing time");
    }

    Peer after(m_server->serverPort());
    after.send("carol\r\ncarol pw\r\n");
    after.next();
    for (const char *line : {".OK", "Carol", "CS101", ".OK"})
        QCOMPARE(after.next(20000), QByteArray(line));
    QCOMPARE(upload(after, "late.txt", wire::uploadStream("late")), "PUT answered: .ERROR " + classes.closedText("CS101"));
    m_server.reset(); // before the classes go
}

void TestSession::everyVerdictHasASignedReceipt_data()
{
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<qint64>("quota");
    QTest::addColumn<QByteArray>("verdict");
    QTest::addColumn<bool>("whole"); // the receipt gives the file's size and SHA-256
    const QByteArray file = patternedBytes(100);
    const QDateTime open(QDate(2027, 1, 20), QTime(12, 0));
    const QDateTime late(QDate(2027, 1, 21), QTime(9, 0));
    const QDateTime closed(QDate(2027, 1, 23), QTime(9, 0));
    const QByteArray closedText = "CS101 closed at 2027-01-20 23:59 " + ClassesFile::zoneOf(open);
    QTest::newRow("accepted") << open << wire::uploadStream(file) << qint64(1 << 20) << QByteArray(".OK") << true;
    QTest::newRow("accepted late") << late << wire::uploadStream(file) << qint64(1 << 20)
                                   << ".OK late: " + closedText << true;
    QTest::newRow("refused at its PUT") << closed << QByteArray() << qint64(1 << 20) << ".ERROR " + closedText << false;
    QTest::newRow("refused when whole") << open << wire::uploadStream(file) << qint64(50)
                                        << QByteArray(".ERROR your files in CS101 would take 100 bytes, more than "
                                                      "the 50 allowed")
                                        << true;
    QTest::newRow("refused, the data not what it says") << open << QByteArray("6869\r\n.END 3 0\r\n") << qint64(1 << 20)
                                                        << QByteArray(".ERROR the size or byte sum does not match the "
                                                                      "data received")
                                                        << false;
}

// Every verdict on a hand-in, taken or refused, has a receipt the student can ask for, which
// OpenSSH's own ssh-keygen finds signed by the course's key; a client that does not ask
// sees the verdict's bytes and nothing more.
void TestSession::everyVerdictHasASignedReceipt()
{
    QFETCH(QDateTime, now);
    QFETCH(QByteArray, stream);
    QFETCH(qint64, quota);
    QFETCH(QByteArray, verdict);
    QFETCH(bool, whole);
    if (m_tlsRun)
        QSKIP("what is signed does not depend on how the bytes travel");
    if (sshKeygenProgram().isEmpty())
        QSKIP("ssh-keygen is not installed (Debian package openssh-client)");
    const std::optional<sshsig::Ed25519Key> key = sshsig::Ed25519Key::generate();
    QVERIFY(key);
    const QString keyFile = m_dir->filePath("receipt-key");
    QVERIFY(writeFile(keyFile, key->privatePem()));
    const Result<ReceiptSigner> signer = ReceiptSigner::load(keyFile, "handin.test");
    QVERIFY2(signer, qPrintable(signer.error()));
    ClassesFile classes;
    QVERIFY(classes.parse("CS101 closes 2027-01-20T23:59\nCS101 late-until 2027-01-22T23:59\n"));
    classes.setClock([now] { return now; });
    m_config.classes = &classes;
    m_config.receipts = &*signer;
    m_config.quota.maxBytes = quota;
    startServer();
    auto alice = login();
    QVERIFY(alice);

    alice->send("RECEIPT\r\n");
    QVERIFY(alice->next().startsWith(".ERROR no receipt"));
    alice->send("PUT essay.txt\r\n");
    if (!stream.isEmpty()) {
        QCOMPARE(alice->next(), QByteArray(".OK"));
        alice->send(stream);
    }
    QCOMPARE(alice->next(), verdict);
    QVERIFY(alice->silentFor(100));

    alice->send("RECEIPT\r\n");
    const std::optional<int> count = wire::receiptReplyCount(alice->next());
    QVERIFY(count);
    QList<QByteArray> lines;
    for (int i = 0; i < *count; ++i)
        lines.append(alice->next());
    const std::optional<wire::ReceiptAndSignature> receipt = wire::splitReceiptLines(lines);
    QVERIFY(receipt);
    QString why;
    const std::optional<wire::ReceiptFacts> facts = wire::parseReceiptText(receipt->text, &why);
    QVERIFY2(facts, qPrintable(why));
    QCOMPARE(facts->server, QByteArray("handin.test"));
    QCOMPARE(facts->sequence, quint64(1));
    QCOMPARE(facts->time, now);
    QCOMPARE(facts->user, QByteArray("alice"));
    QCOMPARE(facts->className, QByteArray("CS101"));
    QCOMPARE(facts->fileName, QByteArray("essay.txt"));
    QCOMPARE(facts->accepted, verdict.startsWith(".OK"));
    QCOMPARE(facts->text, verdict.sliced(facts->accepted ? 3 : 6).trimmed());
    QCOMPARE(facts->size.has_value(), whole);
    if (whole) {
        QCOMPARE(*facts->size, 100);
        QCOMPARE(facts->sha256, QCryptographicHash::hash(patternedBytes(100), QCryptographicHash::Sha256).toHex());
    }
    const QByteArray published = sshsig::allowedSignersLine("handin.test", sshsig::ReceiptNamespace, *key, {}, {});
    const std::optional<SshKeygenVerdict> checked =
        sshKeygenVerify(receipt->text, receipt->signature, published, "handin.test");
    QVERIFY(checked);
    QVERIFY2(checked->exitCode == 0, checked->said.constData());
    // The log names the receipt by its number and the hash of its text.
    QVERIFY(logHas("alice PUT CS101/essay.txt receipt 1, sha256 "
                   + QCryptographicHash::hash(receipt->text, QCryptographicHash::Sha256).toHex()));
    m_server.reset(); // before the classes and the key go
}

// An upload that began in time and became whole after the deadline or the late window is
// judged by the moment it became whole: late, or refused with the earlier hand-in kept.
void TestSession::deadlineIsJudgedWhenTheUploadIsWhole_data()
{
    QTest::addColumn<QDateTime>("whole");
    QTest::addColumn<QByteArray>("verdict");
    QTest::addColumn<bool>("late");
    QTest::newRow("whole before the closing time") << QDateTime(QDate(2027, 1, 20), QTime(23, 58, 59, 900))
                                                   << QByteArray(".OK") << false;
    QTest::newRow("whole in the late window") << QDateTime(QDate(2027, 1, 21), QTime(9, 0))
                                              << QByteArray(".OK late: CS101 closed at 2027-01-20 23:59 ") << true;
    QTest::newRow("whole after the late window") << QDateTime(QDate(2027, 1, 23), QTime(9, 0))
                                                 << QByteArray(".ERROR CS101 closed at 2027-01-20 23:59 ") << false;
}

void TestSession::deadlineIsJudgedWhenTheUploadIsWhole()
{
    QFETCH(QDateTime, whole);
    QFETCH(QByteArray, verdict);
    QFETCH(bool, late);
    ClassesFile classes;
    QVERIFY(classes.parse("CS101 closes 2027-01-20T23:59\nCS101 late-until 2027-01-22T23:59\n"));
    QDateTime now(QDate(2027, 1, 20), QTime(23, 58, 59));
    classes.setClock([&now] { return now; });
    m_config.classes = &classes;
    startServer();
    putFile("CS101", "essay.txt", "the earlier one");
    auto peer = login();
    QVERIFY(peer);
    const QByteArray stream = wire::uploadStream(patternedBytes(500));
    peer->send("PUT essay.txt\r\n");
    QCOMPARE(peer->next(), QByteArray(".OK"));
    const qsizetype end = stream.lastIndexOf(".END");
    peer->send(stream.first(end) + "#SYNC\r\n");
    QCOMPARE(peer->next(), QByteArray(".SYNC"));
    now = whole;
    peer->send(stream.sliced(end));
    const QByteArray got = peer->next();
    QVERIFY2(verdict == ".OK" ? got == verdict : got.startsWith(verdict), got.constData()); // the zone follows
    const bool stored = verdict.startsWith(".OK");
    QCOMPARE(fileBytes("CS101", "essay.txt"), stored ? patternedBytes(500) : QByteArray("the earlier one"));
    QCOMPARE(!lateVersions(folder("CS101")).isEmpty(), late);
    m_server.reset(); // before the deadlines go
}

// A PUT kept open with "#SYNC" now and then is refused once it has taken longer than the
// upload time; its client still gets its verdict at the end line, and the earlier hand-in stays.
void TestSession::uploadMustBeWholeInTime()
{
    m_config.maxUploadTime = 300ms;
    startServer();
    putFile("CS101", "essay.txt", "the earlier one");
    auto peer = login();
    QVERIFY(peer);
    const QByteArray stream = wire::uploadStream(patternedBytes(500));
    peer->send("PUT essay.txt\r\n");
    QCOMPARE(peer->next(), QByteArray(".OK"));
    const qsizetype half = stream.indexOf("\r\n", stream.size() / 2) + 2;
    peer->send(stream.first(half) + "#SYNC\r\n");
    QCOMPARE(peer->next(), QByteArray(".SYNC"));
    QTest::qWait(400);
    peer->send("#SYNC\r\n");
    QCOMPARE(peer->next(), QByteArray(".SYNC"));
    peer->send(stream.sliced(half));
    QCOMPARE(peer->next(), QByteArray(".ERROR the upload was not whole within 0.3 s of its PUT"));
    QCOMPARE(fileBytes("CS101", "essay.txt"), QByteArray("the earlier one"));
    QVERIFY(logHas("PUT CS101/essay.txt abandoned: not whole within 0.3 s of its PUT"));
    // In time, the next one is stored.
    QCOMPARE(upload(*peer, "essay.txt", stream), QByteArray(".OK"));
}

void TestSession::sessionsPerStudentAreBounded()
{
    m_config.maxSessionsPerUser = 2;
    startServer();
    auto first = login();
    auto second = login();
    QVERIFY(first && second);
    Peer third(m_server->serverPort());
    third.send("alice\r\nalice pw\r\n");
    third.next();
    QCOMPARE(third.next(), QByteArray(".ERROR you have 2 sessions open, the most allowed; log out of one and try again"));
    QVERIFY(third.waitClosed());
    QVERIFY(login("bob", "bob pw")); // another student is not touched
    first->send("CLOSE\r\n");
    QVERIFY(first->waitClosed());
    QTRY_VERIFY(login()); // the place is free again
}

// Connections that have not logged in are bounded per address: a script holding them open
// until the login deadline takes that many places, not the server's every one.
void TestSession::connectionsLoggingInAreBoundedPerAddress()
{
    m_config.maxPendingPerAddress = 3;
    startServer();
    std::vector<std::unique_ptr<Peer>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<Peer>(m_server->serverPort()));
        QVERIFY(idle.back()->next().startsWith("Parvel hand-in server ready"));
    }
    Peer fourth(m_server->serverPort());
    QVERIFY(fourth.next().startsWith("Parvel hand-in server busy [parvel-ext/1 "));
    QCOMPARE(fourth.next(), QByteArray(".ERROR too many connections from your address are logging in; try again in a minute"));
    QVERIFY(fourth.waitClosed());
    // Another address is let in, and a login frees its place.
    Peer other(m_server->serverPort(), QHostAddress("127.0.0.2"));
    other.send("bob\r\nbob pw\r\n");
    other.next();
    QCOMPARE(other.next(), QByteArray(".OK"));
    idle[0]->send("alice\r\nalice pw\r\n");
    QCOMPARE(idle[0]->next(), QByteArray(".OK"));
    QTRY_VERIFY(login("bob", "bob pw"));
}

void TestSession::removedStudentIsLoggedOut()
{
    m_config.filesCheckInterval = 50ms;
    startServer();
    auto alice = login();
    auto bob = login("bob", "bob pw");
    QVERIFY(alice && bob);
    QFile users(m_dir->filePath("users"));
    QVERIFY(users.open(QIODevice::WriteOnly));
    users.write(m_users.sliced(m_users.indexOf("\nbob:") + 1)); // alice's line goes
    users.close();
    QVERIFY(alice->waitClosed());
    QVERIFY(logHas("alice closed: the account was removed from the users file"));
    bob->send("SYNC\r\n");
    QCOMPARE(bob->next(), QByteArray(".SYNC"));
}

void TestSession::removedClassIsRefusedFromTheNextCommand()
{
    m_config.filesCheckInterval = 50ms;
    startServer();
    auto alice = login();
    QVERIFY(alice);
    QByteArray users = m_users;
    users.replace(":Alice Example:CS101,CS202\n", ":Alice Example:CS202\n");
    QFile file(m_dir->filePath("users"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(users);
    file.close();
    QTRY_VERIFY(logHas("server: users file read again"));
    alice->send("SYNC\r\nDIR\r\nPUT essay.txt\r\nGET essay.txt\r\nCLASS CS101\r\nCLASS CS202\r\nDIR\r\n");
    const QByteArray refused = ".ERROR you are no longer enrolled in CS101";
    for (const QByteArray &reply : {QByteArray(".SYNC"), refused, refused, refused, QByteArray(".ERROR no such class"),
                                    QByteArray(".OK"), QByteArray(".OK")})
        QCOMPARE(alice->next(), reply);
}

// On a shared file system the system tells nothing of a change made on another machine:
// the periodic look alone finds both files replaced, even by versions of the same size and
// modification time (a writer that renames a new file into place, a copy that keeps the
// time).
void TestSession::filesReplacedWithoutTheSystemsNoticeAreRead()
{
    const QString classesPath = m_dir->filePath("classes");
    const QByteArray rules = "CS101 closes 2027-01-20T23:59\n";
    QFile classesFile(classesPath);
    QVERIFY(classesFile.open(QIODevice::WriteOnly) && classesFile.write(rules) == rules.size());
    classesFile.close();
    ClassesFile classes;
    QVERIFY(classes.load(classesPath));
    QDateTime now(QDate(2027, 1, 19), QTime(12, 0));
    classes.setClock([&now] { return now; });
    m_config.classes = &classes;
    m_config.watchFiles = false;
    m_config.filesCheckInterval = 50ms;
    startServer();
    auto alice = login();
    QVERIFY(alice);

    // Written beside, given the old one's time, and renamed over it.
    auto replace = [](const QString &path, QByteArray text) {
        const QDateTime modified = QFileInfo(path).lastModified();
        QFile file(path + ".new");
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.flush());
        QVERIFY(file.setFileTime(modified, QFileDevice::FileModificationTime));
        file.close();
        QCOMPARE(::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(path).constData()), 0);
        QCOMPARE(QFileInfo(path).lastModified(), modified);
    };
    QByteArray users = m_users;
    users.replace(":Alice Example:CS101,CS202\n", ":Alice Example:CS101,CS909\n");
    QCOMPARE(users.size(), m_users.size());
    replace(m_dir->filePath("users"), users);
    QByteArray moved = rules;
    moved.replace("2027-01-20", "2027-01-18");
    replace(classesPath, moved);

    QTRY_VERIFY(logHas("server: users file read again"));
    QTRY_VERIFY(logHas("server: classes file read again, 1 classes"));
    alice->send("CLASS CS202\r\nPUT essay.txt\r\n");
    QCOMPARE(alice->next(), QByteArray(".ERROR no such class"));
    QCOMPARE(alice->next(), ".ERROR " + classes.closedText("CS101"));
    QVERIFY(classes.closedText("CS101").contains("2027-01-18"));
    m_server.reset(); // before the classes it reads
}

// A connect-and-close loop fills the log with a few lines a window and one that counts the
// rest; a connection that logs in is logged whole, even beyond the few.
// An address holding its connections that may log in, and opening more, is logged a few
// lines a window, and then one line that counts the rest.
void TestSession::connectionsTurnedAwayAreSummedUp()
{
    if (m_tlsRun)
        QSKIP("what is logged does not depend on how the bytes travel");
    m_config.maxPendingPerAddress = 2;
    m_config.connectsLoggedPerWindow = 3;
    m_config.connectLogWindow = 500ms;
    startServer();
    std::vector<std::unique_ptr<Peer>> holding;
    for (int i = 0; i < 2; ++i) {
        holding.push_back(std::make_unique<Peer>(m_server->serverPort()));
        QVERIFY(holding.back()->next().startsWith("Parvel hand-in server ready"));
    }
    for (int i = 0; i < 20; ++i) {
        Peer turnedAway(m_server->serverPort());
        QVERIFY(turnedAway.turnedAway());
    }
    QTRY_VERIFY(logHas("server: 127.0.0.1: 17 more connections turned away while as many were logging in, not logged one by one"));
    QCOMPARE(std::ranges::count_if(m_log, [](const QByteArray &line) { return line.contains(" - turned away: "); }), 3);
}

// A client of IPv6 can take any address of its /64: what is counted for an address counts
// for the network. (Without a socket: loopback has one IPv6 address.)
void TestSession::limitsPerAddressCountAnIPv6NetworkAsOne()
{
    if (m_tlsRun)
        QSKIP("no connection is made");
    SessionSlots places(4, 2);
    QVERIFY(places.takePending(QHostAddress("2001:db8:0:7::1")));
    QVERIFY(places.takePending(QHostAddress("2001:db8:0:7:ffff:1:2:3")));
    QVERIFY(!places.takePending(QHostAddress("2001:db8:0:7::99")));
    QVERIFY(places.takePending(QHostAddress("2001:db8:0:8::1"))); // another network
    QVERIFY(places.takePending(QHostAddress("192.0.2.1")));
    QVERIFY(places.takePending(QHostAddress("::ffff:192.0.2.1"))); // the same IPv4 address
    QVERIFY(!places.takePending(QHostAddress("192.0.2.1")));
    QVERIFY(places.logIn(QHostAddress("2001:db8:0:7::abc"), "alice")); // frees one place of the network
    QVERIFY(places.takePending(QHostAddress("2001:db8:0:7::abd")));

    ConnectLog log(1);
    QVERIFY(log.logConnect(QHostAddress("2001:db8:0:7::1")));
    for (int i = 2; i < 5; ++i) {
        QVERIFY(!log.logConnect(QHostAddress("2001:db8:0:7::" + QString::number(i))));
        log.countUnlogged(QHostAddress("2001:db8:0:7::" + QString::number(i)));
    }
    QCOMPARE(log.endWindow(), QList<QByteArray>{"server: 2001:db8:0:7::/64: 3 more connections closed without logging in, "
                                                "not logged one by one"});
}

void TestSession::connectionsThatNeverLogInAreSummedUp()
{
    // The loop must fit in one window of the log; handshakes under a sanitizer need not.
    if (m_tlsRun)
        QSKIP("what is logged does not depend on how the bytes travel");
    m_config.connectsLoggedPerWindow = 3;
    m_config.connectLogWindow = 500ms;
    startServer();
    for (int i = 0; i < 20; ++i) {
        Peer peer(m_server->serverPort());
        peer.next();
        peer.socket().disconnectFromHost();
        QVERIFY(peer.waitClosed());
    }
    auto alice = login();
    QVERIFY(alice);
    QTRY_VERIFY(logHas("server: 127.0.0.1: 17 more connections closed without logging in, not logged one by one"));
    const auto count = [this](const QByteArray &part) {
        return std::ranges::count_if(m_log, [&](const QByteArray &line) { return line.contains(part); });
    };
    QCOMPARE(count(" - connected"), 4); // three of the loop, and the login
    QCOMPARE(count("closed: by the client"), 3);
    QCOMPARE(count("alice logged in"), 1);
}

// Behind a load balancer the client is the one its header names, in every line of the log,
// whichever form the header takes; the bytes behind the header are the session's own.
void TestSession::balancersHeaderNamesTheClient_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("client");
    QTest::newRow("v1 TCP4") << proxyheaders::v1(QHostAddress("192.0.2.7"), 40001) << QByteArray("192.0.2.7:40001");
    QTest::newRow("v1 TCP6") << proxyheaders::v1(QHostAddress("2001:db8::7"), 40001)
                             << QByteArray("[2001:db8::7]:40001");
    QTest::newRow("v2 IPv4") << proxyheaders::v2(QHostAddress("192.0.2.7"), 40001) << QByteArray("192.0.2.7:40001");
    QTest::newRow("v2 IPv6") << proxyheaders::v2(QHostAddress("2001:db8::7"), 40001)
                             << QByteArray("[2001:db8::7]:40001");
}

void TestSession::balancersHeaderNamesTheClient()
{
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, client);
    m_config.proxyProtocol = true;
    startServer();
    auto alice = login("alice", "alice pw", header);
    QVERIFY(alice);
    alice->send("PUT essay.txt\r\n");
    QCOMPARE(alice->next(), QByteArray(".OK"));
    alice->send(wire::uploadStream("essay"));
    QCOMPARE(alice->next(), QByteArray(".OK"));
    alice->send("CLOSE\r\n");
    QVERIFY(alice->waitClosed());
    QTRY_VERIFY(logHas(client + " alice closed: closed by the client"));
    for (const QByteArray &line : {client + " - connected", client + " alice logged in (Alice Example)",
                                   client + " alice PUT CS101/essay.txt stored, 5 bytes"})
        QVERIFY2(logHas(line), line.constData());
    QVERIFY(!logHas("127.0.0.1"));
    QCOMPARE(fileBytes("CS101", "essay.txt"), QByteArray("essay"));
}

// With the header expected, a connection that does not bring one whole and valid within the
// login deadline gets nothing, not even the greeting, and nothing it sent is read as a login.
// It is logged under the balancer's address, the only one there is.
void TestSession::connectionWithoutAValidHeaderIsRefused_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<bool>("thenClose");
    QTest::addColumn<QByteArray>("logged");
    // Through TLS, its handshake's first flight.
    QTest::newRow("none: the login") << QByteArray() << false << QByteArray("the connection begins with something else");
    QTest::newRow("one of the other version's start")
        << QByteArray("PROXY TCP4 192.0.2.7 127.0.0.1 40001 5166\n") << false << QByteArray("does not end with CR LF");
    QTest::newRow("too long") << "PROXY UNKNOWN " + QByteArray(120, 'x') << false << QByteArray("longer than 107 bytes");
    QTest::newRow("cut short by the close") << proxyheaders::v2(QHostAddress("192.0.2.7"), 40001).first(20) << true
                                            << QByteArray("closed inside its PROXY protocol header");
    QTest::newRow("closed at once") << QByteArray() << true << QByteArray("closed before its PROXY protocol header");
    QTest::newRow("silence") << QByteArray("-") << false << QByteArray("no PROXY protocol header within 0.3 s");
    QTest::newRow("a part, then silence") << QByteArray("PROXY TCP4 192.0.2.7") << false
                                          << QByteArray("no PROXY protocol header within 0.3 s");
}

void TestSession::connectionWithoutAValidHeaderIsRefused()
{
    QFETCH(QByteArray, sent);
    QFETCH(bool, thenClose);
    QFETCH(QByteArray, logged);
    m_config.proxyProtocol = true;
    m_config.loginTimeout = 300ms;
    startServer();
    const bool asAClient = sent.isEmpty() && !thenClose;
    Peer peer(m_server->serverPort(), QHostAddress(), asAClient ? Peer::Speaks::AsTheTestRuns : Peer::Speaks::PlainText);
    QVERIFY(peer.socket().waitForConnected(ReplyWaitMs));
    if (asAClient)
        peer.send("alice\r\nalice pw\r\n");
    else if (sent != "-")
        peer.send(sent);
    if (thenClose) {
        QVERIFY(peer.sent());
        peer.socket().disconnectFromHost();
    }
    QVERIFY(peer.waitClosed(3000));
    QCOMPARE(peer.next(0), QByteArray("<none>"));
    QTRY_VERIFY(logHas("refused: "));
    QCOMPARE(m_log.size(), 1);
    QVERIFY2(m_log.first().startsWith("127.0.0.1:") && m_log.first().contains(" - refused: ")
                 && m_log.first().contains(logged),
             m_log.first().constData());
    QCOMPARE(m_server->findChild<PasswordChecker *>()->checksBegun(), 0);
    // The server goes on, and the connection's place is free again.
    QVERIFY(login("alice", "alice pw", proxyheaders::v2(QHostAddress("192.0.2.7"), 40001)));
}

void TestSession::connectionsAwaitingTheirHeaderCountAgainstTheCap()
{
    m_config.proxyProtocol = true;
    m_config.maxConnections = 2;
    startServer();
    Peer silent(m_server->serverPort(), QHostAddress(), Peer::Speaks::PlainText);
    QVERIFY(silent.socket().waitForConnected(ReplyWaitMs));
    auto alice = login("alice", "alice pw", proxyheaders::v2(QHostAddress("192.0.2.7"), 40001));
    QVERIFY(alice);
    Peer third(m_server->serverPort(), QHostAddress(), Peer::Speaks::AsTheTestRuns,
               proxyheaders::v2(QHostAddress("192.0.2.8"), 40001));
    QVERIFY(third.turnedAway());
    QVERIFY(logHas("2 connections, the most allowed"));
}

// The client's address, not the balancer's, has the few places for connections logging in.
void TestSession::limitsPerAddressSeeTheClientsOwnAddress()
{
    m_config.proxyProtocol = true;
    m_config.maxPendingPerAddress = 2;
    startServer();
    const QHostAddress lab("192.0.2.7");
    std::vector<std::unique_ptr<Peer>> idle;
    for (quint16 port : {40001, 40002}) {
        idle.push_back(std::make_unique<Peer>(m_server->serverPort(), QHostAddress(), Peer::Speaks::AsTheTestRuns,
                                              proxyheaders::v2(lab, port)));
        QVERIFY(idle.back()->next().startsWith("Parvel hand-in server ready"));
    }
    Peer third(m_server->serverPort(), QHostAddress(), Peer::Speaks::AsTheTestRuns, proxyheaders::v2(lab, 40003));
    if (!m_tlsRun)
        QVERIFY(third.next().startsWith("Parvel hand-in server busy"));
    QVERIFY(third.waitClosed());
    QVERIFY(logHas("192.0.2.7:40003 - turned away: 2 connections from this address are logging in"));
    // Another client through the same balancer is let in.
    QVERIFY(login("bob", "bob pw", proxyheaders::v2(QHostAddress("192.0.2.8"), 40001)));
}

// One client's failed logins slow that client's next tries, not those of everyone else
// behind the same balancer.
void TestSession::failedLoginsSlowTheClientsOwnAddress()
{
    m_config.proxyProtocol = true;
    m_config.failedLoginDelay = 10ms;
    m_config.passwords.failurePenalty = 10s;
    startServer();
    const QByteArray guesser = proxyheaders::v2(QHostAddress("192.0.2.7"), 40001);
    {
        Peer guess(m_server->serverPort(), QHostAddress(), Peer::Speaks::AsTheTestRuns, guesser);
        guess.send("alice\r\nguess\r\n");
        guess.next();
        QVERIFY(guess.next().startsWith(".ERROR"));
    }
    QVERIFY(logHas("192.0.2.7:40001 - login failed for user \"alice\""));
    Peer again(m_server->serverPort(), QHostAddress(), Peer::Speaks::AsTheTestRuns, guesser);
    again.send("alice\r\nalice pw\r\n");
    again.next();
    QVERIFY(login("alice", "alice pw", proxyheaders::v2(QHostAddress("192.0.2.8"), 40001)));
    QVERIFY(again.silentFor(200));
}

// HAProxy's health checks, a LOCAL header every few seconds, leave the log as it was. Such a
// connection is the balancer's own: greeted like any, and named by the balancer's address
// should it log in.
void TestSession::balancersHealthChecksAreQuiet()
{
    m_config.proxyProtocol = true;
    m_config.connectsLoggedPerWindow = 1;
    m_config.connectLogWindow = 100ms;
    startServer();
    for (int i = 0; i < 5; ++i) {
        Peer check(m_server->serverPort(), QHostAddress(), Peer::Speaks::AsTheTestRuns, proxyheaders::v2Local());
        QVERIFY(check.next().startsWith("Parvel hand-in server ready"));
        check.socket().disconnectFromHost();
        QVERIFY(check.waitClosed());
    }
    QTRY_COMPARE(m_server->findChildren<Session *>().size(), 0);
    QTest::qWait(250); // two windows of the connect log
    QVERIFY2(m_log.isEmpty(), m_log.join('\n').constData());
    auto own = login("alice", "alice pw", proxyheaders::v2Local());
    QVERIFY(own);
    QVERIFY(logHas("127.0.0.1:"));
    QVERIFY(logHas(" alice logged in"));
}

// Without the option a header is a line like any other from whoever sent it: taken for a
// user name here, never for an address.
void TestSession::headerIsNotTrustedWhenNotAsked()
{
    Peer peer(m_server->serverPort());
    peer.send(proxyheaders::v1(QHostAddress("192.0.2.7"), 40001) + "alice\r\nalice pw\r\n");
    peer.next();
    QVERIFY(peer.next().startsWith(".ERROR"));
    QVERIFY(peer.waitClosed());
    QVERIFY(logHas("127.0.0.1:"));
    QVERIFY(!logHas("192.0.2.7"));
}

// The plain listener beside TLS may be behind the balancer or take its clients directly,
// whatever the TLS listener does.
void TestSession::eachListenerReadsTheHeaderOnlyWhenAsked()
{
    if (!m_tlsRun)
        QSKIP("a listener beside TLS");
    const QByteArray header = proxyheaders::v2(QHostAddress("192.0.2.7"), 40001);
    for (const bool plainProxied : {false, true}) {
        m_config.proxyProtocol = true;
        m_config.plainProxyProtocol = plainProxied;
        startServer();
        m_log.clear();
        QVERIFY(m_server->listenPlain(QHostAddress::LocalHost, 0));
        Peer direct(m_server->plainPort(), QHostAddress(), Peer::Speaks::PlainText);
        direct.send("bob\r\nbob pw\r\n");
        direct.next();
        Peer relayed(m_server->plainPort(), QHostAddress(), Peer::Speaks::PlainText, header);
        relayed.send("alice\r\nalice pw\r\n");
        relayed.next();
        if (plainProxied) {
            QVERIFY(direct.waitClosed());
            QCOMPARE(relayed.next(), QByteArray(".OK"));
            QTRY_VERIFY(logHas("192.0.2.7:40001 alice logged in (Alice Example) over plain text"));
            QVERIFY(logHas("- refused: no valid PROXY protocol header"));
        } else {
            QCOMPARE(direct.next(), QByteArray(".OK"));
            QVERIFY(relayed.next().startsWith(".ERROR")); // the header taken for a user name
            QTRY_VERIFY(logHas("127.0.0.1:"));
            QVERIFY(!logHas("192.0.2.7"));
        }
        // The TLS listener reads the header all along.
        QVERIFY(login("alice", "alice pw", proxyheaders::v2(QHostAddress("192.0.2.9"), 40001)));
        QVERIFY(logHas("192.0.2.9:40001 alice logged in (Alice Example)"));
        QVERIFY(!logHas("192.0.2.9:40001 alice logged in (Alice Example) over plain text"));
    }
}

// What a client of plain text sends to the TLS listener is never read as a login: the
// handshake fails on its first bytes, the log says so, and no password is checked.
void TestSession::plainClientAgainstTheTlsListener()
{
    if (!m_tlsRun)
        QSKIP("a test of TLS itself");
    Peer plain(m_server->serverPort(), QHostAddress(), Peer::Speaks::PlainText);
    plain.send("alice\r\nalice pw\r\nDIR\r\n");
    QVERIFY(plain.waitClosed());
    QCOMPARE(plain.next(0), QByteArray("<none>")); // not a line it could take for a reply
    QTRY_VERIFY(logHas("closed: TLS handshake failed"));
    QVERIFY(logHas("(the client does not speak TLS)"));
    QVERIFY(!logHas("logged in"));
    QVERIFY(!logHas("login failed"));
    QCOMPARE(m_server->findChild<PasswordChecker *>()->checksBegun(), 0);
}

// Older clients log in on a listener of plain text beside the TLS one; the log tells their
// logins apart.
void TestSession::plainListenerBesideTls()
{
    if (!m_tlsRun)
        QSKIP("a test of TLS itself");
    const Result<> listening = m_server->listenPlain(QHostAddress::LocalHost, 0);
    QVERIFY2(listening, qPrintable(listening.error()));
    Peer plain(m_server->plainPort(), QHostAddress(), Peer::Speaks::PlainText);
    plain.send("alice\r\nalice pw\r\n");
    plain.next(); // the greeting
    for (const char *line : {".OK", "Alice Example", "CS101,CS202", ".OK"})
        QCOMPARE(plain.next(), QByteArray(line));
    auto encrypted = login("bob", "bob pw");
    QVERIFY(encrypted);
    QVERIFY(encrypted->socket().isEncrypted());
    QVERIFY(logHas("alice logged in (Alice Example) over plain text"));
    QVERIFY(logHas("bob logged in (Bob)"));
    QVERIFY(!logHas("bob logged in (Bob) over plain text"));
}

// A client that begins a handshake and never ends it waits on its own descriptor: others log
// in meanwhile, and it is closed when its time to log in is up, the handshake counted in it.
void TestSession::stalledHandshakeHoldsNobodyUp()
{
    if (!m_tlsRun)
        QSKIP("a test of TLS itself");
    m_config.loginTimeout = 300ms;
    startServer();
    QTcpSocket stalled;
    stalled.connectToHost(QHostAddress::LocalHost, m_server->serverPort());
    QVERIFY(stalled.waitForConnected(ReplyWaitMs));
    stalled.write(QByteArray::fromHex("1603010200")); // a handshake record of 512 bytes, never sent
    QVERIFY(stalled.waitForBytesWritten(ReplyWaitMs));
    auto alice = login();
    QVERIFY(alice);
    QVERIFY(stalled.state() == QAbstractSocket::ConnectedState);
    QTRY_VERIFY_WITH_TIMEOUT(stalled.state() == QAbstractSocket::UnconnectedState, 3000);
    QVERIFY(logHas("closed: no login within 0.3 s"));
    alice->send("SYNC\r\n");
    QCOMPARE(alice->next(), QByteArray(".SYNC"));
}

namespace {

// As an ACME client renews: the new file is written beside the old and moved over it.
bool replaceFile(const QString &path, const QString &with)
{
    const QString next = path + QStringLiteral(".next");
    QFile::remove(next);
    return QFile::copy(with, next)
        && ::rename(QFile::encodeName(next).constData(), QFile::encodeName(path).constData()) == 0;
}

QString certificateName(Peer &peer)
{
    return peer.socket().peerCertificate().subjectInfo(QSslCertificate::CommonName).value(0);
}

} // namespace

// New connections get the pair now on disk; the open ones go on with theirs. A pair that
// does not load, such as a certificate whose key has not been written yet, keeps the one in
// use and is logged once.
void TestSession::pairReplacedOnDisk()
{
    if (!m_tlsRun)
        QSKIP("a test of TLS itself");
    QTemporaryDir dir;
    const QString certificate = dir.filePath("fullchain.pem");
    const QString key = dir.filePath("privkey.pem");
    QVERIFY(QFile::copy(m_certificates.path("chain.pem"), certificate));
    QVERIFY(QFile::copy(m_certificates.path("chain.key"), key));
    TlsCertificate pair;
    QVERIFY(pair.load(certificate, key));
    m_config.tls = &pair;
    startServer();
    auto first = login();
    QVERIFY(first);
    QCOMPARE(certificateName(*first), QStringLiteral("localhost"));

    QVERIFY(replaceFile(certificate, m_certificates.path("renewed.pem")));
    QVERIFY(replaceFile(key, m_certificates.path("renewed.key")));
    auto second = login();
    QVERIFY(second);
    QCOMPARE(certificateName(*second), QStringLiteral("localhost renewed"));
    QVERIFY(logHas("server: TLS certificate read again: CN=localhost renewed, valid until "));
    first->send("SYNC\r\n");
    QCOMPARE(first->next(), QByteArray(".SYNC"));

    QVERIFY(replaceFile(certificate, m_certificates.path("chain.pem")));
    for (int i = 0; i < 2; ++i) {
        auto meanwhile = login();
        QVERIFY(meanwhile);
        QCOMPARE(certificateName(*meanwhile), QStringLiteral("localhost renewed"));
    }
    const QByteArray refused = "server: TLS certificate and key not read again, the old ones stay: the key in "
        + QFile::encodeName(key) + " does not belong to the certificate in " + QFile::encodeName(certificate);
    QCOMPARE(std::count(m_log.cbegin(), m_log.cend(), refused), 1);

    QVERIFY(replaceFile(key, m_certificates.path("chain.key")));
    auto whole = login();
    QVERIFY(whole);
    QCOMPARE(certificateName(*whole), QStringLiteral("localhost"));
    second->send("SYNC\r\n");
    QCOMPARE(second->next(), QByteArray(".SYNC"));
}

QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"
