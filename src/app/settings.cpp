/*
 * Builds one ClientSettings value in layers, starting with the build's values and laying the two
 * files and then the command line over them. Each layer writes a field only when it holds a usable
 * value for it, so whatever the layer below gave survives a missing or bad entry. Trouble in a
 * file costs a warning and the run goes on, while a bad command line makes forThisRun return
 * nothing. The option definitions are shared by two parsers: one runs before the application
 * object exists and only looks for the help and version options, the other does the real work
 * afterwards.
 */
#include "app/settings.h"

#include "buildsettings.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <algorithm>

namespace settings {

namespace {

// On Linux and the BSDs the native format is an INI file named .conf in the XDG folders;
// elsewhere the native store is no file, and Qt's INI files in the platform's folders serve.
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
constexpr QSettings::Format FileFormat = QSettings::NativeFormat;
#else
constexpr QSettings::Format FileFormat = QSettings::IniFormat;
#endif

constexpr QLatin1StringView ServerOption("server");
constexpr QLatin1StringView TlsOption("tls");
constexpr QLatin1StringView TlsCaOption("tls-ca");

void warn(const QString &text)
{
    // The text goes through "%s", so a percent sign in a path or value is not taken for a format
    // directive.
    qWarning("parvel: %s", qUtf8Printable(text));
}

std::optional<quint16> parsePort(QStringView text)
{
    // The digit test comes first because toUInt would also take a sign or surrounding blanks, as
    // in "+5166". Empty text needs its own test, since all_of is true for an empty range.
    if (text.isEmpty() || !std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;
    bool ok = false;
    const uint port = text.toUInt(&ok);
    // Digits too many for a uint clear ok; "0" and "65536" convert but fall to the range test,
    // which also makes the narrowing below lossless.
    if (!ok || port < 1 || port > 65535)
        return std::nullopt;
    return quint16(port);
}

// Reads the keys `file` holds over `into`.
void readFile(const QString &path, ClientSettings &into)
{
    if (path.isEmpty() || !QFileInfo::exists(path))
        return;
    QSettings file(path, QSettings::IniFormat);
    // The keys are fetched before the status is tested, so that an error met while fetching them
    // is seen too.
    const QStringList keys = file.allKeys();
    if (file.status() != QSettings::NoError) {
        warn(QStringLiteral("%1 cannot be read as a settings file; ignored").arg(path));
        return;
    }
    const auto ignore = [&path](const char *key, const QString &value, const char *why) {
        // All four texts go into one arg call, so a value that itself contains "%4" is shown as
        // written and not filled in.
        warn(QStringLiteral("%1: %2 \"%3\" %4; ignored").arg(path, QLatin1StringView(key), value, QLatin1StringView(why)));
    };
    // The value of `key` as one text; nothing when the file lacks it, or when it holds a list,
    // which is what QSettings makes of a value with an unquoted comma.
    const auto text = [&](const char *key) -> std::optional<QString> {
        // The comparison is case-sensitive: a key spelt serverport counts as absent, without a
        // warning.
        if (!keys.contains(QLatin1StringView(key)))
            return std::nullopt;
        const QVariant value = file.value(QLatin1StringView(key));
        if (value.typeId() == QMetaType::QStringList) {
            ignore(key, value.toStringList().join(u','), "is a list, not one value");
            return std::nullopt;
        }
        return value.toString().trimmed();
    };
    // Leaves the field alone when the key is absent or unusable. With ServerHost=a in the system's
    // file and an empty ServerHost in the user's, "a" stays and one warning is printed.
    const auto nonEmpty = [&](const char *key, QString &field) {
        const std::optional<QString> value = text(key);
        if (!value)
            return;
        if (value->isEmpty())
            ignore(key, *value, "is empty");
        else
            field = *value;
    };

    nonEmpty("ServerHost", into.ServerHost);
    // Host and port are layered separately: a user's file that gives only ServerHost keeps the
    // port of the layer below.
    if (const std::optional<QString> value = text("ServerPort")) {
        if (const std::optional<quint16> port = parsePort(*value))
            into.ServerPort = *port;
        else
            ignore("ServerPort", *value, "is not a port from 1 to 65535");
    }
    nonEmpty("SupportAddress", into.SupportAddress);
    if (const std::optional<QString> value = text("Tls")) {
        if (value->compare(QLatin1StringView("true"), Qt::CaseInsensitive) == 0)
            into.Tls = true;
        else if (value->compare(QLatin1StringView("false"), Qt::CaseInsensitive) == 0)
            into.Tls = false;
        else
            ignore("Tls", *value, "is neither true nor false");
    }
    // A course's certificate is most likely kept beside the file that names it.
    QString trustFile;
    nonEmpty("TlsCaFile", trustFile);
    // The path is read into a local first, so one inherited from the earlier file is not touched
    // when this file names none. From /etc/xdg/parvel/parvel.conf, "course-ca.pem" becomes
    // /etc/xdg/parvel/course-ca.pem; an absolute path stays as it is.
    if (!trustFile.isEmpty())
        into.TlsCaFile = QFileInfo(path).absoluteDir().absoluteFilePath(trustFile);
    QString signers;
    nonEmpty("AllowedSigners", signers);
    if (!signers.isEmpty())
        into.AllowedSigners = QFileInfo(path).absoluteDir().absoluteFilePath(signers);
}

void defineOptions(QCommandLineParser &parser)
{
    // Qt's own options are single-dash words (-platform, -reverse); read as compacted short
    // options, -reverse would ask for the version.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(QStringLiteral("Hand in assignment files to a course's hand-in server."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(QCommandLineOption(
        ServerOption,
        QStringLiteral("Connect to the hand-in server at HOST:PORT for this run, whatever the settings files say. "
                       "An IPv6 address goes in brackets: [::1]:5166."),
        QStringLiteral("HOST:PORT")));
    parser.addOption(QCommandLineOption(
        TlsOption, QStringLiteral("Connect through TLS for this run, whatever the settings files say.")));
    parser.addOption(QCommandLineOption(
        TlsCaOption,
        QStringLiteral("Trust the certificates in FILE (PEM) besides the system's for this run, such as a course's "
                       "own authority or its self-signed certificate."),
        QStringLiteral("FILE")));
}

} // namespace

ClientSettings builtIn()
{
    // The values fill the first three members in declaration order, so reordering the struct would
    // break this; the remaining members keep their defaults.
    return {QString::fromUtf8(BuildSettings::ServerHost), BuildSettings::ServerPort,
            QString::fromUtf8(BuildSettings::SupportAddress)};
}

SettingsFiles standardFiles()
{
    const auto path = [](QSettings::Scope scope) {
        // The QSettings object is made only to ask for its file name; nothing is written through
        // it.
        return QSettings(FileFormat, scope, QStringLiteral("parvel"), QStringLiteral("parvel")).fileName();
    };
    return {path(QSettings::SystemScope), path(QSettings::UserScope)};
}

ClientSettings load(const SettingsFiles &files)
{
    ClientSettings loaded = builtIn();
    readFile(files.system, loaded);
    readFile(files.user, loaded);
    return loaded;
}

std::optional<ServerAddress> parseServerAddress(QStringView text)
{
    QStringView host;
    QStringView rest;
    // Both branches leave the colon at the front of rest, so one test below serves both.
    // "[::1]:5166" has its bracket at 4, giving host "::1" and rest ":5166"; "[::1]" leaves rest
    // empty and is refused.
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(u']');
        if (close < 0)
            return std::nullopt;
        host = text.sliced(1, close - 1);
        rest = text.sliced(close + 1);
    } else {
        // An IPv6 address without brackets leaves an empty host or a port with colons.
        const qsizetype colon = text.indexOf(u':');
        if (colon < 0)
            return std::nullopt;
        host = text.first(colon);
        rest = text.sliced(colon);
    }
    if (host.isEmpty() || !rest.startsWith(u':'))
        return std::nullopt;
    const std::optional<quint16> port = parsePort(rest.sliced(1));
    if (!port)
        return std::nullopt;
    return ServerAddress{host.toString(), *port};
}

void preferOffscreenForInfoOptions(int argc, char *argv[])
{
    QStringList arguments;
    // The program's name is kept as the first entry, because the parser skips that one.
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    QCommandLineParser parser;
    defineOptions(parser);
    // Qt's own options are unknown here; forThisRun reports whatever is really wrong.
    (void)parser.parse(arguments);
    for (const char *option : {"help", "help-all", "version"}) {
        if (parser.isSet(QLatin1StringView(option))) {
            // This has to be set before the application object is made, since that is when the
            // platform is chosen.
            qputenv("QT_QPA_PLATFORM", "offscreen");
            return;
        }
    }
}

std::optional<ClientSettings> forThisRun(const QStringList &arguments, const SettingsFiles &files)
{
    QCommandLineParser parser;
    defineOptions(parser);
    parser.process(arguments);
    // An argument the program would ignore is more likely a mistake than meant.
    if (!parser.positionalArguments().isEmpty()) {
        warn(QStringLiteral("takes no arguments besides its options, not \"%1\"").arg(parser.positionalArguments().join(u' ')));
        return std::nullopt;
    }
    std::optional<ServerAddress> server;
    if (parser.isSet(ServerOption)) {
        // The address is checked before the files are loaded, so a refusal here is not preceded by
        // warnings about them.
        server = parseServerAddress(parser.value(ServerOption));
        if (!server) {
            warn(QStringLiteral("--server wants HOST:PORT, an IPv6 address in brackets and a port from 1 to 65535, "
                                "not \"%1\"").arg(parser.value(ServerOption)));
            return std::nullopt;
        }
    }
    ClientSettings chosen = load(files);
    if (server) {
        chosen.ServerHost = server->host;
        chosen.ServerPort = server->port;
    }
    // The option carries no value, so it can turn TLS on over a file's Tls=false but never off.
    if (parser.isSet(TlsOption))
        chosen.Tls = true;
    if (parser.isSet(TlsCaOption)) {
        if (parser.value(TlsCaOption).isEmpty()) {
            warn(QStringLiteral("--tls-ca wants a file of PEM certificates"));
            return std::nullopt;
        }
        // A relative path counts from the working directory here, not from a settings file's
        // folder. Naming a certificate file does not itself turn TLS on.
        chosen.TlsCaFile = QFileInfo(parser.value(TlsCaOption)).absoluteFilePath();
    }
    return chosen;
}

} // namespace settings
