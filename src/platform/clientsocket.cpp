#include "platform/clientsocket.h"

#include <QTcpSocket>

#include <algorithm>
#include <cerrno>
#include <utility>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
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

int windowsSocketErrorOfSystem(int error)
{
    switch (error) {
    case ECONNRESET: return wsa::ConnectionReset;
    case ETIMEDOUT: return wsa::TimedOut;
    case ECONNREFUSED: return wsa::ConnectionRefused;
    case ECONNABORTED: return wsa::ConnectionAborted;
    case ENETDOWN: return wsa::NetworkDown;
    case ENETUNREACH: return wsa::NetworkUnreachable;
    case ENOBUFS:
    case ENOMEM: return wsa::NoBufferSpace;
    default: return wsa::HostUnreachable;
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
    connect(&m_readNotifier, &QSocketNotifier::activated, this, &ClientSocket::onReadable);
    connect(&m_writeNotifier, &QSocketNotifier::activated, this, &ClientSocket::onWritable);
    m_connectTimer.setSingleShot(true);
    m_connectTimer.setInterval(DefaultConnectTimeoutMs);
    connect(&m_connectTimer, &QTimer::timeout, this, &ClientSocket::onConnectTimeout);
    connect(m_socket, &QTcpSocket::connected, this, &ClientSocket::onConnected);
    connect(m_socket, &QTcpSocket::readyRead, this, &ClientSocket::onReadyRead);
    connect(m_socket, &QTcpSocket::bytesWritten, this, [this] {
        if (m_up && !m_flushing)
            emit sent();
    });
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
    m_readNotifier.setEnabled(false);
    m_writeNotifier.setEnabled(false);
    m_received.clear();
    m_unsent.clear();
    m_sendError = 0;
    m_socket->abort();
    closeOwnDescriptor();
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
    return ownsConnection() ? std::exchange(m_received, {}) : m_socket->readAll();
}

bool ClientSocket::caughtUp() const
{
    if (m_readQueued || !m_received.isEmpty() || m_socket->bytesAvailable() > 0)
        return false;
#ifdef Q_OS_LINUX
    const int descriptor = ownsConnection() ? m_descriptor : int(m_socket->socketDescriptor());
    int waiting = 0;
    return descriptor < 0 || (ioctl(descriptor, FIONREAD, &waiting) == 0 && waiting == 0);
#else
    return true; // what the system holds is not looked at here
#endif
}

// Out at once, not on a later pass of the event loop: most of what is sent is a line or a
// batch the server answers before anything else can happen.
void ClientSocket::sendText(const QByteArray &text)
{
    if (!m_up)
        return; // gone, and the event that says so is on its way
    if (ownsConnection()) {
        m_unsent.append(text);
        if (!m_writeNotifier.isEnabled())
            sendUnsent();
        return;
    }
    if (!m_socket->isWritable())
        return;
    m_socket->write(text);
    m_flushing = true;
    m_socket->flush();
    m_flushing = false;
}

qint64 ClientSocket::unsentSize() const
{
    return ownsConnection() ? m_unsent.size() : m_socket->bytesToWrite();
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
    m_descriptor = fcntl(int(m_socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    if (m_descriptor >= 0)
        carryOnOwnDescriptor();
#endif
    emit connected();
    if (m_up)
        emit writeReady();
}

// Qt has made the connection; from here it is carried on the descriptor of our own, and
// Qt's socket lets go of its copy without a word (the connection lives on in ours). Nothing
// can have been read yet: Qt reads only from the event loop, and connected() comes first.
void ClientSocket::carryOnOwnDescriptor()
{
    constexpr qsizetype ReadPiece = 64 * 1024;
    m_piece.resize(ReadPiece);
    {
        const QSignalBlocker quiet(m_socket);
        m_socket->abort();
    }
    m_readNotifier.setSocket(m_descriptor);
    m_writeNotifier.setSocket(m_descriptor);
    m_readNotifier.setEnabled(true);
}

// Waits for deliverRead(), which reads; meanwhile the descriptor, readable until then, is
// not watched.
void ClientSocket::onReadable()
{
    m_readNotifier.setEnabled(false);
    queueRead();
}

void ClientSocket::queueRead()
{
    if (m_readQueued || !m_up)
        return;
    m_readQueued = true;
    m_readTimer.start();
}

// What the system holds for us, up to the bound, into m_received. One call when it holds
// less than a piece, which is the rule in a round trip: no second call only to learn that
// nothing more has come.
ClientSocket::StreamEnd ClientSocket::readOwn()
{
#ifdef Q_OS_LINUX
    for (;;) {
        const qsizetype piece = std::min<qsizetype>(m_piece.size(), ReadBufferSize - m_received.size());
        if (piece <= 0)
            return {};
        const ssize_t got = ::recv(m_descriptor, m_piece.data(), size_t(piece), MSG_DONTWAIT);
        if (got > 0)
            m_received.append(m_piece.constData(), got);
        if (got == piece)
            continue;
        if (got > 0)
            return {};
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return endCausedBy(errno, ErrorEvent::Receive);
        // The end of the stream, or nothing more for now. Whether either came of a failure
        // is for the error the system still holds, or else the one a send of ours took.
        if (got == 0) {
            if (const int pending = pendingError())
                return endCausedBy(pending, ErrorEvent::Receive);
        }
        if (m_sendError)
            return endCausedBy(m_sendError, ErrorEvent::Send);
        return got == 0 ? StreamEnd{StreamEnd::Closed} : StreamEnd{};
    }
#else
    return {};
#endif
}

// A reset after the peer's close is the kernel's answer to something we sent after it, and
// it reports it as EPIPE instead of ECONNRESET (a reset while the peer had not closed): the
// close came first, and counts. Whoever asks first takes the error, a send of ours or the
// read, which is why both are asked.
ClientSocket::StreamEnd ClientSocket::endCausedBy(int error, ErrorEvent event) const
{
    if (error == EPIPE)
        return {StreamEnd::Closed};
    return {StreamEnd::Failed, event, windowsSocketErrorOfSystem(error)};
}

int ClientSocket::pendingError() const
{
#ifdef Q_OS_LINUX
    int pending = 0;
    socklen_t size = sizeof pending;
    if (m_descriptor >= 0 && getsockopt(m_descriptor, SOL_SOCKET, SO_ERROR, &pending, &size) == 0)
        return pending;
#endif
    return 0;
}

// The end of the stream, once what came before it has been delivered.
void ClientSocket::endStream(StreamEnd end)
{
    if (!m_up)
        return;
    if (end.kind == StreamEnd::Closed) {
        stop();
        emit disconnected();
    } else if (end.kind == StreamEnd::Failed) {
        fail(end.event, end.code);
    }
}

// In order, after what is already waiting. A failure is reported by the read that follows
// from the event loop, which also tells a close from a reset; the descriptor may not turn
// readable with it, since this send may have taken the error the system held.
void ClientSocket::sendUnsent()
{
#ifdef Q_OS_LINUX
    while (!m_unsent.isEmpty()) {
        const ssize_t sent = ::send(m_descriptor, m_unsent.constData(), size_t(m_unsent.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            m_unsent.remove(0, sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        const bool full = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        m_writeNotifier.setEnabled(full);
        if (!full) {
            if (m_sendError == 0)
                m_sendError = sent < 0 ? errno : EPIPE;
            m_unsent.clear();
            queueRead();
        }
        return;
    }
    // Let go of a large upload's buffer; an empty one takes the next text without a copy.
    m_unsent = QByteArray();
#endif
    m_writeNotifier.setEnabled(false);
}

void ClientSocket::onWritable()
{
    const qsizetype before = m_unsent.size();
    sendUnsent();
    if (m_up && m_sendError == 0 && m_unsent.size() < before)
        emit sent();
}

// Qt does not emit readyRead again while a slot connected to it is still running, so a
// modal box opened from a read handler would block all further reads. The read event is
// therefore raised from the event loop instead.
void ClientSocket::onReadyRead()
{
    queueRead();
}

void ClientSocket::deliverRead()
{
    if (!m_readQueued)
        return; // already delivered, or the connection is gone
    m_readQueued = false;
    m_readTimer.stop();
    if (ownsConnection()) {
        const StreamEnd end = readOwn();
        if (end.kind == StreamEnd::None) {
            m_readNotifier.setEnabled(true); // a read that comes while the handler's box is open nests in it
        } else if (m_received.isEmpty()) {
            endStream(end);
            return;
        } else { // the end follows the read event for what came before it
            QMetaObject::invokeMethod(this, [this, end, generation = m_generation] {
                if (generation == m_generation)
                    endStream(end);
            }, Qt::QueuedConnection);
        }
    }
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
    emit disconnected(); // Qt's socket reads a reset as a close too
}

// Closing the last descriptor ends the connection in the kernel; Qt's has gone by now or
// goes with abort().
void ClientSocket::closeOwnDescriptor()
{
#ifdef Q_OS_LINUX
    if (m_descriptor >= 0)
        ::close(m_descriptor);
#endif
    m_descriptor = -1;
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
