#include "net/qtcarrier.h"

#ifdef Q_OS_LINUX
#include "net/descriptorcarrier.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#endif

namespace net {

QtCarrier::QtCarrier(ClientSocket &socket)
    : Carrier(socket)
{
    m_socket.setReadBufferSize(ClientSocket::ReadBufferSize);
    connect(&m_socket, &QTcpSocket::connected, this, &QtCarrier::onConnected);
    connect(&m_socket, &QTcpSocket::readyRead, this, [this] { readable(); });
    connect(&m_socket, &QTcpSocket::bytesWritten, this, [this] {
        if (!m_sending)
            progressed();
    });
    connect(&m_socket, &QTcpSocket::disconnected, this, &QtCarrier::onDisconnected);
    connect(&m_socket, &QTcpSocket::errorOccurred, this, &QtCarrier::onError);
}

void QtCarrier::connectToHost(const QString &host, quint16 port)
{
    m_socket.connectToHost(host, port);
}

// On Linux the connection goes on on a descriptor of our own, plain or through TLS;
// elsewhere Qt's socket keeps it, and TLS is not offered.
Carrier *QtCarrier::carryOn(bool tls, const QString &trustFile, const QString &host, StreamEnd &failure)
{
#ifdef Q_OS_LINUX
    const int descriptor = takeDescriptor();
    if (descriptor >= 0) {
        return new DescriptorCarrier(socket(), descriptor, tls, host, trustFile);
    }
    if (!tls)
        return this;
    failure = {StreamEnd::TlsFailed, {}, 0, {tls::Cause::Other, QStringLiteral("no file descriptor is left for the connection")}};
    return nullptr;
#else
    Q_UNUSED(trustFile);
    Q_UNUSED(host);
    if (!tls)
        return this;
    failure = {StreamEnd::TlsFailed, {}, 0, {tls::Cause::Other, QStringLiteral("this build has no TLS on this system")}};
    return nullptr;
#endif
}

// Nothing can have been read yet when the connection is handed on: Qt reads only from the
// event loop, and connected() comes first.
int QtCarrier::takeDescriptor()
{
#ifdef Q_OS_LINUX
    const int descriptor = fcntl(int(m_socket.socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    if (descriptor >= 0)
        shut(); // the connection lives on in ours
    return descriptor;
#else
    return -1;
#endif
}

StreamEnd QtCarrier::read(QByteArray &into, qsizetype room)
{
    into.append(m_socket.read(room));
    return {};
}

// Out at once, not on a later pass of the event loop: most of what is sent is a line or a
// batch the server answers before anything else can happen.
void QtCarrier::send(const QByteArray &text)
{
    if (!m_socket.isWritable())
        return;
    m_socket.write(text);
    m_sending = true;
    m_socket.flush();
    m_sending = false;
}

bool QtCarrier::drained() const
{
    if (m_socket.bytesAvailable() > 0)
        return false;
#ifdef Q_OS_LINUX
    int waiting = 0;
    return m_socket.socketDescriptor() < 0
        || (ioctl(int(m_socket.socketDescriptor()), FIONREAD, &waiting) == 0 && waiting == 0);
#else
    return true; // what the system holds is not looked at here
#endif
}

StreamEnd QtCarrier::timedOut() const
{
    return {StreamEnd::Failed, ClientSocket::ErrorEvent::Connect, wsa::TimedOut, {}};
}

// What Qt reports about the teardown is nobody's business any more.
void QtCarrier::shut()
{
    const QSignalBlocker quiet(m_socket);
    m_socket.abort();
}

void QtCarrier::onConnected()
{
    m_connected = true;
    // Each batch of an upload is one write answered by the peer before the next: without
    // TCP_NODELAY every round trip waits for the delayed acknowledgement.
    m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connected();
}

bool QtCarrier::deferredFromSend(const StreamEnd &end)
{
    if (!m_sending)
        return false;
    QMetaObject::invokeMethod(this, [this, end] { ended(end); }, Qt::QueuedConnection);
    return true;
}

// Qt's socket reads a reset as a close too.
void QtCarrier::onDisconnected()
{
    const StreamEnd closed{StreamEnd::Closed, {}, 0, {}};
    if (!deferredFromSend(closed))
        ended(closed);
}

void QtCarrier::onError(QAbstractSocket::SocketError socketError)
{
    if (socketError == QAbstractSocket::RemoteHostClosedError)
        return; // disconnected() follows
    const bool cannotStart = socketError == QAbstractSocket::HostNotFoundError
                             || (!m_connected && (socketError == QAbstractSocket::SocketResourceError
                                                  || socketError == QAbstractSocket::UnsupportedSocketOperationError));
    ClientSocket::ErrorEvent event = ClientSocket::ErrorEvent::General;
    if (cannotStart)
        event = ClientSocket::ErrorEvent::Lookup;
    else if (!m_connected)
        event = ClientSocket::ErrorEvent::Connect;
    const StreamEnd failed{StreamEnd::Failed, event, windowsSocketError(socketError), {}};
    if (!deferredFromSend(failed))
        ended(failed);
}

} // namespace net
