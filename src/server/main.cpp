// parvel-server: the hand-in server the Parvel client talks to.
//
//   parvel-server --users FILE --root DIR [--listen ADDR:PORT] [--max-upload BYTES]
//                 [--idle-timeout SECONDS] [--max-connections COUNT] [--max-files COUNT]
//                 [--max-bytes BYTES] [--classes FILE] [--group NAME]
//   parvel-server adduser FILE USER "Full Name" CLASS[,CLASS...]
//   parvel-server import | users | deluser | collect ...     see coursecommands.h
//
// Wrong usage and a users file that cannot be read end with exit code 2, anything that
// fails later with 1.
#include "platform/eventloop.h"
#include "server/accounts.h"
#include "server/classesfile.h"
#include "server/coursecommands.h"
#include "server/handinserver.h"
#include "server/readergroup.h"
#include "server/stopsignals.h"
#include "server/storage.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int ExitUsage = 2;
constexpr int ExitFailure = 1;
constexpr qint64 MaxIdleSeconds = 86400; // a QTimer counts milliseconds in an int
constexpr char AddUserUsage[] = "usage: parvel-server adduser FILE USER \"Full Name\" CLASS[,CLASS...]";

void say(const QByteArray &text)
{
    const QByteArray line = "parvel-server: " + text + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
}

int usageError(const QString &text)
{
    say(text.toLocal8Bit() + "\nTry 'parvel-server --help'.");
    return ExitUsage;
}

// ADDR:PORT with an IPv4 address, or [IPv6]:PORT.
std::optional<server::Endpoint> parseEndpoint(const QString &text)
{
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon < 0)
        return std::nullopt;
    QString host = text.first(colon);
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.sliced(1, host.size() - 2);
    bool ok = false;
    const uint number = text.sliced(colon + 1).toUInt(&ok);
    QHostAddress address;
    if (!ok || number > 65535 || !address.setAddress(host))
        return std::nullopt;
    return server::Endpoint{address, quint16(number)};
}

// The form parseEndpoint() reads.
QString endpointText(const QHostAddress &address, quint16 port)
{
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
        ? u'[' + address.toString() + u']'
        : address.toString();
    return host + u':' + QString::number(port);
}

// The help text ends with the default, which is also the value when the option is not given.
QCommandLineOption optionWithDefault(const QString &name, const QString &help, const QString &valueName,
                                     const QString &defaultValue)
{
    return QCommandLineOption(name, help + QStringLiteral(" (default %1).").arg(defaultValue), valueName,
                              defaultValue);
}

// One line from standard input without its line end; empty at the end of input.
QByteArray readLine()
{
    char *buffer = nullptr;
    size_t capacity = 0;
    const ssize_t length = ::getline(&buffer, &capacity, stdin);
    QByteArray line;
    if (length >= 0) {
        line = QByteArray(buffer, length);
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
    }
    if (buffer) {
        explicit_bzero(buffer, capacity);
        std::free(buffer);
    }
    return line;
}

QByteArray askPasswordWithoutEcho(const char *prompt)
{
    std::fputs(prompt, stderr);
    termios saved{};
    tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    QByteArray password = readLine();
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
    return password;
}

int addUser(int argc, char **argv)
{
    if (argc != 6) {
        say(AddUserUsage);
        return ExitUsage;
    }
    const QString path = QFile::decodeName(argv[2]);
    server::Account account{argv[3], "$", argv[4], QByteArray(argv[5]).split(',')};
    // Checked before the password is asked for, so that a typo costs no typing.
    if (const server::Result<> checked = server::checkAccount(account); !checked) {
        say(checked.error().toLocal8Bit() + '\n' + AddUserUsage);
        return ExitUsage;
    }
    if (QFileInfo::exists(path)) {
        if (const server::Result<> loaded = server::Accounts().load(path); !loaded) {
            say(loaded.error().toLocal8Bit());
            return ExitUsage;
        }
    }

    QByteArray password;
    if (::isatty(STDIN_FILENO)) {
        password = askPasswordWithoutEcho("Password: ");
        QByteArray again = askPasswordWithoutEcho("Password again: ");
        const bool same = password == again;
        explicit_bzero(again.data(), size_t(again.size()));
        if (!same) {
            say("the two passwords differ; nothing changed");
            return ExitUsage;
        }
    } else {
        password = readLine();
    }
    if (password.isEmpty()) {
        say("an empty password is not accepted; nothing changed");
        return ExitUsage;
    }
    const server::Result<QByteArray> hash = server::hashPassword(password);
    explicit_bzero(password.data(), size_t(password.size()));
    if (!hash) {
        say("the password could not be hashed (" + hash.error().toLocal8Bit() + "); nothing changed");
        return ExitFailure;
    }
    account.hash = *hash;

    const server::Result<server::AccountChange> stored = server::storeAccount(path, account);
    if (!stored) {
        say(stored.error().toLocal8Bit());
        return ExitFailure;
    }
    say((*stored == server::AccountChange::Replaced ? "replaced user " : "added user ") + account.user + " in "
        + QFile::encodeName(path));
    return EXIT_SUCCESS;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "adduser") == 0)
        return addUser(argc, argv);
    if (const std::optional<int> exitCode = server::runCourseCommand(argc, argv))
        return *exitCode;

    platform::chooseQtEventLoop();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("parvel-server"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PARVEL_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The hand-in server for the Parvel client.\n\n"
        "Students log in with the accounts of the users file and hand in files for their\n"
        "classes; each file is kept as <root>/<class>/<user>/<name>.\n\n"
        "To add a user, or replace one (the password is read without echo from the\n"
        "terminal, or as one line from standard input):\n"
        "  parvel-server adduser FILE USER \"Full Name\" CLASS[,CLASS...]\n\n"
        "The course's tools (see parvel-server(8)):\n"
        "  parvel-server import USERSFILE ROSTER.csv --passwords OUT.csv [--reset-passwords]\n"
        "  parvel-server users USERSFILE\n"
        "  parvel-server deluser USERSFILE USER\n"
        "  parvel-server collect --root DIR [--users USERSFILE] [--all-versions] CLASS OUT"));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    const server::ServerConfig defaults;
    const QCommandLineOption listenOption = optionWithDefault(QStringLiteral("listen"),
        QStringLiteral("Address and port to listen on; port 0 picks a free one"), QStringLiteral("ADDR:PORT"),
        endpointText(defaults.listen.address, defaults.listen.port));
    const QCommandLineOption rootOption(QStringLiteral("root"),
        QStringLiteral("Folder that holds the handed-in files (made when missing)."), QStringLiteral("DIR"));
    const QCommandLineOption usersOption(QStringLiteral("users"),
        QStringLiteral("The users file: one line user:hash:Full Name:CLASS[,CLASS...]."), QStringLiteral("FILE"));
    const QCommandLineOption maxUploadOption = optionWithDefault(QStringLiteral("max-upload"),
        QStringLiteral("Largest file a student may hand in"), QStringLiteral("BYTES"),
        QString::number(defaults.maxUpload));
    const QCommandLineOption idleOption = optionWithDefault(QStringLiteral("idle-timeout"),
        QStringLiteral("Close connections silent for this long; 0 never, at most %1").arg(MaxIdleSeconds),
        QStringLiteral("SECONDS"),
        QString::number(std::chrono::duration_cast<std::chrono::seconds>(defaults.idleTimeout).count()));
    parser.addOptions({listenOption, rootOption, usersOption, maxUploadOption, idleOption});
    // The limits that keep one student, or a crowd at a deadline, from taking the server.
    const QCommandLineOption maxConnectionsOption = optionWithDefault(QStringLiteral("max-connections"),
        QStringLiteral("Connections open at once; more are told the server is busy"), QStringLiteral("COUNT"),
        QString::number(defaults.maxConnections));
    const QCommandLineOption maxFilesOption = optionWithDefault(QStringLiteral("max-files"),
        QStringLiteral("Files each student may keep in each class; 0 no limit"), QStringLiteral("COUNT"),
        QString::number(defaults.quota.maxFiles));
    const QCommandLineOption maxBytesOption = optionWithDefault(QStringLiteral("max-bytes"),
        QStringLiteral("Bytes each student's files in each class may take together; 0 no limit"),
        QStringLiteral("BYTES"), QString::number(defaults.quota.maxBytes));
    parser.addOptions({maxConnectionsOption, maxFilesOption, maxBytesOption});
    const QCommandLineOption classesOption(QStringLiteral("classes"),
        QStringLiteral("The classes file: lines CLASS closes YYYY-MM-DDTHH:MM and CLASS late-until YYYY-MM-DDTHH:MM."),
        QStringLiteral("FILE"));
    const QCommandLineOption groupOption(QStringLiteral("group"),
        QStringLiteral("Make new hand-ins readable by this group, such as the graders'."), QStringLiteral("NAME"));
    parser.addOptions({classesOption, groupOption});

    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    if (parser.isSet(helpOption))
        parser.showHelp(EXIT_SUCCESS);
    if (parser.isSet(versionOption))
        parser.showVersion();
    if (!parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("unexpected argument: ") + parser.positionalArguments().first());

    server::ServerConfig config;
    const std::optional<server::Endpoint> listen = parseEndpoint(parser.value(listenOption));
    if (!listen)
        return usageError(QStringLiteral("--listen wants ADDR:PORT with an IP address, not ") + parser.value(listenOption));
    config.listen = *listen;
    if (!parser.isSet(usersOption) || !parser.isSet(rootOption))
        return usageError(QStringLiteral("--users FILE and --root DIR are both needed"));
    bool ok = false;
    config.maxUpload = parser.value(maxUploadOption).toLongLong(&ok);
    if (!ok || config.maxUpload < 0)
        return usageError(QStringLiteral("--max-upload wants a number of bytes, not ") + parser.value(maxUploadOption));
    const qint64 idleSeconds = parser.value(idleOption).toLongLong(&ok);
    if (!ok || idleSeconds < 0 || idleSeconds > MaxIdleSeconds)
        return usageError(QStringLiteral("--idle-timeout wants a number of seconds, not ") + parser.value(idleOption));
    config.idleTimeout = std::chrono::seconds(idleSeconds);
    const int maxConnections = parser.value(maxConnectionsOption).toInt(&ok);
    if (!ok || maxConnections < 1)
        return usageError(QStringLiteral("--max-connections wants a number of connections, not ")
                          + parser.value(maxConnectionsOption));
    config.maxConnections = maxConnections;
    config.quota.maxFiles = parser.value(maxFilesOption).toLongLong(&ok);
    if (!ok || config.quota.maxFiles < 0)
        return usageError(QStringLiteral("--max-files wants a number of files, not ") + parser.value(maxFilesOption));
    config.quota.maxBytes = parser.value(maxBytesOption).toLongLong(&ok);
    if (!ok || config.quota.maxBytes < 0)
        return usageError(QStringLiteral("--max-bytes wants a number of bytes, not ") + parser.value(maxBytesOption));
    // A connection holds up to two descriptors, its socket and an upload's file, and the soft
    // limit is often 1024 while the hard one is far higher.
    if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    server::Accounts accounts;
    if (const server::Result<> loaded = accounts.load(parser.value(usersOption)); !loaded) {
        say(loaded.error().toLocal8Bit());
        return ExitUsage;
    }
    const QString root = parser.value(rootOption);
    if (!QDir().mkpath(root)) {
        say("cannot make the folder " + QFile::encodeName(root));
        return ExitUsage;
    }
    server::ClassesFile classes;
    if (parser.isSet(classesOption)) {
        if (const server::Result<> loaded = classes.load(parser.value(classesOption)); !loaded) {
            say(loaded.error().toLocal8Bit());
            return ExitUsage;
        }
        config.classes = &classes;
    }
    server::Storage storage(root);
    if (parser.isSet(groupOption)) {
        const server::Result<uint> group = server::readerGroup(parser.value(groupOption));
        if (!group) {
            say("--group: " + group.error().toLocal8Bit());
            return ExitUsage;
        }
        storage.setReaderGroup(*group);
    }
    if (const int stale = storage.sweepStaleUploads())
        say("removed " + QByteArray::number(stale) + " unfinished uploads left by an earlier run");

    const auto log = [](const QByteArray &line) {
        const QByteArray stamped = QDateTime::currentDateTime().toString(Qt::ISODate).toLatin1()
            + ' ' + line + '\n';
        std::fwrite(stamped.constData(), 1, size_t(stamped.size()), stderr);
    };
    server::HandinServer handin(accounts, storage, config);
    QObject::connect(&handin, &server::HandinServer::logLine, log);
    if (!handin.listen(config.listen.address, config.listen.port)) {
        say("cannot listen on " + parser.value(listenOption).toLocal8Bit() + ": "
            + handin.errorString().toLocal8Bit());
        return ExitFailure;
    }
    say("listening on " + endpointText(handin.serverAddress(), handin.serverPort()).toLatin1()
        + ", " + QByteArray::number(accounts.size()) + " users, files in "
        + QFile::encodeName(storage.root()));
    const server::StopSignals stopSignals;
    QObject::connect(&stopSignals, &server::StopSignals::received, [&](int signalNumber) {
        log(QByteArray("server: stopping on ") + server::StopSignals::name(signalNumber));
        handin.stop();
        QCoreApplication::quit();
    });
    const int exitCode = QCoreApplication::exec();
    log("server: stopped");
    return exitCode;
}
