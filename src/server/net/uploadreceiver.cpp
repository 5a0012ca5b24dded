// What the client sends after the ".OK" that answers PUT:
//
//   upload    = *( data-line / "#SYNC" ) end-line
//   data-line = an even number of hexadecimal digits, at most 64; only the last may be short
//   end-line  = as in wire/transferlines.h: the size and the byte sum of the whole file
//
// The first fault decides the verdict. An upload held before its commit is judged by the
// session, which then stores or refuses it. A failed upload goes on being paced to its end
// line, its data dropped: the client swallows every line while it waits for ".SYNC", so a
// refusal sent at once would be lost and the client would wait for its verdict for ever.
#include "server/net/uploadreceiver.h"

#include "wire/hexcodec.h"
#include "wire/transferlines.h"

namespace server {

UploadReceiver::UploadReceiver(QByteArray name, std::unique_ptr<Upload> file, qint64 maxSize, Admission admit)
    : m_name(std::move(name)), m_file(std::move(file)), m_maxSize(maxSize), m_admit(std::move(admit))
{
}

UploadReceiver::Reply UploadReceiver::takeLine(QByteArrayView line)
{
    if (line == "#SYNC")
        return Reply::Sync;
    if (wire::isEndLine(line)) {
        finish(line);
        return m_held ? Reply::Whole : Reply::Verdict;
    }
    if (m_failure.isEmpty())
        takeData(line);
    return Reply::Nothing;
}

Result<qint64> UploadReceiver::verdict() const
{
    if (!m_failure.isEmpty())
        return Failure{m_failure};
    return m_size;
}

void UploadReceiver::takeData(QByteArrayView line)
{
    using wire::BytesPerLine;
    if (line.size() % 2 != 0 || line.size() > 2 * BytesPerLine || m_shortLineSeen) {
        fail(QStringLiteral("the data lines are malformed"));
        return;
    }
    uchar bytes[BytesPerLine];
    const wire::HexDecodeResult decoded = wire::decodeHex(line, bytes, m_sum);
    if (!decoded.ok) {
        fail(QStringLiteral("the data holds a character that is not a hexadecimal digit"));
        return;
    }
    m_size += decoded.bytes;
    if (m_size > m_maxSize) {
        fail(QStringLiteral("the file is larger than %1 bytes").arg(m_maxSize));
        return;
    }
    if (const Result<> written = m_file->write(QByteArrayView(reinterpret_cast<const char *>(bytes), decoded.bytes));
        !written) {
        m_storageFault = written.error();
        fail(QStringLiteral("the server could not store the file"));
        return;
    }
    m_shortLineSeen = decoded.bytes < BytesPerLine;
}

void UploadReceiver::finish(QByteArrayView endLine)
{
    if (!m_failure.isEmpty())
        return;
    const std::optional<wire::TransferFigures> figures = wire::parseEndLine(endLine);
    if (!figures) {
        fail(QStringLiteral("the end line is malformed"));
        return;
    }
    if (figures->size != m_size || figures->sum != m_sum) {
        fail(QStringLiteral("the size or byte sum does not match the data received"));
        return;
    }
    m_received = Received{m_size, m_file->sha256()};
    if (const Result<> admitted = m_admit ? m_admit(m_size, *m_file) : Result<>(); !admitted) {
        fail(admitted.error());
    } else if (m_hold) {
        // Held for a check, which reads the file: all of it written first.
        if (const Result<> flushed = m_file->flush(); !flushed) {
            m_storageFault = flushed.error();
            fail(QStringLiteral("the server could not store the file"));
            return;
        }
        m_held = true;
    } else {
        commit();
    }
}

void UploadReceiver::commit()
{
    m_held = false;
    if (!m_failure.isEmpty())
        return;
    Result<QList<DroppedVersion>> committed = m_file->commit();
    m_lockWaited = m_file->lockWaited();
    if (!committed) {
        if (m_file->refused()) {
            fail(committed.error());
            return;
        }
        m_storageFault = committed.error();
        fail(QStringLiteral("the server could not store the file"));
    } else {
        m_dropped = std::move(*committed);
        m_sha256 = m_file->sha256();
    }
}

void UploadReceiver::refuse(QString reason)
{
    m_held = false;
    if (m_failure.isEmpty())
        fail(std::move(reason));
}

void UploadReceiver::abandon(QString reason)
{
    if (m_failure.isEmpty())
        fail(std::move(reason));
}

void UploadReceiver::fail(QString reason)
{
    m_failure = std::move(reason);
    m_file.reset(); // removes what was written; the earlier hand-in stays
}

} // namespace server
