#include "wire/linesplitter.h"

#include "wire/bytebuffer.h"

#include <cstring>

namespace wire {

void LineSplitter::append(QByteArrayView data)
{
    compact();
    appendSized(m_buffer, data);
}

bool LineSplitter::takeLine(QByteArrayView &line)
{
    const qsizetype cr = m_buffer.indexOf('\r', m_scanPos);
    if (cr < 0 || cr + 1 >= m_buffer.size()) {
        m_scanPos = cr < 0 ? m_buffer.size() : cr;
        return false;
    }
    line = QByteArrayView(m_buffer.constData() + m_readPos, cr - m_readPos);
    m_readPos = cr + 2;
    m_scanPos = m_readPos;
    return true;
}

bool LineSplitter::takeLine(QByteArray &line)
{
    QByteArrayView view;
    if (!takeLine(view))
        return false;
    line = view.toByteArray();
    return true;
}

bool LineSplitter::hasLine() const
{
    const qsizetype cr = m_buffer.indexOf('\r', m_scanPos);
    return cr >= 0 && cr + 1 < m_buffer.size();
}

void LineSplitter::wipeTaken()
{
    if (m_readPos > 0)
        explicit_bzero(m_buffer.data(), size_t(m_readPos));
}

void LineSplitter::clear()
{
    m_buffer.clear();
    m_readPos = 0;
    m_scanPos = 0;
}

// Drops the lines already taken once they make up most of the buffer: each byte is moved
// at most a bounded number of times, so the cost stays linear.
void LineSplitter::compact()
{
    if (m_readPos == 0)
        return;
    if (m_readPos == m_buffer.size()) {
        m_buffer.resize(0); // keeps the capacity for the next read
    } else if (m_readPos >= 4096 && m_readPos * 2 >= m_buffer.size()) {
        dropFront(m_buffer, m_readPos);
    } else {
        return;
    }
    m_scanPos -= m_readPos;
    m_readPos = 0;
}

} // namespace wire
