// Decoded bytes of a download on their way to the file. They gather in one block and go
// to the file in one write, so a fast download costs a write per block instead of one per
// line. The block remembers where each line's bytes end: a write that fails part-way is
// still laid at the line whose bytes the file refused, as if each line had been written
// on its own.
#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <optional>
#include <vector>

class QIODevice;

class DownloadBlock
{
public:
    static constexpr qsizetype Capacity = 64 * 1024;

    DownloadBlock();

    qsizetype room() const { return Capacity - m_size; }
    bool isEmpty() const { return m_size == 0; }
    // Where the next decoded bytes go; at least room() bytes.
    uchar *tail() { return reinterpret_cast<uchar *>(m_bytes.data()) + m_size; }
    // The `count` bytes just placed at tail() end one line, or one piece of a longer line.
    void addLine(qsizetype count);

    // Writes the block to `file` and empties it. On failure: how many of its bytes come
    // after the line the file refused, and so were never handed over.
    std::optional<qsizetype> writeTo(QIODevice &file);
    void clear();

private:
    QByteArray m_bytes;
    qsizetype m_size = 0;
    std::vector<qsizetype> m_lineEnds; // within the block, in order
};
