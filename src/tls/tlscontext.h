// The settings every TLS connection of ours shares, client's and server's alike, and the
// contexts made from them:
//
// - TLS 1.2 at least; for everything else (ciphers, groups, the security level that the
//   system's openssl.cnf sets) the library's own defaults.
// - No renegotiation: the handshake happens once, at the start, so that afterwards a read
//   never has to wait until it can write, nor a write until it can read.
// - No resumed sessions: a client makes one connection a login, and a server keeps no cache
//   or tickets that grow with its clients.
// - A connection's record buffers are let go while it is idle, and a read takes whatever has
//   come, up to what a record buffer holds, in one system call.
#pragma once

#include <QString>

#include <memory>

struct ssl_ctx_st;

namespace tls {

using Context = std::shared_ptr<ssl_ctx_st>;

// A context, or why none could be made (in words for whoever configured it).
struct Made
{
    Context context;
    QString error;
};

// The application protocol (ALPN) that names a server of ours which may be spoken to with
// all that its greeting would announce (wire/announcement.h), so that a client knows it
// when the handshake is through, before it sends its first byte. A client offers it to
// every server; a server of ours that announces its extensions takes it.
inline constexpr char ExtendedProtocol[] = "parvel-ext/1";

// For a client: the peer's certificate must lead to an authority the system trusts, or to
// one of the certificates in `trustFile` (PEM; empty for none).
Made clientContext(const QString &trustFile);

// For a server: the certificate (PEM, perhaps followed by the rest of its chain) and its
// private key (PEM, without a passphrase: nobody is there to type it). With `extended`, it
// takes ExtendedProtocol when a client offers it.
Made serverContext(const QString &certificateFile, const QString &keyFile, bool extended = false);

// The certificate a server context presents, for the log: "CN=handin.example.edu, valid
// until 2027-03-01 12:00 UTC".
QString describeCertificate(const Context &context);

} // namespace tls
