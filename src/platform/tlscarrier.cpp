#include "platform/tlscarrier.h"

#include "tls/tlscontext.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform {

TlsCarrier::TlsCarrier(ClientSocket &socket, int descriptor, const QString &host, const QString &trustFile)
    : DescriptorCarrier(socket, descriptor),
      m_host(host),
      m_trustFile(trustFile)
{
}

TlsCarrier::~TlsCarrier() = default;

// The context is made for each connection, so that a change to the file of certificates to
// trust counts from the next connect; the system's store is looked into only as needed.
void TlsCarrier::start()
{
    const tls::Made made = tls::clientContext(m_trustFile);
    if (!made.context) {
        failHandshake({tls::Cause::TrustFileUnreadable, made.error});
        return;
    }
    m_stream = std::make_unique<tls::Stream>(made.context, descriptor(), tls::Stream::Role::Client);
    m_stream->expectPeer(m_host);
    advanceHandshake();
}

void TlsCarrier::advanceHandshake()
{
    const tls::Stream::Step step = m_stream->handshake();
    switch (step.kind) {
    case tls::Stream::Step::Done:
        // Watched before the window hears of it, which may close the connection at once.
        m_readNotifier.setEnabled(true);
        m_writeNotifier.setEnabled(false);
        ready();
        if (descriptor() >= 0 && holdsInput())
            readable(); // what came with the end of the handshake
        return;
    case tls::Stream::Step::WantRead:
    case tls::Stream::Step::WantWrite:
        tls::watchForHandshake(step.kind, m_readNotifier, m_writeNotifier);
        return;
    case tls::Stream::Step::Closed:
        failHandshake(m_stream->failure());
        return;
    case tls::Stream::Step::Failed:
        // A reset or any other failure of the system before TLS was up: the server ended
        // the connection then, and nothing of the window's had gone out.
        if (step.systemError)
            failHandshake({tls::Cause::EndedEarly, QString::fromLocal8Bit(std::strerror(step.systemError))});
        else
            failHandshake(m_stream->failure());
        return;
    }
}

void TlsCarrier::failHandshake(const tls::Failure &failure)
{
    m_readNotifier.setEnabled(false);
    m_writeNotifier.setEnabled(false);
    ended({StreamEnd::TlsFailed, ClientSocket::ErrorEvent::Connect, 0, failure});
}

StreamEnd TlsCarrier::timedOut() const
{
    return {StreamEnd::TlsFailed, ClientSocket::ErrorEvent::Connect, 0,
            {tls::Cause::Stalled, QStringLiteral("the TLS handshake did not finish in time")}};
}

// The server hears that nothing more comes, as far as the system takes it at once.
void TlsCarrier::shut()
{
    if (m_stream && descriptor() >= 0)
        m_stream->close();
    DescriptorCarrier::shut();
}

void TlsCarrier::onReadable()
{
    if (!m_stream || !m_stream->handshakeDone()) {
        advanceHandshake();
        return;
    }
    if (std::exchange(m_writeWaitsForRead, false))
        sendUnsent();
    DescriptorCarrier::onReadable();
}

void TlsCarrier::onWritable()
{
    if (!m_stream || !m_stream->handshakeDone()) {
        advanceHandshake();
        return;
    }
    if (std::exchange(m_readWaitsForWrite, false)) {
        m_writeNotifier.setEnabled(false);
        readable();
    }
    if (m_writeWaitsForRead) {
        m_writeNotifier.setEnabled(false); // watching for writable would only spin
        return;
    }
    sendUnsent();
}

// What TLS wants before it can go on is a wait like any other: EAGAIN, with the descriptor
// watched for what it wants.
qsizetype TlsCarrier::receiveSome(char *into, qsizetype size, int &error)
{
    const tls::Stream::Step step = m_stream->read(into, size);
    error = 0;
    switch (step.kind) {
    case tls::Stream::Step::Done:
        return step.bytes;
    case tls::Stream::Step::Closed:
        return 0;
    case tls::Stream::Step::WantWrite:
        m_readWaitsForWrite = true;
        m_writeNotifier.setEnabled(true);
        error = EAGAIN;
        return -1;
    case tls::Stream::Step::WantRead:
        error = EAGAIN;
        return -1;
    case tls::Stream::Step::Failed:
        error = step.systemError ? step.systemError : TlsError;
        return -1;
    }
    return -1;
}

qsizetype TlsCarrier::sendSome(const char *data, qsizetype size, int &error)
{
    const tls::Stream::Step step = m_stream->write(data, size);
    error = 0;
    switch (step.kind) {
    case tls::Stream::Step::Done:
        return step.bytes;
    case tls::Stream::Step::WantWrite:
        error = EAGAIN;
        return -1;
    case tls::Stream::Step::WantRead:
        // Not a writable descriptor but a readable one lets this write go on.
        m_writeWaitsForRead = true;
        m_readNotifier.setEnabled(true);
        error = EAGAIN;
        return -1;
    case tls::Stream::Step::Closed:
        error = EPIPE;
        return -1;
    case tls::Stream::Step::Failed:
        error = step.systemError ? step.systemError : TlsError;
        return -1;
    }
    return -1;
}

bool TlsCarrier::holdsInput() const
{
    return m_stream && m_stream->holdsInput();
}

// A read returns one record at most: what decides is whether the library holds whole
// records still. (Going on while the system may hold more would make read events of many
// records, for which the window's buffers would be allocated anew each time.)
bool TlsCarrier::mayReadOn(qsizetype got, qsizetype asked) const
{
    Q_UNUSED(got);
    Q_UNUSED(asked);
    return holdsInput();
}

StreamEnd TlsCarrier::endCausedBy(int error, ClientSocket::ErrorEvent event) const
{
    if (error == TlsError)
        return {StreamEnd::TlsFailed, event, 0, m_stream->failure()};
    return DescriptorCarrier::endCausedBy(error, event);
}

} // namespace platform
