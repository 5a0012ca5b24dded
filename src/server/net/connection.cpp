#include "server/net/connection.h"

#include "server/common/wipe.h"
#include "server/net/proxyheader.h"

#include "tls/tlsstream.h"
#include "wire/bytebuffer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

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

Connection::Connection(int descriptor, const tls::Context &tls, Opening opening, QObject *parent)
    : QObject(parent),
      m_descriptor(descriptor),
      m_pump(descriptor, m_readNotifier, m_writeNotifier),
      m_awaitingHeader(opening == Opening::ProxyHeader)
{
    m_opened.start();
    if (tls)
        m_pump.startTls(tls, tls::Stream::Role::Server);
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
    if (isOpen() && !m_closing && !m_inputEnded && !handshaking()) {
        m_readNotifier.setEnabled(true); // there is room again
        queueBufferedRead();
    }
    return taken;
}

bool Connection::handshaking() const
{
    return m_pump.handshaking();
}

void Connection::queueBufferedRead()
{
    if (!m_pump.holdsInput() || m_bufferedReadQueued)
        return;
    m_bufferedReadQueued = true;
    QMetaObject::invokeMethod(this, [this] {
        m_bufferedReadQueued = false;
        if (isOpen() && !m_closing && !m_inputEnded)
            onReadable();
    }, Qt::QueuedConnection);
}

// Looks at what has come, up to the most a header may take, and takes all of it while the
// header is not whole (every byte of it is the header's then), or the header's bytes alone.
void Connection::readProxyHeader()
{
    char *piece = readPiece();
    const qsizetype had = m_header.size();
    const ssize_t seen = ::recv(m_descriptor, piece, size_t(ProxyHeaderMaxSize - had), MSG_PEEK | MSG_DONTWAIT);
    if (seen < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            fail(errno);
        return;
    }
    if (seen == 0) {
        failFor(had == 0 ? QStringLiteral("closed before its PROXY protocol header")
                         : QStringLiteral("closed inside its PROXY protocol header"));
        return;
    }
    if (had == 0)
        m_header.reserve(ProxyHeaderMaxSize); // grown once, no copy of a password left behind
    m_header.append(piece, seen);
    wipe(piece, seen); // what follows the header may be a password
    const Result<std::optional<ProxyHeader>> read = parseProxyHeader(m_header);
    if (!read) {
        wipe(m_header);
        failFor(read.error());
        return;
    }
    const qsizetype take = *read ? (*read)->size - had : qsizetype(seen);
    const ssize_t taken = ::recv(m_descriptor, piece, size_t(take), MSG_DONTWAIT);
    wipe(piece, take);
    if (taken != take) { // they were there a moment ago, and nobody else reads them
        fail(taken < 0 ? errno : EIO);
        return;
    }
    if (!*read)
        return;
    wipe(m_header);
    const ProxyHeader &header = **read;
    if (!header.client.isNull()) {
        m_peerAddress = header.client;
        m_peerPort = header.clientPort;
    }
    m_balancersOwn = header.local;
    m_awaitingHeader = false;
    if (m_closeWhenSent && !handshaking()) {
        disconnectFromHost();
        return;
    }
    // What came behind it is still with the system, and the descriptor readable for it.
    emit proxyHeaderRead();
}

void Connection::onReadable()
{
    if (m_awaitingHeader) {
        readProxyHeader();
        return;
    }
    if (handshaking()) {
        advanceHandshake();
        return;
    }
    if (m_pump.takeWriteWaitingForRead())
        flush();
    const qint64 room = ReadBufferSize - m_input.size();
    if (room <= 0) {
        m_readNotifier.setEnabled(false); // until read() makes room
        return;
    }
    char *piece = readPiece();
    bool ended = false;
    const qint64 got = receiveSome(piece, room, ended);
    if (got > 0) {
        wire::appendSized(m_input, QByteArrayView(piece, got));
        wipe(piece, got); // a password leaves a copy of ours in one place at most
        emit readyRead();
    }
    if (ended && isOpen() && !m_inputEnded) {
        m_inputEnded = true;
        m_readNotifier.setEnabled(false);
        emit inputEnded();
    }
}

// Through TLS, every whole record that came with the one system call is taken, as far as
// there is room: the descriptor would not turn readable again for them.
qint64 Connection::receiveSome(char *into, qint64 room, bool &ended)
{
    qint64 got = 0;
    for (;;) {
        const tls::BytePump::Moved moved = m_pump.receive(into + got, room - got);
        switch (moved.kind) {
        case tls::BytePump::Moved::Bytes:
            got += moved.bytes;
            if (got < room && m_pump.holdsInput())
                continue;
            return got;
        case tls::BytePump::Moved::NotNow:
            return got > 0 ? got : -1; // and onWritable() reads on, should TLS want to write
        case tls::BytePump::Moved::Ended:
            ended = true; // after what came before it
            return got;
        case tls::BytePump::Moved::Failed:
            failMove(moved.systemError);
            return got > 0 ? got : -1;
        }
    }
}

qint64 Connection::sendSome(const char *data, qint64 size)
{
    const tls::BytePump::Moved moved = m_pump.send(data, size);
    switch (moved.kind) {
    case tls::BytePump::Moved::Bytes:
        return moved.bytes;
    case tls::BytePump::Moved::NotNow:
        return -1; // and onReadable() sends on, should TLS want to read
    case tls::BytePump::Moved::Ended:
    case tls::BytePump::Moved::Failed:
        failMove(moved.systemError);
        return -1;
    }
    return -1;
}

// A move that failed: the system's errno, or TLS itself (0).
void Connection::failMove(int systemError)
{
    if (systemError)
        fail(systemError);
    else
        failFor(QStringLiteral("TLS failed: ") + m_pump.failure().detail);
}

void Connection::advanceHandshake()
{
    const tls::Stream::Step step = m_pump.handshake();
    switch (step.kind) {
    case tls::Stream::Step::Done:
        if (m_closeWhenSent) {
            disconnectFromHost();
            return;
        }
        m_readNotifier.setEnabled(!m_closing && !m_inputEnded && m_input.size() < ReadBufferSize);
        m_writeNotifier.setEnabled(!m_output.isEmpty());
        queueBufferedRead(); // what came with the client's last flight
        return;
    case tls::Stream::Step::WantRead:
    case tls::Stream::Step::WantWrite:
        return; // watched for by the pump
    case tls::Stream::Step::Closed:
        failFor(QStringLiteral("the client ended the connection during the TLS handshake"));
        return;
    case tls::Stream::Step::Failed:
        if (step.systemError) {
            fail(step.systemError);
            return;
        }
        const tls::Failure failure = m_pump.failure();
        failFor(QStringLiteral("TLS handshake failed: ") + failure.detail
                + (failure.cause == tls::Cause::NotTls ? QStringLiteral(" (the client does not speak TLS)") : QString()));
        return;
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
    if (handshaking()) {
        advanceHandshake();
        return;
    }
    flush();
    if (m_pump.takeReadWaitingForWrite() && isOpen() && !m_closing && !m_inputEnded)
        onReadable();
    if (m_closing && m_output.isEmpty() && isOpen()) {
        close();
        emit disconnected();
    }
}

qint64 Connection::sendQueued()
{
    if (handshaking())
        return 0; // the queue waits until TLS is up
    qint64 sent = 0;
    while (isOpen() && !m_failed && sent < m_output.size()) {
        const qint64 count = sendSome(m_output.constData() + sent, m_output.size() - sent);
        if (count <= 0)
            break;
        sent += count;
    }
    wire::dropFront(m_output, sent);
    if (m_output.isEmpty() && m_output.capacity() > KeptOutputCapacity)
        m_output = QByteArray();
    // While closing, the notification comes back once the queue is out, and closes; while
    // TLS waits for a read, a writable descriptor is no news.
    m_writeNotifier.setEnabled(isOpen() && !m_failed
                               && (m_pump.readWaitsForWrite()
                                   || (!m_pump.writeWaitsForRead() && (!m_output.isEmpty() || m_closing))));
    return sent;
}

void Connection::disconnectFromHost()
{
    if (!isOpen() || m_closing)
        return;
    m_closing = true;
    m_readNotifier.setEnabled(false);
    // A client that is not through its handshake could not read what is queued.
    if (!m_output.isEmpty() && !m_failed && !handshaking()) {
        m_writeNotifier.setEnabled(true);
        return;
    }
    close();
    emit disconnected();
}

void Connection::disconnectWhenSent()
{
    if (!handshaking() && !m_awaitingHeader) {
        disconnectFromHost();
        return;
    }
    m_closeWhenSent = true;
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

void Connection::failFor(const QString &reason)
{
    if (m_failed)
        return;
    m_failed = true;
    m_error = reason;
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
    if (!m_failed)
        m_pump.closeTls();
    ::close(m_descriptor);
    m_descriptor = -1;
    m_output.clear();
}

} // namespace server
