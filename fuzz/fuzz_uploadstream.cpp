// The upload stream of any file, however the file is cut into blocks: it decodes back to
// the file, its trailer carries the file's size and sum, and the batches it goes out in
// hold at most five lines each (or as many as a server announced, up to the whole stream)
// and put the stream back together; the bytes counted before each batch's end are those
// the batches carried. Batches of any text, not only of a stream, must also put it back
// together.
//
// Input: two bytes steering the blocks (see Cuts), then the file's bytes.
#include "fuzzsupport.h"
#include "wire/hexcodec.h"
#include "wire/transferlines.h"
#include "wire/announcement.h"
#include "wire/uploadstream.h"

#include <QByteArray>
#include <QList>

namespace {

QByteArray buildStream(QByteArrayView file, Cuts &cuts)
{
    wire::UploadStreamBuilder builder;
    for (qsizetype at = 0; at < file.size();) {
        const qsizetype block = cuts.next(file.size() - at);
        builder.addData(file.sliced(at, block));
        at += block;
    }
    FUZZ_CHECK(builder.byteSum() == wire::addToByteSum(0, file));
    builder.finish(file.size());
    return builder.takeText();
}

void checkDecodesToFile(const QByteArray &stream, QByteArrayView file)
{
    QList<QByteArray> lines = stream.split('\n');
    FUZZ_CHECK(lines.takeLast().isEmpty());
    for (QByteArray &line : lines) {
        FUZZ_CHECK(line.endsWith('\r'));
        line.chop(1);
    }
    const quint16 sum = wire::addToByteSum(0, file);
    FUZZ_CHECK(wire::parseEndLine(lines.takeLast()) == (wire::TransferFigures{file.size(), sum}));
    // Every full line of 32 bytes, then one line with the rest, empty when there is none.
    FUZZ_CHECK(lines.size() == file.size() / wire::BytesPerLine + 1);

    QByteArray decoded;
    quint16 decodedSum = 0;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        FUZZ_CHECK(line.size() == (i + 1 < lines.size() ? 2 * wire::BytesPerLine
                                                       : 2 * (file.size() % wire::BytesPerLine)));
        const qsizetype at = decoded.size();
        decoded.resize(at + line.size() / 2);
        const wire::HexDecodeResult result =
            wire::decodeHex(line, reinterpret_cast<uchar *>(decoded.data() + at), decodedSum);
        FUZZ_CHECK(result.ok);
    }
    FUZZ_CHECK(decoded == file);
    FUZZ_CHECK(decodedSum == sum);
}

// Sends `stream` batch by batch and returns the file bytes the batches said they carried.
// `fileSize` is the size of the file the stream was made of, or -1 for other text.
qint64 checkBatches(const QByteArray &stream, qint64 linesPerBatch = wire::LinesPerBatch, qint64 fileSize = -1)
{
    const QByteArray sync = "#SYNC\r\n";
    wire::PendingUpload pending;
    pending.start(stream);
    QByteArray sent;
    qint64 dataBytes = 0;
    while (!pending.isEmpty()) {
        const wire::UploadBatch batch = pending.takeBatch(linesPerBatch);
        FUZZ_CHECK(!batch.text.isEmpty());
        FUZZ_CHECK(batch.lines <= linesPerBatch);
        FUZZ_CHECK(batch.from == sent.size());
        QByteArray text = batch.text;
        if (batch.syncRequested) {
            FUZZ_CHECK(text.endsWith(sync));
            text.chop(sync.size());
        }
        FUZZ_CHECK(text.count("\r\n") == batch.lines);
        sent += text;
        // A barrier exactly when a complete line is still to go.
        FUZZ_CHECK(batch.syncRequested == (stream.indexOf("\r\n", sent.size()) >= 0));
        dataBytes += batch.dataBytes;
        FUZZ_CHECK(batch.to == sent.size());
        if (fileSize >= 0)
            FUZZ_CHECK(wire::uploadBytesBefore(batch.to, fileSize) == dataBytes);
    }
    FUZZ_CHECK(sent == stream);
    FUZZ_CHECK(pending.takeBatch().text.isEmpty());
    return dataBytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArrayView file(data, qsizetype(size));
    std::optional<Cuts> cuts = Cuts::takeFrom(file);
    if (!cuts)
        return 0;

    const QByteArray stream = buildStream(file, *cuts);
    FUZZ_CHECK(stream == wire::uploadStream(file));
    checkDecodesToFile(stream, file);
    FUZZ_CHECK(checkBatches(stream, wire::LinesPerBatch, file.size()) == file.size());
    FUZZ_CHECK(checkBatches(stream, 1 + file.size() % 97, file.size()) == file.size());
    FUZZ_CHECK(checkBatches(stream, wire::WholeStream, file.size()) == file.size());

    checkBatches(file.toByteArray());
    return 0;
}
