// The client's settings: the build's values, the system's and the user's file over them,
// bad values, --server; and the program's answers to its command line before any window.
#include "app/settings.h"

#include "buildsettings.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using settings::ClientSettings;

namespace {

// The lower layer in many tests. Its three values are repeated in the expected results below, so
// they have to change together.
const QByteArray SystemFile = "[General]\nServerHost=system.example\nServerPort=6000\nSupportAddress=system@example\n";

// What loading must give when no file sets a key. The two TLS members are not listed and keep the
// defaults of ClientSettings.
ClientSettings built()
{
    return {QString::fromUtf8(BuildSettings::ServerHost), BuildSettings::ServerPort,
            QString::fromUtf8(BuildSettings::SupportAddress)};
}

} // namespace

// Most tests write a system and a user file into a fresh folder, pass the two paths to the
// settings functions and compare the result with the row's expectation. Only program() starts the
// real executable, where exit code and output are all that can be seen.
class TestSettings final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void precedence_data();
    void precedence();
    void userValues_data();
    void userValues();
    void unreadableFileIsIgnored();
    void standardFiles();
    void serverAddress_data();
    void serverAddress();
    void serverOptionOverridesTheFiles();
    void tlsSettings_data();
    void tlsSettings();
    void tlsOptionsOverrideTheFiles();
    void badCommandLine_data();
    void badCommandLine();
    void program_data();
    void program();

private:
    // Writes the two files; a null text leaves that file out.
    settings::SettingsFiles writeFiles(const QByteArray &system, const QByteArray &user);
    // Its QCOMPAREs return from this helper alone: a mismatch marks the test as failed, yet the
    // caller goes on with its next statement.
    static void compare(const ClientSettings &actual, const ClientSettings &expected);

    // Kept for the whole run, because the configuration path Qt remembers points into it.
    QTemporaryDir m_home;
    // Replaced by init() before every test function and every data row, which removes the former
    // folder, so no row sees the files of another.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestSettings::initTestCase()
{
    QVERIFY(m_home.isValid());
    // Read by Qt once, at the first settings path it makes.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.filePath(QStringLiteral("config"))));
}

// failOnWarning holds only for the test function being run, which is why it is asked for here and
// not once in initTestCase().
void TestSettings::init()
{
    // Any warning the test does not announce fails it.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

settings::SettingsFiles TestSettings::writeFiles(const QByteArray &system, const QByteArray &user)
{
    // The files get separate folders so that a relative TlsCaFile shows which file it was resolved
    // from. Both paths are returned even when a file is not written; load() then meets a missing
    // file.
    settings::SettingsFiles files{m_dir->filePath(QStringLiteral("system/parvel.conf")),
                                  m_dir->filePath(QStringLiteral("user/parvel.conf"))};
    for (const auto &[path, text] : {std::pair{files.system, system}, std::pair{files.user, user}}) {
        // Null and empty differ here: QByteArray() writes no file, while QByteArray("") creates an
        // empty one, as the row "empty user file" needs.
        if (text.isNull())
            continue;
        QDir().mkpath(QFileInfo(path).path());
        // Goes out of scope at the end of each turn, which closes the file, so its text is on disk
        // before a test loads it.
        QFile file(path);
        // QVERIFY contains a plain return and cannot be used in a function with a result, so a
        // failed write ends the program.
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
            qFatal("cannot write %s", qPrintable(path));
    }
    return files;
}

void TestSettings::compare(const ClientSettings &actual, const ClientSettings &expected)
{
    QCOMPARE(actual.ServerHost, expected.ServerHost);
    QCOMPARE(actual.ServerPort, expected.ServerPort);
    QCOMPARE(actual.SupportAddress, expected.SupportAddress);
    QCOMPARE(actual.Tls, expected.Tls);
    QCOMPARE(actual.TlsCaFile, expected.TlsCaFile);
}

void TestSettings::precedence_data()
{
    QTest::addColumn<QByteArray>("system");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<ClientSettings>("expected");

    const ClientSettings fromSystem{"system.example", 6000, "system@example"};
    QTest::newRow("no files: the build's values") << QByteArray() << QByteArray() << built();
    QTest::newRow("system file") << SystemFile << QByteArray() << fromSystem;
    // The user text has no section header; such keys count as part of [General]. Only the port
    // changes, so host and address must still come from the system file.
    QTest::newRow("user file over it, key by key")
        << SystemFile << QByteArray("ServerPort=7000\n") << ClientSettings{"system.example", 7000, "system@example"};
    QTest::newRow("user file alone")
        << QByteArray() << QByteArray("[General]\nServerHost=user.example\n")
        << ClientSettings{"user.example", BuildSettings::ServerPort, QString::fromUtf8(BuildSettings::SupportAddress)};
    // The key names are right but the group is not, so the build's values must remain.
    QTest::newRow("keys of another group are not read")
        << QByteArray("[Server]\nServerHost=elsewhere.example\nServerPort=1\n") << QByteArray() << built();
    QTest::newRow("empty user file") << SystemFile << QByteArray("") << fromSystem;
}

void TestSettings::precedence()
{
    QFETCH(QByteArray, system);
    QFETCH(QByteArray, user);
    QFETCH(ClientSettings, expected);
    compare(settings::load(writeFiles(system, user)), expected);
}

// Every row is loaded over SystemFile. A refused value therefore has to show the system's value,
// such as port 6000, and not fall through to the build's.
void TestSettings::userValues_data()
{
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<ClientSettings>("expected");
    QTest::addColumn<QString>("warning"); // after the file's path; empty for none

    const ClientSettings fromSystem{"system.example", 6000, "system@example"};
    // Builds the file's line and the expected warning from the same text, so the message must
    // quote the value just as it was written.
    const auto badPort = [&](const char *row, const char *value) {
        QTest::newRow(row) << "ServerPort=" + QByteArray(value) + "\n" << fromSystem
                           << QStringLiteral("ServerPort \"%1\" is not a port from 1 to 65535; ignored").arg(value);
    };
    QTest::newRow("port 1") << QByteArray("ServerPort=1\n") << ClientSettings{"system.example", 1, "system@example"}
                            << QString();
    QTest::newRow("port 65535") << QByteArray("ServerPort=65535\n")
                                << ClientSettings{"system.example", 65535, "system@example"} << QString();
    QTest::newRow("IPv6 host") << QByteArray("ServerHost=\"fd00::5\"\n")
                               << ClientSettings{"fd00::5", 6000, "system@example"} << QString();
    badPort("port 0", "0");
    badPort("port 65536", "65536");
    // This is 2^32 + 6: cut to 32 bits it would become 6 and pass as a valid port.
    badPort("port far too large", "4294967302");
    badPort("negative port", "-1");
    badPort("port with a sign", "+80");
    badPort("service name", "http");
    // The value must be refused as a whole, not read as 5166 up to the first letter.
    badPort("port with letters after it", "5166x");
    badPort("empty port", "");
    QTest::newRow("empty host") << QByteArray("ServerHost=\n") << fromSystem
                                << QStringLiteral("ServerHost \"\" is empty; ignored");
    // The quotes carry the two blanks through the INI format. The warning shows an empty value, so
    // blanks are expected to be trimmed before the value is judged and reported.
    QTest::newRow("blank host") << QByteArray("ServerHost=\"  \"\n") << fromSystem
                                << QStringLiteral("ServerHost \"\" is empty; ignored");
    // QSettings splits an unquoted value at its commas, so this arrives as two strings. The
    // warning joins them with a bare comma, hence no blank after it.
    QTest::newRow("host list") << QByteArray("ServerHost=a.example, b.example\n") << fromSystem
                               << QStringLiteral("ServerHost \"a.example,b.example\" is a list, not one value; ignored");
    QTest::newRow("empty support address") << QByteArray("SupportAddress=\n") << fromSystem
                                           << QStringLiteral("SupportAddress \"\" is empty; ignored");
    // Each key is judged alone: the port falls back to 6000 while host and address are still taken
    // from the user's file.
    QTest::newRow("one bad value, the others taken")
        << QByteArray("ServerHost=user.example\nServerPort=99999\nSupportAddress=user@example\n")
        << ClientSettings{"user.example", 6000, "user@example"}
        << QStringLiteral("ServerPort \"99999\" is not a port from 1 to 65535; ignored");
}

void TestSettings::userValues()
{
    QFETCH(QByteArray, user);
    QFETCH(ClientSettings, expected);
    QFETCH(QString, warning);
    const settings::SettingsFiles files = writeFiles(SystemFile, user);
    // Has to be announced before load() runs. An announced message that never comes also fails the
    // test, so the row demands exactly this warning, with the user file's path in it.
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("parvel: %1: %2").arg(files.user, warning)));
    compare(settings::load(files), expected);
}

void TestSettings::unreadableFileIsIgnored()
{
    // A folder where the user's file belongs cannot be read by anyone, root included.
    const settings::SettingsFiles files = writeFiles(SystemFile, QByteArray());
    // writeFiles() left the user's file out, so its parent folder does not exist yet either;
    // mkpath makes both levels.
    QVERIFY(QDir().mkpath(files.user));
    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable(QStringLiteral("parvel: %1 cannot be read as a settings file; ignored").arg(files.user)));
    compare(settings::load(files), ClientSettings{"system.example", 6000, "system@example"});
}

void TestSettings::standardFiles()
{
#ifdef Q_OS_LINUX
    const settings::SettingsFiles files = settings::standardFiles();
    QCOMPARE(files.system, QStringLiteral("/etc/xdg/parvel/parvel.conf"));
    // Expects m_home and not the test's own m_dir, since the environment variable was set once in
    // initTestCase().
    QCOMPARE(files.user, m_home.filePath(QStringLiteral("config/parvel/parvel.conf")));
#else
    QSKIP("the folders named here are those of Linux");
#endif
}

// An empty host marks a text that must be refused; the port of such a row is never compared.
void TestSettings::serverAddress_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("host"); // empty: not an address
    QTest::addColumn<int>("port");

    QTest::newRow("name") << "handin.example.edu:5166" << "handin.example.edu" << 5166;
    QTest::newRow("IPv4") << "10.1.2.3:1" << "10.1.2.3" << 1;
    // The brackets only delimit the address and are not part of the host.
    QTest::newRow("IPv6 in brackets") << "[::1]:65535" << "::1" << 65535;
    QTest::newRow("IPv6 with a zone") << "[fe80::1%eth0]:5166" << "fe80::1%eth0" << 5166;
    QTest::newRow("no port") << "handin.example.edu" << "" << 0;
    QTest::newRow("empty port") << "handin.example.edu:" << "" << 0;
    QTest::newRow("no host") << ":5166" << "" << 0;
    QTest::newRow("port 0") << "handin:0" << "" << 0;
    QTest::newRow("port 65536") << "handin:65536" << "" << 0;
    QTest::newRow("port with a blank") << "handin: 5166" << "" << 0;
    // Splitting at the last colon would give ::1 and 5166, but the whole text is itself a valid
    // IPv6 address. Only brackets settle which is meant.
    QTest::newRow("IPv6 without brackets") << "::1:5166" << "" << 0;
    // The same ambiguity without a colon at the front, so a test of the first character alone
    // would not catch it.
    QTest::newRow("IPv6 without brackets, leading group") << "fd00::1:5166" << "" << 0;
    QTest::newRow("nothing after the bracket") << "[::1]" << "" << 0;
    QTest::newRow("no colon after the bracket") << "[::1]5166" << "" << 0;
    QTest::newRow("empty brackets") << "[]:5166" << "" << 0;
    QTest::newRow("unclosed bracket") << "[::1:5166" << "" << 0;
    QTest::newRow("empty") << "" << "" << 0;
}

void TestSettings::serverAddress()
{
    QFETCH(QString, text);
    QFETCH(QString, host);
    QFETCH(int, port);
    const std::optional<settings::ServerAddress> parsed = settings::parseServerAddress(text);
    // Both directions are checked: a good address must parse and a bad one must yield nothing.
    QCOMPARE(parsed.has_value(), !host.isEmpty());
    if (parsed) {
        QCOMPARE(parsed->host, host);
        QCOMPARE(int(parsed->port), port);
    }
}

void TestSettings::serverOptionOverridesTheFiles()
{
    // The user's port 7000 differs from the system's 6000, so the run without an option shows that
    // both files were read.
    const settings::SettingsFiles files = writeFiles(SystemFile, QByteArray("ServerPort=7000\n"));
    // Covers both spellings of the option, with a blank and with an equals sign. It replaces host
    // and port together, while the support address still comes from the files.
    const QList<std::pair<QStringList, ClientSettings>> runs{
        {{"parvel", "--server", "[fd00::5]:8000"}, {"fd00::5", 8000, "system@example"}},
        {{"parvel", "--server=test.example:9"}, {"test.example", 9, "system@example"}},
        {{"parvel"}, {"system.example", 7000, "system@example"}},
    };
    for (const auto &[arguments, expected] : runs) {
        const std::optional<ClientSettings> run = settings::forThisRun(arguments, files);
        QVERIFY(run);
        compare(*run, expected);
    }
}

// TLS is off unless a file turns it on; the file of certificates to trust is found from the
// folder of the file that names it.
void TestSettings::tlsSettings_data()
{
    QTest::addColumn<QByteArray>("system");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("trustFile"); // from the test's folder; empty for none
    QTest::addColumn<QString>("warning");   // after the user file's path; empty for none

    QTest::newRow("off by default") << SystemFile << QByteArray() << false << QString() << QString();
    // A relative name is resolved from the folder of the system file, giving system/course-ca.pem
    // below the test's folder.
    QTest::newRow("on in the system file, its authority beside it")
        << QByteArray("Tls=true\nTlsCaFile=course-ca.pem\n") << QByteArray() << true << "system/course-ca.pem" << QString();
    QTest::newRow("any case") << QByteArray() << QByteArray("Tls=TRUE\n") << true << QString() << QString();
    // An explicit false must win over the lower layer's true; the two are not combined.
    QTest::newRow("the user's file turns it off")
        << QByteArray("Tls=true\n") << QByteArray("Tls=false\n") << false << QString() << QString();
    // Tls stays false here: naming a certificate file does not turn TLS on by itself.
    QTest::newRow("an absolute path stays")
        << QByteArray() << QByteArray("TlsCaFile=/etc/ssl/course.pem\n") << false << "/etc/ssl/course.pem" << QString();
    // Resolved from the user file's folder, subfolder included, although the system file names one
    // too.
    QTest::newRow("the user's file names its own")
        << QByteArray("TlsCaFile=a.pem\n") << QByteArray("TlsCaFile=sub/b.pem\n") << false << "user/sub/b.pem" << QString();
    // An unreadable boolean leaves the lower layer's true in force, so a typing error in the
    // user's file does not switch TLS off.
    QTest::newRow("yes is no boolean here")
        << QByteArray("Tls=true\n") << QByteArray("Tls=yes\n") << true << QString()
        << QStringLiteral("Tls \"yes\" is neither true nor false; ignored");
    // An empty name does not clear the system's entry, which is still resolved beside the system
    // file.
    QTest::newRow("empty file name")
        << QByteArray("TlsCaFile=a.pem\n") << QByteArray("TlsCaFile=\n") << false << "system/a.pem"
        << QStringLiteral("TlsCaFile \"\" is empty; ignored");
}

void TestSettings::tlsSettings()
{
    QFETCH(QByteArray, system);
    QFETCH(QByteArray, user);
    QFETCH(bool, tls);
    QFETCH(QString, trustFile);
    QFETCH(QString, warning);
    const settings::SettingsFiles files = writeFiles(system, user);
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("parvel: %1: %2").arg(files.user, warning)));
    const ClientSettings loaded = settings::load(files);
    QCOMPARE(loaded.Tls, tls);
    // An empty or absolute expectation is compared as it stands. QTemporaryDir::filePath is meant
    // for relative names: it would turn an empty one into the folder's own path and rejects an
    // absolute one.
    QCOMPARE(loaded.TlsCaFile, trustFile.isEmpty() || trustFile.startsWith(u'/') ? trustFile : m_dir->filePath(trustFile));
}

void TestSettings::tlsOptionsOverrideTheFiles()
{
    // Both keys are set to something other than what the options ask for, so each option has a
    // value to override.
    const settings::SettingsFiles files = writeFiles(QByteArray("Tls=false\nTlsCaFile=a.pem\n"), QByteArray());
    // The same files without options, to show that the later change comes from the command line.
    const std::optional<ClientSettings> plain = settings::forThisRun({"parvel"}, files);
    QVERIFY(plain);
    QVERIFY(!plain->Tls);
    const std::optional<ClientSettings> run = settings::forThisRun({"parvel", "--tls", "--tls-ca", "demo-ca.pem"}, files);
    QVERIFY(run);
    QVERIFY(run->Tls);
    // A name given as an option is resolved from the current folder, unlike one in a settings
    // file.
    QCOMPARE(run->TlsCaFile, QDir::current().absoluteFilePath(QStringLiteral("demo-ca.pem")));
}

void TestSettings::badCommandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("warning");
    QTest::newRow("server without a port")
        << QStringList{"parvel", "--server", "handin.example.edu"}
        << "parvel: --server wants HOST:PORT, an IPv6 address in brackets and a port from 1 to 65535, "
           "not \"handin.example.edu\"";
    // An address without --server in front is a stray argument and must not be taken as the
    // server.
    QTest::newRow("an argument") << QStringList{"parvel", "handin.example.edu:5166"}
                                 << "parvel: takes no arguments besides its options, not \"handin.example.edu:5166\"";
}

void TestSettings::badCommandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, warning);
    QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    // The files are valid, so only the arguments can be the reason for the empty result.
    QVERIFY(!settings::forThisRun(arguments, writeFiles(SystemFile, QByteArray())));
}

void TestSettings::program_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("platform"); // for the run; "xcb" without a display fails any window
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");      // a pattern the standard output must match
    QTest::addColumn<QString>("err");      // the same for the standard error

    // In these patterns a dot also matches line breaks, so ".*" can reach an option further down.
    // The anchors refer to the whole output, not to single lines.
    const QString help = QStringLiteral("^Usage: \\S*parvel \\[options\\]\n.*--server <HOST:PORT>");
    const QString version = QStringLiteral("^parvel %1\n$").arg(QStringLiteral(PARVEL_VERSION));
    QTest::newRow("--help") << QStringList{"--help"} << "xcb" << 0 << help << "^$";
    QTest::newRow("-h") << QStringList{"-h"} << "xcb" << 0 << help << "^$";
    // --help-all adds Qt's own options to the list; -platform stands for them.
    QTest::newRow("--help-all") << QStringList{"--help-all"} << "xcb" << 0 << QString(help + ".*-platform") << "^$";
    QTest::newRow("--version") << QStringList{"--version"} << "xcb" << 0 << version << "^$";
    // Qt's option and its value come first and must not hide the -v behind them.
    QTest::newRow("-v after a Qt option") << QStringList{"-style", "Fusion", "-v"} << "xcb" << 0 << version << "^$";
    // "offscreen" works without a display, so exit code 1 has to come from the program's own check
    // and not from a platform that failed to load.
    QTest::newRow("bad --server") << QStringList{"--server", "::1:5166"} << "offscreen" << 1 << "^$"
                                  << "^parvel: --server wants HOST:PORT.*\"::1:5166\"\n$";
    QTest::newRow("unknown option") << QStringList{"--serve", "h:1"} << "offscreen" << 1 << "^$"
                                    << "Unknown option 'serve'";
}

void TestSettings::program()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, platform);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);

    QProcess parvel;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // With both variables gone, "xcb" has no display to reach even when the tests run on a
    // desktop.
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    // The test's folder holds no settings here, so the configuration of whoever runs the test has
    // no influence.
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir->path());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir->path()); // else Qt warns of its absence
    parvel.setProcessEnvironment(environment);
    parvel.start(QStringLiteral(PARVEL_PROGRAM), arguments);
    // A program that opened its window would wait for input forever; the limit of 30 seconds turns
    // that into a failure.
    if (!parvel.waitForFinished(30000)) {
        parvel.kill();
        // Waits for the killed process to be gone, so that the QProcess is not destroyed while it
        // still runs.
        parvel.waitForFinished();
        QFAIL("the program did not end: it opened a window");
    }
    const QString stdOut = QString::fromLocal8Bit(parvel.readAllStandardOutput());
    const QString stdErr = QString::fromLocal8Bit(parvel.readAllStandardError());
    // Checked before the exit code, which means nothing after a crash. The error output is shown
    // as the reason.
    QVERIFY2(parvel.exitStatus() == QProcess::NormalExit, qPrintable(stdErr));
    QCOMPARE(parvel.exitCode(), exitCode);
    const auto matches = [](const QString &pattern, const QString &text) {
        return QRegularExpression(pattern, QRegularExpression::DotMatchesEverythingOption).match(text).hasMatch();
    };
    QVERIFY2(matches(out, stdOut), qPrintable(stdOut));
    QVERIFY2(matches(err, stdErr), qPrintable(stdErr));
}

// This process needs no window system; whatever needs a platform happens in the child process.
QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
