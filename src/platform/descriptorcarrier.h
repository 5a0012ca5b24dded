// The connection on a descriptor of our own (Linux): one system call a read when what has
// come is less than a piece, which is the rule in a round trip, and sends that go out at
// once. The end of the stream is told apart from a reset here: a failed send is kept for
// the read that follows, and a reset after the peer's close counts as that close.
//
// TLS on the same descriptor (tlscarrier.h) changes only how bytes are moved, through
// receiveSome() and sendSome().
#pragma once

#include "platform/carrier.h"

#include <QSocketNotifier>

namespace platform {

class DescriptorCarrier : public Carrier
{
    Q_DISABLE_COPY_MOVE(DescriptorCarrier)

public:
    // Takes over `descriptor`, a connected TCP socket.
    DescriptorCarrier(ClientSocket &socket, int descriptor);
    ~DescriptorCarrier() override;

    void start() override;
    StreamEnd read(QByteArray &into, qsizetype room) override;
    void send(const QByteArray &text) override;
    qint64 unsent() const override { return m_unsent.size(); }
    void watchForReads() override;
    bool drained() const override;
    StreamEnd timedOut() const override;
    void shut() override;

protected:
    // An errno for what failed in TLS rather than in the system.
    static constexpr int TlsError = -1;

    // One move of bytes: how many (> 0), 0 at the end of the stream (a read only), or -1
    // with `error` set to an errno (EAGAIN: not now) or TlsError.
    virtual qsizetype receiveSome(char *into, qsizetype size, int &error);
    virtual qsizetype sendSome(const char *data, qsizetype size, int &error);
    // Bytes taken from the system that no read has returned yet.
    virtual bool holdsInput() const { return false; }
    // Whether a read that brought `got` of the `asked` bytes may find more at once.
    virtual bool mayReadOn(qsizetype got, qsizetype asked) const { return got == asked; }
    virtual StreamEnd endCausedBy(int error, ClientSocket::ErrorEvent event) const;
    // The descriptor turned readable, or writable, while it was watched for that.
    virtual void onReadable();
    virtual void onWritable();

    // Sends what it can of the unsent text; progress is reported from the event loop.
    void sendUnsent();
    int descriptor() const { return m_descriptor; }

    QSocketNotifier m_readNotifier{QSocketNotifier::Read};
    QSocketNotifier m_writeNotifier{QSocketNotifier::Write};

private:
    void sendSomeUnsent();
    int pendingError() const;

    int m_descriptor = -1;
    QByteArray m_piece;  // what one read takes from the system, kept from read to read
    QByteArray m_unsent; // not yet taken by the system, in order
    // The first failure a send of ours met (an errno), for the read that reports it: a send
    // can take the very error that tells a reset from a close.
    int m_sendError = 0;
    bool m_sending = false; // inside send(), where progress is not reported
};

} // namespace platform
