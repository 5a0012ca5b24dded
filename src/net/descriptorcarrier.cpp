#include "net/descriptorcarrier.h"

#include "tls/tlscontext.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace net {

namespace {

constexpr qsizetype ReadPiece = 64 * 1024;
// m_sendError for a send that TLS itself refused.
constexpr int TlsError = -1;

} // namespace

DescriptorCarrier::DescriptorCarrier(ClientSocket &socket, int descriptor, bool tls, const QString &host,
                                     const QString &trustFile)
    : Carrier(socket),
      m_descriptor(descriptor),
      m_tls(tls),
      m_host(host),
      m_trustFile(trustFile),
      m_pump(descriptor, m_readNotifier, m_writeNotifier)
{
    m_piece.resize(ReadPiece);
    m_readNotifier.setSocket(m_descriptor);
    m_writeNotifier.setSocket(m_descriptor);
    connect(&m_readNotifier, &QSocketNotifier::activated, this, [this] {
        m_readNotifier.setEnabled(false); // until the read event has been delivered
        onReadable();
    });
    connect(&m_writeNotifier, &QSocketNotifier::activated, this, &DescriptorCarrier::onWritable);
}

DescriptorCarrier::~DescriptorCarrier()
{
    shut();
}

// The context is made for each connection, so that a change to the file of certificates to
// trust counts from the next connect; the system's store is looked into only as needed.
void DescriptorCarrier::start()
{
    if (!m_tls) {
        m_readNotifier.setEnabled(true);
        ready();
        return;
    }
    const tls::Made made = tls::clientContext(m_trustFile);
    if (!made.context) {
        failHandshake({tls::Cause::TrustFileUnreadable, made.error});
        return;
    }
    m_pump.startTls(made.context, tls::Stream::Role::Client, m_host);
    advanceHandshake();
}

void DescriptorCarrier::advanceHandshake()
{
    const tls::Stream::Step step = m_pump.handshake();
    switch (step.kind) {
    case tls::Stream::Step::Done:
        // Watched before the window hears of it, which may close the connection at once.
        m_readNotifier.setEnabled(true);
        m_writeNotifier.setEnabled(false);
        ready();
        if (m_descriptor >= 0 && m_pump.holdsInput())
            readable(); // what came with the end of the handshake
        return;
    case tls::Stream::Step::WantRead:
    case tls::Stream::Step::WantWrite:
        return; // watched for by the pump
    case tls::Stream::Step::Closed:
        failHandshake(m_pump.failure());
        return;
    case tls::Stream::Step::Failed:
        // A reset or any other failure of the system before TLS was up: the server ended
        // the connection then, and nothing of the window's had gone out.
        if (step.systemError)
            failHandshake({tls::Cause::EndedEarly, QString::fromLocal8Bit(std::strerror(step.systemError))});
        else
            failHandshake(m_pump.failure());
        return;
    }
}

void DescriptorCarrier::failHandshake(const tls::Failure &failure)
{
    m_readNotifier.setEnabled(false);
    m_writeNotifier.setEnabled(false);
    ended({StreamEnd::TlsFailed, ClientSocket::ErrorEvent::Connect, 0, failure});
}

// What the system holds for us, up to `room`. One call when it holds less than a piece,
// which is the rule in a round trip: no second call only to learn that nothing more has
// come. What comes is gathered in the piece, which `into` then takes in one append: many
// small appends would grow it in steps, each a new allocation, for every read event.
// Through TLS a read returns one record at most: it goes on while the library holds whole
// records still. (Going on while the system may hold more would make read events of many
// records, for which the window's buffers would be allocated anew each time.)
StreamEnd DescriptorCarrier::read(QByteArray &into, qsizetype room)
{
    qsizetype filled = 0; // of the piece, not yet in `into`
    const auto takeFilled = [&] {
        into.append(m_piece.constData(), filled);
        room -= filled;
        filled = 0;
    };
    for (;;) {
        const qsizetype piece = std::min<qsizetype>(m_piece.size() - filled, room - filled);
        if (piece <= 0) {
            const bool roomLeft = room - filled > 0;
            takeFilled();
            if (!roomLeft)
                return {};
            continue; // the piece is full, and there is room for more
        }
        const tls::BytePump::Moved moved = m_pump.receive(m_piece.data() + filled, piece);
        if (moved.kind == tls::BytePump::Moved::Bytes) {
            filled += moved.bytes;
            if (m_tls ? m_pump.holdsInput() : moved.bytes == piece)
                continue;
        }
        if (filled > 0)
            takeFilled();
        switch (moved.kind) {
        case tls::BytePump::Moved::Bytes:
            return {};
        case tls::BytePump::Moved::Failed:
            return endCausedBy(moved.systemError, ClientSocket::ErrorEvent::Receive);
        case tls::BytePump::Moved::Ended:
        case tls::BytePump::Moved::NotNow:
            break;
        }
        // The end of the stream, or nothing more for now. Whether either came of a failure
        // is for the error the system still holds, or else the one a send of ours took.
        const bool ended = moved.kind == tls::BytePump::Moved::Ended;
        if (ended) {
            if (const int pending = pendingError())
                return endCausedBy(pending, ClientSocket::ErrorEvent::Receive);
        }
        if (m_sendError)
            return endCausedBy(m_sendError == TlsError ? 0 : m_sendError, ClientSocket::ErrorEvent::Send);
        return ended ? StreamEnd{StreamEnd::Closed, {}, 0, {}} : StreamEnd{};
    }
}

// A reset after the peer's close is the kernel's answer to something we sent after it, and
// it reports it as EPIPE instead of ECONNRESET (a reset while the peer had not closed): the
// close came first, and counts. Whoever asks first takes the error, a send of ours or the
// read, which is why both are asked.
StreamEnd DescriptorCarrier::endCausedBy(int error, ClientSocket::ErrorEvent event) const
{
    if (error == 0)
        return {StreamEnd::TlsFailed, event, 0, m_pump.failure()};
    if (error == EPIPE)
        return {StreamEnd::Closed, {}, 0, {}};
    return {StreamEnd::Failed, event, windowsSocketErrorOfSystem(error), {}};
}

int DescriptorCarrier::pendingError() const
{
    int pending = 0;
    socklen_t size = sizeof pending;
    if (m_descriptor >= 0 && getsockopt(m_descriptor, SOL_SOCKET, SO_ERROR, &pending, &size) == 0)
        return pending;
    return 0;
}

void DescriptorCarrier::send(const QByteArray &text)
{
    m_unsent.append(text);
    if (!m_writeNotifier.isEnabled()) {
        m_sending = true;
        sendUnsent();
        m_sending = false;
    }
}

// In order, after what is already waiting. A failure is reported by the read that follows
// from the event loop, which also tells a close from a reset; the descriptor may not turn
// readable with it, since this send may have taken the error the system held.
void DescriptorCarrier::sendUnsent()
{
    const qsizetype before = m_unsent.size();
    sendSomeUnsent();
    if (!m_sending && m_sendError == 0 && m_unsent.size() < before)
        progressed();
}

void DescriptorCarrier::sendSomeUnsent()
{
    while (!m_unsent.isEmpty() && m_descriptor >= 0) {
        const tls::BytePump::Moved moved = m_pump.send(m_unsent.constData(), m_unsent.size());
        if (moved.kind == tls::BytePump::Moved::Bytes && moved.bytes > 0) {
            m_unsent.remove(0, moved.bytes);
            continue;
        }
        const bool full = moved.kind == tls::BytePump::Moved::NotNow;
        // While TLS waits for a read, a writable descriptor is no news.
        m_writeNotifier.setEnabled(full && !m_pump.writeWaitsForRead());
        if (!full) {
            if (m_sendError == 0) {
                m_sendError = moved.kind == tls::BytePump::Moved::Failed
                    ? (moved.systemError ? moved.systemError : TlsError)
                    : EPIPE;
            }
            m_unsent.clear();
            readable();
        }
        return;
    }
    // Let go of a large upload's buffer; an empty one takes the next text without a copy.
    m_unsent = QByteArray();
    m_writeNotifier.setEnabled(false);
}

void DescriptorCarrier::onReadable()
{
    if (m_pump.handshaking()) {
        advanceHandshake();
        return;
    }
    if (m_pump.takeWriteWaitingForRead())
        sendUnsent();
    readable(); // the read itself waits for the read event, from the event loop
}

void DescriptorCarrier::onWritable()
{
    if (m_pump.handshaking()) {
        advanceHandshake();
        return;
    }
    if (m_pump.takeReadWaitingForWrite()) {
        m_writeNotifier.setEnabled(false);
        readable();
    }
    if (m_pump.writeWaitsForRead()) {
        m_writeNotifier.setEnabled(false); // watching for writable would only spin
        return;
    }
    sendUnsent();
}

// A read that comes while the handler's box is open nests in it.
void DescriptorCarrier::watchForReads()
{
    if (m_pump.holdsInput())
        readable();
    else
        m_readNotifier.setEnabled(m_descriptor >= 0);
}

bool DescriptorCarrier::drained() const
{
    int waiting = 0;
    return !m_pump.holdsInput()
        && (m_descriptor < 0 || (ioctl(m_descriptor, FIONREAD, &waiting) == 0 && waiting == 0));
}

StreamEnd DescriptorCarrier::timedOut() const
{
    if (m_tls) {
        return {StreamEnd::TlsFailed, ClientSocket::ErrorEvent::Connect, 0,
                {tls::Cause::Stalled, QStringLiteral("the TLS handshake did not finish in time")}};
    }
    return {StreamEnd::Failed, ClientSocket::ErrorEvent::Connect, wsa::TimedOut, {}};
}

// Closing the last descriptor ends the connection in the kernel; Qt's has gone already.
// Through TLS the server hears that nothing more comes, as far as the system takes it.
void DescriptorCarrier::shut()
{
    if (m_descriptor >= 0)
        m_pump.closeTls();
    m_readNotifier.setEnabled(false);
    m_writeNotifier.setEnabled(false);
    m_unsent.clear();
    if (m_descriptor >= 0)
        ::close(m_descriptor);
    m_descriptor = -1;
}

} // namespace net
