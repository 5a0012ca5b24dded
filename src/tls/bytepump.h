// The one byte pump of both programs: it moves bytes over a connected, non-blocking TCP
// descriptor that its owner watches, in plain text or through TLS (tlsstream.h), for the
// client's carrier and the server's connections alike. Each owner keeps its own error
// contract (the window's socket error numbers, the server's log text); the pump says only
// what one move came to.
//
// - A read or a send is one system call (recv, or send that raises no SIGPIPE), taken
//   again after EINTR; EAGAIN is NotNow.
// - Through TLS, the handshake comes first, each step watched for as it asks: the owner
//   calls handshake() again when the descriptor turns readable or writable.
// - A TLS read may have to write first, and a write to read (a key update, say): the pump
//   then watches for what the other one needs, and says so through readWaitsForWrite() and
//   writeWaitsForRead(); when that turns ready, the owner takes the flag
//   (takeReadWaitingForWrite(), takeWriteWaitingForRead()) and goes on with the waiting one.
#pragma once

#include "tls/tlsstream.h"

#include <QSocketNotifier>

#include <memory>
#include <utility>

namespace tls {

class BytePump
{
    Q_DISABLE_COPY_MOVE(BytePump)

public:
    struct Moved
    {
        enum Kind { Bytes, NotNow, Ended, Failed } kind = NotNow;
        qsizetype bytes = 0; // Bytes: how many
        int systemError = 0; // Failed: an errno, or 0 when TLS itself failed (failure())
    };

    // The descriptor stays the owner's, and so do the notifiers watching it.
    BytePump(int descriptor, QSocketNotifier &readable, QSocketNotifier &writable);
    ~BytePump();

    // From now on through TLS, the handshake first. A client's `peer` is the host its
    // certificate must be made for.
    void startTls(const Context &context, Stream::Role role, const QString &peer = {});
    bool isTls() const { return m_stream != nullptr; }
    bool handshaking() const { return m_stream && !m_stream->handshakeDone(); }
    // One step of the handshake; while it waits, the notifiers watch for what it waits for.
    Stream::Step handshake();

    Moved receive(char *into, qsizetype room);
    Moved send(const char *data, qsizetype size);
    // Bytes taken from the system that no read has returned yet (TLS's whole records).
    bool holdsInput() const { return m_stream && m_stream->holdsInput(); }
    // The application protocol the TLS handshake agreed on; empty for none, and in plain text.
    QByteArray protocol() const { return m_stream ? m_stream->protocol() : QByteArray(); }

    bool readWaitsForWrite() const { return m_readWaitsForWrite; }
    bool writeWaitsForRead() const { return m_writeWaitsForRead; }
    bool takeReadWaitingForWrite() { return std::exchange(m_readWaitsForWrite, false); }
    bool takeWriteWaitingForRead() { return std::exchange(m_writeWaitsForRead, false); }

    // Tells the TLS peer that nothing more comes, as far as the system takes it at once.
    void closeTls();
    // Why TLS failed, for a move or step that Failed with no system error.
    Failure failure() const { return m_stream ? m_stream->failure() : Failure{}; }

private:
    int m_descriptor = -1;
    QSocketNotifier &m_readable;
    QSocketNotifier &m_writable;
    std::unique_ptr<Stream> m_stream;
    bool m_readWaitsForWrite = false;
    bool m_writeWaitsForRead = false;
};

} // namespace tls
