// One accepted TCP connection, carried on its descriptor: what a session needs of a socket
// and no more. Qt's socket asks the system how much is waiting before every read, and that
// question is one system call in four of each round trip of an upload; this one reads what
// has come with one call.
//
// - Input is read whenever the descriptor turns readable, into a buffer of at most
//   ReadBufferSize bytes; while it is full the descriptor is not watched, so a client that
//   sends without end is held back by TCP. readyRead() follows each read that brought bytes.
// - Buffers are sized to what they hold, not doubled as they grow, and let go once empty,
//   so an idle connection holds next to nothing.
// - write() queues and watches for room; flush() hands what it can to the system at once.
//   bytesWritten() follows whatever has left, from flush() too.
// - The end of the client's stream (its close, or a shutdown of its sending side) is
//   inputEnded(), once: nothing more is read, and the connection stays open for what is
//   still to be sent, until disconnectFromHost().
// - disconnectFromHost() once the queue is out, abort() and a failure all end in
//   disconnected(), once; a failure reports from the event loop, never inside the call
//   that found it. errorString() names a failure other than the client going away.
// - With TLS, the connection first runs its handshake, waiting on the descriptor like any
//   read or write, so that a client that stalls holds up no other. What is written
//   meanwhile waits until it is through; a failed handshake is a failure named by
//   errorString(), and a connection closed before it is through is closed at once. The
//   bytes then move through TLS, a read still taking what has come with one call, and the
//   close tells the client that nothing more comes.
// - Behind a load balancer, the connection first reads the PROXY protocol header that the
//   balancer sends ahead of the client's bytes (proxyheader.h), and nothing of what follows
//   it, so that the TLS handshake or the session begins with the client's first byte. It
//   looks at what has come without taking it, and takes only the header's bytes. The client
//   named in the header is then the peer; proxyHeaderRead() says so. A header that cannot
//   be one, or a stream that ends inside it, is a failure named by errorString().
#pragma once

#include "server/net/serverconfig.h"
#include "tls/bytepump.h"
#include "tls/tlscontext.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QSocketNotifier>
#include <QString>

#include <memory>

namespace server {

class Connection final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Connection)

public:
    static constexpr qint64 ReadBufferSize = ConnectionMemory::ReadAhead;

    // What the stream begins with: the client's own bytes, or a balancer's PROXY header.
    enum class Opening { ClientBytes, ProxyHeader };

    // Takes over `descriptor`, a connected, non-blocking TCP socket; speaks TLS with
    // `tls` when it is not null.
    explicit Connection(int descriptor, const tls::Context &tls = {}, Opening opening = Opening::ClientBytes,
                        QObject *parent = nullptr);
    ~Connection() override;

    bool isEncrypted() const { return m_pump.isTls(); }
    // The balancer's own connection (its health check), as its header said: the peer is
    // the balancer.
    bool isBalancersOwn() const { return m_balancersOwn; }
    qint64 msecsSinceOpened() const { return m_opened.elapsed(); }

    // -1 once the connection has been closed.
    int socketDescriptor() const { return m_descriptor; }
    bool isOpen() const { return m_descriptor >= 0; }
    // A v4 client of a dual-stack listener has its v4 address. Behind a balancer, the
    // client its header names, once read.
    QHostAddress peerAddress() const { return m_peerAddress; }
    quint16 peerPort() const { return m_peerPort; }
    // "192.0.2.1:5000", "[2001:db8::1]:5000": the client as the log names it.
    QByteArray peerName() const;
    QString errorString() const { return m_error; }

    qint64 bytesAvailable() const { return m_input.size(); }
    // The client has sent all it will send; what was read before is still available.
    bool inputHasEnded() const { return m_inputEnded; }
    // Nobody is left to read what we send: the connection is closed, or the client closed
    // it altogether (not just its sending side) and its system has reset the connection,
    // as it does when data comes for a socket closed with data unread, or after its close.
    bool peerHasGone() const;
    QByteArray read(qint64 maxSize);

    qint64 bytesToWrite() const { return m_output.size(); }
    // What the connection's buffers take in memory.
    qint64 memoryHeld() const { return m_input.capacity() + m_output.capacity(); }
    void write(QByteArrayView text);
    // True when the system took some of the queue.
    bool flush();
    // Sends what is queued, then closes; reads nothing more meanwhile.
    void disconnectFromHost();
    // The same for a connection still in its TLS handshake (or waiting for its balancer's
    // header): what is queued goes once the handshake is through. Nothing else is read; the
    // caller bounds the wait.
    void disconnectWhenSent();
    void abort();

signals:
    void proxyHeaderRead();
    void readyRead();
    void inputEnded();
    void bytesWritten(qint64 bytes);
    void disconnected();

private:
    // One move of bytes, plain or through TLS: how many, or -1: not now, or a failure,
    // which has been reported. `ended` says that the client's stream ended after them.
    qint64 receiveSome(char *into, qint64 room, bool &ended);
    qint64 sendSome(const char *data, qint64 size);
    void failMove(int systemError);
    bool handshaking() const;
    void advanceHandshake();
    // Reads what TLS took from the system and no read has returned yet, from the event loop.
    void queueBufferedRead();
    void readProxyHeader();
    void onReadable();
    void onWritable();
    qint64 sendQueued();
    void fail(int error);
    void failFor(const QString &reason);
    void close();

    int m_descriptor = -1;
    bool m_bufferedReadQueued = false;
    QSocketNotifier m_readNotifier{QSocketNotifier::Read};
    QSocketNotifier m_writeNotifier{QSocketNotifier::Write};
    tls::BytePump m_pump; // moves the bytes, plain or through TLS
    QByteArray m_input;
    QByteArray m_output;
    bool m_closing = false;
    bool m_closeWhenSent = false; // disconnectWhenSent(): closing once the handshake is through
    bool m_inputEnded = false;
    bool m_failed = false;
    QString m_error;
    QHostAddress m_peerAddress;
    quint16 m_peerPort = 0;
    bool m_awaitingHeader = false;
    bool m_balancersOwn = false;
    QByteArray m_header; // what has come of it so far, every byte of it the header's
    QElapsedTimer m_opened;
};

} // namespace server
