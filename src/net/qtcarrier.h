// Qt's socket as a carrier: it makes every connection, and carries it on where no carrier of
// our own does. Qt emits a failure or the peer's close from inside the write that finds it;
// this carrier passes such news on from the event loop instead.
#pragma once

#include "net/carrier.h"

#include <QTcpSocket>

namespace net {

class QtCarrier final : public Carrier
{
    Q_DISABLE_COPY_MOVE(QtCarrier)

public:
    explicit QtCarrier(ClientSocket &socket);

    void connectToHost(const QString &host, quint16 port);

    Carrier *carryOn(bool tls, const QString &trustFile, const QString &host, StreamEnd &failure) override;
    StreamEnd read(QByteArray &into, qsizetype room) override;
    void send(const QByteArray &text) override;
    qint64 unsent() const override { return m_socket.bytesToWrite(); }
    void watchForReads() override { }
    bool drained() const override;
    StreamEnd timedOut() const override;
    void shut() override;

private:
    void onConnected();
    void onDisconnected();
    void onError(QAbstractSocket::SocketError socketError);
    // Passes `end` on from the event loop when it came from inside send(); true then.
    bool deferredFromSend(const StreamEnd &end);
    // A descriptor of our own for the connection, which Qt's socket then lets go of; -1
    // when none can be had.
    int takeDescriptor();

    QTcpSocket m_socket;
    bool m_connected = false;
    bool m_sending = false;
};

} // namespace net
