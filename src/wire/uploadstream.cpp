/*
 * Turns file bytes into hexadecimal text and cuts that text into batches. The builder carries the
 * sum, hash and line fill from block to block, so finish belongs after the last addData and before
 * takeText. Batching then needs only the finished text and a position that moves from one CRLF to
 * the next.
 */
#include "wire/uploadstream.h"

#include "wire/hexcodec.h"
#include "wire/transferlines.h"

#include <algorithm>

namespace wire {

void UploadStreamBuilder::expectSize(qint64 fileSize)
{
    // Full lines of 66 characters, the last line, and an end line of at most 32 characters.
    constexpr qint64 LongestEndLine = 5 + 19 + 1 + 5 + 2;
    m_text.reserve(qsizetype(fileSize / BytesPerLine * (2 * BytesPerLine + 2) + 2 * (fileSize % BytesPerLine) + 2
                             + LongestEndLine));
}

void UploadStreamBuilder::addData(QByteArrayView bytes)
{
    m_sum = addToByteSum(m_sum, bytes);
    m_hash.addData(bytes);
    // A block at a time, room for just that block would cost a copy of the whole text each.
    const qsizetype needed = m_text.size() + bytes.size() * 2 + (bytes.size() / BytesPerLine + 1) * 2;
    if (needed > m_text.capacity())
        m_text.reserve(std::max(needed, 2 * m_text.capacity()));
    while (!bytes.isEmpty()) {
        // Stops at the line's end: with 30 bytes on the line, a block of 10 is cut into 2, a line
        // break, and 8.
        const qsizetype take = std::min<qsizetype>(bytes.size(), BytesPerLine - m_lineFill);
        appendHex(m_text, bytes.first(take));
        bytes = bytes.sliced(take);
        m_lineFill += int(take);
        if (m_lineFill == BytesPerLine) {
            m_text.append("\r\n");
            m_lineFill = 0;
        }
    }
}

void UploadStreamBuilder::finish(qint64 fileSize)
{
    m_text.append(uploadTrailer(fileSize, m_sum));
    m_lineFill = 0;
}

QByteArray uploadStream(QByteArrayView data)
{
    UploadStreamBuilder builder;
    builder.addData(data);
    builder.finish(data.size());
    return builder.takeText();
}

UploadBatch takeUploadBatch(const QByteArray &stream, qsizetype &pos, qint64 linesPerBatch)
{
    UploadBatch batch;
    const qsizetype start = pos;
    batch.from = start;
    qsizetype lineEnd = stream.indexOf("\r\n", pos);
    if (lineEnd < 0) {
        batch.text = stream.sliced(pos);
        pos = batch.to = stream.size();
        return batch;
    }
    for (qint64 taken = 0; taken < linesPerBatch && lineEnd >= 0; ++taken) {
        // Hex digits never begin with a dot, so only the trailer is left out. A full line has 64
        // characters and counts 32 bytes; the empty line counts 0.
        if (stream[pos] != '.')
            batch.dataBytes += (lineEnd - pos) / 2;
        pos = lineEnd + 2;
        ++batch.lines;
        lineEnd = stream.indexOf("\r\n", pos);
    }
    batch.to = pos;
    batch.text = start == 0 && pos == stream.size() ? stream : stream.sliced(start, pos - start);
    if (lineEnd >= 0) {
        batch.text.append("#SYNC\r\n");
        batch.syncRequested = true;
    }
    return batch;
}

qint64 uploadBytesBefore(qsizetype pos, qint64 fileSize)
{
    constexpr qsizetype LineSize = 2 * BytesPerLine + 2;
    // Position 100 is one full line and 34 characters: 32 + 17 = 49 bytes. Positions inside the
    // trailer would count too many, which the clamp to the file size cuts off.
    const qint64 bytes = qint64(pos / LineSize) * BytesPerLine + std::min<qsizetype>(pos % LineSize / 2, BytesPerLine);
    return std::clamp<qint64>(bytes, 0, fileSize);
}

UploadBatch PendingUpload::takeBatch(qint64 linesPerBatch)
{
    UploadBatch batch = takeUploadBatch(m_text, m_pos, linesPerBatch);
    if (isEmpty())
        clear();
    return batch;
}

} // namespace wire
