// The client's settings: where it connects, whether through TLS, and the support address
// its help window gives. The build's values are the defaults (TLS off, so that a server that
// speaks only plain text still works). At start-up the system's settings file and then the
// user's are read over them, a later value winning, and --server, --tls and --tls-ca
// override both for one run. A bad value in a file is ignored with one line on stderr; a
// missing file is no fault.
//
// The files are INI files whose keys stand in the [General] group:
//   ServerHost=handin.example.edu     not empty
//   ServerPort=5166                   a decimal number from 1 to 65535
//   SupportAddress=help@example.edu   not empty
//   Tls=true                          true or false, in any case
//   TlsCaFile=course-ca.pem           not empty; PEM certificates to trust besides the
//                                     system's, a relative path from the file's folder
//   AllowedSigners=course-signers     not empty; the keys the course publishes for its
//                                     signed receipts (ssh-keygen's allowed-signers form),
//                                     a relative path from the file's folder
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace settings {

struct ClientSettings
{
    QString ServerHost;
    quint16 ServerPort = 0;
    QString SupportAddress;
    bool Tls = false;
    QString TlsCaFile = {}; // an absolute path, or empty for none
    QString AllowedSigners = {}; // an absolute path, or empty for none
};

// The files read, in this order; either may be missing.
struct SettingsFiles
{
    QString system;
    QString user;
};

struct ServerAddress
{
    QString host;
    quint16 port = 0;
};

ClientSettings builtIn();
// Where the platform keeps them: /etc/xdg/parvel/parvel.conf and ~/.config/parvel/parvel.conf
// on Linux, after the XDG variables.
SettingsFiles standardFiles();
ClientSettings load(const SettingsFiles &files);

// "HOST:PORT", with an IPv6 address in brackets: "[::1]:5166". Nothing when the text is not
// such a pair.
std::optional<ServerAddress> parseServerAddress(QStringView text);

// Before the application object is made. --help and --version are answered by the command
// line parser, which needs that object; for them it is made on the offscreen platform, so
// that they work without a display.
void preferOffscreenForInfoOptions(int argc, char *argv[]);

// The settings for this run: `files`, then --server, --tls and --tls-ca from the command line. --help and
// --version print and end the program here, as does an unknown option; a bad --server gives
// nothing, after one line on stderr.
std::optional<ClientSettings> forThisRun(const QStringList &arguments, const SettingsFiles &files);

} // namespace settings
