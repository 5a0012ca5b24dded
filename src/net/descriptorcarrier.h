// The connection on a descriptor of our own (Linux), plain or through TLS, its bytes moved
// by the byte pump both programs share (tls/bytepump.h): one system call a read when what
// has come is less than a piece, which is the rule in a round trip, and sends that go out
// at once. The end of the stream is told apart from a reset here: a failed send is kept for
// the read that follows, and a reset after the peer's close counts as that close.
//
// With TLS the handshake comes first, watched like any other wait on the descriptor, so
// that a server that stalls holds up nothing but this connection; nothing of the window's
// goes out before the server's certificate has been checked.
#pragma once

#include "net/carrier.h"
#include "tls/bytepump.h"

#include <QSocketNotifier>

namespace net {

class DescriptorCarrier final : public Carrier
{
    Q_DISABLE_COPY_MOVE(DescriptorCarrier)

public:
    // Takes over `descriptor`, a connected TCP socket. With `tls`, `host` is what the
    // certificate must be made for, and `trustFile` holds certificates to trust besides the
    // system's (empty for none).
    DescriptorCarrier(ClientSocket &socket, int descriptor, bool tls = false, const QString &host = {},
                      const QString &trustFile = {});
    ~DescriptorCarrier() override;

    void start() override;
    StreamEnd read(QByteArray &into, qsizetype room) override;
    void send(const QByteArray &text) override;
    qint64 unsent() const override { return m_unsent.size(); }
    void watchForReads() override;
    bool drained() const override;
    StreamEnd timedOut() const override;
    void shut() override;
    QByteArray protocol() const override { return m_pump.protocol(); }

private:
    void advanceHandshake();
    void failHandshake(const tls::Failure &failure);
    void onReadable();
    void onWritable();
    // Sends what it can of the unsent text; progress is reported from the event loop.
    void sendUnsent();
    void sendSomeUnsent();
    int pendingError() const;
    // What a move that Failed with `error` (an errno, 0 for TLS itself) means.
    StreamEnd endCausedBy(int error, ClientSocket::ErrorEvent event) const;

    int m_descriptor = -1;
    bool m_tls = false;
    QString m_host;
    QString m_trustFile;
    QSocketNotifier m_readNotifier{QSocketNotifier::Read};
    QSocketNotifier m_writeNotifier{QSocketNotifier::Write};
    tls::BytePump m_pump;
    QByteArray m_piece;  // what one read takes from the system, kept from read to read
    QByteArray m_unsent; // not yet taken by the system, in order
    // The first failure a send of ours met (an errno, or -1 for TLS itself), for the read
    // that reports it: a send can take the very error that tells a reset from a close.
    int m_sendError = 0;
    bool m_sending = false; // inside send(), where progress is not reported
};

} // namespace net
