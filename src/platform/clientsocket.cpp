#include "platform/clientsocket.h"

#include <QTcpSocket>

#include <utility>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace platform {

int windowsSocketError(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError: return wsa::ConnectionRefused;
    case QAbstractSocket::RemoteHostClosedError: return wsa::ConnectionReset;
    case QAbstractSocket::HostNotFoundError: return wsa::HostNotFound;
    case QAbstractSocket::SocketAccessError: return wsa::AccessDenied;
    case QAbstractSocket::SocketResourceError: return wsa::NoBufferSpace;
    case QAbstractSocket::SocketTimeoutError: return wsa::TimedOut;
    case QAbstractSocket::DatagramTooLargeError: return wsa::MessageTooLong;
    case QAbstractSocket::NetworkError: return wsa::HostUnreachable;
    case QAbstractSocket::AddressInUseError: return wsa::AddressInUse;
    case QAbstractSocket::SocketAddressNotAvailableError: return wsa::AddressNotAvailable;
    case QAbstractSocket::UnsupportedSocketOperationError: return wsa::AddressFamilyNotSupported;
    case QAbstractSocket::TemporaryError: return wsa::WouldBlock;
    default: return wsa::InvalidArgument;
    }
}

ClientSocket::ClientSocket(QObject *parent)
    : QObject(parent)
    , m_socket(new QTcpSocket(this))
{
    m_socket->setReadBufferSize(ReadBufferSize);
    // A timer due at once, rather than a posted event: the event loop finds it without being
    // woken, which a posted event needs, at two system calls a read.
    m_readTimer.setSingleShot(true);
    m_readTimer.setInterval(0);
    connect(&m_readTimer, &QTimer::timeout, this, &ClientSocket::deliverRead);
    m_connectTimer.setSingleShot(true);
    m_connectTimer.setInterval(DefaultConnectTimeoutMs);
    connect(&m_connectTimer, &QTimer::timeout, this, &ClientSocket::onConnectTimeout);
    connect(m_socket, &QTcpSocket::connected, this, &ClientSocket::onConnected);
    connect(m_socket, &QTcpSocket::readyRead, this, &ClientSocket::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &ClientSocket::onDisconnected);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &ClientSocket::onError);
}

ClientSocket::~ClientSocket()
{
    stop();
}

// Ends whatever connection there is without raising any event: once the flags are down,
// what Qt reports about the teardown is ignored.
void ClientSocket::stop()
{
    ++m_generation;
    m_connectTimer.stop();
    m_opening = m_up = false;
    m_readQueued = false;
    m_readTimer.stop();
    m_socket->abort();
    releaseWatch();
}

void ClientSocket::open()
{
    stop();
    m_opening = true;
    m_connectTimer.start();
    m_socket->connectToHost(m_host, m_port);
}

void ClientSocket::close()
{
    const bool wasUp = m_up;
    stop();
    if (wasUp)
        emit disconnected();
}

bool ClientSocket::isConnected() const
{
    return m_up;
}

QByteArray ClientSocket::receiveText()
{
    return m_socket->readAll();
}

// Out at once, not on a later pass of the event loop: most of what is sent is a line or a
// batch the server answers before anything else can happen.
void ClientSocket::sendText(const QByteArray &text)
{
    if (!m_up || !m_socket->isWritable())
        return; // gone, and the event that says so is on its way
    const qsizetype sent = sendDirect(text);
    if (sent == text.size())
        return;
    m_socket->write(text.constData() + sent, text.size() - sent);
    m_flushing = true;
    m_socket->flush();
    m_flushing = false;
}

// While Qt holds nothing unsent, the text goes to the kernel through the descriptor of our
// own: Qt's write turns its write notification on and then off again around the flush, and
// each turn wakes the event loop for nothing, twice a round trip. Returns how much the
// kernel took; whatever it did not, an error included, takes Qt's way, which keeps the order
// and meets the same error itself.
qsizetype ClientSocket::sendDirect(const QByteArray &text)
{
#ifdef Q_OS_LINUX
    if (m_watch < 0 || m_socket->bytesToWrite() > 0)
        return 0;
    const ssize_t sent = ::send(m_watch, text.constData(), size_t(text.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    return sent > 0 ? qsizetype(sent) : 0;
#else
    Q_UNUSED(text);
    return 0;
#endif
}

// A failure that the write inside sendText() finds is reported from the event loop, like
// every other event, and not inside the caller of sendText(); unless the connection has been
// ended or opened again by then. True when `event` was put off so.
template<typename Event>
bool ClientSocket::deferredFromFlush(Event event)
{
    if (!m_flushing)
        return false;
    QMetaObject::invokeMethod(this, [this, event, generation = m_generation] {
        if (generation == m_generation)
            event();
    }, Qt::QueuedConnection);
    return true;
}

void ClientSocket::onConnected()
{
    m_connectTimer.stop();
    m_opening = false;
    m_up = true;
    // Each batch of an upload is one write answered by the peer before the next: without
    // TCP_NODELAY every round trip waits for the delayed acknowledgement.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
#ifdef Q_OS_LINUX
    m_watch = fcntl(int(m_socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
#endif
    emit connected();
    if (m_up)
        emit writeReady();
}

// Qt does not emit readyRead again while a slot connected to it is still running, so a
// modal box opened from a read handler would block all further reads. The read event is
// therefore raised from the event loop instead.
void ClientSocket::onReadyRead()
{
    if (m_readQueued || !m_up)
        return;
    m_readQueued = true;
    m_readTimer.start();
}

void ClientSocket::deliverRead()
{
    if (!m_readQueued)
        return; // already delivered, or the connection is gone
    m_readQueued = false;
    m_readTimer.stop();
    emit readReady();
}

void ClientSocket::onDisconnected()
{
    if (!m_up)
        return; // closed by us or after an error: already reported
    if (deferredFromFlush([this] { onDisconnected(); }))
        return;
    if (m_readQueued || m_socket->bytesAvailable() > 0) {
        m_readQueued = true;
        deliverRead();
    }
    if (!std::exchange(m_up, false))
        return; // the read handler closed the connection itself
    m_readQueued = false;
    const bool reset = resetByPeer();
    releaseWatch();
    if (reset)
        emit error(ErrorEvent::Receive, wsa::ConnectionReset);
    else
        emit disconnected();
}

// Qt's socket reads a reset (ECONNRESET) as an orderly end of the stream, and has closed
// its descriptor by the time it reports the end. The connection's own state tells, read
// through the descriptor of our own: after the peer's orderly close our side waits for us
// to close too (CLOSE_WAIT), while a reset has ended it (CLOSE). A reset that answered
// something of ours after the peer's close leaves EPIPE behind instead of ECONNRESET: the
// close came first, and counts.
// Elsewhere a reset still counts as a close: Qt reads it as an end of stream on Windows and
// macOS too, and reading the connection's state there would need ways of its own.
bool ClientSocket::resetByPeer() const
{
#ifdef Q_OS_LINUX
    if (m_watch < 0)
        return false;
    tcp_info info{};
    socklen_t infoSize = sizeof info;
    int pending = 0;
    socklen_t pendingSize = sizeof pending;
    return getsockopt(m_watch, IPPROTO_TCP, TCP_INFO, &info, &infoSize) == 0 && info.tcpi_state == TCP_CLOSE
           && getsockopt(m_watch, SOL_SOCKET, SO_ERROR, &pending, &pendingSize) == 0 && pending != EPIPE;
#else
    return false;
#endif
}

// Closing the last descriptor ends the connection in the kernel; Qt's has gone by now or
// goes with abort().
void ClientSocket::releaseWatch()
{
#ifdef Q_OS_LINUX
    if (m_watch >= 0)
        ::close(m_watch);
#endif
    m_watch = -1;
}

void ClientSocket::onError(QAbstractSocket::SocketError socketError)
{
    if (socketError == QAbstractSocket::RemoteHostClosedError || !(m_opening || m_up))
        return;
    if (deferredFromFlush([this, socketError] { onError(socketError); }))
        return;
    const bool cannotStart = socketError == QAbstractSocket::HostNotFoundError
                             || (m_opening && (socketError == QAbstractSocket::SocketResourceError
                                               || socketError == QAbstractSocket::UnsupportedSocketOperationError));
    ErrorEvent event = ErrorEvent::General;
    if (cannotStart)
        event = ErrorEvent::Lookup;
    else if (m_opening)
        event = ErrorEvent::Connect;
    fail(event, windowsSocketError(socketError));
}

void ClientSocket::onConnectTimeout()
{
    if (m_opening)
        fail(ErrorEvent::Connect, wsa::TimedOut);
}

void ClientSocket::fail(ErrorEvent event, int code)
{
    stop();
    emit error(event, code);
}

} // namespace platform
