// The terminal client, the program as a student runs it in a terminal or a script, against
// the real server through TLS: what it prints, its exit status, its receipts. Standard input
// is a pipe here, never a terminal, as in a script: the password comes through it, and no
// question is asked.
#include "programrun.h"
#include "sshkeygen.h"
#include "testcertificates.h"
#include "testfiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QByteArray Password = "open sesame";

} // namespace

class TestTerminal final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void submitListFetchDelete();
    void outcomes_data();
    void outcomes();
    void passwordFromAFile();
    void plainServer();
    void signedReceipts();

private:
    // `parvel` with `arguments` (the server's address and TLS added unless `bare`), its
    // standard input `input`.
    ProgramRun parvel(const QStringList &arguments, const QByteArray &input = Password + '\n', bool bare = false);
    QString path(const QString &name) const { return m_dir->filePath(name); }
    void startServer(const QStringList &extra);

    TestCertificates m_certificates;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_server;
    quint16 m_port = 0;
    QByteArray m_log;
};

void TestTerminal::initTestCase()
{
    const QString fault = m_certificates.make();
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

void TestTerminal::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QCOMPARE(runProgram({"adduser", path("users"), "ada", "Ada Lovelace", "CS101,CS202,CS303"}, Password + '\n').exitCode, 0);
    // CS202 closed long ago and still takes late hand-ins; CS303 closed for good.
    QVERIFY(writeFile(path("classes"), "CS202 closes 2020-01-06T09:00\nCS202 late-until 2999-12-31T23:59\n"
                                       "CS303 closes 2020-01-06T09:00\n"));
    startServer({});
}

void TestTerminal::startServer(const QStringList &extra)
{
    if (m_server) {
        m_server->terminate();
        m_server->waitForFinished(5000);
    }
    m_server = std::make_unique<QProcess>();
    m_log.clear();
    m_port = startServerProgram(*m_server,
                                QStringList{"--users", path("users"), "--root", path("root"), "--classes",
                                            path("classes"), "--max-upload", "1000", "--tls-cert",
                                            m_certificates.path("chain.pem"), "--tls-key", m_certificates.path("chain.key")}
                                    + extra,
                                m_log);
    QVERIFY2(m_port, m_log.constData());
}

void TestTerminal::cleanup()
{
    m_server->terminate();
    m_server->waitForFinished(5000);
}

ProgramRun TestTerminal::parvel(const QStringList &arguments, const QByteArray &input, bool bare)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // No display, and the receipts and settings of a home of its own.
    environment.remove("DISPLAY");
    environment.remove("QT_QPA_PLATFORM");
    environment.insert("HOME", path("home"));
    environment.insert("XDG_DATA_HOME", path("home/data"));
    environment.insert("XDG_CONFIG_HOME", path("home/config"));
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(m_dir->path());
    QStringList all = arguments;
    if (!bare) {
        all << "--server" << QStringLiteral("localhost:%1").arg(m_port) << "--tls" << "--tls-ca"
            << m_certificates.path("ca.pem") << "--user" << "ada";
    }
    process.start(QStringLiteral(PARVEL_PROGRAM), all);
    if (!process.waitForStarted())
        return {};
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput(),
            process.readAllStandardError()};
}

// The four ways of a hand-in's life from a terminal, each a line on standard output and a
// status of 0; a receipt for the hand-in; the listing as a table and as CSV; fetch that
// never writes over a file unasked; delete that asks, and without a terminal to ask does
// nothing unless --yes.
void TestTerminal::submitListFetchDelete()
{
    QVERIFY(writeFile(path("essay.txt"), "my essay\n"));
    ProgramRun run = parvel({"submit", "CS101", "essay.txt"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QByteArray("essay.txt: handed in for CS101\n"));
    QVERIFY2(!run.err.contains("\r["), run.err.constData()); // no progress bar off a terminal
    const QByteArray receipts = fileBytesAt(path("home/data/parvel/receipts.csv"));
    QVERIFY2(receipts.contains(",ada,CS101,essay.txt,9,") && receipts.contains(",.OK,"), receipts.constData());

    // A hand-in of the same name is not replaced unasked.
    run = parvel({"submit", "CS101", "essay.txt"});
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains("--yes replaces it"), run.err.constData());
    QVERIFY(writeFile(path("essay.txt"), "my better essay\n"));
    run = parvel({"submit", "CS101", "essay.txt", "--yes"});
    QCOMPARE(run.exitCode, 0);

    run = parvel({"list", "CS101"});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(QRegularExpression(QStringLiteral("^essay\\.txt +16  \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\n$"))
                 .match(QString::fromUtf8(run.out))
                 .hasMatch(),
             run.out.constData());
    run = parvel({"list", "CS101", "--csv"});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.out.startsWith("name,size,sent\nessay.txt,16,"), run.out.constData());

    run = parvel({"fetch", "CS101", "essay.txt", "back.txt"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(fileBytesAt(path("back.txt")), QByteArray("my better essay\n"));
    QVERIFY(writeFile(path("back.txt"), "mine"));
    run = parvel({"fetch", "CS101", "essay.txt", "back.txt"});
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(fileBytesAt(path("back.txt")), QByteArray("mine"));
    QCOMPARE(parvel({"fetch", "CS101", "essay.txt", "back.txt", "--force"}).exitCode, 0);
    QCOMPARE(fileBytesAt(path("back.txt")), QByteArray("my better essay\n"));
    QCOMPARE(parvel({"fetch", "CS101", "none.txt"}).exitCode, 1);

    run = parvel({"delete", "CS101", "essay.txt"});
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains("not deleted"), run.err.constData());
    run = parvel({"delete", "CS101", "essay.txt", "--yes"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QByteArray("essay.txt: deleted from CS101\n"));
    QCOMPARE(parvel({"list", "CS101"}).out, QByteArray());
}

void TestTerminal::outcomes_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("said"); // a pattern for standard output and error together

    const QByteArray password = Password + '\n';
    QTest::newRow("late, and told so") << QStringList{"submit", "CS202", "small.txt"} << password << 0
                                       << "^small\\.txt: handed in for CS202 \\(late: CS202 closed at 2020-01-06 09:00 .+\\)\\n$";
    QTest::newRow("refused with the server's reason")
        << QStringList{"submit", "CS303", "small.txt"} << password << 1
        << "^small\\.txt: refused: CS303 closed at 2020-01-06 09:00 .+\\n$";
    QTest::newRow("over the server's limit") << QStringList{"submit", "CS101", "large.bin"} << password << 1
                                             << "large\\.bin: too large to hand in here; the most is 1000 bytes";
    QTest::newRow("one taken, one refused") << QStringList{"submit", "CS101", "small.txt", "large.bin"} << password << 1
                                            << "^small\\.txt: handed in for CS101\\n.*large\\.bin: too large";
    QTest::newRow("no such file") << QStringList{"submit", "CS101", "none.txt"} << password << 1 << "none\\.txt: no such file";
    QTest::newRow("a class not the student's") << QStringList{"list", "MATH1"} << password << 1
                                               << "no class MATH1; yours: CS101, CS202, CS303";
    // With when each closes, which this server tells: CS101 does not close.
    QTest::newRow("the classes")
        << QStringList{"classes"} << password << 0
        << "^CS101\\nCS202 closed Mon 6 Jan 2020 09:00 \\S+, late until .+\\nCS303 closed Mon 6 Jan 2020 09:00 \\S+\\n$";
    QTest::newRow("wrong password") << QStringList{"classes"} << QByteArray("guess\n") << 2
                                    << "login refused: wrong user name or password";
    QTest::newRow("no password at all") << QStringList{"classes"} << QByteArray() << 64 << "";
    QTest::newRow("unknown subcommand's arguments") << QStringList{"list"} << password << 64 << "wrong arguments";
    QTest::newRow("--csv beyond list") << QStringList{"classes", "--csv"} << password << 64 << "wrong arguments";
}

void TestTerminal::outcomes()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(int, status);
    QFETCH(QString, said);
    QVERIFY(writeFile(path("small.txt"), "short\n"));
    QVERIFY(writeFile(path("large.bin"), QByteArray(1001, 'x')));
    const ProgramRun run = parvel(arguments, input);
    const QByteArray both = run.out + run.err;
    QVERIFY2(run.exitCode == status, both.constData());
    QVERIFY2(QRegularExpression(said, QRegularExpression::DotMatchesEverythingOption).match(QString::fromUtf8(both)).hasMatch(),
             both.constData());
    QVERIFY(!both.contains(Password));
}

// The password from a file, the standard input left alone; no server there is status 2.
void TestTerminal::passwordFromAFile()
{
    QVERIFY(writeFile(path("password"), Password + '\n'));
    ProgramRun run = parvel({"classes", "--password-file", path("password")}, {});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out.split('\n').first(), QByteArray("CS101"));
    QCOMPARE(run.out.count('\n'), 3);
    run = parvel({"classes", "--server", "127.0.0.1:1", "--user", "ada", "--password-file", path("password")}, {}, true);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains("cannot reach the server 127.0.0.1:1"), run.err.constData());
}

// A server that announces nothing gets the plain protocol, and does the same.
void TestTerminal::plainServer()
{
    startServer({"--no-extensions"});
    QVERIFY(writeFile(path("small.txt"), "short\n"));
    const ProgramRun run = parvel({"submit", "CS202", "small.txt"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QByteArray("small.txt: handed in for CS202\n")); // its note is not meant to be read
    QCOMPARE(parvel({"fetch", "CS202", "small.txt", "back.txt"}).exitCode, 0);
    QCOMPARE(fileBytesAt(path("back.txt")), QByteArray("short\n"));
}

// With the course's key, a hand-in and a refusal each leave a signed receipt beside
// receipts.csv, which parvel verify and ssh-keygen both find good against the published line,
// and neither once a byte of it has changed.
void TestTerminal::signedReceipts()
{
    if (sshKeygenProgram().isEmpty())
        QSKIP("ssh-keygen is not installed (Debian package openssh-client)");
    QCOMPARE(runProgram({"receipt-key", "new", path("receipt-key")}).exitCode, 0);
    const ProgramRun shown = runProgram({"receipt-key", "show", "--name", "handin.test", path("receipt-key")});
    QCOMPARE(shown.exitCode, 0);
    QVERIFY(writeFile(path("allowed_signers"), shown.out));
    startServer({"--receipt-key", path("receipt-key"), "--server-name", "handin.test"});
    QVERIFY(writeFile(path("essay.txt"), "my essay\n"));
    ProgramRun run = parvel({"submit", "CS101", "essay.txt"});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.out.startsWith("essay.txt: handed in for CS101\n  signed receipt kept: "), run.out.constData());
    QCOMPARE(parvel({"submit", "CS303", "essay.txt"}).exitCode, 1);

    const QDir folder(path("home/data/parvel/receipts"));
    const QStringList receipts = folder.entryList({"*.txt"}, QDir::Files, QDir::Name);
    QCOMPARE(receipts.size(), 2);
    for (const QString &name : receipts) {
        const QString receipt = folder.filePath(name);
        run = parvel({"verify", receipt, "--allowed-signers", path("allowed_signers")}, {}, true);
        QCOMPARE(run.exitCode, 0);
        const bool refused = name.contains("CS303");
        QVERIFY2(run.out.contains(refused ? "CS303/essay.txt of ada: refused" : "CS101/essay.txt of ada: accepted"), run.out.constData());
        if (!refused)
            QVERIFY2(run.out.contains("9 bytes, sha256 " + QCryptographicHash::hash("my essay\n", QCryptographicHash::Sha256).toHex()),
                     run.out.constData());
        const std::optional<SshKeygenVerdict> checked = sshKeygenVerify(
            fileBytesAt(receipt), fileBytesAt(receipt + ".sig"), shown.out, "handin.test");
        QVERIFY(checked && checked->exitCode == 0);
    }
    const QString receipt = folder.filePath(receipts.first());
    QVERIFY(writeFile(receipt, fileBytesAt(receipt).replace("ada", "bob")));
    run = parvel({"verify", receipt, "--allowed-signers", path("allowed_signers")}, {}, true);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains("not a good receipt"), run.err.constData());
    QCOMPARE(parvel({"verify", receipt}, {}, true).exitCode, 64); // no keys to check against
}

QTEST_GUILESS_MAIN(TestTerminal)
#include "tst_terminal.moc"
