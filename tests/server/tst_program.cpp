// The program as a student's course would run it: options, exit codes, adduser, and the
// address it prints at start.
#include "server/accounts.h"
#include "programrun.h"
#include "wire/uploadstream.h"
#include "testbytes.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace server;

class TestProgram final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void addUserReadsThePasswordFromStandardInput();
    void badStartsExitWithTwo_data();
    void badStartsExitWithTwo();
    void servesOnTheAddressItPrints();
    void stopsCleanlyOnASignal_data();
    void stopsCleanlyOnASignal();

private:
    using Run = ProgramRun;
    static Run run(const QStringList &arguments, const QByteArray &input = {}) { return runProgram(arguments, input); }
    QString path(const QString &name) const { return m_dir->filePath(name); }
    // Starts the server on a free port with the users file "users" and the root "root", and
    // connects `socket` to the address it prints; false, with the reason in the test's
    // output, when either fails. What the server logged so far is in `err`.
    bool startServer(QProcess &process, QByteArray &err, QTcpSocket &socket);

    std::unique_ptr<QTemporaryDir> m_dir;
};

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
            .replace("BROKEN", path("broken")).replace("ROOT", path("root"));
    }

    const Run result = run(arguments);
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.err.contains(message.toUtf8()), result.err.constData());
}

bool TestProgram::startServer(QProcess &process, QByteArray &err, QTcpSocket &socket)
{
    process.setReadChannel(QProcess::StandardError); // where the address is printed
    process.start(QStringLiteral(PARVEL_SERVER_PROGRAM),
                  {"--listen", "127.0.0.1:0", "--users", path("users"), "--root", path("root")});
    const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    QRegularExpressionMatch match;
    while (!(match = listening.match(QString::fromUtf8(err))).hasMatch() && process.waitForReadyRead(10000))
        err += process.readAllStandardError();
    if (!match.hasMatch()) {
        qWarning("the server printed no address: %s", err.constData());
        return false;
    }
    socket.connectToHost(QHostAddress::LocalHost, match.captured(1).toUShort());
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

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
