#include "server/net/connection.h"

#include "server/common/wipe.h"

#include "wire/bytebuffer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace server {

namespace {

// Replies of a round trip take less than this; a queue that grew beyond it is let go once
// empty, and a smaller one is kept for the next replies.
constexpr qsizetype KeptOutputCapacity = 4096;

// What one read takes from the system, shared by every connection of the thread: a piece of
// every connection's own would be most of what an idle one holds.
char *readPiece()
{
    thread_local std::array<char, Connection::ReadBufferSize> piece;
    return piece.data();
}

} // namespace

Connection::Connection(int descriptor, QObject *parent)
    : QObject(parent),
      m_descriptor(descriptor)
{
    // Replies are small and each is awaited by the client: do not let Nagle hold them back.
    const int on = 1;
    setsockopt(m_descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (getpeername(m_descriptor, reinterpret_cast<sockaddr *>(&peer), &size) == 0) {
        m_peerAddress = QHostAddress(reinterpret_cast<const sockaddr *>(&peer));
        bool isV4 = false;
        if (const quint32 v4 = m_peerAddress.toIPv4Address(&isV4); isV4)
            m_peerAddress = QHostAddress(v4);
        m_peerPort = ntohs(peer.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 *>(&peer)->sin6_port
                                                      : reinterpret_cast<const sockaddr_in *>(&peer)->sin_port);
    }
    m_readNotifier.setSocket(m_descriptor);
    m_writeNotifier.setSocket(m_descriptor);
    connect(&m_readNotifier, &QSocketNotifier::activated, this, &Connection::onReadable);
    connect(&m_writeNotifier, &QSocketNotifier::activated, this, &Connection::onWritable);
    m_readNotifier.setEnabled(true);
}

Connection::~Connection()
{
    close();
}

QByteArray Connection::read(qint64 maxSize)
{
    QByteArray taken;
    if (maxSize >= m_input.size()) {
        taken = std::exchange(m_input, {});
    } else {
        taken = m_input.first(maxSize);
        wire::dropFront(m_input, maxSize);
    }
    if (isOpen() && !m_closing && !m_inputEnded)
        m_readNotifier.setEnabled(true); // there is room again
    return taken;
}

void Connection::onReadable()
{
    const qint64 room = ReadBufferSize - m_input.size();
    if (room <= 0) {
        m_readNotifier.setEnabled(false); // until read() makes room
        return;
    }
    char *piece = readPiece();
    const ssize_t got = ::recv(m_descriptor, piece, size_t(room), MSG_DONTWAIT);
    if (got > 0) {
        wire::appendSized(m_input, QByteArrayView(piece, got));
        wipe(piece, got); // a password leaves a copy of ours in one place at most
        emit readyRead();
    } else if (got == 0) {
        m_inputEnded = true;
        m_readNotifier.setEnabled(false);
        emit inputEnded();
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        fail(errno);
    }
}

QByteArray Connection::peerName() const
{
    const QByteArray host = m_peerAddress.toString().toLatin1();
    const QByteArray port = QByteArray::number(m_peerPort);
    return m_peerAddress.protocol() == QAbstractSocket::IPv6Protocol ? '[' + host + "]:" + port : host + ':' + port;
}

bool Connection::peerHasGone() const
{
    if (!isOpen() || m_failed)
        return true;
    tcp_info info{};
    socklen_t size = sizeof info;
    return getsockopt(m_descriptor, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_CLOSE;
}

void Connection::write(QByteArrayView text)
{
    if (!isOpen() || m_failed)
        return;
    wire::appendSized(m_output, text);
    m_writeNotifier.setEnabled(true);
}

bool Connection::flush()
{
    const qint64 sent = sendQueued();
    if (sent > 0)
        emit bytesWritten(sent);
    return sent > 0;
}

void Connection::onWritable()
{
    flush();
    if (m_closing && m_output.isEmpty() && isOpen()) {
        close();
        emit disconnected();
    }
}

qint64 Connection::sendQueued()
{
    qint64 sent = 0;
    while (isOpen() && !m_failed && sent < m_output.size()) {
        const ssize_t count = ::send(m_descriptor, m_output.constData() + sent, size_t(m_output.size() - sent),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            sent += count;
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else {
            if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                fail(errno);
            break;
        }
    }
    wire::dropFront(m_output, sent);
    if (m_output.isEmpty() && m_output.capacity() > KeptOutputCapacity)
        m_output = QByteArray();
    // While closing, the notification comes back once the queue is out, and closes.
    m_writeNotifier.setEnabled(isOpen() && !m_failed && (!m_output.isEmpty() || m_closing));
    return sent;
}

void Connection::disconnectFromHost()
{
    if (!isOpen() || m_closing)
        return;
    m_closing = true;
    m_readNotifier.setEnabled(false);
    if (!m_output.isEmpty() && !m_failed) {
        m_writeNotifier.setEnabled(true);
        return;
    }
    close();
    emit disconnected();
}

void Connection::abort()
{
    if (!isOpen())
        return;
    close();
    emit disconnected();
}

// The client going away (a reset, or our write after its close) is no failure worth naming.
void Connection::fail(int error)
{
    if (m_failed)
        return;
    m_failed = true;
    if (error != ECONNRESET && error != EPIPE)
        m_error = QString::fromLocal8Bit(std::strerror(error));
    m_readNotifier.setEnabled(false);
    m_writeNotifier.setEnabled(false);
    QMetaObject::invokeMethod(this, &Connection::abort, Qt::QueuedConnection);
}

void Connection::close()
{
    if (!isOpen())
        return;
    m_readNotifier.setEnabled(false);
    m_writeNotifier.setEnabled(false);
    ::close(m_descriptor);
    m_descriptor = -1;
    m_output.clear();
}

} // namespace server
