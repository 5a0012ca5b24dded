// Throughput of the protocol's hot paths: splitting received text into lines, decoding
// download lines, and building upload streams. Prints one figure per path.
#include "wire/hexcodec.h"
#include "wire/linesplitter.h"
#include "wire/uploadstream.h"

#include <QElapsedTimer>

#include <cstdio>

namespace {

// The multiplier 131 is odd, so i * 131 alone would repeat every 256 bytes; adding i >> 9 shifts
// the pattern by one after each 512 bytes. Byte 0 is 0, while byte 512 is (67072 + 1) & 0xff = 1.
QByteArray downloadText(qsizetype bytes)
{
    QByteArray data(bytes, 0);
    for (qsizetype i = 0; i < bytes; ++i)
        data[i] = char((i * 131 + (i >> 9)) & 0xff);
    QByteArray text;
    wire::appendHexLines(text, data);
    return text;
}

// MB here means 10^6 bytes, so a 10 MiB input is shown as 10.5 MB.
void report(const char *what, qsizetype bytes, qint64 nanoseconds)
{
    const double seconds = double(nanoseconds) / 1e9;
    std::printf("%-44s %8.1f MB in %7.3f s  %8.1f MB/s\n", what, double(bytes) / 1e6, seconds,
                double(bytes) / 1e6 / seconds);
}

} // namespace

int main()
{
    // Built before any timer starts, so encoding is not measured. The two download figures count
    // this hex text, which is over twice the 64 MiB it encodes.
    const QByteArray text = downloadText(64 * 1024 * 1024);

    QElapsedTimer timer;
    {
        timer.start();
        wire::LineSplitter splitter;
        QByteArray line;
        qsizetype lines = 0;
        for (qsizetype at = 0; at < text.size(); at += 4096) {
            // The min clips the last piece, since sliced() must not reach past the end of the
            // text.
            splitter.append(QByteArrayView(text).sliced(at, std::min<qsizetype>(4096, text.size() - at)));
            while (splitter.takeLine(line))
                ++lines;
        }
        report("split into lines (4 KB reads)", text.size(), timer.nsecsElapsed());
        if (lines == 0)
            return 1;
    }
    {
        timer.start();
        wire::LineSplitter splitter;
        splitter.append(text);
        QByteArray line;
        // The sum runs on across all lines and wraps at 65536.
        quint16 sum = 0;
        uchar buffer[257];
        qsizetype decoded = 0;
        while (splitter.takeLine(line))
            decoded += wire::decodeHex(line, buffer, sum).bytes;
        report("split and decode download lines (one read)", text.size(), timer.nsecsElapsed());
        std::printf("%-44s %lld bytes, sum %u\n", "  decoded", static_cast<long long>(decoded), unsigned(sum));
    }
    {
        const QByteArray file(wire::MaxUploadSize, '\x5a');
        constexpr int rounds = 200;
        timer.start();
        qsizetype produced = 0;
        for (int i = 0; i < rounds; ++i) {
            const QByteArray stream = wire::uploadStream(file);
            qsizetype pos = 0;
            // Each call moves pos on through the stream, and an empty batch ends the loop. The
            // batches are dropped because only the cost of cutting them matters.
            while (!wire::takeUploadBatch(stream, pos).text.isEmpty()) {
            }
            produced += stream.size();
        }
        report("build and batch 102400-byte upload streams", qsizetype(file.size()) * rounds, timer.nsecsElapsed());
        if (produced == 0)
            return 1;
    }
    // The largest file a server may have the window send, read 256 bytes at a time as the
    // window reads it: the stream must grow in steps, not one copy of itself a block.
    for (const qsizetype size : {qsizetype(wire::MaxUploadSize), qsizetype(10 * 1024 * 1024)}) {
        const QByteArray file(size, '\x5a');
        timer.start();
        wire::UploadStreamBuilder builder;
        builder.expectSize(size);
        // For 10 MiB this makes 40960 calls, so any cost that grows with the text already built
        // shows up here.
        for (qsizetype at = 0; at < size; at += 256)
            builder.addData(QByteArrayView(file).sliced(at, std::min<qsizetype>(256, size - at)));
        builder.finish(size);
        const QByteArray stream = builder.takeText();
        report(size > wire::MaxUploadSize ? "build a 10 MiB upload stream in 256-byte blocks"
                                          : "build a 100 KB upload stream in 256-byte blocks",
               size, timer.nsecsElapsed());
        // Every file byte becomes two hex digits, so a complete stream for 10485760 bytes has at
        // least 20971520 characters; a shorter one fails the run.
        if (stream.size() < 2 * size)
            return 1;
    }
    return 0;
}
