// What carries one connection's bytes behind the client socket (clientsocket.h): Qt's socket
// while it connects (and, elsewhere than Linux, for good), a descriptor of our own, or TLS
// on that descriptor. The socket keeps its contract and speaks to every carrier through
// this interface alone; a carrier tells the socket what happened through the protected
// calls below. Inside send() it says at most that a read is due, so that whatever ends the
// connection is found by that read, from the event loop.
#pragma once

#include "net/clientsocket.h"
#include "tls/tlsfailure.h"

#include <QByteArray>
#include <QObject>

namespace net {

// How a read found the stream: going on, closed by the peer, failed as `event` and `code`
// say, or failed in TLS as `tls` says.
struct StreamEnd
{
    enum Kind { None, Closed, Failed, TlsFailed } kind = None;
    ClientSocket::ErrorEvent event = ClientSocket::ErrorEvent::General;
    int code = 0;
    tls::Failure tls;
};

class Carrier : public QObject
{
    Q_DISABLE_COPY_MOVE(Carrier)

public:
    explicit Carrier(ClientSocket &socket) : QObject(&socket), m_socket(socket) { }

    // The carrier that takes the connection on once Qt's socket has made it, `tls` or not,
    // `host` being what the certificate must be made for. This one itself, or one on a
    // descriptor of its own (and this one then lets go of the connection). Null, with
    // `failure`, when none can.
    virtual Carrier *carryOn(bool tls, const QString &trustFile, const QString &host, StreamEnd &failure)
    {
        Q_UNUSED(tls);
        Q_UNUSED(trustFile);
        Q_UNUSED(host);
        Q_UNUSED(failure);
        return this;
    }
    // Gets ready to carry what the window sends, at once or after a handshake.
    virtual void start() { ready(); }
    // Appends what has arrived to `into`, `room` bytes at most.
    virtual StreamEnd read(QByteArray &into, qsizetype room) = 0;
    // Puts `text` on the wire before it returns, as far as the system takes it; the rest
    // follows in order. A failure is for the next read to find, and the carrier asks for one.
    virtual void send(const QByteArray &text) = 0;
    // What send() was given that the system has not taken yet.
    virtual qint64 unsent() const = 0;
    // The read event for what was read has been delivered: watch for the next.
    virtual void watchForReads() = 0;
    // Nothing waits to be read, here or in the system.
    virtual bool drained() const = 0;
    // What the connect timeout means before start() has come to ready().
    virtual StreamEnd timedOut() const = 0;
    // Ends the connection at once, without a word to the socket.
    virtual void shut() = 0;
    // The application protocol its TLS handshake agreed on; empty for none.
    virtual QByteArray protocol() const { return {}; }

protected:
    ClientSocket &socket() const { return m_socket; }
    // A carrier that has been replaced or shut may still have news on its way: it is dropped.
    void connected()
    {
        if (isCurrent())
            m_socket.carrierConnected();
    }
    void ready()
    {
        if (isCurrent())
            m_socket.carrierReady();
    }
    void readable()
    {
        if (isCurrent())
            m_socket.carrierReadable();
    }
    void ended(const StreamEnd &end)
    {
        if (isCurrent())
            m_socket.carrierEnded(end);
    }
    // Some of what was unsent has gone; from the event loop, never inside send().
    void progressed()
    {
        if (isCurrent())
            m_socket.carrierSent();
    }

private:
    bool isCurrent() const { return m_socket.m_carrier == this; }

    ClientSocket &m_socket;
};

} // namespace net
