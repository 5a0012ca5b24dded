// A course's rules at hand-in time, over loopback against a server in the test process: the
// class's check judging each upload in its sandbox (with small check programs the test
// makes), the limit of hand-ins, a student's extension, late days, teams, and the hash of
// what was stored.
// Tests that run a check skip where no sandbox can be made, saying why.
#include "testfiles.h"
#include "linereading.h"
#include "server/accounts/accounts.h"
#include "server/course/checkrunner.h"
#include "server/course/classesfile.h"
#include "server/course/sandbox.h"
#include "server/net/handinserver.h"
#include "server/storage/latedayledger.h"
#include "server/storage/storage.h"
#include "server/storage/versions.h"
#include "wire/linesplitter.h"
#include "wire/uploadstream.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTcpSocket>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace server;
using namespace std::chrono_literals;

namespace {

// A client that sends raw lines and reads the replies while the event loop runs.
class Peer
{
public:
    explicit Peer(quint16 port) { m_socket.connectToHost(QHostAddress::LocalHost, port); }

    void send(const QByteArray &text) { m_socket.write(text); }
    // The next line; "<none>" when none came in time.
    QByteArray next(int waitMs = 5000)
    {
        return nextLineOf(m_socket, m_splitter, waitMs);
    }
    // Whether nothing has come so far.
    bool nothingYet()
    {
        m_splitter.append(m_socket.readAll());
        return m_splitter.pendingSize() == 0 && !m_splitter.hasLine();
    }

private:
    QTcpSocket m_socket;
    wire::LineSplitter m_splitter;
};

QByteArray sha256(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

} // namespace

class TestHandInCheck final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void checkVerdicts_data();
    void checkVerdicts();
    void otherSessionsAreServedDuringACheck();
    void checksWaitOnlyAsLongAsAVerdictMay();
    void checksOutliveTheClientNotTheServer();
    void noSandboxNoHandIn();
    void lateAndCheckNotesTogether_data();
    void lateAndCheckNotesTogether();
    void limitAtItsEdge();
    void twoSessionsCannotBothTakeTheLastHandIn_data();
    void twoSessionsCannotBothTakeTheLastHandIn();
    void extensionsHoldForTheStudentAlone();
    void lateDays_data();
    void lateDays();
    void teamsShareOneFolder();

private:
    void startServer(const QByteArray &classes);
    std::unique_ptr<Peer> login(const QByteArray &user = "alice");
    // PUT, then the stream in batches paced by "#SYNC", as the client sends it; the verdict,
    // or the refusal of the PUT.
    QByteArray upload(Peer &peer, const QByteArray &name, const QByteArray &bytes);
    // Sends PUT and the whole stream at once, without waiting for anything.
    void sendUpload(Peer &peer, const QByteArray &name, const QByteArray &bytes);
    QByteArray makeCheck(const QByteArray &body);
    QString folder(const QByteArray &user = "alice", const QByteArray &cls = "CS101") const;
    void putFile(const QByteArray &name, const QByteArray &bytes);
    QByteArray fileBytes(const QByteArray &name, const QByteArray &user = "alice") const;
    bool logHas(const QByteArray &part) const;

    QByteArray m_users;
    QString m_noSandbox;
    std::unique_ptr<QTemporaryDir> m_dir;
    int m_checks = 0;
    Accounts m_accounts;
    std::unique_ptr<Storage> m_storage;
    ServerConfig m_config;
    SandboxLimits m_limits;
    CheckRunnerConfig m_runnerConfig;
    std::unique_ptr<ClassesFile> m_classes;
    std::unique_ptr<Sandbox> m_sandbox;
    std::unique_ptr<CheckRunner> m_runner;
    std::unique_ptr<HandinServer> m_server;
    QList<QByteArray> m_log;
    QDateTime m_now;
    bool m_withRunner = true;
};

#define SKIP_WITHOUT_SANDBOX()                                                                                        \
    do {                                                                                                              \
        if (!m_noSandbox.isEmpty())                                                                                   \
            QSKIP(qPrintable(QStringLiteral("no sandbox here: ") + m_noSandbox));                                     \
    } while (false)

void TestHandInCheck::initTestCase()
{
    for (const char *user : {"alice", "bob", "carol"}) {
        const Result<QByteArray> hash = hashPassword(QByteArray(user) + " pw", 1);
        QVERIFY(hash);
        m_users += user + (':' + *hash) + ':' + user + (QByteArray(user) == "alice" ? ":CS101,CS202\n" : ":CS101\n");
    }
    Sandbox sandbox;
    if (const Result<QString> probed = sandbox.probe(); !probed)
        m_noSandbox = probed.error();
}

void TestHandInCheck::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // A server running as root runs its checks as nobody, who must reach the programs.
    QVERIFY(QFile::setPermissions(m_dir->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                     | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                                     | QFileDevice::ExeOther));
    QFile users(m_dir->filePath("users"));
    QVERIFY(users.open(QIODevice::WriteOnly));
    users.write(m_users);
    users.close();
    QVERIFY(m_accounts.load(users.fileName()));
    m_storage = std::make_unique<Storage>(m_dir->filePath("root"));
    m_config = ServerConfig();
    m_config.failedLoginDelay = 50ms;
    m_config.idleTimeout = 0ms;
    m_limits = SandboxLimits();
    m_runnerConfig = CheckRunnerConfig();
    m_now = QDateTime();
    m_withRunner = true;
    m_log.clear();
}

void TestHandInCheck::cleanup()
{
    m_server.reset();
    m_runner.reset();
    m_sandbox.reset();
    m_classes.reset();
}

void TestHandInCheck::startServer(const QByteArray &classes)
{
    m_server.reset();
    m_runner.reset();
    if (!m_sandbox) {
        m_sandbox = std::make_unique<Sandbox>();
        m_sandbox->setLimits(m_limits);
        if (m_noSandbox.isEmpty())
            QVERIFY(m_sandbox->probe());
    }
    m_runner = std::make_unique<CheckRunner>(*m_sandbox, m_runnerConfig);
    connect(m_runner.get(), &CheckRunner::logLine, this, [this](const QByteArray &line) { m_log.append(line); });
    m_classes = std::make_unique<ClassesFile>();
    m_classes->setClock([this] { return m_now.isValid() ? m_now : QDateTime::currentDateTime(); });
    const Result<> parsed = m_classes->parse(classes);
    QVERIFY2(parsed, qPrintable(parsed.error()));
    m_config.classes = m_classes.get();
    m_config.checks = m_withRunner ? m_runner.get() : nullptr;
    m_server = std::make_unique<HandinServer>(m_accounts, *m_storage, m_config);
    connect(m_server.get(), &HandinServer::logLine, this, [this](const QByteArray &line) { m_log.append(line); });
    QVERIFY(m_server->listen(QHostAddress::LocalHost, 0));
}

std::unique_ptr<Peer> TestHandInCheck::login(const QByteArray &user)
{
    auto peer = std::make_unique<Peer>(m_server->serverPort());
    peer->send(user + "\r\n" + user + " pw\r\n");
    peer->next(); // the greeting
    QByteArray status = peer->next();
    if (status == ".OK") {
        peer->next();
        peer->next();
        status = peer->next();
    }
    if (status != ".OK")
        return nullptr;
    return peer;
}

QByteArray TestHandInCheck::upload(Peer &peer, const QByteArray &name, const QByteArray &bytes)
{
    peer.send("PUT " + name + "\r\n");
    const QByteArray reply = peer.next();
    if (reply != ".OK")
        return "PUT answered: " + reply;
    const QByteArray stream = wire::uploadStream(bytes);
    qsizetype pos = 0;
    for (;;) {
        const wire::UploadBatch batch = wire::takeUploadBatch(stream, pos);
        peer.send(batch.text);
        if (!batch.syncRequested)
            break;
        if (const QByteArray sync = peer.next(); sync != ".SYNC")
            return "#SYNC answered: " + sync;
    }
    return peer.next();
}

void TestHandInCheck::sendUpload(Peer &peer, const QByteArray &name, const QByteArray &bytes)
{
    QByteArray text = "PUT " + name + "\r\n";
    const QByteArray stream = wire::uploadStream(bytes);
    qsizetype pos = 0;
    for (wire::UploadBatch batch; !(batch = wire::takeUploadBatch(stream, pos)).text.isEmpty();)
        text += batch.text;
    peer.send(text);
}

QByteArray TestHandInCheck::makeCheck(const QByteArray &body)
{
    const QString path = m_dir->filePath(QStringLiteral("check%1").arg(++m_checks));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write("#!/bin/sh\n" + body + '\n') < 0)
        return {};
    file.close();
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                    | QFileDevice::ReadOther | QFileDevice::ExeOther);
    return QFile::encodeName(path);
}

QString TestHandInCheck::folder(const QByteArray &user, const QByteArray &cls) const
{
    return m_storage->folder(cls, user);
}

void TestHandInCheck::putFile(const QByteArray &name, const QByteArray &bytes)
{
    QVERIFY(QDir().mkpath(folder()));
    QVERIFY(writeFile(folder() + '/' + QString::fromUtf8(name), bytes));
}

QByteArray TestHandInCheck::fileBytes(const QByteArray &name, const QByteArray &user) const
{
    return fileBytesAt(folder(user) + '/' + QString::fromUtf8(name));
}

bool TestHandInCheck::logHas(const QByteArray &part) const
{
    return std::any_of(m_log.cbegin(), m_log.cend(), [&part](const QByteArray &line) { return line.contains(part); });
}

void TestHandInCheck::checkVerdicts_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QByteArray>("verdict");
    QTest::addColumn<QByteArray>("logged"); // after "PUT CS101/essay.pdf check: "

    const QByteArray pdf = "[ \"$(head -c 5 \"$1\")\" = '%PDF-' ] || { echo \"$PARVEL_FILE_NAME is not a PDF\"; "
                           "exit 1; }\necho \"a PDF of $(wc -c < \"$1\") bytes\"";
    QTest::newRow("accepted with a note") << pdf << QByteArray("%PDF-1.7 ...") << QByteArray(".OK a PDF of 12 bytes")
                                          << QByteArray("accepted in ");
    QTest::newRow("accepted in silence") << QByteArray("exit 0") << QByteArray("x") << QByteArray(".OK")
                                         << QByteArray("accepted in ");
    QTest::newRow("refused with a reason") << pdf << QByteArray("PK\x03\x04")
                                           << QByteArray(".ERROR essay.pdf is not a PDF") << QByteArray("refused in ");
    QTest::newRow("refused in silence") << QByteArray("exit 2") << QByteArray("x")
                                        << QByteArray(".ERROR the check of CS101 refused the file (exit status 2)")
                                        << QByteArray("refused in ");
    QTest::newRow("time-out") << QByteArray("sleep 30") << QByteArray("x")
                              << QByteArray(".ERROR the check of CS101 took longer than 0.5 s")
                              << QByteArray("timed out after 0.");
    QTest::newRow("output flood") << QByteArray("yes") << QByteArray("x")
                                  << QByteArray(".ERROR the check of CS101 wrote more than 1048576 bytes of output")
                                  << QByteArray("stopped after ");
    QTest::newRow("a long note with a terminal's escapes")
        << QByteArray("printf '\\033[31m'; printf 'x%.0s' $(seq 300)") << QByteArray("x")
        << ".OK [31m" + QByteArray(195, 'x') + "\xe2\x80\xa6" << QByteArray("accepted in ");
}

// The check's verdict is the student's: accepted, the hand-in is stored and the note shown;
// refused, in whatever way, the earlier hand-in stays, and nothing is counted.
void TestHandInCheck::checkVerdicts()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contents);
    QFETCH(QByteArray, verdict);
    QFETCH(QByteArray, logged);
    SKIP_WITHOUT_SANDBOX();

    m_limits.time = 500ms;
    startServer("CS101 check " + makeCheck(body) + '\n');
    putFile("essay.pdf", "the earlier hand-in");
    auto peer = login();
    QVERIFY(peer);
    QCOMPARE(upload(*peer, "essay.pdf", contents), verdict);
    const bool stored = verdict.startsWith(".OK");
    QCOMPARE(fileBytes("essay.pdf"), stored ? contents : QByteArray("the earlier hand-in"));
    QVERIFY2(logHas("alice PUT CS101/essay.pdf check: " + logged), m_log.join('\n').constData());
    QCOMPARE(logHas("PUT CS101/essay.pdf stored, " + QByteArray::number(contents.size()) + " bytes, sha256 "
                    + sha256(contents)),
             stored);
    QCOMPARE(m_storage->submissions("CS101", "alice"), stored ? 1 : 0);
    // The session goes on.
    peer->send("SYNC\r\n");
    QCOMPARE(peer->next(), QByteArray(".SYNC"));
}

// While a check runs, its session reads nothing more and the others go on.
void TestHandInCheck::otherSessionsAreServedDuringACheck()
{
    SKIP_WITHOUT_SANDBOX();
    startServer("CS101 check " + makeCheck("sleep 1; echo slow but fine") + '\n');
    auto alice = login();
    QVERIFY(alice);
    sendUpload(*alice, "essay.txt", "x");
    alice->send("SYNC\r\n");
    QCOMPARE(alice->next(), QByteArray(".OK")); // to the PUT
    QTRY_VERIFY(m_runner->running() == 1);

    auto bob = login("bob");
    QVERIFY(bob);
    bob->send("DIR\r\n");
    QCOMPARE(bob->next(), QByteArray(".OK"));
    QVERIFY(m_runner->running() == 1);
    QVERIFY(alice->nothingYet());

    // The verdict, and only then the answer to the line sent behind the upload.
    QCOMPARE(alice->next(), QByteArray(".OK slow but fine"));
    QCOMPARE(alice->next(), QByteArray(".SYNC"));
}

// With every worker busy, a check waits only as long as leaves its verdict in time; then it
// is refused, and the student hands in again later.
void TestHandInCheck::checksWaitOnlyAsLongAsAVerdictMay()
{
    SKIP_WITHOUT_SANDBOX();
    m_runnerConfig.threads = 1;
    m_limits.time = 5s;
    m_runnerConfig.verdictWithin = m_limits.time + 300ms;
    startServer("CS101 check " + makeCheck("sleep 1.5; echo checked") + '\n');
    putFile("essay.txt", "bob's earlier");
    auto alice = login();
    auto bob = login("bob");
    QVERIFY(alice && bob);
    sendUpload(*alice, "essay.txt", "alice's");
    QCOMPARE(alice->next(), QByteArray(".OK"));
    QTRY_VERIFY(m_runner->running() == 1);
    QCOMPARE(upload(*bob, "essay.txt", "bob's"),
             QByteArray(".ERROR the server is busy checking other hand-ins; try again in a few minutes"));
    QVERIFY(alice->nothingYet());
    QVERIFY(logHas("bob PUT CS101/essay.txt check: not run: no worker was free within 0.3 s"));
    QCOMPARE(alice->next(), QByteArray(".OK checked"));
    QCOMPARE(fileBytes("essay.txt", "bob"), QByteArray("<missing>"));
    QCOMPARE(fileBytes("essay.txt"), QByteArray("alice's"));
}

// An upload that was whole is judged and stored as any other, whether its client still
// waits or not, as every line a client sent is answered; a server that stops ends the checks
// under way at once, stores nothing of theirs, and logs them.
void TestHandInCheck::checksOutliveTheClientNotTheServer()
{
    SKIP_WITHOUT_SANDBOX();
    startServer("CS101 check " + makeCheck("[ \"$(cat \"$1\")\" = quick ] || sleep 30; echo judged") + '\n');
    auto alice = login();
    QVERIFY(alice);
    sendUpload(*alice, "essay.txt", "quick");
    QCOMPARE(alice->next(), QByteArray(".OK"));
    alice.reset();
    QTRY_VERIFY(logHas("alice PUT CS101/essay.txt stored, 5 bytes"));
    QVERIFY(logHas("alice PUT CS101/essay.txt check: accepted in "));
    QCOMPARE(fileBytes("essay.txt"), QByteArray("quick"));

    auto bob = login("bob");
    QVERIFY(bob);
    sendUpload(*bob, "essay.txt", "slow");
    QCOMPARE(bob->next(), QByteArray(".OK"));
    QTRY_VERIFY(m_runner->running() == 1);
    m_server->stop();
    QTRY_VERIFY_WITH_TIMEOUT(m_runner->running() == 0, 5000);
    QVERIFY2(logHas("- bob PUT CS101/essay.txt check: stopped after 0."), m_log.join('\n').constData());
    QVERIFY(logHas("bob PUT CS101/essay.txt abandoned: the connection ended, nothing stored"));
    QCOMPARE(fileBytes("essay.txt", "bob"), QByteArray("<missing>"));
}

// A class with a check takes no hand-in unjudged: not when the server has no sandbox.
void TestHandInCheck::noSandboxNoHandIn()
{
    m_withRunner = false;
    startServer("CS101 check /usr/bin/true\n");
    putFile("essay.txt", "the earlier hand-in");
    auto peer = login();
    QVERIFY(peer);
    QCOMPARE(upload(*peer, "essay.txt", "new"),
             QByteArray(".ERROR the server could not run the check of CS101; tell the course"));
    QCOMPARE(fileBytes("essay.txt"), QByteArray("the earlier hand-in"));
    QVERIFY(logHas("PUT CS101/essay.txt check: not run: this server runs no checks"));
}

void TestHandInCheck::lateAndCheckNotesTogether_data()
{
    QTest::addColumn<bool>("late");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("verdict"); // LATE stands for "late: CS101 closed at ..."

    QTest::newRow("on time, with a note") << false << QByteArray("echo 3 pages") << QByteArray(".OK 3 pages");
    QTest::newRow("late, with a note") << true << QByteArray("echo 3 pages") << QByteArray(".OK LATE; 3 pages");
    QTest::newRow("late, in silence") << true << QByteArray("exit 0") << QByteArray(".OK LATE");
    // Nothing was taken, so nothing was late.
    QTest::newRow("late, refused") << true << QByteArray("echo not a PDF; exit 1") << QByteArray(".ERROR not a PDF");
    QTest::newRow("late, a note as long as a verdict may be")
        << true << QByteArray("printf 'x%.0s' $(seq 300)") << QByteArray(".OK LATE; CUT");
}

// A hand-in taken late says so first, and then what its check said; together they stay as
// short as one verdict, so the client shows both, the lateness whole.
void TestHandInCheck::lateAndCheckNotesTogether()
{
    QFETCH(bool, late);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, verdict);
    SKIP_WITHOUT_SANDBOX();

    startServer("CS101 closes 2027-01-20T23:59\nCS101 late-until 2027-01-22T23:59\nCS101 check " + makeCheck(body)
                + '\n');
    m_now = late ? QDateTime(QDate(2027, 1, 21), QTime(12, 0)) : QDateTime(QDate(2027, 1, 19), QTime(12, 0));
    const QByteArray lateNote = "late: " + m_classes->closedText("CS101");
    verdict.replace("LATE", lateNote);
    const QByteArray shownBefore = ".OK " + lateNote + "; ";
    // The characters are ASCII but the ellipsis.
    verdict.replace("CUT", QByteArray(MaxVerdictText - (shownBefore.size() - 4) - 1, 'x') + "\xe2\x80\xa6");
    putFile("essay.pdf", "the earlier hand-in");
    auto peer = login();
    QVERIFY(peer);
    QCOMPARE(upload(*peer, "essay.pdf", "new"), verdict);
    QVERIFY(QString::fromUtf8(verdict.sliced(verdict.indexOf(' ') + 1)).size() <= MaxVerdictText);
    const bool stored = verdict.startsWith(".OK");
    QCOMPARE(fileBytes("essay.pdf"), stored ? QByteArray("new") : QByteArray("the earlier hand-in"));
    QCOMPARE(lateVersions(folder()).size(), stored && late ? 1 : 0);
}

// The limit counts what was stored, in all files of the class, across restarts; the hand-in
// past it is refused at its PUT.
void TestHandInCheck::limitAtItsEdge()
{
    SKIP_WITHOUT_SANDBOX();
    const QByteArray classes = "CS101 max-submissions 2\nCS101 check "
        + makeCheck("[ \"$(cat \"$1\")\" != bad ] || { echo 'bad, not counted'; exit 1; }") + '\n';
    startServer(classes);
    auto peer = login();
    QVERIFY(peer);
    QCOMPARE(upload(*peer, "a.txt", "one"), QByteArray(".OK"));
    QCOMPARE(upload(*peer, "a.txt", "bad"), QByteArray(".ERROR bad, not counted"));
    peer->send("PUT a.txt\r\n.END 3 0\r\n"); // an upload that fails
    QCOMPARE(peer->next(), QByteArray(".OK"));
    QVERIFY(peer->next().startsWith(".ERROR"));
    QCOMPARE(upload(*peer, "b.txt", "two"), QByteArray(".OK"));
    peer->send("DELETE b.txt\r\n"); // takes nothing back
    QCOMPARE(peer->next(), QByteArray(".OK"));
    const QByteArray refused = ".ERROR you have handed in 2 times for CS101, the most allowed";
    QCOMPARE(upload(*peer, "c.txt", "three"), "PUT answered: " + refused);
    QVERIFY(logHas("PUT CS101/c.txt refused: you have handed in 2 times for CS101, the most allowed"));

    // Another class has its own count; a restart forgets nothing.
    peer->send("CLASS CS202\r\n");
    QCOMPARE(peer->next(), QByteArray(".OK"));
    QCOMPARE(upload(*peer, "c.txt", "three"), QByteArray(".OK"));
    peer.reset();
    startServer(classes);
    peer = login();
    QVERIFY(peer);
    QCOMPARE(upload(*peer, "c.txt", "three"), "PUT answered: " + refused);
    QCOMPARE(m_storage->submissions("CS101", "alice"), 2);
}

void TestHandInCheck::twoSessionsCannotBothTakeTheLastHandIn_data()
{
    QTest::addColumn<bool>("checked");
    QTest::newRow("no check") << false;
    QTest::newRow("a check") << true;
}

// Two sessions of one student both past the PUT of the last hand-in: the one whole first
// takes it, the other is refused once it is whole, before any check spends a worker on it.
void TestHandInCheck::twoSessionsCannotBothTakeTheLastHandIn()
{
    QFETCH(bool, checked);
    if (checked)
        SKIP_WITHOUT_SANDBOX();
    startServer("CS101 max-submissions 1\n" + (checked ? "CS101 check " + makeCheck("echo fine") + '\n' : QByteArray()));
    auto first = login();
    auto second = login();
    QVERIFY(first && second);
    first->send("PUT a.txt\r\n");
    second->send("PUT b.txt\r\n");
    QCOMPARE(first->next(), QByteArray(".OK"));
    QCOMPARE(second->next(), QByteArray(".OK"));
    first->send(wire::uploadStream("first"));
    QCOMPARE(first->next(), checked ? QByteArray(".OK fine") : QByteArray(".OK"));
    second->send(wire::uploadStream("second"));
    QCOMPARE(second->next(), QByteArray(".ERROR you have handed in 1 time for CS101, the most allowed"));
    QCOMPARE(logHas("PUT CS101/a.txt check: accepted"), checked);
    QVERIFY(!logHas("PUT CS101/b.txt check:"));
    QCOMPARE(fileBytes("a.txt"), QByteArray("first"));
    QCOMPARE(fileBytes("b.txt"), QByteArray("<missing>"));
    QCOMPARE(m_storage->submissions("CS101", "alice"), 1);
}

// Alice's extension is hers: the class closed for carol, alice hands in on time, then late in
// her own late window, then not at all, each refusal naming her own closing time.
void TestHandInCheck::extensionsHoldForTheStudentAlone()
{
    startServer("CS101 closes 2027-01-20T23:59\nCS101 late-until 2027-01-21T23:59\n"
                "CS101 extend alice 2027-01-25T23:59 late-until 2027-01-26T23:59\n");
    const QByteArray classClosed = ".ERROR " + m_classes->closedText("CS101");
    const QByteArray aliceClosed = ".ERROR " + m_classes->closedText("CS101", "alice");
    QVERIFY(aliceClosed.startsWith(".ERROR CS101 closed at 2027-01-25 23:59 "));
    auto alice = login();
    auto carol = login("carol");
    QVERIFY(alice && carol);

    m_now = QDateTime(QDate(2027, 1, 23), QTime(12, 0));
    QCOMPARE(upload(*carol, "essay.txt", "carol's"), "PUT answered: " + classClosed);
    QCOMPARE(upload(*alice, "essay.txt", "on time"), QByteArray(".OK"));
    QVERIFY(lateVersions(folder()).isEmpty());

    m_now = QDateTime(QDate(2027, 1, 26), QTime(12, 0));
    QCOMPARE(upload(*alice, "essay.txt", "late"), ".OK late: " + m_classes->closedText("CS101", "alice"));
    QCOMPARE(lateVersions(folder()).size(), 1);
    QVERIFY(logHas("PUT CS101/essay.txt late: CS101 closed at 2027-01-25 23:59"));
    alice->send("DELETE essay.txt\r\n");
    QCOMPARE(alice->next(), aliceClosed);

    // Judged when whole: begun in her late window, whole after it.
    alice->send("PUT essay.txt\r\n");
    QCOMPARE(alice->next(), QByteArray(".OK"));
    m_now = QDateTime(QDate(2027, 1, 27), QTime(0, 0));
    alice->send(wire::uploadStream("too late"));
    QCOMPARE(alice->next(), aliceClosed);
    QCOMPARE(fileBytes("essay.txt"), QByteArray("late"));
}

void TestHandInCheck::lateDays_data()
{
    // Besides "CS101 closes 2027-01-20T23:59" and "CS202 closes 2027-01-20T23:59".
    QTest::addColumn<QByteArray>("classes");
    // "USER CLASS WHEN CONTENTS -> VERDICT", WHEN from the closing time ("+1d2h", "-1h"); in
    // the verdict CLOSED stands for the closed text of the class for the student.
    QTest::addColumn<QStringList>("steps");
    // The record of days spent afterwards (latedayledger.h), below the root's .late-days/;
    // <missing> when no day was.
    QTest::addColumn<QString>("record");
    QTest::addColumn<QByteArray>("spent");

    const QString alice = QStringLiteral("class/CS101/students/alice");
    QTest::newRow("on time") << QByteArray("CS101 late-days 3\n") << QStringList{"alice CS101 -1h a -> .OK"} << alice
                             << QByteArray("<missing>");
    QTest::newRow("the first late day")
        << QByteArray("CS101 late-days 3\n")
        << QStringList{"alice CS101 +2h a -> .OK late: CLOSED; 1 of your 3 late days used, 2 left"} << alice
        << QByteArray("CS101 1\n");
    QTest::newRow("the same day twice, then the next")
        << QByteArray("CS101 late-days 3\n")
        << QStringList{"alice CS101 +2h a -> .OK late: CLOSED; 1 of your 3 late days used, 2 left",
                       "alice CS101 +20h b -> .OK late: CLOSED; 1 of your 3 late days used, 2 left",
                       "alice CS101 +1d2h c -> .OK late: CLOSED; 2 of your 3 late days used, 1 left"}
        << alice << QByteArray("CS101 2\n");
    QTest::newRow("beyond the days left")
        << QByteArray("CS101 late-days 1\n")
        << QStringList{"alice CS101 +1d2h a -> PUT answered: .ERROR CLOSED; this hand-in needs 2 late days and you "
                       "have 1 left"}
        << alice << QByteArray("<missing>");
    QTest::newRow("beyond the days left, in the late window")
        << QByteArray("CS101 late-days 1\nCS101 late-until 2027-01-25T23:59\n")
        << QStringList{"alice CS101 +2h a -> .OK late: CLOSED; 1 of your 1 late day used, 0 left",
                       "alice CS101 +1d2h b -> .OK late: CLOSED"}
        << alice << QByteArray("CS101 1\n");
    QTest::newRow("a hand-in the check refuses")
        << QByteArray("CS101 late-days 3\nCS101 check CHECK\n")
        << QStringList{"alice CS101 +2h bad -> .ERROR bad", "alice CS101 +1d2h good -> .OK late: CLOSED; 2 of your 3 "
                                                            "late days used, 1 left"}
        << alice << QByteArray("CS101 2\n");
    QTest::newRow("an extension")
        << QByteArray("CS101 late-days 3\nCS101 extend alice 2027-01-22T23:59\n")
        << QStringList{"alice CS101 +1d a -> .OK", "carol CS101 +1d a -> .OK late: CLOSED; 1 of your 3 late days used, 2 left",
                       "alice CS101 +2d2h b -> .OK late: CLOSED; 1 of your 3 late days used, 2 left"}
        << alice << QByteArray("CS101 1\n");
    QTest::newRow("a pool across two classes")
        << QByteArray("CS101 late-days 3 hw\nCS202 late-days 3 hw\n")
        << QStringList{"alice CS101 +2h a -> .OK late: CLOSED; 1 of your 3 late days used, 2 left",
                       "alice CS202 +1d2h a -> .OK late: CLOSED; 3 of your 3 late days used, 0 left",
                       "alice CS101 +1d2h b -> PUT answered: .ERROR CLOSED; this hand-in needs 1 more late day and you "
                       "have none left"}
        << QStringLiteral("pool/hw/students/alice") << QByteArray("CS101 1\nCS202 2\n");
    QTest::newRow("a team's days, spent together")
        << QByteArray("CS101 late-days 2\nCS101 team t07 alice carol\n")
        << QStringList{"alice CS101 +2h a -> .OK late: CLOSED; 1 of your team's 2 late days used, 1 left",
                       "carol CS101 +1d2h c -> .OK late: CLOSED; 2 of your team's 2 late days used, 0 left",
                       "bob CS101 +2h b -> .OK late: CLOSED; 1 of your 2 late days used, 1 left"}
        << QStringLiteral("class/CS101/teams/t07") << QByteArray("CS101 2\n");
}

// Late days are spent without asking, as whole days from the student's closing time, once
// for each day a class's hand-ins reach; what the check refuses spends nothing; what the
// days left do not cover is refused, unless the late window takes it.
void TestHandInCheck::lateDays()
{
    QFETCH(QByteArray, classes);
    QFETCH(QStringList, steps);
    QFETCH(QString, record);
    QFETCH(QByteArray, spent);
    if (classes.contains("CHECK")) {
        SKIP_WITHOUT_SANDBOX();
        classes.replace("CHECK", makeCheck("[ \"$(cat \"$1\")\" != bad ] || { echo bad; exit 1; }"));
    }
    startServer("CS101 closes 2027-01-20T23:59\nCS202 closes 2027-01-20T23:59\n" + classes);
    const QDateTime closes(QDate(2027, 1, 20), QTime(23, 59));
    static const QRegularExpression step(QStringLiteral("^(\\S+) (\\S+) ([+-])(?:(\\d+)d)?(?:(\\d+)h)? (\\S+) -> (.*)$"));
    for (const QString &text : std::as_const(steps)) {
        const QRegularExpressionMatch parts = step.match(text);
        QVERIFY2(parts.hasMatch(), qPrintable(text));
        const QByteArray user = parts.captured(1).toUtf8();
        const QByteArray className = parts.captured(2).toUtf8();
        const qint64 seconds = (parts.captured(4).toLongLong() * 24 + parts.captured(5).toLongLong()) * 3600;
        m_now = closes.addSecs(parts.captured(3) == u"-" ? -seconds : seconds);
        auto peer = login(user);
        QVERIFY(peer);
        peer->send("CLASS " + className + "\r\n");
        QCOMPARE(peer->next(), QByteArray(".OK"));
        const QByteArray verdict = parts.captured(7).toUtf8().replace("CLOSED", m_classes->closedText(className, user));
        const QByteArray contents = parts.captured(6).toUtf8();
        QCOMPARE(upload(*peer, contents + ".txt", contents), verdict);
    }
    QCOMPARE(fileBytesAt(m_dir->filePath(QStringLiteral("root/.late-days/") + record + QStringLiteral("/spent"))), spent);
}

// A team's members share one folder: each sees and changes what any of them handed in, the
// log names who did it, and the limit counts the team's hand-ins together.
void TestHandInCheck::teamsShareOneFolder()
{
    startServer("CS101 team t07 alice carol\nCS101 max-submissions 3\n");
    auto alice = login();
    auto carol = login("carol");
    auto bob = login("bob");
    QVERIFY(alice && carol && bob);

    // Both at once, each whole in one send.
    sendUpload(*alice, "a.txt", "alice's");
    sendUpload(*carol, "c.txt", "carol's");
    for (Peer *peer : {alice.get(), carol.get()}) {
        QCOMPARE(peer->next(), QByteArray(".OK"));
        QCOMPARE(peer->next(), QByteArray(".OK"));
    }
    const QString team = m_dir->filePath(QStringLiteral("root/CS101/.teams/t07"));
    QCOMPARE(fileBytesAt(team + QStringLiteral("/a.txt")), QByteArray("alice's"));
    QCOMPARE(fileBytesAt(team + QStringLiteral("/c.txt")), QByteArray("carol's"));
    QVERIFY(logHas(" alice PUT CS101/a.txt stored, 7 bytes, sha256 " + sha256("alice's") + " (team t07)"));
    QVERIFY(logHas(" carol PUT CS101/c.txt stored, 7 bytes"));

    for (Peer *peer : {alice.get(), carol.get(), bob.get()}) {
        peer->send("SYNC\r\nDIR\r\n");
        QCOMPARE(peer->next(), QByteArray(".SYNC"));
        if (peer != bob.get()) {
            QVERIFY(peer->next().startsWith("\"a.txt\",7,"));
            QVERIFY(peer->next().startsWith("\"c.txt\",7,"));
        }
        QCOMPARE(peer->next(), QByteArray(".OK"));
    }
    carol->send("GET a.txt\r\n");
    QCOMPARE(carol->next(), wire::uploadStream("alice's").split('\r').first());
    QVERIFY(carol->next().startsWith(".END 7 "));
    carol->send("DELETE a.txt\r\n");
    QCOMPARE(carol->next(), QByteArray(".OK"));
    QVERIFY(logHas(" carol DELETE CS101/a.txt deleted (team t07)"));

    QCOMPARE(upload(*alice, "a.txt", "again"), QByteArray(".OK"));
    QCOMPARE(upload(*carol, "c.txt", "again"),
             QByteArray("PUT answered: .ERROR you have handed in 3 times for CS101, the most allowed"));
    QCOMPARE(upload(*bob, "b.txt", "bob's own"), QByteArray(".OK"));
    QCOMPARE(fileBytes("b.txt", "bob"), QByteArray("bob's own"));
}

QTEST_GUILESS_MAIN(TestHandInCheck)
#include "tst_handincheck.moc"
