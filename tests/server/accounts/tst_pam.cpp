// Logins of the users file's "@pam" accounts, against the real server run as a child. Its
// PAM is pam_wrapper's: libpam_wrapper, preloaded, reads the service files from a folder of
// the test's, whose stacks use pam_wrapper's pam_matrix module (users and passwords from a
// file of "user:password:service" lines; its account part refuses a user it does not list
// for the service), so that neither root nor real accounts are needed.
#include "testfiles.h"
#include "sanitizers.h"
#include "server/accounts/accounts.h"
#include "programrun.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <unistd.h>

using namespace server;

namespace {

const QString WrapperLibrary = QStringLiteral(PAM_WRAPPER_LIBRARY);
const QString Matrix = QStringLiteral(PAM_WRAPPER_MODULE_DIR "/pam_matrix.so");
// The system's own modules, for the rows that need one.
const QString SystemModules = QStringLiteral(PAM_MODULE_DIR);

// The name of the user running the test, whom pam_access needs to find in the system's
// user database.
QByteArray runningUser()
{
    const passwd *entry = ::getpwuid(::getuid());
    return entry ? QByteArray(entry->pw_name) : QByteArray();
}

// The next line from the server without its CRLF; "<none>" when none comes in time, which is
// far longer than the server's one-second delay of a failed login.
QByteArray nextLine(QTcpSocket &socket)
{
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(10000))
            return "<none>";
    }
    QByteArray line = socket.readLine();
    if (line.endsWith("\r\n"))
        line.chop(2);
    return line;
}

} // namespace

class TestPam final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void login_data();
    void login();
    void slowPamHoldsUpNoOtherLogin();
    void pamThatCannotCheckFailsNobody();
    void pamThatDoesNotAnswerIsGivenUp();
    void refusalsComeAtOneMomentWhateverTheAccount();

private:
    // The server with `service` (and `more` arguments) under pam_wrapper; 0 when it did not start.
    quint16 startServer(QProcess &server, const QString &service, QByteArray &log, const QStringList &more = {});
    // Sends the credentials on a connection of its own.
    std::unique_ptr<QTcpSocket> logIn(quint16 port, const QByteArray &user, const QByteArray &password);
    void stopServer(QProcess &server, QByteArray &log);
    QString path(const QString &name) const { return m_dir.filePath(name); }
    // A pam_matrix file of `service` for the users `users`, each with the password "secret".
    QByteArray passdb(const QString &name, const QByteArray &service, const QList<QByteArray> &users) const;
    // The service file of `service`: `lines` behind a first line that writes down, in the file
    // "asked", each user PAM is asked about.
    bool writeService(const QString &service, const QByteArray &lines) const;

    QTemporaryDir m_dir;
    QByteArray m_me;
};

QByteArray TestPam::passdb(const QString &name, const QByteArray &service, const QList<QByteArray> &users) const
{
    QByteArray text;
    for (const QByteArray &user : users)
        text += user + ":secret:" + service + '\n';
    return writeFile(path(name), text) ? QFile::encodeName(path(name)) : QByteArray();
}

bool TestPam::writeService(const QString &service, const QByteArray &lines) const
{
    const QByteArray exec = QFile::encodeName(SystemModules + "/pam_exec.so");
    return writeFile(path("pam.d/" + service),
                     "auth optional " + exec + ' ' + QFile::encodeName(path("asked.sh")) + '\n' + lines);
}

void TestPam::initTestCase()
{
    if (WrapperLibrary.isEmpty() || !QFileInfo::exists(WrapperLibrary) || !QFileInfo::exists(Matrix))
        QSKIP("libpam_wrapper and pam_matrix are not installed (Debian package libpam-wrapper)");
    QVERIFY(m_dir.isValid());
    m_me = runningUser();
    QVERIFY(!m_me.isEmpty());
    if (!QFileInfo::exists(SystemModules + "/pam_exec.so"))
        QSKIP("pam_exec.so is not installed (Debian package libpam-modules)");

    // alice, bob, carol and frank log in through PAM, erin with a hash; dave is not enrolled.
    const Result<QByteArray> erinHash = hashPassword("erin's own", 1);
    QVERIFY(erinHash);
    QVERIFY(writeFile(path("users"), "alice:@pam:Alice Example:CS101,CS202\n"
                                     "bob:@pam:Bob:CS101\n"
                                     "carol:@pam:Carol:CS101\n"
                                     "erin:" + *erinHash + ":Erin:CS202\n"
                                     "frank:@pam:Frank:CS101\n"
                                     + m_me + ":@pam:Me:CS101\n"));

    const QByteArray matrix = QFile::encodeName(Matrix);
    const QByteArray deny = passdb("nobody.db", "other", {});
    QVERIFY(QDir().mkpath(path("pam.d")));
    // Bob is unknown to PAM. Carol's password is right, but account management refuses her.
    // Dave would get in, were he enrolled.
    QVERIFY(writeFile(path("asked.sh"), "#!/bin/sh\necho \"$PAM_USER\" >>" + QFile::encodeName(path("asked")) + '\n'));
    QVERIFY(QFile::setPermissions(path("asked.sh"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QByteArray auth = passdb("parvel-auth.db", "parvel", {"alice", "carol", "dave"});
    const QByteArray account = passdb("parvel-account.db", "parvel", {"alice", "dave"});
    QVERIFY(writeService("parvel", "auth required " + matrix + " passdb=" + auth + '\n'
                                   + "account required " + matrix + " passdb=" + account + '\n'));
    // Frank is known to this service only.
    const QByteArray course = passdb("course.db", "course", {"frank"});
    QVERIFY(writeService("course", "auth required " + matrix + " passdb=" + course + '\n'
                                            + "account required " + matrix + " passdb=" + course + '\n'));
    // Asks for the password with echo, as a module asking anything else than the password would.
    const QByteArray echo = passdb("echo.db", "echo", {"alice"});
    QVERIFY(writeService("echo", "auth required " + matrix + " passdb=" + echo + " echo\n"
                                          + "account required " + matrix + " passdb=" + echo + '\n'));
    // Asks for a two-minute delay after a failure.
    const QByteArray slow = passdb("slow.db", "slow", {"alice"});
    const QByteArray faildelay = QFile::encodeName(SystemModules + "/pam_faildelay.so");
    QVERIFY(writeService("slow", "auth optional " + faildelay + " delay=120000000\n"
                                          + "auth required " + matrix + " passdb=" + slow + '\n'
                                          + "account required " + matrix + " passdb=" + slow + '\n'));
    // Lets in from 127.0.0.1 only, which it learns from PAM_RHOST.
    const QByteArray access = passdb("access.db", "access", {m_me});
    QVERIFY(writeFile(path("access.conf"), "+:ALL:127.0.0.1\n-:ALL:ALL\n"));
    const QByteArray accessModule = QFile::encodeName(SystemModules + "/pam_access.so");
    QVERIFY(writeService("access", "auth required " + matrix + " passdb=" + access + '\n'
                                            + "account required " + accessModule + " accessfile="
                                            + QFile::encodeName(path("access.conf")) + '\n'
                                            + "account required " + matrix + " passdb=" + access + '\n'));
    // Takes a while for every check, as a directory far away does; a stack whose directory
    // is down; one that never answers in time.
    const QByteArray execModule = QFile::encodeName(SystemModules + "/pam_exec.so");
    // The directory is down until the file "directory-up" is there. (pam_wrapper reads the
    // service files once, at the server's start.)
    QVERIFY(writeFile(path("directory.sh"), "test -e " + QFile::encodeName(path("directory-up")) + '\n'));
    const QByteArray directory = "/bin/sh " + QFile::encodeName(path("directory.sh"));
    for (const auto &[service, command] : {std::pair<const char *, QByteArray>("sleepy", "/bin/sleep 0.6"),
                                          std::pair<const char *, QByteArray>("outage", directory),
                                          std::pair<const char *, QByteArray>("stuck", "/bin/sleep 3")}) {
        const QByteArray db = passdb(QString::fromLatin1(service) + ".db", service, {"alice"});
        QVERIFY(writeService(QString::fromLatin1(service),
                             "auth required " + execModule + " quiet " + command + '\n' + "auth required " + matrix
                                 + " passdb=" + db + '\n' + "account required " + matrix + " passdb=" + db + '\n'));
    }
    // What libpam falls back on: nobody gets in.
    QVERIFY(writeFile(path("pam.d/other"), "auth required " + matrix + " passdb=" + deny + '\n'
                                           + "account required " + matrix + " passdb=" + deny + '\n'));
}

void TestPam::init()
{
    QFile::remove(path("asked"));
}

void TestPam::login_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<QByteArray>("user"); // ME: the user running the test
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<bool>("asked");     // PAM heard of the user
    QTest::addColumn<QString>("module"); // a system module the row needs, if any

    const QString parvel = QStringLiteral("parvel");
    const QByteArray alice = "alice";
    QTest::newRow("right password") << parvel << alice << QByteArray("secret") << true << true << QString();
    QTest::newRow("wrong password") << parvel << alice << QByteArray("secreT") << false << true << QString();
    QTest::newRow("empty password") << parvel << alice << QByteArray() << false << true << QString();
    // PAM would read the password up to the NUL, and take it.
    QTest::newRow("right password and more after a NUL")
        << parvel << alice << QByteArray("secret\0more", 11) << false << false << QString();
    QTest::newRow("enrolled, unknown to PAM") << parvel << QByteArray("bob") << QByteArray("secret") << false << true
                                              << QString();
    QTest::newRow("known to PAM, not enrolled") << parvel << QByteArray("dave") << QByteArray("secret") << false
                                                << false << QString();
    QTest::newRow("refused by account management") << parvel << QByteArray("carol") << QByteArray("secret") << false
                                                   << true << QString();
    QTest::newRow("hashed account beside PAM's") << parvel << QByteArray("erin") << QByteArray("erin's own") << true
                                                 << false << QString();
    QTest::newRow("--pam-service picks the service") << "course" << QByteArray("frank") << QByteArray("secret") << true
                                                     << true << QString();
    QTest::newRow("prompt with echo refused") << "echo" << alice << QByteArray("secret") << false << true << QString();
    // Answered after the server's own delay, not PAM's two minutes: the worker does not sleep.
    QTest::newRow("failure delay asked by PAM") << "slow" << alice << QByteArray("secreT") << false << true
                                                << "pam_faildelay.so";
    QTest::newRow("client's address as PAM_RHOST") << "access" << QByteArray("ME") << QByteArray("secret") << true
                                                   << true << "pam_access.so";
}

void TestPam::login()
{
    QFETCH(QString, service);
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, password);
    QFETCH(bool, accepted);
    QFETCH(bool, asked);
    QFETCH(QString, module);
    if (!module.isEmpty() && !QFileInfo::exists(SystemModules + u'/' + module))
        QSKIP(qPrintable(module + QStringLiteral(" is not installed (Debian package libpam-modules)")));
    if (user == "ME")
        user = m_me;

    QProcess server;
    QByteArray log;
    const quint16 port = startServer(server, service, log);
    QVERIFY(port);

    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(socket.waitForConnected(5000));
    socket.write(user + "\r\n" + password + "\r\n");
    QList<QByteArray> reply; // after the greeting
    nextLine(socket);
    reply << nextLine(socket);
    if (reply.first() == ".OK") {
        for (int i = 0; i < 3; ++i)
            reply << nextLine(socket);
    }
    QList<QByteArray> expected{".ERROR wrong user name or password"};
    if (accepted) {
        // Full name and classes come from the users file, whatever PAM knows.
        Accounts accounts;
        QVERIFY(accounts.load(path("users")));
        const Account *account = accounts.find(user);
        QVERIFY(account);
        expected = {".OK", account->fullName, account->classes.join(','), ".OK"};
    }
    // What the server logged, should the reply be wrong: PAM's own complaints are in it.
    log += server.readAllStandardError();
    QVERIFY2(reply == expected, (reply.join('|') + '\n' + log).constData());

    QFile heard(path("asked"));
    QCOMPARE(heard.open(QIODevice::ReadOnly) ? heard.readAll() : QByteArray(), asked ? user + '\n' : QByteArray());

    socket.disconnectFromHost();
    server.terminate();
    QVERIFY(server.waitForFinished(10000));
    log += server.readAllStandardError();
    // Exits cleanly, which in the sanitizer build also means that nothing leaked.
    QVERIFY2(server.exitStatus() == QProcess::NormalExit && server.exitCode() == 0, log.constData());
    if (!password.isEmpty())
        QVERIFY2(!log.contains(password), log.constData());
}

quint16 TestPam::startServer(QProcess &server, const QString &service, QByteArray &log, const QStringList &more)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LD_PRELOAD", WrapperLibrary);
    environment.insert("PAM_WRAPPER", "1");
    environment.insert("PAM_WRAPPER_SERVICE_DIR", path("pam.d"));
    // Under AddressSanitizer the runtime must come first among the libraries unless told
    // otherwise, and refuses pam_wrapper's RTLD_DEEPBIND, which pam_wrapper can be told to drop.
    if (UnderAddressSanitizer) {
        const QString options = environment.value("ASAN_OPTIONS");
        environment.insert("ASAN_OPTIONS", options + (options.isEmpty() ? "" : ":") + "verify_asan_link_order=0");
        // pam_wrapper before 1.1.6 reads the switch under the name of uid_wrapper's.
        environment.insert("PAM_WRAPPER_DISABLE_DEEPBIND", "1");
        environment.insert("UID_WRAPPER_DISABLE_DEEPBIND", "1");
    }
    server.setProcessEnvironment(environment);
    return startServerProgram(server, QStringList{"--users", path("users"), "--root", path("root"), "--pam-service", service}
                                          + more, log);
}

std::unique_ptr<QTcpSocket> TestPam::logIn(quint16 port, const QByteArray &user, const QByteArray &password)
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(QHostAddress::LocalHost, port);
    if (!socket->waitForConnected(5000))
        return nullptr;
    socket->write(user + "\r\n" + password + "\r\n");
    socket->waitForBytesWritten(5000);
    return socket;
}

void TestPam::stopServer(QProcess &server, QByteArray &log)
{
    server.terminate();
    QVERIFY(server.waitForFinished(10000));
    log += server.readAllStandardError();
    QVERIFY2(server.exitStatus() == QProcess::NormalExit && server.exitCode() == 0, log.constData());
}

// PAM checks have workers of their own: four logins through a stack that takes its time
// (a directory far away) hold up no login of a hashed account, which is answered first.
void TestPam::slowPamHoldsUpNoOtherLogin()
{
    QProcess server;
    QByteArray log;
    const quint16 port = startServer(server, "sleepy", log);
    QVERIFY(port);
    std::vector<std::unique_ptr<QTcpSocket>> slow;
    for (int i = 0; i < 4; ++i) {
        slow.push_back(logIn(port, "alice", "secret"));
        QVERIFY(slow.back());
    }
    QTest::qWait(100); // the four are being checked
    const auto erin = logIn(port, "erin", "erin's own");
    QVERIFY(erin);
    nextLine(*erin);
    QCOMPARE(nextLine(*erin), QByteArray(".OK"));
    for (const auto &socket : slow) {
        socket->waitForReadyRead(50);
        const QByteArray before = socket->readAll(); // the greeting, and no more
        QVERIFY2(before.startsWith("Parvel") && before.count('\n') == 1, before.constData());
    }
    for (const auto &socket : slow)
        QCOMPARE(nextLine(*socket), QByteArray(".OK"));
    stopServer(server, log);
}

// A stack that cannot decide (its directory is down) is the course's trouble: the student
// hears what a wrong password gets, the log says what happened on a line of its own, and
// it slows nobody's next try down, which a failure of the same name would (4 s after three).
void TestPam::pamThatCannotCheckFailsNobody()
{
    QProcess server;
    QByteArray log;
    const quint16 port = startServer(server, "outage", log);
    QVERIFY(port);
    for (int i = 0; i < 3; ++i) {
        const auto socket = logIn(port, "alice", "secret");
        QVERIFY(socket);
        nextLine(*socket);
        QCOMPARE(nextLine(*socket), QByteArray(".ERROR wrong user name or password"));
    }
    QTRY_COMPARE((log += server.readAllStandardError()).count("login not checked for user \"alice\": System error"), 3);
    QVERIFY2(!log.contains("login failed for"), log.constData());

    // The directory is back.
    QVERIFY(writeFile(path("directory-up"), {}));
    const auto removeMark = qScopeGuard([this] { QFile::remove(path("directory-up")); });
    QElapsedTimer clock;
    clock.start();
    const auto socket = logIn(port, "alice", "secret");
    QVERIFY(socket);
    nextLine(*socket);
    QCOMPARE(nextLine(*socket), QByteArray(".OK"));
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    stopServer(server, log);
}

// A check PAM does not answer within --pam-timeout could not be made.
void TestPam::pamThatDoesNotAnswerIsGivenUp()
{
    QProcess server;
    QByteArray log;
    const quint16 port = startServer(server, "stuck", log, {"--pam-timeout", "1"});
    QVERIFY(port);
    const auto socket = logIn(port, "alice", "secret");
    QVERIFY(socket);
    nextLine(*socket);
    QCOMPARE(nextLine(*socket), QByteArray(".ERROR wrong user name or password"));
    QTRY_VERIFY_WITH_TIMEOUT((log += server.readAllStandardError()).contains(
                                 "login not checked for user \"alice\": PAM gave no answer within 1 s"), 5000);
    stopServer(server, log);
}

// How long a refused login takes tells nothing of the account it names: a wrong password of
// a PAM account (a check of 0.6 s), of a hashed one and an unknown name are all answered a
// second after the password line.
void TestPam::refusalsComeAtOneMomentWhateverTheAccount()
{
    QProcess server;
    QByteArray log;
    const quint16 port = startServer(server, "sleepy", log);
    QVERIFY(port);
    for (const QByteArray &user : {QByteArray("alice"), QByteArray("erin"), QByteArray("nobody")}) {
        QElapsedTimer clock;
        clock.start();
        const auto socket = logIn(port, user, "wrong");
        QVERIFY(socket);
        nextLine(*socket);
        QCOMPARE(nextLine(*socket), QByteArray(".ERROR wrong user name or password"));
        const qint64 took = clock.elapsed();
        QVERIFY2(took >= 950 && took < 1400, qPrintable(user + ": " + QByteArray::number(took) + " ms"));
    }
    stopServer(server, log);
}

QTEST_GUILESS_MAIN(TestPam)
#include "tst_pam.moc"
