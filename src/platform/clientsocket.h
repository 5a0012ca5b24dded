// The client socket the main window talks through: a non-blocking TCP client whose
// connect, disconnect, read, write and error events all arrive on the GUI thread.
//
// What the window relies on:
// - open() starts the connect and returns at once; the outcome comes later as connected()
//   or error().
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
//
// Qt's socket makes the connection. On Linux the connection is then carried on a descriptor
// of our own, and Qt's socket lets go of it: Qt asks the system how much is waiting before
// every read, one system call of the four in each of an upload's round trips.
#pragma once

#include <QAbstractSocket>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

class QTcpSocket;

namespace platform {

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
    void setConnectTimeout(int ms) { m_connectTimer.setInterval(ms); }

    void open();
    void close();
    bool isConnected() const;

    QByteArray receiveText();
    void sendText(const QByteArray &text);
    qint64 unsentSize() const;
    // Whether everything received so far has been handed over by a read event: for a driver
    // that must know when the window has taken all that its peer sent.
    bool caughtUp() const;

signals:
    void connected();
    void disconnected();
    void readReady();
    void writeReady();
    void sent();
    void error(platform::ClientSocket::ErrorEvent event, int code);

private:
    // How a read of our own descriptor ended: with the stream going on, with the peer's
    // close, or with a failure to report as `event` and `code`.
    struct StreamEnd
    {
        enum Kind { None, Closed, Failed } kind = None;
        ErrorEvent event = ErrorEvent::General;
        int code = 0;
    };

    void onConnected();
    void onReadyRead();
    void deliverRead();
    void carryOnOwnDescriptor();
    void onReadable();
    void queueRead();
    void onWritable();
    StreamEnd readOwn();
    void endStream(StreamEnd end);
    void sendUnsent();
    void onDisconnected();
    void onError(QAbstractSocket::SocketError socketError);
    void onConnectTimeout();
    void stop();
    void fail(ErrorEvent event, int code);
    StreamEnd endCausedBy(int error, ErrorEvent event) const;
    int pendingError() const;
    void closeOwnDescriptor();
    bool ownsConnection() const { return m_descriptor >= 0; }
    template<typename Event>
    bool deferredFromFlush(Event event);

    QTcpSocket *m_socket = nullptr;
    QTimer m_connectTimer;
    QTimer m_readTimer;
    QSocketNotifier m_readNotifier{QSocketNotifier::Read};
    QSocketNotifier m_writeNotifier{QSocketNotifier::Write};
    QByteArray m_piece;    // what one read takes from the system, kept from read to read
    QByteArray m_received; // read from our own descriptor, for receiveText()
    QByteArray m_unsent;   // not yet taken by the system, in order
    QString m_host;
    quint16 m_port = 0;
    bool m_opening = false;    // between open() and connected() or error()
    bool m_up = false;         // between connected() and disconnected() or error()
    bool m_readQueued = false; // a read event is on its way through the event loop
    bool m_flushing = false;   // inside sendText()'s write
    quint64 m_generation = 0;  // counts the connections ended, so that a late event finds its own gone
    // The first failure a send of ours met on our own descriptor (an errno), for the read
    // that reports it: a send can take the very error that tells a reset from a close.
    int m_sendError = 0;
    // The connection once Qt has made it and let go of it (Linux), or -1: Qt's socket carries it.
    int m_descriptor = -1;
};

} // namespace platform
