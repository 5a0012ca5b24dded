// The status lines that close a transfer. Any received line is read as an end line and
// checked against a reading of the grammar by regular expression; and the lines this side
// writes, for any size and sum, read back to the same figures.
//
// Input: a received line (without its CR LF). Its last bytes also give the size and the
// sum written.
#include "fuzzsupport.h"
#include "wire/transferlines.h"

#include <QRegularExpression>
#include <QString>

#include <cctype>
#include <cstring>
#include <fuzzer/FuzzedDataProvider.h>

namespace {

bool startsWithNoCase(QByteArrayView line, const char *prefix)
{
    const qsizetype length = qsizetype(std::strlen(prefix));
    if (line.size() < length)
        return false;
    for (qsizetype i = 0; i < length; ++i) {
        if (std::toupper(uchar(line[i])) != prefix[i])
            return false;
    }
    return true;
}

// Any five characters, blanks, a number, at least one blank, a number, nothing after it;
// each number must fit in 64 signed bits.
std::optional<wire::TransferFigures> referenceEndLine(QByteArrayView line)
{
    static const QRegularExpression grammar(QStringLiteral("\\A.{5} *([0-9]+) +([0-9]+)\\z"),
                                            QRegularExpression::DotMatchesEverythingOption);
    // Latin-1 gives each byte one character, so the match sees exactly the bytes.
    const QRegularExpressionMatch match = grammar.match(QString::fromLatin1(line));
    if (!match.hasMatch())
        return std::nullopt;
    bool sizeFits = false;
    bool sumFits = false;
    const qint64 size = match.captured(1).toLongLong(&sizeFits);
    const qint64 sum = match.captured(2).toLongLong(&sumFits);
    if (!sizeFits || !sumFits)
        return std::nullopt;
    return wire::TransferFigures{size, sum};
}

void checkWrittenLines(qint64 size, quint16 sum)
{
    const wire::TransferFigures figures{size, sum};

    QByteArray trailer = wire::uploadTrailer(size, sum);
    FUZZ_CHECK(trailer.startsWith("\r\n") && trailer.endsWith("\r\n"));
    trailer = trailer.sliced(2).chopped(2);
    FUZZ_CHECK(wire::isEndLine(trailer));
    FUZZ_CHECK(wire::parseEndLine(trailer) == figures);

    // The receipt carries its figures as the end line does, after ".OK" and before a blank.
    const QByteArray receipt = wire::receiptLine(size, sum);
    FUZZ_CHECK(receipt.startsWith(".OK ") && receipt.endsWith(" \r\n"));
    FUZZ_CHECK(wire::parseEndLine(".END" + receipt.sliced(3).chopped(3)) == figures);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView line(data, qsizetype(size));
    FUZZ_CHECK(wire::isEndLine(line) == startsWithNoCase(line, ".END"));
    FUZZ_CHECK(wire::isErrorLine(line) == startsWithNoCase(line, ".ERROR"));
    FUZZ_CHECK(wire::parseEndLine(line) == referenceEndLine(line));

    FuzzedDataProvider numbers(data, size);
    const qint64 written = numbers.ConsumeIntegralInRange<qint64>(0, std::numeric_limits<qint64>::max());
    checkWrittenLines(written, numbers.ConsumeIntegral<quint16>());
    return 0;
}
