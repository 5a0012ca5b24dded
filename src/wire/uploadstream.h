// The upload stream: a file's bytes as upper-case hexadecimal text, 32 bytes (64 digits) to
// a line, then the trailer of transferlines.h. A file of N bytes gives N div 32 full lines,
// one line holding the rest (empty when N mod 32 is 0), and the trailer line.
//
// On the wire the stream goes out in batches of at most five lines; every batch after which
// a complete line is left is followed by "#SYNC", and the next batch waits for the peer's
// ".SYNC". A server that announces larger batches (wire/announcement.h) gets batches of its
// size, up to the whole stream in one.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QCryptographicHash>

#include <utility>

namespace wire {

// The largest file a student may hand in, in bytes: the client refuses larger files before
// anything is sent, and the server's limit defaults to it.
inline constexpr qint64 MaxUploadSize = 102400;

class UploadStreamBuilder
{
public:
    // Makes room for the whole stream of a file of `fileSize` bytes at once, which it then
    // takes without a byte more; without it the text grows by doubling.
    void expectSize(qint64 fileSize);
    // Appends the next bytes of the file, in file order, however they were cut into blocks.
    void addData(QByteArrayView bytes);
    // Appends the trailer with the size the file system reports and the byte sum so far.
    void finish(qint64 fileSize);

    quint16 byteSum() const { return m_sum; }
    // The SHA-256 of the bytes added, in lower-case hexadecimal: what the student can later
    // show to have sent, which the server logs for what it stored.
    QByteArray sha256() const { return m_hash.result().toHex(); }
    QByteArray takeText() { return std::exchange(m_text, {}); }

private:
    QByteArray m_text;
    quint16 m_sum = 0;
    QCryptographicHash m_hash{QCryptographicHash::Sha256};
    int m_lineFill = 0; // bytes on the current, unfinished line
};

// The whole stream of `data` at once.
QByteArray uploadStream(QByteArrayView data);

struct UploadBatch
{
    QByteArray text;       // what goes out in one send; empty when nothing is left
    int lines = 0;         // complete lines of the stream it carries
    qint64 dataBytes = 0;  // file bytes whose digits this batch carries
    bool syncRequested = false; // "#SYNC" ends the batch
    qsizetype from = 0;    // where in the stream the batch's text begins
    qsizetype to = 0;      // and where it ends, "#SYNC" not counted
};

inline constexpr int LinesPerBatch = 5;

// Takes the next batch of at most `linesPerBatch` lines from `stream` at `pos` and advances
// `pos` past it. Text after the last CRLF (never produced by the builder) goes out alone and
// unchanged. A batch that is the whole stream shares its text instead of copying it.
UploadBatch takeUploadBatch(const QByteArray &stream, qsizetype &pos, qint64 linesPerBatch = LinesPerBatch);

// The file bytes whose two digits lie wholly before `pos` in the stream the builder makes of a
// file of `fileSize` bytes: every line but the last two holds 32 bytes in 66 characters.
qint64 uploadBytesBefore(qsizetype pos, qint64 fileSize);

// The upload text not yet sent: empty exactly while no upload is under way. Batches are
// taken from the front without moving the rest, and the text is let go once all is sent.
class PendingUpload
{
public:
    void start(QByteArray stream)
    {
        m_text = std::move(stream);
        m_pos = 0;
    }
    void clear() { start({}); }
    bool isEmpty() const { return m_pos >= m_text.size(); }
    UploadBatch takeBatch(qint64 linesPerBatch = LinesPerBatch);

private:
    QByteArray m_text;
    qsizetype m_pos = 0;
};

} // namespace wire
