// TLS over a connected, non-blocking TCP descriptor that stays its owner's: the owner
// watches the descriptor and calls a step again when it turns readable or writable, as the
// step before asked. The stream reads and writes the descriptor itself, one system call at a
// time (recv, and send that raises no SIGPIPE), and never blocks.
//
// Each step says what it came to:
//   Done       `bytes` were moved (read, write), or the handshake is through
//   WantRead   nothing moved; call again once the descriptor is readable
//   WantWrite  nothing moved; call again once it is writable
//   Closed     the peer has ended its stream: its close_notify, or the end of the TCP stream
//              itself (our protocol frames its own data, so a cut is seen there)
//   Failed     a system call failed (`systemError`, an errno), or TLS itself did
//              (`systemError` 0; failure() says why)
//
// A read may take more from the system than it returns; holdsInput() says so, and then the
// next read needs no readable descriptor. (Part of a record, which only more from the
// system completes, does not count.)
#pragma once

#include "tls/tlscontext.h"
#include "tls/tlsfailure.h"

#include <QSocketNotifier>
#include <QString>
#include <QtGlobal>

struct ssl_st;

namespace tls {

class Stream
{
    Q_DISABLE_COPY_MOVE(Stream)

public:
    enum class Role { Client, Server };

    struct Step
    {
        enum Kind { Done, WantRead, WantWrite, Closed, Failed } kind = Done;
        qsizetype bytes = 0;
        int systemError = 0;
    };

    // The descriptor is not closed with the stream.
    Stream(const Context &context, int descriptor, Role role);
    ~Stream();

    // A client's peer: the certificate must be made for `host` (a name, or an address); a
    // name is also told to the server, which may serve several.
    void expectPeer(const QString &host);

    Step handshake();
    bool handshakeDone() const { return m_handshakeDone; }
    Step read(char *into, qsizetype room);
    Step write(const char *data, qsizetype size);
    bool holdsInput() const;
    // The application protocol the handshake agreed on (ALPN); empty for none.
    QByteArray protocol() const;
    // Tells the peer that nothing more comes, as far as the system takes it at once.
    void close();

    // Why the last step Failed with no system error, or why the handshake Closed.
    Failure failure() const { return m_failure; }

    // For the descriptor's read and write functions.
    int descriptor() const { return m_descriptor; }
    void noteSystemError(int error) { m_systemError = error; }

private:
    Step stepOf(int result, size_t moved);
    Failure classify(unsigned long error) const;

    ssl_st *m_ssl = nullptr;
    int m_descriptor = -1;
    int m_systemError = 0; // what the last system call met, for the step that made it
    bool m_handshakeDone = false;
    bool m_closed = false;
    bool m_wantsMore = false; // the last read found only part of a record
    Failure m_failure;
};

// Watches the descriptor for what a handshake step waits for (WantRead or WantWrite), and
// not for the other.
inline void watchForHandshake(Stream::Step::Kind wanted, QSocketNotifier &readable, QSocketNotifier &writable)
{
    readable.setEnabled(wanted == Stream::Step::WantRead);
    writable.setEnabled(wanted == Stream::Step::WantWrite);
}

} // namespace tls
