// The line splitter against one plain split of the whole stream. The stream arrives in
// reads of any size, and after each read only some of the complete lines are taken, as
// when a nested read leaves the rest to its caller; the lines must still come out whole
// and in order, and what is left pending must be exactly the unfinished tail.
//
// Input: two bytes steering the reads (see Cuts), then the received bytes.
#include "fuzzsupport.h"
#include "wire/linesplitter.h"

#include <QList>

namespace {

// Every line ends at a carriage return; the byte after it goes with it. `rest` is the size
// of the tail that holds no complete line.
QList<QByteArray> referenceLines(QByteArrayView stream, qsizetype *rest)
{
    QList<QByteArray> lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i + 1 < stream.size(); ++i) {
        if (stream[i] == '\r') {
            lines.append(stream.sliced(start, i - start).toByteArray());
            start = i + 2;
            ++i;
        }
    }
    *rest = stream.size() - start;
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArrayView stream(data, qsizetype(size));
    std::optional<Cuts> cuts = Cuts::takeFrom(stream);
    if (!cuts)
        return 0;

    wire::LineSplitter splitter;
    QList<QByteArray> taken;
    QByteArray line;
    for (qsizetype at = 0; at < stream.size();) {
        const qsizetype piece = cuts->next(stream.size() - at);
        splitter.append(stream.sliced(at, piece));
        at += piece;
        for (qsizetype wanted = cuts->next() % 4; wanted > 0; --wanted) {
            const bool due = splitter.hasLine();
            FUZZ_CHECK(splitter.takeLine(line) == due);
            if (!due)
                break;
            taken.append(line);
        }
    }
    while (splitter.takeLine(line))
        taken.append(line);

    qsizetype rest = 0;
    FUZZ_CHECK(taken == referenceLines(stream, &rest));
    FUZZ_CHECK(splitter.pendingSize() == rest);

    splitter.clear();
    FUZZ_CHECK(splitter.pendingSize() == 0);
    FUZZ_CHECK(!splitter.takeLine(line));
    return 0;
}
