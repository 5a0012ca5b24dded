/*
 * Turns the command line into the settings of one run, or into an exit code once the complaint is
 * on stderr. parseServerOptions() declares the options with defaults taken from
 * default-constructed settings, parses, and then tests texts and combinations one after another,
 * returning at the first that is wrong. The whole numbers come last, through a Numbers object that
 * keeps its first fault until asked for it. Unless isSet() is asked first, a default travels as
 * text through the same reading as a typed value, so it must pass the same tests. Whether a named
 * file exists is not looked at here.
 */
#include "server/options.h"

#include "server/accounts/pamcheck.h"
#include "server/course/receiptkey.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QThread>

#include <cstdio>
#include <cstdlib>

namespace server {

namespace {

// Differs from the EXIT_SUCCESS with which --help ends, so a calling script can tell a refused
// command line from an answered one.
constexpr int ExitUsage = 2;
// 86400 s are 86,400,000 ms, below the int's 2,147,483,647. The same bound serves
// --max-upload-time.
constexpr qint64 MaxIdleSeconds = 86400; // a QTimer counts milliseconds in an int
// A check and its wait for a free worker share the 100 s in which a verdict is due
// (checkrunner.h): a check of a minute leaves 40 s to wait.
constexpr qint64 MaxCheckSeconds = 60;
// Less than this and not even a shell starts.
constexpr qint64 MinCheckMemory = 16 * 1024 * 1024;
// Well within the 30 s a connection has to log in.
constexpr qint64 MaxPamSeconds = 25;

// Returns the code instead of exiting, so that parseServerOptions() can end with it: the int
// becomes the second alternative of its variant.
int usageError(const QString &text)
{
    const QByteArray line = "parvel-server: " + text.toLocal8Bit() + "\nTry 'parvel-server --help'.\n";
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    return ExitUsage;
}

// The help text ends with the default, which is also the value when the option is not given.
QCommandLineOption optionWithDefault(const QString &name, const QString &help, const QString &valueName,
                                     const QString &defaultValue)
{
    // arg() binds to the short literal alone, so a percent sign in `help` is left as it is. With
    // the default as the last argument, value() returns it when the option is absent, while
    // isSet() still says false; the code below relies on both. `help` comes without its full stop,
    // which is added here.
    return QCommandLineOption(name, help + QStringLiteral(" (default %1).").arg(defaultValue), valueName,
                              defaultValue);
}

// Rounds towards zero: 1500 ms become 1. A default that is not a whole number of seconds would
// thus be changed on its way through the option's text.
qint64 seconds(std::chrono::milliseconds duration)
{
    return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

// Reads the whole numbers of the options, each within its bounds, and says which was wrong.
class Numbers
{
public:
    // Keeps a reference: the parser must outlive this object and must have parsed before the first
    // read().
    explicit Numbers(const QCommandLineParser &parser) : m_parser(parser) { }

    // The value of `option` when it is a number from `least` to `most`; otherwise records
    // "--NAME wants WHAT, not VALUE" and returns `least`.
    qint64 read(const QCommandLineOption &option, qint64 least, qint64 most, const char *what)
    {
        bool ok = false;
        const QString text = m_parser.value(option);
        const qint64 value = text.toLongLong(&ok);
        // An empty text, "10k" and a number too large for a qint64 all leave `ok` false, so they
        // are refused like a number out of bounds.
        if (ok && value >= least && value <= most)
            return value;
        // The first fault stays. Later ones may merely follow from it, since read() goes on with a
        // substitute value.
        if (m_fault.isEmpty())
            m_fault = QStringLiteral("--%1 wants %2, not %3").arg(option.names().first(), QLatin1String(what), text);
        // Within the bounds, so the reading can go on. After a wrong --max-connections, for
        // example, the count is 1, and --max-sessions-per-user 8 then fails its bounds of 1 to 1
        // as well; the message still names --max-connections, which was read first.
        return least;
    }
    QString fault() const { return m_fault; }

private:
    const QCommandLineParser &m_parser;
    QString m_fault;
};

// The service's key is handed to it by systemd as a credential (LoadCredential=), so that
// the file itself stays readable to root only: a relative name is one of those.
QString credentialPath(const QString &file)
{
    // With the variable set to /run/cred, "key.pem" becomes /run/cred/key.pem. An empty name must
    // stay empty, because the callers take that as "not given"; joined to the folder it would look
    // like a file that was asked for.
    const QString credentials = qEnvironmentVariable("CREDENTIALS_DIRECTORY");
    if (file.isEmpty() || credentials.isEmpty() || QDir::isAbsolutePath(file))
        return file;
    return QDir(credentials).filePath(file);
}

} // namespace

std::optional<Endpoint> parseEndpoint(const QString &text)
{
    // The last colon divides, since an IPv6 address has colons of its own: "[::1]:8080" gives
    // "[::1]" and "8080".
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon < 0)
        return std::nullopt;
    QString host = text.first(colon);
    // The brackets go only as a pair, because setAddress() wants the bare address: "[::1]" has 5
    // characters, and the 3 from index 1 are "::1".
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.sliced(1, host.size() - 2);
    bool ok = false;
    // Read as a uint, wider than a port, so that 65536 is seen and refused below instead of
    // wrapping to 0, which would ask for a free port. A missing number or a minus sign clears
    // `ok`.
    const uint number = text.sliced(colon + 1).toUInt(&ok);
    QHostAddress address;
    // setAddress() reads numeric addresses and looks up no names, so "localhost" is refused.
    if (!ok || number > 65535 || !address.setAddress(host))
        return std::nullopt;
    return Endpoint{address, quint16(number)};
}

QString endpointText(const QHostAddress &address, quint16 port)
{
    // Without brackets the port would look like one more group of an IPv6 address. ::1 and 8080
    // give "[::1]:8080".
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
        ? u'[' + address.toString() + u']'
        : address.toString();
    return host + u':' + QString::number(port);
}

// `arguments` must begin with the program's name, which parse() skips. Of several mistakes, the
// one reported is the first in the order of the tests below, not the first typed.
std::variant<ServerOptions, int> parseServerOptions(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The hand-in server for the Parvel client.\n\n"
        "Students log in with the accounts of the users file and hand in files for their\n"
        "classes; each file is kept as <root>/<class>/<user>/<name>. An account whose\n"
        "hash is @pam logs in with its password on this system, checked through PAM.\n\n"
        "To add a user, or replace one (the password is read without echo from the\n"
        "terminal, or as one line from standard input):\n"
        "  parvel-server adduser FILE USER \"Full Name\" CLASS[,CLASS...]\n"
        "or one whose password PAM checks, without asking for one:\n"
        "  parvel-server adduser --pam FILE USER \"Full Name\" CLASS[,CLASS...]\n\n"
        "The course's tools (see parvel-server(8)):\n"
        "  parvel-server import USERSFILE ROSTER.csv --passwords OUT.csv [--reset-passwords]\n"
        "  parvel-server import USERSFILE ROSTER.csv --pam\n"
        "  parvel-server users USERSFILE\n"
        "  parvel-server deluser USERSFILE USER\n"
        "  parvel-server collect --root DIR [--users USERSFILE] [--classes FILE] [--all-versions] [--group NAME]\n"
        "                        CLASS OUT\n"
        "  parvel-server check --users FILE [--classes FILE]"));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    // The one source of the defaults: both the help texts and the values used when an option is
    // absent come from here, so a default is changed in ServerConfig and not in this function.
    const ServerConfig defaults;
    // The default makes a round trip, written by endpointText() and read back by parseEndpoint()
    // below, so those two must keep to the same form.
    const QCommandLineOption listenOption = optionWithDefault(QStringLiteral("listen"),
        QStringLiteral("Address and port to listen on; port 0 picks a free one"), QStringLiteral("ADDR:PORT"),
        endpointText(defaults.listen.address, defaults.listen.port));
    const QCommandLineOption rootOption(QStringLiteral("root"),
        QStringLiteral("Folder that holds the handed-in files (made when missing)."), QStringLiteral("DIR"));
    const QCommandLineOption usersOption(QStringLiteral("users"),
        QStringLiteral("The users file: one line user:hash:Full Name:CLASS[,CLASS...]."), QStringLiteral("FILE"));
    // The default comes back through Numbers::read(). One outside the bounds given there would
    // make the server refuse to start even when the option was not typed.
    const QCommandLineOption maxUploadOption = optionWithDefault(QStringLiteral("max-upload"),
        QStringLiteral("Largest file a student may hand in"), QStringLiteral("BYTES"),
        QString::number(defaults.maxUpload));
    // The inner arg() fills in the upper bound before optionWithDefault() adds the default, so the
    // two numbers cannot change places.
    const QCommandLineOption idleOption = optionWithDefault(QStringLiteral("idle-timeout"),
        QStringLiteral("Close connections silent for this long; 0 never, at most %1").arg(MaxIdleSeconds),
        QStringLiteral("SECONDS"), QString::number(seconds(defaults.idleTimeout)));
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
    const QCommandLineOption maxSessionsOption = optionWithDefault(QStringLiteral("max-sessions-per-user"),
        QStringLiteral("Connections one student may have logged in at once"), QStringLiteral("COUNT"),
        QString::number(defaults.maxSessionsPerUser));
    const QCommandLineOption maxPendingOption = optionWithDefault(QStringLiteral("max-pending-per-address"),
        QStringLiteral("Connections from one address that may be open before they log in"), QStringLiteral("COUNT"),
        QString::number(defaults.maxPendingPerAddress));
    const QCommandLineOption maxUploadTimeOption = optionWithDefault(QStringLiteral("max-upload-time"),
        QStringLiteral("An upload must be whole this long after its PUT, or it is refused; at most %1")
            .arg(MaxIdleSeconds),
        QStringLiteral("SECONDS"), QString::number(seconds(defaults.maxUploadTime)));
    // Lends only its versionsPerFile as a default; the history's bytes follow --max-bytes instead.
    const HistoryLimits history;
    const QCommandLineOption keepVersionsOption = optionWithDefault(QStringLiteral("keep-versions"),
        QStringLiteral("Earlier versions of each file kept in the history; the oldest beyond go; 0 no limit"),
        QStringLiteral("COUNT"), QString::number(history.versionsPerFile));
    // Made without optionWithDefault(), as its default is the value of another option and is known
    // only after parsing. isSet() decides further down.
    const QCommandLineOption maxHistoryBytesOption(QStringLiteral("max-history-bytes"),
        QStringLiteral("Bytes each student's history in each class may take, each version counted in whole blocks "
                       "of %1 bytes; the oldest beyond go; 0 no limit (default: the same as --max-bytes).")
            .arg(HistoryBlock),
        QStringLiteral("BYTES"));
    parser.addOptions({maxConnectionsOption, maxFilesOption, maxBytesOption, keepVersionsOption, maxHistoryBytesOption,
                       maxSessionsOption, maxPendingOption, maxUploadTimeOption});
    const QCommandLineOption classesOption(QStringLiteral("classes"),
        QStringLiteral("The classes file: deadlines (CLASS closes YYYY-MM-DDTHH:MM, CLASS late-until YYYY-MM-DDTHH:MM), "
                       "extensions (CLASS extend USER YYYY-MM-DDTHH:MM [late-until YYYY-MM-DDTHH:MM]), checks "
                       "(CLASS check PROGRAM [ARGUMENT...]) and limits (CLASS max-submissions COUNT)."),
        QStringLiteral("FILE"));
    const QCommandLineOption groupOption(QStringLiteral("group"),
        QStringLiteral("Make new hand-ins readable by this group, such as the graders'."), QStringLiteral("NAME"));
    const QCommandLineOption pamServiceOption = optionWithDefault(QStringLiteral("pam-service"),
        QStringLiteral("PAM service that checks the passwords of the users file's @pam accounts"),
        QStringLiteral("NAME"), QLatin1String(DefaultPamService));
    const QCommandLineOption pamTimeoutOption = optionWithDefault(QStringLiteral("pam-timeout"),
        QStringLiteral("A PAM check that has not answered after this long could not be made, and the login is refused "
                       "(and logged as not checked); at most %1").arg(MaxPamSeconds),
        QStringLiteral("SECONDS"), QString::number(seconds(defaults.passwords.pamTimeLimit)));
    parser.addOptions({classesOption, groupOption, pamServiceOption, pamTimeoutOption});
    // The limits of the classes' checks (the classes file's "CLASS check PROGRAM").
    SandboxLimits checkLimits;
    // This copy only supplies the default texts; options.checkLimits is filled from the parsed
    // numbers at the end. The figure must not be below MinCheckMemory, or a start without
    // --check-memory would be refused.
    checkLimits.memory = defaultCheckMemory(QThread::idealThreadCount()); // a check at a time on each core
    const QCommandLineOption checkTimeOption = optionWithDefault(QStringLiteral("check-time"),
        QStringLiteral("A check of a hand-in is stopped after this long, and the hand-in refused; at most %1")
            .arg(MaxCheckSeconds),
        QStringLiteral("SECONDS"), QString::number(seconds(checkLimits.time)));
    const QCommandLineOption checkMemoryOption = optionWithDefault(QStringLiteral("check-memory"),
        QStringLiteral("Memory a check may hold, all its processes and the files it writes into memory together "
                       "(each process's address space alone where no cgroup can be made); at least %1; the default "
                       "keeps the checks running at once within a quarter of this machine's memory")
            .arg(MinCheckMemory),
        QStringLiteral("BYTES"), QString::number(checkLimits.memory));
    parser.addOptions({checkTimeOption, checkMemoryOption});
    // A switch without a value, and a negative one: setting it turns config.announceExtensions
    // off.
    const QCommandLineOption plainOption(QStringLiteral("no-extensions"),
        QStringLiteral("Greet without announcing what Parvel clients may use beyond the plain protocol "
                       "(the whole upload at once, the upload limit, reasons shown), so that they pace "
                       "uploads five lines at a time and refuse files over 102400 bytes themselves."));
    parser.addOption(plainOption);
    // TLS: the listener speaks nothing else, and a plain listener is there only when asked for.
    const QCommandLineOption tlsCertOption(QStringLiteral("tls-cert"),
        QStringLiteral("Speak TLS with this certificate (PEM, followed by the rest of its chain), read again when "
                       "it changes. A relative FILE is a credential in $CREDENTIALS_DIRECTORY when systemd gives one."),
        QStringLiteral("FILE"));
    const QCommandLineOption tlsKeyOption(QStringLiteral("tls-key"),
        QStringLiteral("The certificate's private key (PEM, without a passphrase)."), QStringLiteral("FILE"));
    const QCommandLineOption plainListenOption(QStringLiteral("plain-listen"),
        QStringLiteral("Listen here too, in plain text, for clients without TLS; their logins are logged as such."),
        QStringLiteral("ADDR:PORT"));
    parser.addOptions({tlsCertOption, tlsKeyOption, plainListenOption});
    // Behind a load balancer: each listener reads the balancer's header or not, as asked.
    const QCommandLineOption proxyOption(QStringLiteral("proxy-protocol"),
        QStringLiteral("Every connection to --listen begins with a load balancer's PROXY protocol header (HAProxy's "
                       "send-proxy or send-proxy-v2), and the client it names is the one logged and limited; a "
                       "connection without one is refused. Only the balancer may be able to reach this listener."));
    const QCommandLineOption plainProxyOption(QStringLiteral("plain-proxy-protocol"),
        QStringLiteral("The same for the --plain-listen listener, which otherwise takes clients directly."));
    parser.addOptions({proxyOption, plainProxyOption});
    const QCommandLineOption receiptKeyOption(QStringLiteral("receipt-key"),
        QStringLiteral("Sign a receipt of every verdict on a hand-in with this Ed25519 key (parvel-server receipt-key "
                       "new FILE), which clients keep. Every server of one --root shares the key. A relative FILE is "
                       "a credential in $CREDENTIALS_DIRECTORY when systemd gives one."),
        QStringLiteral("FILE"));
    // The default is turned from UTF-8 into text here and back into UTF-8 when read, and meets the
    // same test as a typed name.
    const QCommandLineOption serverNameOption = optionWithDefault(QStringLiteral("server-name"),
        QStringLiteral("The name receipts give as their server, the one the course publishes the key under: the same "
                       "for every server of one --root (the name students connect to)"),
        QStringLiteral("NAME"), QString::fromUtf8(defaultServerName()));
    parser.addOptions({receiptKeyOption, serverNameOption});
    const QCommandLineOption staffOption(QStringLiteral("staff"),
        QStringLiteral("Who may see the staff page: a file in the users file's form (user:hash:Full Name:CLASS,...), "
                       "each line staff of the classes it names; parvel-server adduser and import work on it."),
        QStringLiteral("FILE"));
    const QCommandLineOption staffListenOption(QStringLiteral("staff-listen"),
        QStringLiteral("Serve the staff page here, through TLS with the certificate of --tls-cert; without one, only "
                       "on a loopback address, for a reverse proxy that speaks TLS."),
        QStringLiteral("ADDR:PORT"));
    parser.addOptions({staffOption, staffListenOption});

    // parse() only reports, where process() would print the error and exit by itself with its own
    // code. That keeps ExitUsage and the hint at --help, but leaves --help and --version to be
    // handled here.
    if (!parser.parse(arguments))
        return usageError(parser.errorText());
    // Neither showHelp() nor showVersion() returns. Both come before the test for --users and
    // --root, so they work alone; an unknown option beside them is still an error, as parse() has
    // failed by then.
    if (parser.isSet(helpOption))
        parser.showHelp(EXIT_SUCCESS);
    if (parser.isSet(versionOption))
        parser.showVersion();
    // No option takes a bare word, and subcommands are not handled here, so a stray word, such as
    // a misspelt subcommand, is refused instead of being ignored.
    if (!parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("unexpected argument: ") + parser.positionalArguments().first());

    ServerOptions options;
    ServerConfig &config = options.config;
    const std::optional<Endpoint> listen = parseEndpoint(parser.value(listenOption));
    if (!listen)
        return usageError(QStringLiteral("--listen wants ADDR:PORT with an IP address, not ") + parser.value(listenOption));
    config.listen = *listen;
    // These two have no default, so isSet() is what tells whether they were given.
    if (!parser.isSet(usersOption) || !parser.isSet(rootOption))
        return usageError(QStringLiteral("--users FILE and --root DIR are both needed"));
    options.usersPath = parser.value(usersOption);
    options.root = parser.value(rootOption);
    // Left out, this and the group come back as empty strings, which ServerOptions takes as
    // "none".
    options.classesPath = parser.value(classesOption);
    options.group = parser.value(groupOption);
    // The name of a file in /etc/pam.d.
    options.pamService = parser.value(pamServiceOption).toLocal8Bit();
    // A slash could lead out of /etc/pam.d, as in "../name", and a zero byte would cut the name
    // short for a reader of C strings.
    if (options.pamService.isEmpty() || options.pamService.contains('/') || options.pamService.contains('\0'))
        return usageError(QStringLiteral("--pam-service wants the name of a file in /etc/pam.d, not \"")
                          + parser.value(pamServiceOption) + u'"');
    config.announceExtensions = !parser.isSet(plainOption);
    // Unequal means that exactly one was given. Past this point the tests for TLS look at the
    // certificate alone.
    if (parser.isSet(tlsCertOption) != parser.isSet(tlsKeyOption))
        return usageError(QStringLiteral("--tls-cert FILE and --tls-key FILE go together"));
    // Resolved before the listeners are examined, since their tests ask whether the certificate is
    // empty; credentialPath() leaves an empty name empty.
    options.tlsCertificate = credentialPath(parser.value(tlsCertOption));
    options.tlsKey = credentialPath(parser.value(tlsKeyOption));
    if (parser.isSet(plainListenOption)) {
        // Without a certificate --listen itself speaks plain text, so there is no TLS listener to
        // stand beside.
        if (options.tlsCertificate.isEmpty())
            return usageError(QStringLiteral("--plain-listen adds a listener beside the TLS one, and needs --tls-cert "
                                             "and --tls-key"));
        options.plainListen = parseEndpoint(parser.value(plainListenOption));
        // Returning here keeps the rule that an empty plainListen means the option was not given,
        // on which the test of --plain-proxy-protocol relies.
        if (!options.plainListen)
            return usageError(QStringLiteral("--plain-listen wants ADDR:PORT with an IP address, not ")
                              + parser.value(plainListenOption));
    }

    options.receiptKey = credentialPath(parser.value(receiptKeyOption));
    options.serverName = parser.value(serverNameOption).toUtf8();
    // The length is counted in UTF-8 bytes, not letters: 127 letters of two bytes each make 254
    // and are refused.
    if (options.serverName.isEmpty() || options.serverName.contains(' ') || options.serverName.contains(',')
        || options.serverName.contains('"') || options.serverName.size() > 253)
        return usageError(QStringLiteral("--server-name wants a name without blanks, commas or quotes"));
    // Asks isSet(), because the name itself is filled from the default even when nobody typed it.
    if (parser.isSet(serverNameOption) && !parser.isSet(receiptKeyOption))
        return usageError(QStringLiteral("--server-name names the server in its receipts, and needs --receipt-key"));

    if (parser.isSet(staffOption) != parser.isSet(staffListenOption))
        return usageError(QStringLiteral("--staff FILE and --staff-listen ADDR:PORT go together"));
    if (parser.isSet(staffListenOption)) {
        options.staffPath = parser.value(staffOption);
        options.staffListen = parseEndpoint(parser.value(staffListenOption));
        if (!options.staffListen)
            return usageError(QStringLiteral("--staff-listen wants ADDR:PORT with an IP address, not ")
                              + parser.value(staffListenOption));
        // Without TLS the page would cross the network readable by others, so the address must be
        // a loopback one. The wildcard address is not, as it also takes connections from outside.
        // With a certificate any address will do.
        if (options.tlsCertificate.isEmpty() && !options.staffListen->address.isLoopback())
            return usageError(QStringLiteral("--staff-listen speaks plain text only on a loopback address, for a "
                                             "reverse proxy; give --tls-cert and --tls-key to serve it elsewhere"));
    }

    config.proxyProtocol = parser.isSet(proxyOption);
    config.plainProxyProtocol = parser.isSet(plainProxyOption);
    // Must come after plainListen has been read above.
    if (config.plainProxyProtocol && !options.plainListen)
        return usageError(QStringLiteral("--plain-proxy-protocol is for the listener of --plain-listen, which is not there"));

    constexpr qint64 Unbounded = std::numeric_limits<qint64>::max();
    // From here on a wrong value no longer returns at once: read() notes it and hands back a
    // substitute, so `options` must not be used or returned before fault() has been asked.
    Numbers numbers(parser);
    config.maxUpload = numbers.read(maxUploadOption, 0, Unbounded, "a number of bytes");
    // 0 is within the bounds on purpose: it stands for "never", as the help says.
    config.idleTimeout = std::chrono::seconds(numbers.read(idleOption, 0, MaxIdleSeconds, "a number of seconds"));
    // Read before the two shares below, which take it as their upper bound. The limit of an int
    // here makes the narrowing lossless, and for the shares too, as they cannot exceed it.
    config.maxConnections = int(numbers.read(maxConnectionsOption, 1, std::numeric_limits<int>::max(),
                                             "a number of connections"));
    config.quota.maxFiles = numbers.read(maxFilesOption, 0, Unbounded, "a number of files");
    config.quota.maxBytes = numbers.read(maxBytesOption, 0, Unbounded, "a number of bytes");
    options.history.versionsPerFile = numbers.read(keepVersionsOption, 0, Unbounded, "a number of versions");
    // quota.maxBytes must have been read already. --max-bytes 1000 alone gives the history 1000
    // bytes as well, and --max-bytes 0 lifts both limits; an explicit value parts them.
    options.history.bytes = parser.isSet(maxHistoryBytesOption)
        ? numbers.read(maxHistoryBytesOption, 0, Unbounded, "a number of bytes")
        : config.quota.maxBytes;
    // Each a share of the connections: one given must fit them, and a default that does not
    // fit those given (--max-connections 10 against 32 logging in) follows them.
    config.maxSessionsPerUser = parser.isSet(maxSessionsOption)
        ? int(numbers.read(maxSessionsOption, 1, config.maxConnections, "a number of sessions"))
        : std::min(defaults.maxSessionsPerUser, config.maxConnections);
    // isSet() is needed because value() would return the default too, and read() would refuse a
    // default of 32 under --max-connections 10 though nobody typed it. A typed 32 is refused in
    // that case; the default is lowered to 10.
    config.maxPendingPerAddress = parser.isSet(maxPendingOption)
        ? int(numbers.read(maxPendingOption, 1, config.maxConnections, "a number of connections"))
        : std::min(defaults.maxPendingPerAddress, config.maxConnections);
    // Starts at 1, unlike --idle-timeout: there is no value that switches this limit off.
    config.maxUploadTime = std::chrono::seconds(numbers.read(maxUploadTimeOption, 1, MaxIdleSeconds, "a number of seconds"));
    config.passwords.pamTimeLimit = std::chrono::seconds(numbers.read(pamTimeoutOption, 1, MaxPamSeconds, "a number of seconds"));
    options.checkLimits.time = std::chrono::seconds(numbers.read(checkTimeOption, 1, MaxCheckSeconds, "a number of seconds"));
    // The lower bound is also the substitute after a fault, so even then the figure is one that
    // read() would accept.
    options.checkLimits.memory = numbers.read(checkMemoryOption, MinCheckMemory, Unbounded, "a number of bytes");
    // Asked once, after the last read(). A number read below this line would have its fault go
    // unreported.
    if (!numbers.fault().isEmpty())
        return usageError(numbers.fault());
    return options;
}

} // namespace server
