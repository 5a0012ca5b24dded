// Why TLS with a peer did not come about, or broke: the cause as whoever is told needs it,
// and the library's own words for the log.
#pragma once

#include <QString>

namespace tls {

enum class Cause {
    NotTrusted,    // the certificate's chain leads to no authority trusted here
    OtherHost,     // the certificate was made for another host name or address
    Expired,
    NotYetValid,
    NotTls,        // what came back is no TLS at all: a plain-text server, or client
    EndedEarly,    // the peer ended the connection before the handshake was through
    Stalled,       // the handshake did not finish in the time allowed
    TrustFileUnreadable, // the file of certificates to trust besides the system's
    Other,         // anything else: a refused version, a broken record, an alert
};

struct Failure
{
    Cause cause = Cause::Other;
    QString detail; // the library's words, for the log and a message's end
};

} // namespace tls
