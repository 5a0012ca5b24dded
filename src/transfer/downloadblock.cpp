/*
 * Decoded lines gather behind tail(), addLine() moves the tail past each one, and writeTo() hands
 * them all over and starts afresh, whether or not the write succeeded.
 */
#include "transfer/downloadblock.h"

#include <QIODevice>

#include <algorithm>

DownloadBlock::DownloadBlock()
    : m_bytes(Capacity, Qt::Uninitialized)
{
    m_lineEnds.reserve(Capacity / 32); // full data lines; shorter ones grow it once
}

void DownloadBlock::addLine(qsizetype count)
{
    if (count == 0)
        return; // a line without bytes cannot be refused
    m_size += count;
    m_lineEnds.push_back(m_size);
}

std::optional<qsizetype> DownloadBlock::writeTo(QIODevice &file)
{
    const qsizetype size = m_size;
    const qint64 written = size == 0 ? 0 : file.write(m_bytes.constData(), size);
    // With line ends 10, 25 and 40 and 12 bytes written, the first end beyond 12 is 25: the second
    // line was refused, and 15 bytes came after it. A write that returns -1 counts as 0 and so
    // falls to the first line.
    const auto refusedEnd = std::upper_bound(m_lineEnds.cbegin(), m_lineEnds.cend(), std::max<qint64>(written, 0));
    const qsizetype counted = refusedEnd == m_lineEnds.cend() ? size : *refusedEnd;
    clear();
    if (written == size)
        return std::nullopt;
    return size - counted;
}

void DownloadBlock::clear()
{
    m_size = 0;
    m_lineEnds.clear();
}
