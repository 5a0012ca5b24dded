#include "wire/uploadstream.h"

#include "wire/hexcodec.h"
#include "wire/transferlines.h"

#include <algorithm>

namespace wire {

void UploadStreamBuilder::addData(QByteArrayView bytes)
{
    m_sum = addToByteSum(m_sum, bytes);
    m_hash.addData(bytes);
    m_text.reserve(m_text.size() + bytes.size() * 2 + (bytes.size() / BytesPerLine + 1) * 2);
    while (!bytes.isEmpty()) {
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

UploadBatch takeUploadBatch(const QByteArray &stream, qsizetype &pos)
{
    UploadBatch batch;
    const qsizetype start = pos;
    qsizetype lineEnd = stream.indexOf("\r\n", pos);
    if (lineEnd < 0) {
        batch.text = stream.sliced(pos);
        pos = stream.size();
        return batch;
    }
    for (int line = 0; line < LinesPerBatch && lineEnd >= 0; ++line) {
        if (stream[pos] != '.')
            batch.dataBytes += (lineEnd - pos) / 2;
        pos = lineEnd + 2;
        ++batch.lines;
        lineEnd = stream.indexOf("\r\n", pos);
    }
    batch.text = stream.sliced(start, pos - start);
    if (lineEnd >= 0) {
        batch.text.append("#SYNC\r\n");
        batch.syncRequested = true;
    }
    return batch;
}

UploadBatch PendingUpload::takeBatch()
{
    UploadBatch batch = takeUploadBatch(m_text, m_pos);
    if (isEmpty())
        clear();
    return batch;
}

} // namespace wire
