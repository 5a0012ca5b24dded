// The program as a student's course would run it: options, exit codes, adduser, the
// address it prints at start, and what a signal or a lost connection leaves on disk.
#include "testfiles.h"
#include "sanitizers.h"
#include "server/accounts/accounts.h"
#include "peerreset.h"
#include "programrun.h"
#include "wire/hexcodec.h"
#include "wire/transferlines.h"
#include "wire/uploadstream.h"
#include "testbytes.h"
#include "testcertificates.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <sys/stat.h>
#include <unistd.h>

using namespace server;

namespace {

enum class Ending { ServerKilled, ClientReset, ClientClosed };

// The next line from the server without its CRLF; "<none>" when none comes in time.
QByteArray nextLine(QTcpSocket &socket)
{
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(5000))
            return "<none>";
    }
    QByteArray line = socket.readLine();
    if (line.endsWith("\r\n"))
        line.chop(2);
    return line;
}

// Connects and logs in as bob with the password "pw"; false, with the reason in the
// test's output, when that fails.
bool logInAsBob(QTcpSocket &socket, quint16 port)
{
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000)) {
        qWarning("cannot connect to the server: %s", qPrintable(socket.errorString()));
        return false;
    }
    socket.write("bob\r\npw\r\n");
    QList<QByteArray> reply; // the greeting, status, full name, classes, status
    for (int i = 0; i < 5; ++i)
        reply << nextLine(socket);
    if (reply[1] != ".OK" || reply[4] != ".OK") {
        qWarning("the login was answered %s", reply.join('|').constData());
        return false;
    }
    return true;
}

// What a GET of `name` brings, data lines and end line, each with its CRLF.
QByteArray download(QTcpSocket &socket, const QByteArray &name)
{
    socket.write("GET " + name + "\r\n");
    QByteArray text;
    QByteArray line;
    do {
        line = nextLine(socket);
        text += line + "\r\n";
    } while (!line.startsWith('.') && line != "<none>");
    return text;
}

// Hands in `data` as `name`; the verdict line, or the refusal of the PUT.
QByteArray upload(QTcpSocket &socket, const QByteArray &name, const QByteArray &data)
{
    socket.write("PUT " + name + "\r\n");
    const QByteArray taken = nextLine(socket);
    if (taken != ".OK")
        return taken;
    socket.write(wire::uploadStream(data));
    QByteArray line;
    while ((line = nextLine(socket)) == ".SYNC") { }
    return line;
}

// Sends `command` and returns the lines up to and with the first that begins with '.'.
QList<QByteArray> ask(QTcpSocket &socket, const QByteArray &command)
{
    socket.write(command + "\r\n");
    QList<QByteArray> lines;
    do
        lines.append(nextLine(socket));
    while (!lines.last().startsWith('.') && lines.last() != "<none>");
    return lines;
}

// Reads the server's log on until it holds `part`; false when it does not come in time.
bool logComes(QProcess &server, QByteArray &log, const QByteArray &part)
{
    // What the process has taken in already first: waiting is for more.
    log += server.readAllStandardError();
    while (!log.contains(part) && server.waitForReadyRead(5000))
        log += server.readAllStandardError();
    return log.contains(part);
}

QByteArray expectedDownload(const QByteArray &data)
{
    QByteArray text;
    wire::appendHexLines(text, data);
    return text + wire::endLine(data.size(), wire::addToByteSum(0, data)) + "\r\n";
}

// Every entry under `root`, hidden ones included, relative to it and sorted.
QStringList treeOf(const QString &root)
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << QDir(root).relativeFilePath(it.next());
    entries.sort();
    return entries;
}

// Whether the writable memory of the process `pid` holds `text` anywhere: its heap, its
// stacks and whatever it has freed but not given back.
std::optional<bool> memoryHolds(qint64 pid, const QByteArray &text)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    QFile memory(QStringLiteral("/proc/%1/mem").arg(pid));
    if (!maps.open(QIODevice::ReadOnly) || !memory.open(QIODevice::ReadOnly))
        return std::nullopt;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 2 || !fields[1].startsWith("rw"))
            continue;
        const QList<QByteArray> range = fields[0].split('-');
        const qint64 start = range[0].toLongLong(nullptr, 16);
        const qint64 end = range[1].toLongLong(nullptr, 16);
        // In pieces that overlap by the text's length, so that none is missed at a seam.
        constexpr qint64 Piece = 1 << 20;
        for (qint64 at = start; at < end; at += Piece) {
            if (!memory.seek(at))
                break;
            const QByteArray bytes = memory.read(std::min(end - at, Piece + text.size()));
            if (bytes.contains(text))
                return true;
        }
    }
    return false;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

class TestProgram final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void addUserReadsThePasswordFromStandardInput();
    void badStartsExitWithTwo_data();
    void badStartsExitWithTwo();
    void servesOnTheAddressItPrints();
    void defaultsFollowTheConnectionsGiven();
    void servesThroughTlsWithTheServiceManagersCredentials();
    void warnsWhenPasswordsWouldCrossTheNetworkInTheClear_data();
    void warnsWhenPasswordsWouldCrossTheNetworkInTheClear();
    void stopsCleanlyOnASignal_data();
    void stopsCleanlyOnASignal();
    void transferCutShortLeavesTheEarlierHandIn_data();
    void transferCutShortLeavesTheEarlierHandIn();
    void historyIsBoundedAndLogged();
    void twoServersOnOneRootHoldTheLimits_data();
    void twoServersOnOneRootHoldTheLimits();
    void longNamesCanBeReplacedAndDeleted();
    void foldersArePrivateWhateverTheUmask();
    void noLinkInTheRootIsFollowed();
    void fullDiskIsLoggedWithItsReason();
    void classesNobodyHasAreWarnedAbout();
    void passwordsLeaveNoCopyInTheServersMemory_data();
    void checksNeedASandbox();
    void checkOptionsReachTheSandbox();
    void passwordsLeaveNoCopyInTheServersMemory();

private:
    using Run = ProgramRun;
    static Run run(const QStringList &arguments, const QByteArray &input = {}) { return runProgram(arguments, input); }
    QString path(const QString &name) const { return m_dir->filePath(name); }
    // Starts the server on a free port with the users file "users" and the root "root", and
    // connects `socket` to the address it prints; false, with the reason in the test's
    // output, when either fails. What the server logged so far is in `err`.
    bool startServer(QProcess &process, QByteArray &err, QTcpSocket &socket);

    std::unique_ptr<QTemporaryDir> m_dir;
    TestCertificates m_certificates;
};

void TestProgram::initTestCase()
{
    const QString fault = m_certificates.make();
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    // In a zone whose clocks change (see badStartsExitWithTwo).
    qputenv("TZ", "Europe/Berlin");
    ::tzset();
}

void TestProgram::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestProgram::addUserReadsThePasswordFromStandardInput()
{
    const QString users = path("users");
    Run result = run({"adduser", users, "alice", "Alice Example", "CS101,CS202"}, "s3cret pass\n");
    QCOMPARE(result.exitCode, 0);
    QVERIFY(result.err.contains("added user alice"));
    result = run({"adduser", users, "bob", "Bob", "CS202"}, "bobs word\r\n");
    QCOMPARE(result.exitCode, 0);
    result = run({"adduser", users, "alice", "Alice E. Example", "CS303"}, "n3w pass\n");
    QCOMPARE(result.exitCode, 0);
    QVERIFY(result.err.contains("replaced user alice"));

    QFile file(users);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QVERIFY(!text.contains("s3cret") && !text.contains("n3w pass") && !text.contains("bobs word"));
    Accounts accounts;
    const Result<> loaded = accounts.load(users);
    QVERIFY2(loaded, qPrintable(loaded.error()));
    QCOMPARE(accounts.size(), 2);
    const std::optional<Account> alice = accounts.check("alice", "n3w pass");
    QVERIFY(alice);
    QCOMPARE(alice->fullName, QByteArray("Alice E. Example"));
    QCOMPARE(alice->classes, QList<QByteArray>{"CS303"});
    QVERIFY(alice->hash.startsWith("$y$"));
    QVERIFY(!accounts.check("alice", "s3cret pass"));
    QVERIFY(accounts.check("bob", "bobs word")); // the line end is not part of the password

    // Refusals leave the file as it was.
    QCOMPARE(run({"adduser", users, "carol", "Carol", "CS101"}, "\n").exitCode, 2); // empty password
    QCOMPARE(run({"adduser", users, "carol", "Carol", "CS101,,CS202"}, "pw\n").exitCode, 2);
    QCOMPARE(run({"adduser", users, "carol", "Carol"}, "pw\n").exitCode, 2);
    QVERIFY(file.seek(0));
    QCOMPARE(file.readAll(), text);
}

void TestProgram::badStartsExitWithTwo_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");

    const QStringList good{"--users", "USERS", "--root", "ROOT"};
    QTest::newRow("unknown option") << (good + QStringList{"--port", "5166"}) << "port";
    QTest::newRow("stray argument") << (good + QStringList{"extra"}) << "extra";
    QTest::newRow("no users file") << QStringList{"--root", "ROOT"} << "--users";
    QTest::newRow("users file missing") << QStringList{"--users", "ROOT/none", "--root", "ROOT"} << "none";
    QTest::newRow("users file broken") << QStringList{"--users", "BROKEN", "--root", "ROOT"} << "line 2";
    QTest::newRow("listen without a port") << (good + QStringList{"--listen", "127.0.0.1"}) << "--listen";
    QTest::newRow("listen on a host name") << (good + QStringList{"--listen", "example.org:5166"}) << "--listen";
    QTest::newRow("port too large") << (good + QStringList{"--listen", "127.0.0.1:65536"}) << "--listen";
    QTest::newRow("upload limit no number") << (good + QStringList{"--max-upload", "100k"}) << "--max-upload";
    QTest::newRow("idle timeout negative") << (good + QStringList{"--idle-timeout", "-1"}) << "--idle-timeout";
    QTest::newRow("no connections allowed") << (good + QStringList{"--max-connections", "0"}) << "--max-connections";
    QTest::newRow("quota of files negative") << (good + QStringList{"--max-files", "-1"}) << "--max-files";
    QTest::newRow("quota of bytes no number") << (good + QStringList{"--max-bytes", "10M"}) << "--max-bytes";
    QTest::newRow("no session allowed") << (good + QStringList{"--max-sessions-per-user", "0"}) << "--max-sessions-per-user";
    QTest::newRow("more sessions than connections")
        << (good + QStringList{"--max-connections", "3", "--max-sessions-per-user", "4"}) << "--max-sessions-per-user";
    QTest::newRow("more pending than connections")
        << (good + QStringList{"--max-connections", "10", "--max-pending-per-address", "11"}) << "--max-pending-per-address";
    QTest::newRow("no time to upload") << (good + QStringList{"--max-upload-time", "0"}) << "--max-upload-time";
    QTest::newRow("idle timeout past a QTimer") << (good + QStringList{"--idle-timeout", "86401"}) << "--idle-timeout";
    QTest::newRow("classes file broken") << (good + QStringList{"--classes", "BROKEN_CLASSES"}) << "line 2";
    QTest::newRow("classes file missing") << (good + QStringList{"--classes", "ROOT/none"}) << "none";
    QTest::newRow("unknown reader group") << (good + QStringList{"--group", "no-such-group-here"}) << "--group";
    QTest::newRow("versions kept negative") << (good + QStringList{"--keep-versions", "-1"}) << "--keep-versions";
    QTest::newRow("history bytes no number") << (good + QStringList{"--max-history-bytes", "1G"}) << "--max-history-bytes";
    QTest::newRow("no time to check") << (good + QStringList{"--check-time", "0"}) << "--check-time";
    QTest::newRow("checks longer than a verdict may wait") << (good + QStringList{"--check-time", "61"}) << "--check-time";
    QTest::newRow("checks without memory") << (good + QStringList{"--check-memory", "1000"}) << "--check-memory";
    QTest::newRow("closing time the clocks pass twice") << (good + QStringList{"--classes", "TWICE_CLASSES"})
                                                        << "line 2: 2027-10-31T02:30 happens twice";
    QTest::newRow("empty PAM service") << (good + QStringList{"--pam-service", ""}) << "--pam-service";
    QTest::newRow("PAM service as a path") << (good + QStringList{"--pam-service", "/etc/pam.d/login"})
                                           << "--pam-service";
    QTest::newRow("certificate without its key") << (good + QStringList{"--tls-cert", "CERTS/chain.pem"})
                                                 << "--tls-cert FILE and --tls-key FILE go together";
    QTest::newRow("key of another certificate")
        << (good + QStringList{"--tls-cert", "CERTS/chain.pem", "--tls-key", "CERTS/renewed.key"})
        << "does not belong to the certificate";
    QTest::newRow("certificate missing") << (good + QStringList{"--tls-cert", "ROOT/none", "--tls-key", "CERTS/chain.key"})
                                         << "cannot read the certificate file";
    QTest::newRow("not a certificate") << (good + QStringList{"--tls-cert", "USERS", "--tls-key", "CERTS/chain.key"})
                                       << "holds no PEM certificate";
    QTest::newRow("plain listener without TLS") << (good + QStringList{"--plain-listen", "127.0.0.1:0"})
                                                << "--plain-listen adds a listener beside the TLS one";
    QTest::newRow("balancer's header on a plain listener not there")
        << (good + QStringList{"--proxy-protocol", "--plain-proxy-protocol"}) << "--plain-proxy-protocol";
}

void TestProgram::badStartsExitWithTwo()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);

    const Result<QByteArray> hash = hashPassword("x", 1);
    QVERIFY(hash);
    QFile users(path("users"));
    QVERIFY(users.open(QIODevice::WriteOnly));
    users.write("alice:" + *hash + ":Alice:CS101\n");
    users.close();
    QFile broken(path("broken"));
    QVERIFY(broken.open(QIODevice::WriteOnly));
    broken.write("# fine\nalice:$y$x:Alice\n");
    broken.close();
    QFile brokenClasses(path("classes"));
    QVERIFY(brokenClasses.open(QIODevice::WriteOnly));
    brokenClasses.write("CS101 closes 2027-01-20T23:59\nCS101 opens 2027-01-01T00:00\n");
    brokenClasses.close();
    QVERIFY(writeFile(path("twice"), "# Europe/Berlin's clocks go back that night\nCS101 closes 2027-10-31T02:30\n"));
    for (QString &argument : arguments) {
        argument.replace("BROKEN_CLASSES", path("classes")).replace("TWICE_CLASSES", path("twice")).replace("USERS", path("users"))
            .replace("BROKEN", path("broken")).replace("ROOT", path("root"))
            .replace("CERTS", m_certificates.path(QString()));
    }

    const Run result = run(arguments);
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.err.contains(message.toUtf8()), result.err.constData());
}

bool TestProgram::startServer(QProcess &process, QByteArray &err, QTcpSocket &socket)
{
    const quint16 port = startServerProgram(process, {"--users", path("users"), "--root", path("root")}, err);
    if (port == 0)
        return false;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000)) {
        qWarning("cannot connect to the server: %s", qPrintable(socket.errorString()));
        return false;
    }
    return true;
}

// Fewer connections than a default share of them (4 sessions a student, 32 logging in from
// an address) make the defaults that many, rather than refusing to start.
void TestProgram::defaultsFollowTheConnectionsGiven()
{
    QCOMPARE(run({"adduser", path("users"), "alice", "Alice", "CS101"}, "pw\n").exitCode, 0);
    for (const QString &connections : {QStringLiteral("1"), QStringLiteral("3"), QStringLiteral("10")}) {
        QProcess server;
        QByteArray log;
        QVERIFY2(startServerProgram(server, {"--users", path("users"), "--root", path("root"), "--max-connections",
                                             connections}, log),
                 log.constData());
        server.terminate();
        QVERIFY(server.waitForFinished(5000));
    }
}

void TestProgram::servesOnTheAddressItPrints()
{
    QCOMPARE(run({"adduser", path("users"), "alice", "Alice Example", "CS101,CS202"}, "pw\n").exitCode, 0);

    QProcess process;
    QByteArray err;
    QTcpSocket socket;
    QVERIFY(startServer(process, err, socket));
    socket.write("alice\r\npw\r\nSYNC\r\nDIR\r\nCLOSE\r\n");
    QByteArray replies;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000))
        replies += socket.readAll();
    replies += socket.readAll();
    const QList<QByteArray> lines = replies.split('\n');
    QCOMPARE(lines.mid(1), (QList<QByteArray>{".OK\r", "Alice Example\r", "CS101,CS202\r", ".OK\r", ".SYNC\r",
                                               ".OK\r", ""}));

    process.terminate();
    QVERIFY(process.waitForFinished(5000));
    err += process.readAllStandardError();
    QVERIFY2(err.contains("alice logged in"), err.constData());
    QVERIFY(!err.contains("pw\n"));
}

// The packaged service gets its certificate and key from systemd as credentials: relative
// names are looked for in $CREDENTIALS_DIRECTORY. The listener then speaks TLS only.
void TestProgram::servesThroughTlsWithTheServiceManagersCredentials()
{
    QCOMPARE(run({"adduser", path("users"), "alice", "Alice Example", "CS101"}, "pw\n").exitCode, 0);
    QVERIFY(QDir().mkpath(path("credentials")));
    QVERIFY(QFile::copy(m_certificates.path("chain.pem"), path("credentials/tls-cert")));
    QVERIFY(QFile::copy(m_certificates.path("chain.key"), path("credentials/tls-key")));
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("CREDENTIALS_DIRECTORY", path("credentials"));
    process.setProcessEnvironment(environment);
    QByteArray err;
    const quint16 port = startServerProgram(
        process, {"--users", path("users"), "--root", path("root"), "--tls-cert", "tls-cert", "--tls-key", "tls-key"}, err);
    QVERIFY(port);
    QVERIFY2(err.contains(":" + QByteArray::number(port) + " (TLS), 1 users"), err.constData());

    QSslSocket socket;
    QSslConfiguration configuration = socket.sslConfiguration();
    configuration.setCaCertificates(QSslCertificate::fromPath(m_certificates.path("ca.pem")));
    socket.setSslConfiguration(configuration);
    socket.connectToHostEncrypted(QStringLiteral("localhost"), port);
    QVERIFY2(socket.waitForEncrypted(5000), qPrintable(socket.errorString()));
    socket.write("alice\r\npw\r\nCLOSE\r\n");
    QByteArray replies;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000))
        replies += socket.readAll();
    QCOMPARE(replies.split('\n').mid(1, 4), (QList<QByteArray>{".OK\r", "Alice Example\r", "CS101\r", ".OK\r"}));

    process.terminate();
    QVERIFY(process.waitForFinished(5000));
}

void TestProgram::warnsWhenPasswordsWouldCrossTheNetworkInTheClear_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("warning"); // empty for none
    const QStringList tls{"--tls-cert", "CERTS/chain.pem", "--tls-key", "CERTS/chain.key"};
    QTest::newRow("this machine only") << QStringList{"--listen", "127.0.0.1:0"} << QByteArray();
    QTest::newRow("every address, plain text")
        << QStringList{"--listen", "0.0.0.0:0"} << QByteArray("warning: listening on 0.0.0.0:");
    QTest::newRow("every address, TLS") << (QStringList{"--listen", "0.0.0.0:0"} + tls) << QByteArray();
    QTest::newRow("a plain listener beside TLS, on every address")
        << (QStringList{"--listen", "127.0.0.1:0", "--plain-listen", "0.0.0.0:0"} + tls)
        << QByteArray("warning: the plain-text listener on 0.0.0.0:");
}

void TestProgram::warnsWhenPasswordsWouldCrossTheNetworkInTheClear()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, warning);
    QCOMPARE(run({"adduser", path("users"), "alice", "Alice Example", "CS101"}, "pw\n").exitCode, 0);
    for (QString &argument : arguments)
        argument.replace("CERTS", m_certificates.path(QString()));
    QProcess process;
    process.setReadChannel(QProcess::StandardError);
    process.start(QStringLiteral(PARVEL_SERVER_PROGRAM), QStringList{"--users", path("users"), "--root", path("root")} + arguments);
    // A warning follows the address at once; without one, what it says in a moment more.
    QByteArray err;
    const QByteArray awaited = warning.isEmpty() ? QByteArray("listening on") : warning;
    while (!err.contains(awaited) && process.waitForReadyRead(10000))
        err += process.readAllStandardError();
    if (warning.isEmpty() && process.waitForReadyRead(200))
        err += process.readAllStandardError();
    process.terminate();
    QVERIFY(process.waitForFinished(5000));
    err += process.readAllStandardError();
    QVERIFY2(err.contains("listening on"), err.constData());
    if (warning.isEmpty()) {
        QVERIFY2(!err.contains("warning"), err.constData());
    } else {
        QVERIFY2(err.contains(warning), err.constData());
        QVERIFY(err.contains("cross the network in the clear"));
    }
}

void TestProgram::stopsCleanlyOnASignal_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestProgram::stopsCleanlyOnASignal()
{
    QFETCH(int, signalNumber);
    QCOMPARE(run({"adduser", path("users"), "alice", "Alice Example", "CS101"}, "pw\n").exitCode, 0);
    const QString folder = path("root/CS101/alice");
    QVERIFY(QDir().mkpath(folder));
    QFile earlier(folder + "/essay.txt");
    QVERIFY(earlier.open(QIODevice::WriteOnly));
    earlier.write("the earlier hand-in");
    earlier.close();

    QProcess process;
    QByteArray err;
    QTcpSocket socket;
    QVERIFY(startServer(process, err, socket));
    // An upload half done when the signal comes.
    const QByteArray stream = wire::uploadStream(patternedBytes(1000, 1));
    qsizetype pos = 0;
    socket.write("alice\r\npw\r\nPUT essay.txt\r\n" + wire::takeUploadBatch(stream, pos).text);
    QByteArray replies;
    while (!replies.contains(".SYNC\r\n") && socket.waitForReadyRead(5000))
        replies += socket.readAll();
    QVERIFY2(replies.contains(".SYNC\r\n"), replies.constData());

    ::kill(pid_t(process.processId()), signalNumber);
    QVERIFY(process.waitForFinished(5000));
    err += process.readAllStandardError();
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    QVERIFY2(err.contains("stopping on " + QByteArray(signalNumber == SIGTERM ? "SIGTERM" : "SIGINT")),
             err.constData());
    QVERIFY2(err.contains("PUT CS101/essay.txt abandoned"), err.constData());
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"essay.txt"});
    QVERIFY(earlier.open(QIODevice::ReadOnly));
    QCOMPARE(earlier.readAll(), QByteArray("the earlier hand-in"));
}

void TestProgram::transferCutShortLeavesTheEarlierHandIn_data()
{
    QTest::addColumn<Ending>("ending");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<int>("progress");      // upload batches sent, or download lines read, before the end
    QTest::addColumn<bool>("lastAnswered"); // the last batch's ".SYNC" came before the end

    QTest::newRow("server killed once the PUT was taken") << Ending::ServerKilled << QByteArray("PUT") << 0 << true;
    QTest::newRow("server killed between batches") << Ending::ServerKilled << QByteArray("PUT") << 4 << true;
    QTest::newRow("server killed, a batch on its way") << Ending::ServerKilled << QByteArray("PUT") << 4 << false;
    QTest::newRow("server killed mid-download") << Ending::ServerKilled << QByteArray("GET") << 1000 << true;
    QTest::newRow("client reset mid-upload") << Ending::ClientReset << QByteArray("PUT") << 4 << true;
    QTest::newRow("client reset, a batch on its way") << Ending::ClientReset << QByteArray("PUT") << 4 << false;
    QTest::newRow("client closed mid-upload") << Ending::ClientClosed << QByteArray("PUT") << 4 << true;
}

// A transfer cut short by SIGKILL to the server, or by a client that resets or closes its
// connection: the earlier hand-in stays whole, nothing is left beside it under any name
// (the bytes of an upload go to a temporary file, on Linux one without a name, elsewhere
// ".upload-XXXXXX"; the server sweeps those at start), and the server, restarted after a
// kill, serves the earlier file.
void TestProgram::transferCutShortLeavesTheEarlierHandIn()
{
    QFETCH(Ending, ending);
    QFETCH(QByteArray, command);
    QFETCH(int, progress);
    QFETCH(bool, lastAnswered);

    QCOMPARE(run({"adduser", path("users"), "bob", "Bob", "CS101"}, "pw\n").exitCode, 0);
    const QString folder = path("root/CS101/bob");
    QVERIFY(QDir().mkpath(folder));
    const QByteArray essay = patternedBytes(20000, 1);
    // Far more than the server and the kernel hold for a client that stops reading.
    const QByteArray big = patternedBytes(4 * 1024 * 1024, 2);
    QVERIFY(writeFile(folder + "/essay.txt", essay) && writeFile(folder + "/big.bin", big));
    const QStringList tree = treeOf(path("root"));
    const QByteArray name = command == "PUT" ? "essay.txt" : "big.bin";
    const QByteArray &earlier = command == "PUT" ? essay : big;

    const QStringList arguments{"--users", path("users"), "--root", path("root")};
    QProcess server;
    QByteArray log;
    const quint16 port = startServerProgram(server, arguments, log);
    QVERIFY(port);
    QTcpSocket client;
    QTcpSocket other;
    QVERIFY(logInAsBob(client, port) && logInAsBob(other, port));

    client.write(command + ' ' + name + "\r\n");
    if (command == "PUT") {
        QCOMPARE(nextLine(client), QByteArray(".OK"));
        const QByteArray stream = wire::uploadStream(patternedBytes(30000, 3));
        qsizetype pos = 0;
        for (int i = 0; i < progress; ++i) {
            QTest::qWait(20); // paced, as a slow line would send it
            const wire::UploadBatch batch = wire::takeUploadBatch(stream, pos);
            QVERIFY(batch.syncRequested); // the upload is far from its end
            client.write(batch.text);
            QVERIFY(client.waitForBytesWritten(5000));
            if (lastAnswered || i + 1 < progress)
                QCOMPARE(nextLine(client), QByteArray(".SYNC"));
        }
    } else {
        for (int i = 0; i < progress; ++i)
            QCOMPARE(nextLine(client).size(), 2 * wire::BytesPerLine);
    }

    switch (ending) {
    case Ending::ServerKilled: {
        server.kill(); // SIGKILL: no clean-up of any kind
        QVERIFY(server.waitForFinished(5000));
#ifdef Q_OS_LINUX
        // Nothing is ever named before the commit: no sweep at start is needed.
        QCOMPARE(treeOf(path("root")), tree);
#endif
        log.clear();
        const quint16 restarted = startServerProgram(server, arguments, log);
        QVERIFY(restarted);
        other.abort();
        QVERIFY(logInAsBob(other, restarted));
        break;
    }
    case Ending::ClientReset:
    case Ending::ClientClosed:
        if (ending == Ending::ClientReset)
            resetConnection(&client);
        else
            client.disconnectFromHost();
        while (!log.contains("PUT CS101/essay.txt abandoned") && server.waitForReadyRead(5000))
            log += server.readAllStandardError();
        QVERIFY2(log.contains("PUT CS101/essay.txt abandoned"), log.constData());
        break;
    }

    QCOMPARE(treeOf(path("root")), tree);
    QVERIFY(readFile(folder + '/' + QString::fromUtf8(name)) == earlier);
    // The server serves the earlier file: to another client, or after the restart.
    QVERIFY(download(other, name) == expectedDownload(earlier));
    server.terminate();
    QVERIFY(server.waitForFinished(5000));
}

// --keep-versions bounds each file's history; what goes is logged. A name of up to 255 bytes
// keeps its history as well.
void TestProgram::historyIsBoundedAndLogged()
{
    QCOMPARE(run({"adduser", path("users"), "bob", "Bob", "CS101"}, "pw\n").exitCode, 0);
    QProcess server;
    QByteArray log;
    const quint16 port = startServerProgram(server, {"--users", path("users"), "--root", path("root"),
                                                     "--keep-versions", "2"}, log);
    QVERIFY(port);
    QTcpSocket client;
    QVERIFY(logInAsBob(client, port));
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(upload(client, "essay.txt", "version " + QByteArray::number(i)), QByteArray(".OK"));
        QTest::qWait(2);
    }
    const QString history = path("root/CS101/bob/.history/essay.txt");
    QCOMPARE(QDir(history).entryList(QDir::Files).size(), 2);
    QVERIFY(logComes(server, log, "PUT CS101/essay.txt history: removed the version handed in"));
    QCOMPARE(log.count("history: removed"), 2);
    QVERIFY2(log.contains("beyond the 2 earlier versions kept of each file"), log.constData());
    QCOMPARE(ask(client, "DELETE essay.txt"), QList<QByteArray>{".OK"});
    QVERIFY(logComes(server, log, "DELETE CS101/essay.txt history: removed"));
    QCOMPARE(QDir(history).entryList(QDir::Files).size(), 2);

    server.terminate();
    QVERIFY(server.waitForFinished(5000));

    // The history's bytes are bounded by the quota unless told otherwise: versions of 10000
    // bytes count three blocks each, and only one fits in 20000 bytes.
    log.clear();
    const quint16 again = startServerProgram(server, {"--users", path("users"), "--root", path("root2"),
                                                      "--max-bytes", "20000"}, log);
    QVERIFY(again);
    client.abort();
    QVERIFY(logInAsBob(client, again));
    for (int i = 0; i < 4; ++i)
        QCOMPARE(upload(client, "big.bin", patternedBytes(10000, i)), QByteArray(".OK"));
    QCOMPARE(QDir(path("root2/CS101/bob/.history/big.bin")).entryList(QDir::Files).size(), 1);
    QVERIFY(logComes(server, log, "as the history would take more than 20000 bytes"));

    const Run help = run({"--help"});
    QVERIFY2(help.out.contains("--keep-versions <COUNT>") && help.out.contains("(default 10)"), help.out.constData());
    QVERIFY2(help.out.contains("--max-history-bytes <BYTES>") && help.out.simplified().contains("the same as --max-bytes"),
             help.out.constData());
    server.terminate();
    QVERIFY(server.waitForFinished(5000));
}

void TestProgram::twoServersOnOneRootHoldTheLimits_data()
{
    QTest::addColumn<bool>("count"); // the limit of hand-ins, or else the quota of files
    QTest::newRow("quota of files") << false;
    QTest::newRow("limit of hand-ins") << true;
}

// Two servers on one root, one student handing in through both at the same moment: the
// quota and the limit of hand-ins are judged under the folder's lock at the commit, so one
// of two hand-ins that would pass together is refused, however close together they come.
void TestProgram::twoServersOnOneRootHoldTheLimits()
{
    QFETCH(bool, count);
    QCOMPARE(run({"adduser", path("users"), "bob", "Bob", "CS101"}, "pw\n").exitCode, 0);
    QStringList arguments{"--users", path("users"), "--root", path("root")};
    if (count) {
        QVERIFY(writeFile(path("classes"), "CS101 max-submissions 1\n"));
        arguments << "--classes" << path("classes");
    } else {
        arguments << "--max-files" << "1";
    }
    QProcess servers[2];
    QByteArray logs[2];
    QTcpSocket clients[2];
    for (int i = 0; i < 2; ++i) {
        const quint16 port = startServerProgram(servers[i], arguments, logs[i]);
        QVERIFY(port);
        QVERIFY(logInAsBob(clients[i], port));
    }
    const QByteArray refused = count ? ".ERROR you have handed in 1 time for CS101, the most allowed"
                                     : ".ERROR you have 1 files in CS101, the most allowed: delete one first";
    const QString folder = path("root/CS101/bob");
    for (int round = 0; round < 20; ++round) {
        const QByteArray names[2] = {"a" + QByteArray::number(round), "b" + QByteArray::number(round)};
        for (int i = 0; i < 2; ++i) {
            clients[i].write("PUT " + names[i] + "\r\n");
            QCOMPARE(nextLine(clients[i]), QByteArray(".OK"));
        }
        // Both end lines leave together: each server judges the upload before the other has
        // stored its own.
        for (QTcpSocket &client : clients) {
            client.write(wire::uploadStream(patternedBytes(100, round)));
            client.flush();
        }
        const QByteArray verdicts[2] = {nextLine(clients[0]), nextLine(clients[1])};
        QCOMPARE(std::ranges::count(verdicts, QByteArray(".OK")), 1);
        QCOMPARE(std::ranges::count(verdicts, refused), 1);
        const QStringList stored = QDir(folder).entryList(QDir::Files);
        QCOMPARE(stored.size(), 1);
        QCOMPARE(readFile(folder + "/.submissions"), QByteArray("1\n"));
        // Room for one more, as a course would give it.
        QCOMPARE(ask(clients[0], "DELETE " + stored.first().toUtf8()), QList<QByteArray>{".OK"});
        QVERIFY(writeFile(folder + "/.submissions", "0\n"));
    }
    for (QProcess &server : servers) {
        server.terminate();
        QVERIFY(server.waitForFinished(5000));
    }
}

// A file name of 236 to 255 bytes can be replaced and deleted like any other: its earlier
// versions are kept under names that fit the file system's 255 bytes.
void TestProgram::longNamesCanBeReplacedAndDeleted()
{
    QCOMPARE(run({"adduser", path("users"), "bob", "Bob", "CS101"}, "pw\n").exitCode, 0);
    QProcess server;
    QByteArray log;
    const quint16 port = startServerProgram(server, {"--users", path("users"), "--root", path("root")}, log);
    QVERIFY(port);
    QTcpSocket client;
    QVERIFY(logInAsBob(client, port));
    for (int length : {236, 254, 255}) {
        const QByteArray name = QByteArray(length - 4, 'n') + ".txt";
        for (const QByteArray bytes : {"one", "two", "three"})
            QCOMPARE(upload(client, name, bytes), QByteArray(".OK"));
        QCOMPARE(ask(client, "DELETE " + name), QList<QByteArray>{".OK"});
        QCOMPARE(QDir(path("root/CS101/bob/.history/") + QString::fromUtf8(name)).entryList(QDir::Files).size(), 3);
    }
    QCOMPARE(ask(client, "DIR"), QList<QByteArray>{".OK"});
    server.terminate();
    QVERIFY(server.waitForFinished(5000));
}

// A server started by hand, with a umask that would give others a look, keeps its folders
// and files private.
void TestProgram::foldersArePrivateWhateverTheUmask()
{
    QCOMPARE(run({"adduser", path("users"), "bob", "Bob", "CS101"}, "pw\n").exitCode, 0);
    const mode_t saved = ::umask(022);
    QProcess server;
    QByteArray log;
    const quint16 port = startServerProgram(server, {"--users", path("users"), "--root", path("root/files")}, log);
    ::umask(saved);
    QVERIFY(port);
    QTcpSocket client;
    QVERIFY(logInAsBob(client, port));
    QCOMPARE(upload(client, "essay.txt", "first"), QByteArray(".OK"));
    QCOMPARE(upload(client, "essay.txt", "second"), QByteArray(".OK"));
    const QString bob = path("root/files/CS101/bob");
    for (const QString &folder : {path("root/files"), path("root/files/CS101"), bob, bob + "/.history",
                                  bob + "/.history/essay.txt"}) {
        struct stat info{};
        QCOMPARE(::stat(QFile::encodeName(folder).constData(), &info), 0);
        QVERIFY2((info.st_mode & 07777) == 0700, qPrintable(folder + QStringLiteral(": %1").arg(info.st_mode & 07777, 0, 8)));
    }
    struct stat info{};
    QCOMPARE(::stat(QFile::encodeName(bob + "/essay.txt").constData(), &info), 0);
    QCOMPARE(info.st_mode & 07777, mode_t(0600));
    server.terminate();
    QVERIFY(server.waitForFinished(5000));
}

// A student's folder replaced by a symbolic link (by whoever could write in the root) leads
// nowhere: DIR, GET, PUT and DELETE neither show nor touch what it points to.
void TestProgram::noLinkInTheRootIsFollowed()
{
    QCOMPARE(run({"adduser", path("users"), "bob", "Bob", "CS101"}, "pw\n").exitCode, 0);
    QVERIFY(QDir().mkpath(path("outside")) && QDir().mkpath(path("root/CS101")));
    QVERIFY(writeFile(path("outside/secret.txt"), "not bob's"));
    QVERIFY(QFile::link(path("outside"), path("root/CS101/bob")));
    QProcess server;
    QByteArray log;
    const quint16 port = startServerProgram(server, {"--users", path("users"), "--root", path("root")}, log);
    QVERIFY(port);
    QTcpSocket client;
    QVERIFY(logInAsBob(client, port));
    QCOMPARE(ask(client, "DIR"), QList<QByteArray>{".OK"});
    QCOMPARE(ask(client, "GET secret.txt"), QList<QByteArray>{".ERROR no such file"});
    QCOMPARE(upload(client, "new.txt", "x"), QByteArray(".ERROR the server cannot store files now"));
    QCOMPARE(upload(client, "secret.txt", "x"), QByteArray(".ERROR the server cannot store files now"));
    QCOMPARE(ask(client, "DELETE secret.txt"), QList<QByteArray>{".ERROR no such file"});
    QVERIFY(logComes(server, log, "CS101/bob is a symbolic link, which the server does not follow"));
    QCOMPARE(treeOf(path("outside")), QStringList{"secret.txt"});
    QCOMPARE(readFile(path("outside/secret.txt")), QByteArray("not bob's"));
    server.terminate();
    QVERIFY(server.waitForFinished(5000));
}

// A write that fails logs the system's reason, a full disk here (a small file system mounted
// for the server alone, where the test may mount one); the student is told only that the
// file could not be stored, and the earlier hand-in stays.
void TestProgram::fullDiskIsLoggedWithItsReason()
{
    QCOMPARE(run({"adduser", path("users"), "bob", "Bob", "CS101"}, "pw\n").exitCode, 0);
    QVERIFY(QDir().mkpath(path("root")));
    const QString mountAndServe = QStringLiteral("mount -t tmpfs -o size=64k tmpfs \"$1\" || exit 77; shift; exec \"$@\"");
    QStringList arguments = ::geteuid() == 0 ? QStringList{"-m"} : QStringList{"-r", "-m"};
    arguments << "sh" << "-c" << mountAndServe << "sh" << path("root") << QStringLiteral(PARVEL_SERVER_PROGRAM)
              << "--listen" << "127.0.0.1:0" << "--users" << path("users") << "--root" << path("root");
    QProcess server;
    server.setReadChannel(QProcess::StandardError);
    server.start(QStringLiteral("unshare"), arguments);
    QByteArray log;
    const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    while (!listening.match(QString::fromUtf8(log)).hasMatch() && server.waitForReadyRead(10000))
        log += server.readAllStandardError();
    const QRegularExpressionMatch match = listening.match(QString::fromUtf8(log));
    if (!match.hasMatch()) {
        server.kill();
        server.waitForFinished(5000);
        QSKIP(qPrintable("a small file system cannot be mounted here: " + QString::fromUtf8(log)));
    }
    QTcpSocket client;
    QVERIFY(logInAsBob(client, match.captured(1).toUShort()));
    QCOMPARE(upload(client, "essay.txt", "the earlier hand-in"), QByteArray(".OK"));
    QCOMPARE(upload(client, "essay.txt", patternedBytes(100000, 1)), QByteArray(".ERROR the server could not store the file"));
    QVERIFY(logComes(server, log, "PUT CS101/essay.txt failed: "));
    QVERIFY2(log.contains("PUT CS101/essay.txt failed: " + QByteArray(std::strerror(ENOSPC))), log.constData());
    QVERIFY(download(client, "essay.txt") == expectedDownload("the earlier hand-in"));
    server.terminate();
    QVERIFY(server.waitForFinished(5000));
}

// A class in the classes file that no student has is most likely a typo: the log says so at
// start and when the file is read again, and the server runs on.
void TestProgram::classesNobodyHasAreWarnedAbout()
{
    QCOMPARE(run({"adduser", path("users"), "bob", "Bob", "CS101"}, "pw\n").exitCode, 0);
    QVERIFY(writeFile(path("classes"), "CS101 closes 2030-01-20T23:59\nCS10l closes 2027-01-20T23:59\n"));
    QProcess server;
    QByteArray log;
    const quint16 port = startServerProgram(server, {"--users", path("users"), "--root", path("root"),
                                                     "--classes", path("classes")}, log);
    QVERIFY(port);
    const QByteArray warning = "classes file: warning: " + QFile::encodeName(path("classes"))
        + ": line 2: no student in the users file has the class CS10l";
    QVERIFY2(log.contains(warning), log.constData());

    QTest::qWait(20); // the edit gets a time of its own
    QVERIFY(writeFile(path("classes"), "CS101 closes 2030-01-20T23:59\n# the essay\nCS102 closes 2027-01-20T23:59\n"));
    QTcpSocket client;
    QVERIFY(logInAsBob(client, port));
    QCOMPARE(upload(client, "essay.txt", "x"), QByteArray(".OK")); // a hand-in reads the file again
    QVERIFY(logComes(server, log, ": line 3: no student in the users file has the class CS102"));
    server.terminate();
    QVERIFY(server.waitForFinished(5000));
}

// A check is run in a sandbox or not at all: without bwrap the server does not start with a
// check in its classes file, nor says the check command that it would; without a check it
// needs none.
void TestProgram::checksNeedASandbox()
{
    QCOMPARE(run({"adduser", path("users"), "bob", "Bob", "CS101"}, "pw\n").exitCode, 0);
    const QString program = path("check");
    QVERIFY(writeFile(program, "#!/bin/sh\nexit 0\n"));
    QVERIFY(QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                               | QFileDevice::ExeOther));
    QVERIFY(writeFile(path("classes"), "# the essay\nCS101 check " + QFile::encodeName(program) + "\n"));
    const QByteArray saved = qgetenv("PATH");
    qputenv("PATH", "/nonexistent");
    const auto restore = qScopeGuard([&saved] { qputenv("PATH", saved); });
    const QByteArray missing = "line 2: no sandbox for the checks can be made here: bwrap is not installed (Debian "
                               "package bubblewrap)";

    Run result = run({"--users", path("users"), "--root", path("root"), "--classes", path("classes")});
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.err.contains(QFile::encodeName(path("classes")) + ": " + missing), result.err.constData());
    QVERIFY(!result.err.contains("listening"));
    result = run({"check", "--users", path("users"), "--classes", path("classes")});
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.err.contains(missing), result.err.constData());

    QVERIFY(writeFile(path("classes"), "CS101 max-submissions 3\n"));
    QProcess server;
    QByteArray log;
    QVERIFY(startServerProgram(server, {"--users", path("users"), "--root", path("root"), "--classes", path("classes")},
                               log));
    server.terminate();
    QVERIFY(server.waitForFinished(5000));
}

// --check-time and --check-memory are the limits each check runs under: the check says the
// address space it was given, and one that takes longer than its time is stopped.
void TestProgram::checkOptionsReachTheSandbox()
{
    QCOMPARE(run({"adduser", path("users"), "bob", "Bob", "CS101"}, "pw\n").exitCode, 0);
    // A server running as root runs its checks as nobody, who must reach the program.
    QVERIFY(::chmod(QFile::encodeName(m_dir->path()).constData(), 0755) == 0);
    const QString program = path("check");
    QVERIFY(writeFile(program, "#!/bin/sh\n[ \"$(cat \"$1\")\" = slow ] && sleep 10\n"
                               "prlimit --pid $$ --as --output=SOFT --noheadings | tr -d ' '\n"));
    QVERIFY(::chmod(QFile::encodeName(program).constData(), 0755) == 0);
    QVERIFY(writeFile(path("classes"), "CS101 check " + QFile::encodeName(program) + "\n"));
    QProcess server;
    QByteArray log;
    const quint16 port = startServerProgram(server, {"--users", path("users"), "--root", path("root"), "--classes",
                                                     path("classes"), "--check-time", "1", "--check-memory", "33554432"},
                                            log);
    if (!port) {
        server.waitForFinished(5000);
        log += server.readAllStandardError();
        if (const qsizetype why = log.indexOf("no sandbox for the checks can be made here"); why >= 0)
            QSKIP(log.sliced(why).trimmed().constData());
    }
    QVERIFY2(port, log.constData());
    QTcpSocket client;
    QVERIFY(logInAsBob(client, port));
    QCOMPARE(upload(client, "a.txt", "quick"), QByteArray(".OK 33554432"));
    QCOMPARE(upload(client, "b.txt", "slow"), QByteArray(".ERROR the check of CS101 took longer than 1 s"));
    server.terminate();
    QVERIFY(server.waitForFinished(5000));
}

void TestProgram::passwordsLeaveNoCopyInTheServersMemory_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("plain text") << false;
    QTest::newRow("TLS") << true; // the library's record buffers too
}

// The password of a login, right or wrong, is in none of the server's buffers once checked:
// neither the line it came in, nor the copy the check took, nor memory since let go.
void TestProgram::passwordsLeaveNoCopyInTheServersMemory()
{
    if (UnderAddressSanitizer)
        QSKIP("AddressSanitizer's allocator and its shadow take terabytes of address space; the plain build checks this");
    QFETCH(bool, tls);
    const QByteArray password = "Kq7-memory-" + QByteArray::number(QDateTime::currentMSecsSinceEpoch());
    const QByteArray wrong = "Zt4-wrong-" + QByteArray::number(QDateTime::currentMSecsSinceEpoch());
    QCOMPARE(run({"adduser", path("users"), "bob", "Bob", "CS101"}, password + '\n').exitCode, 0);
    QProcess server;
    QByteArray log;
    QStringList arguments{"--users", path("users"), "--root", path("root")};
    if (tls)
        arguments << "--tls-cert" << m_certificates.path("chain.pem") << "--tls-key" << m_certificates.path("chain.key");
    const quint16 port = startServerProgram(server, arguments, log);
    QVERIFY(port);
    QSslConfiguration trust = QSslConfiguration::defaultConfiguration();
    trust.setCaCertificates(QSslCertificate::fromPath(m_certificates.path("ca.pem")));
    const auto connectTo = [&](QSslSocket &socket) {
        socket.setSslConfiguration(trust);
        if (!tls) {
            socket.connectToHost(QHostAddress::LocalHost, port);
            return socket.waitForConnected(5000);
        }
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        return socket.waitForEncrypted(5000);
    };
    QSslSocket good;
    QVERIFY(connectTo(good));
    good.write("bob\r\n" + password + "\r\n");
    QSslSocket bad;
    QVERIFY(connectTo(bad));
    bad.write("bob\r\n" + wrong + "\r\n");
    // A password typed into the user name's field, with anything in the password's.
    const QByteArray typedAsName = "Wx9-as-name-" + QByteArray::number(QDateTime::currentMSecsSinceEpoch());
    QSslSocket misplaced;
    QVERIFY(connectTo(misplaced));
    misplaced.write(typedAsName + "\r\nbob\r\n");
    nextLine(good);
    QCOMPARE(nextLine(good), QByteArray(".OK"));
    nextLine(bad);
    QVERIFY(nextLine(bad).startsWith(".ERROR"));
    nextLine(misplaced);
    QVERIFY(nextLine(misplaced).startsWith(".ERROR"));
    QVERIFY(misplaced.state() == QAbstractSocket::UnconnectedState || misplaced.waitForDisconnected(5000));
    for (const QByteArray &secret : {password, wrong, typedAsName}) {
        const std::optional<bool> held = memoryHolds(server.processId(), secret);
        if (!held)
            QSKIP("the server's memory cannot be read here");
        QVERIFY2(!*held, secret.constData());
    }
    server.terminate();
    QVERIFY(server.waitForFinished(5000));
}

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
