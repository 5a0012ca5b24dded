// Byte buffers whose memory follows what they hold. QByteArray doubles its allocation as it
// grows, and taking bytes off its front only moves its start, so that a later append may
// grow it again: a buffer that never holds more than N bytes can take 2N and more. These
// keep the data at the start of the allocation and grow it to what is needed, in steps of
// a page.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstring>

namespace wire {

inline constexpr qsizetype BufferStep = 4096;

// Appends `bytes`, growing the allocation to the size needed rounded up to BufferStep.
inline void appendSized(QByteArray &buffer, QByteArrayView bytes)
{
    const qsizetype needed = buffer.size() + bytes.size();
    if (needed > buffer.capacity())
        buffer.reserve((needed + BufferStep - 1) / BufferStep * BufferStep);
    buffer.append(bytes);
}

// Removes the first `count` bytes by moving the rest to the start of the allocation.
inline void dropFront(QByteArray &buffer, qsizetype count)
{
    const qsizetype rest = buffer.size() - count;
    if (rest > 0)
        std::memmove(buffer.data(), buffer.constData() + count, size_t(rest));
    buffer.resize(rest);
}

} // namespace wire
