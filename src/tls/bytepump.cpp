/*
 * Moves bytes over one descriptor, by plain system calls until startTls() has made a Stream and
 * through that Stream from then on. Both paths report the same Moved, so a caller need not know
 * which one ran. A TLS move held up by the opposite direction sets its flag and enables the other
 * notifier; the flag stays set until the owner takes it.
 */
#include "tls/bytepump.h"

#include <cerrno>

#include <sys/socket.h>

namespace tls {

namespace {

bool notNow(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

} // namespace

BytePump::BytePump(int descriptor, QSocketNotifier &readable, QSocketNotifier &writable)
    : m_descriptor(descriptor), m_readable(readable), m_writable(writable)
{
}

BytePump::~BytePump() = default;

void BytePump::startTls(const Context &context, Stream::Role role, const QString &peer)
{
    m_stream = std::make_unique<Stream>(context, m_descriptor, role);
    if (role == Stream::Role::Client)
        m_stream->expectPeer(peer);
}

// Dereferences m_stream unchecked, so startTls() has to come first.
Stream::Step BytePump::handshake()
{
    const Stream::Step step = m_stream->handshake();
    if (step.kind == Stream::Step::WantRead || step.kind == Stream::Step::WantWrite)
        watchForHandshake(step.kind, m_readable, m_writable);
    return step;
}

BytePump::Moved BytePump::receive(char *into, qsizetype room)
{
    if (!m_stream) {
        for (;;) {
            // `room` must be above 0: recv() returns 0 for an empty buffer too, and that would
            // read as Ended.
            const ssize_t got = ::recv(m_descriptor, into, size_t(room), MSG_DONTWAIT);
            if (got > 0)
                return {Moved::Bytes, got, 0};
            if (got == 0)
                return {Moved::Ended, 0, 0};
            if (errno == EINTR)
                continue;
            return notNow(errno) ? Moved{} : Moved{Moved::Failed, 0, errno};
        }
    }
    const Stream::Step step = m_stream->read(into, room);
    switch (step.kind) {
    case Stream::Step::Done:
        return {Moved::Bytes, step.bytes, 0};
    case Stream::Step::Closed:
        return {Moved::Ended, 0, 0};
    case Stream::Step::WantWrite:
        m_readWaitsForWrite = true;
        m_writable.setEnabled(true);
        return {};
    // Waiting in the read's own direction needs no flag, and the readable notifier is left as the
    // owner has it.
    case Stream::Step::WantRead:
        return {};
    case Stream::Step::Failed:
        return {Moved::Failed, 0, step.systemError};
    }
    return {};
}

BytePump::Moved BytePump::send(const char *data, qsizetype size)
{
    if (!m_stream) {
        for (;;) {
            const ssize_t sent = ::send(m_descriptor, data, size_t(size), MSG_NOSIGNAL | MSG_DONTWAIT);
            // A short send counts as Bytes; the caller goes on from `bytes`.
            if (sent >= 0)
                return {Moved::Bytes, sent, 0};
            if (errno == EINTR)
                continue;
            return notNow(errno) ? Moved{} : Moved{Moved::Failed, 0, errno};
        }
    }
    const Stream::Step step = m_stream->write(data, size);
    switch (step.kind) {
    case Stream::Step::Done:
        return {Moved::Bytes, step.bytes, 0};
    case Stream::Step::WantWrite:
        return {};
    case Stream::Step::WantRead:
        // Not a writable descriptor but a readable one lets this write go on.
        m_writeWaitsForRead = true;
        m_readable.setEnabled(true);
        return {};
    case Stream::Step::Closed:
        // A closed stream gives the errno that a plain send to a closed connection gives.
        return {Moved::Failed, 0, EPIPE};
    case Stream::Step::Failed:
        return {Moved::Failed, 0, step.systemError};
    }
    return {};
}

void BytePump::closeTls()
{
    if (m_stream)
        m_stream->close();
}

} // namespace tls
