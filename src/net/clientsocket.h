// The client socket the main window talks through: a non-blocking TCP client whose
// connect, disconnect, read, write and error events all arrive on the GUI thread.
//
// What the window relies on:
// - open() starts the connect and returns at once; the outcome comes later as connected(),
//   error() or, with TLS, tlsFailed().
// - connected() is followed by writeReady() once. Our writes never find a full buffer (the
//   layer takes any amount), so writeReady() does not come again.
// - readReady() comes from the event loop, never from inside Qt's own read notification,
//   so a handler may open a modal box and a read event that arrives meanwhile is delivered
//   nested inside it. receiveText() returns what has arrived by then, possibly nothing.
// - The peer closing is disconnected(), not an error; data that arrived with the close is
//   delivered as a read event first.
// - The peer resetting the connection is an error, 10054, after a read event for the data
//   that came before it. (Told apart on Linux only: elsewhere a reset is read as a close.)
//   A peer that closed first and then reset what we sent after its close has closed: that
//   is disconnected(), whatever we sent meanwhile.
// - close() ends the connection at once and runs disconnected() before it returns (only
//   when a connection was up).
// - error() carries the classic Windows Sockets number (10061 refused, 10060 timed out,
//   ...). The connection is gone afterwards and no disconnected() follows. A host that
//   cannot be resolved, or a socket that cannot be made, is reported as an error of kind
//   ErrorEvent::Lookup.
// - Received data is buffered up to a bound; a fast peer is held back by TCP instead of
//   filling memory.
// - sendText() puts the text on the wire before it returns, as far as the system takes it;
//   a failure it meets is reported later, from the event loop, after a read event for
//   what had arrived before it. unsentSize() is what the system has not taken yet; it
//   follows from the event loop, and each time some of it has gone, sent() comes (never
//   from inside sendText()).
// - With TLS set for the connection, connected() comes once the TLS handshake is through and
//   the server's certificate has been checked (its chain, its dates, and that it was made
//   for the host connected to); until then the window has sent nothing. Any TLS failure,
//   then or later, is tlsFailed() with its cause, never error(): the connection is gone
//   afterwards, and neither disconnected() nor error() follows. There is no falling back to
//   plain text. A handshake that does not finish within the connect timeout is a failure
//   of TLS too.
//
// Qt's socket makes the connection. On Linux it is then carried on a descriptor of our own,
// plain or through TLS, and Qt's socket lets go of it: Qt asks the system how much is
// waiting before every read, one system call of the four in each of an upload's round
// trips. What carries the bytes sits behind this class as a carrier (carrier.h), so that the
// contract above is kept in one place, whatever carries them.
#pragma once

#include "tls/tlsfailure.h"

#include <QAbstractSocket>
#include <QObject>
#include <QTimer>

namespace net {

class Carrier;
struct StreamEnd;

// Windows Sockets error numbers, as the window's messages quote them.
namespace wsa {
inline constexpr int WouldBlock = 10035;
inline constexpr int ConnectionRefused = 10061;
inline constexpr int TimedOut = 10060;
inline constexpr int ConnectionReset = 10054;
inline constexpr int HostUnreachable = 10065;
inline constexpr int ConnectionAborted = 10053;
inline constexpr int NetworkDown = 10050;
inline constexpr int NetworkUnreachable = 10051;
inline constexpr int HostNotFound = 11001;
inline constexpr int AccessDenied = 10013;
inline constexpr int NoBufferSpace = 10055;
inline constexpr int AddressInUse = 10048;
inline constexpr int AddressNotAvailable = 10049;
inline constexpr int AddressFamilyNotSupported = 10047;
inline constexpr int MessageTooLong = 10040;
inline constexpr int InvalidArgument = 10022;
} // namespace wsa

int windowsSocketError(QAbstractSocket::SocketError error);
// The number for an errno value that a read or a send of the connection met.
int windowsSocketErrorOfSystem(int error);

class ClientSocket final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ClientSocket)

public:
    enum class ErrorEvent { General, Send, Receive, Connect, Disconnect, Accept, Lookup };
    Q_ENUM(ErrorEvent)

    static constexpr int DefaultConnectTimeoutMs = 30000;
    static constexpr qint64 ReadBufferSize = 256 * 1024;

    explicit ClientSocket(QObject *parent = nullptr);
    ~ClientSocket() override;

    void setHost(const QString &host) { m_host = host; }
    QString host() const { return m_host; }
    void setPort(quint16 port) { m_port = port; }
    quint16 port() const { return m_port; }
    // For the connections opened from now on: TLS or plain text, and the PEM file of
    // certificates to trust besides the system's (empty for none).
    void setTls(bool on, const QString &trustFile = {})
    {
        m_tls = on;
        m_trustFile = trustFile;
    }
    void setConnectTimeout(int ms) { m_connectTimer.setInterval(ms); }

    void open();
    void close();
    bool isConnected() const;

    QByteArray receiveText();
    void sendText(const QByteArray &text);
    qint64 unsentSize() const;
    // The application protocol the TLS handshake agreed on (tls/tlscontext.h); empty for
    // none, and in plain text. Known from connected() on.
    QByteArray protocol() const;
    // Whether everything received so far has been handed over by a read event: for a driver
    // that must know when the window has taken all that its peer sent.
    bool caughtUp() const;

signals:
    void connected();
    void disconnected();
    void readReady();
    void writeReady();
    void sent();
    void error(net::ClientSocket::ErrorEvent event, int code);
    void tlsFailed(const tls::Failure &failure);

private:
    // What carriers tell the socket (carrier.h).
    friend class Carrier;
    void carrierConnected();
    void carrierReady();
    void carrierReadable();
    void carrierEnded(const StreamEnd &end);
    void carrierSent();

    void queueRead();
    void deliverRead();
    void endStream(const StreamEnd &end);
    void onConnectTimeout();
    void stop();
    void fail(ErrorEvent event, int code);

    Carrier *m_carrier = nullptr; // none while no connection is up or on its way
    QTimer m_connectTimer;
    QTimer m_readTimer;
    QByteArray m_received; // what the last read took, for receiveText()
    QString m_host;
    quint16 m_port = 0;
    bool m_tls = false;
    QString m_trustFile;
    bool m_opening = false;    // between open() and connected(), error() or tlsFailed()
    bool m_up = false;         // between connected() and disconnected(), error() or tlsFailed()
    bool m_readQueued = false; // a read event is on its way through the event loop
    quint64 m_generation = 0;  // counts the connections ended, so that a late event finds its own gone
};

} // namespace net
