#include "net/clientsocket.h"

#include "net/carrier.h"
#include "net/qtcarrier.h"

#include <cerrno>
#include <utility>

namespace net {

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
{
    // A timer due at once, rather than a posted event: the event loop finds it without being
    // woken, which a posted event needs, at two system calls a read.
    m_readTimer.setSingleShot(true);
    m_readTimer.setInterval(0);
    connect(&m_readTimer, &QTimer::timeout, this, &ClientSocket::deliverRead);
    m_connectTimer.setSingleShot(true);
    m_connectTimer.setInterval(DefaultConnectTimeoutMs);
    connect(&m_connectTimer, &QTimer::timeout, this, &ClientSocket::onConnectTimeout);
}

ClientSocket::~ClientSocket()
{
    stop();
}

// Ends whatever connection there is without raising any event: the carrier is shut, and
// whatever it still had on its way is dropped.
void ClientSocket::stop()
{
    ++m_generation;
    m_connectTimer.stop();
    m_opening = m_up = false;
    m_readQueued = false;
    m_readTimer.stop();
    m_received.clear();
    if (Carrier *carrier = std::exchange(m_carrier, nullptr)) {
        carrier->shut();
        carrier->deleteLater(); // it may be the caller, somewhere down the stack
    }
}

void ClientSocket::open()
{
    stop();
    m_opening = true;
    m_connectTimer.start();
    auto *connecting = new QtCarrier(*this);
    m_carrier = connecting;
    connecting->connectToHost(m_host, m_port);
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
    return std::exchange(m_received, {});
}

QByteArray ClientSocket::protocol() const
{
    return m_up ? m_carrier->protocol() : QByteArray();
}

bool ClientSocket::caughtUp() const
{
    return !m_readQueued && m_received.isEmpty() && (!m_carrier || m_carrier->drained());
}

void ClientSocket::sendText(const QByteArray &text)
{
    if (m_up)
        m_carrier->send(text);
    // otherwise gone, and the event that says so is on its way
}

void ClientSocket::carrierConnected()
{
    StreamEnd failure;
    Carrier *next = m_carrier->carryOn(m_tls, m_trustFile, m_host, failure);
    if (!next) {
        endStream(failure);
        return;
    }
    if (next != m_carrier) {
        m_carrier->deleteLater();
        m_carrier = next;
    }
    m_carrier->start();
}

qint64 ClientSocket::unsentSize() const
{
    return m_up ? m_carrier->unsent() : 0;
}

void ClientSocket::carrierSent()
{
    if (m_up)
        emit sent();
}

void ClientSocket::carrierReady()
{
    m_connectTimer.stop();
    m_opening = false;
    m_up = true;
    emit connected();
    if (m_up)
        emit writeReady();
}

void ClientSocket::carrierReadable()
{
    queueRead();
}

// Learnt other than by a read: what came before it is delivered first.
void ClientSocket::carrierEnded(const StreamEnd &end)
{
    if (m_up && (m_readQueued || !m_carrier->drained())) {
        m_readQueued = true;
        deliverRead();
    }
    endStream(end);
}

// Read events wait for the event loop: Qt does not emit readyRead again while a slot
// connected to it is still running, so a modal box opened from a read handler would block
// every further read, and a read event must be able to nest in such a box.
void ClientSocket::queueRead()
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
    const StreamEnd end = m_carrier->read(m_received, ReadBufferSize - m_received.size());
    if (end.kind == StreamEnd::None) {
        m_carrier->watchForReads(); // a read that comes while the handler's box is open nests in it
        if (m_received.isEmpty())
            return; // only TLS's own records came, or nothing at all
    } else if (m_received.isEmpty()) {
        endStream(end);
        return;
    } else { // the end follows the read event for what came before it
        QMetaObject::invokeMethod(this, [this, end, generation = m_generation] {
            if (generation == m_generation)
                endStream(end);
        }, Qt::QueuedConnection);
    }
    emit readReady();
}

// The end of the connection, or of the attempt to make it.
void ClientSocket::endStream(const StreamEnd &end)
{
    if (!(m_opening || m_up))
        return; // closed by the read handler, or after an error: already reported
    switch (end.kind) {
    case StreamEnd::None:
        return;
    case StreamEnd::Closed:
        if (m_opening) { // Qt's socket never says this before it has connected
            fail(ClientSocket::ErrorEvent::Connect, wsa::ConnectionReset);
            return;
        }
        stop();
        emit disconnected();
        return;
    case StreamEnd::Failed:
        fail(end.event, end.code);
        return;
    case StreamEnd::TlsFailed:
        stop();
        emit tlsFailed(end.tls);
        return;
    }
}

void ClientSocket::onConnectTimeout()
{
    if (m_opening)
        endStream(m_carrier->timedOut());
}

void ClientSocket::fail(ErrorEvent event, int code)
{
    stop();
    emit error(event, code);
}

} // namespace net
