// The program as a student's course would run it: options, exit codes, adduser, the
// address it prints at start, and what a signal or a lost connection leaves on disk.
#include "server/accounts/accounts.h"
#include "peerreset.h"
#include "programrun.h"
#include "wire/hexcodec.h"
#include "wire/transferlines.h"
#include "wire/uploadstream.h"
#include "testbytes.h"
#include "testcertificates.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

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

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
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
    void servesThroughTlsWithTheServiceManagersCredentials();
    void warnsWhenPasswordsWouldCrossTheNetworkInTheClear_data();
    void warnsWhenPasswordsWouldCrossTheNetworkInTheClear();
    void stopsCleanlyOnASignal_data();
    void stopsCleanlyOnASignal();
    void transferCutShortLeavesTheEarlierHandIn_data();
    void transferCutShortLeavesTheEarlierHandIn();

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
    QTest::newRow("idle timeout past a QTimer") << (good + QStringList{"--idle-timeout", "86401"}) << "--idle-timeout";
    QTest::newRow("classes file broken") << (good + QStringList{"--classes", "BROKEN_CLASSES"}) << "line 2";
    QTest::newRow("classes file missing") << (good + QStringList{"--classes", "ROOT/none"}) << "none";
    QTest::newRow("unknown reader group") << (good + QStringList{"--group", "no-such-group-here"}) << "--group";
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
    for (QString &argument : arguments) {
        argument.replace("BROKEN_CLASSES", path("classes")).replace("USERS", path("users"))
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

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
