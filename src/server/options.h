// The server's command line, read into the settings of one run:
//
//   parvel-server --users FILE --root DIR [--listen ADDR:PORT] [--max-upload BYTES]
//                 [--idle-timeout SECONDS] [--max-connections COUNT] [--max-files COUNT]
//                 [--max-bytes BYTES] [--keep-versions COUNT] [--max-history-bytes BYTES]
//                 [--max-sessions-per-user COUNT] [--max-pending-per-address COUNT]
//                 [--max-upload-time SECONDS]
//                 [--classes FILE] [--group NAME] [--pam-service NAME] [--no-extensions]
//                 [--tls-cert FILE --tls-key FILE [--plain-listen ADDR:PORT [--plain-proxy-protocol]]]
//                 [--check-time SECONDS] [--check-memory BYTES] [--proxy-protocol]
//                 [--receipt-key FILE [--server-name NAME]]
//                 [--staff FILE --staff-listen ADDR:PORT]
//
// `parvel-server --help` lists each with its default, which is ServerConfig's.
#pragma once

#include "server/course/sandbox.h"
#include "server/net/serverconfig.h"
#include "server/storage/versions.h"

#include <QString>
#include <QStringList>

#include <variant>

namespace server {

struct ServerOptions
{
    ServerConfig config; // its classes file is left for the caller to load
    QString usersPath;
    QString root;
    QString classesPath; // empty: no deadlines
    QString group;       // empty: hand-ins stay the server's own
    HistoryLimits history;
    QByteArray pamService; // checks the users file's "@pam" accounts
    // The listener's certificate and key, both or neither; empty: plain text. A relative
    // name is that of a credential systemd gives the service, in $CREDENTIALS_DIRECTORY.
    QString tlsCertificate;
    QString tlsKey;
    std::optional<Endpoint> plainListen; // beside the TLS listener
    // The key that signs receipts (course/receiptkey.h), a credential when relative; empty:
    // no receipts. The name they give as their server.
    QString receiptKey;
    QByteArray serverName;
    SandboxLimits checkLimits; // of the classes' checks
    // The staff page (web/staffserver.h): its accounts, in the users file's form, and where it
    // listens; none when empty.
    QString staffPath;
    std::optional<Endpoint> staffListen;
};

// The options, or the exit code after what was wrong has been said on stderr. --help and
// --version print and end the process.
std::variant<ServerOptions, int> parseServerOptions(const QStringList &arguments);

// ADDR:PORT with an IPv4 address, or [IPv6]:PORT.
std::optional<Endpoint> parseEndpoint(const QString &text);
// The form parseEndpoint() reads.
QString endpointText(const QHostAddress &address, quint16 port);

} // namespace server
