#include "platform/descriptorcarrier.h"

#include <algorithm>
#include <cerrno>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr qsizetype ReadPiece = 64 * 1024;

bool notNow(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

} // namespace

DescriptorCarrier::DescriptorCarrier(ClientSocket &socket, int descriptor)
    : Carrier(socket),
      m_descriptor(descriptor)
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

void DescriptorCarrier::start()
{
    m_readNotifier.setEnabled(true);
    ready();
}

qsizetype DescriptorCarrier::receiveSome(char *into, qsizetype size, int &error)
{
    const ssize_t got = ::recv(m_descriptor, into, size_t(size), MSG_DONTWAIT);
    error = got < 0 ? errno : 0;
    return got;
}

qsizetype DescriptorCarrier::sendSome(const char *data, qsizetype size, int &error)
{
    const ssize_t sent = ::send(m_descriptor, data, size_t(size), MSG_NOSIGNAL | MSG_DONTWAIT);
    error = sent < 0 ? errno : 0;
    return sent;
}

// What the system holds for us, up to `room`. One call when it holds less than a piece,
// which is the rule in a round trip: no second call only to learn that nothing more has
// come. What comes is gathered in the piece, which `into` then takes in one append: many
// small appends would grow it in steps, each a new allocation, for every read event.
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
        int error = 0;
        const qsizetype got = receiveSome(m_piece.data() + filled, piece, error);
        if (got > 0)
            filled += got;
        if (got > 0 && mayReadOn(got, piece))
            continue;
        if (filled > 0)
            takeFilled();
        if (got > 0)
            return {};
        if (got < 0 && error == EINTR)
            continue;
        if (got < 0 && !notNow(error))
            return endCausedBy(error, ClientSocket::ErrorEvent::Receive);
        // The end of the stream, or nothing more for now. Whether either came of a failure
        // is for the error the system still holds, or else the one a send of ours took.
        if (got == 0) {
            if (const int pending = pendingError())
                return endCausedBy(pending, ClientSocket::ErrorEvent::Receive);
        }
        if (m_sendError)
            return endCausedBy(m_sendError, ClientSocket::ErrorEvent::Send);
        return got == 0 ? StreamEnd{StreamEnd::Closed, {}, 0, {}} : StreamEnd{};
    }
}

// A reset after the peer's close is the kernel's answer to something we sent after it, and
// it reports it as EPIPE instead of ECONNRESET (a reset while the peer had not closed): the
// close came first, and counts. Whoever asks first takes the error, a send of ours or the
// read, which is why both are asked.
StreamEnd DescriptorCarrier::endCausedBy(int error, ClientSocket::ErrorEvent event) const
{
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
        int error = 0;
        const qsizetype sent = sendSome(m_unsent.constData(), m_unsent.size(), error);
        if (sent > 0) {
            m_unsent.remove(0, sent);
            continue;
        }
        if (sent < 0 && error == EINTR)
            continue;
        const bool full = sent < 0 && notNow(error);
        m_writeNotifier.setEnabled(full);
        if (!full) {
            if (m_sendError == 0)
                m_sendError = sent < 0 ? error : EPIPE;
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
    readable(); // the read itself waits for the read event, from the event loop
}

void DescriptorCarrier::onWritable()
{
    sendUnsent();
}

// A read that comes while the handler's box is open nests in it.
void DescriptorCarrier::watchForReads()
{
    if (holdsInput())
        readable();
    else
        m_readNotifier.setEnabled(m_descriptor >= 0);
}

bool DescriptorCarrier::drained() const
{
    int waiting = 0;
    return !holdsInput()
        && (m_descriptor < 0 || (ioctl(m_descriptor, FIONREAD, &waiting) == 0 && waiting == 0));
}

StreamEnd DescriptorCarrier::timedOut() const
{
    return {StreamEnd::Failed, ClientSocket::ErrorEvent::Connect, wsa::TimedOut, {}};
}

// Closing the last descriptor ends the connection in the kernel; Qt's has gone already.
void DescriptorCarrier::shut()
{
    m_readNotifier.setEnabled(false);
    m_writeNotifier.setEnabled(false);
    m_unsent.clear();
    if (m_descriptor >= 0)
        ::close(m_descriptor);
    m_descriptor = -1;
}

} // namespace platform
