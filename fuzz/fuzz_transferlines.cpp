// The status lines that close a transfer. Any received line is read as an end line and as a
// receipt, each checked against a reading of its grammar by regular expression; and the
// lines either side writes, for any size and sum, read back to the same figures.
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

// The figures of `line` when it matches `grammar`, whose two groups are the numbers; each
// number must fit in 64 signed bits.
std::optional<wire::TransferFigures> referenceFigures(const QRegularExpression &grammar, QByteArrayView line)
{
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

// Any five characters, blanks, a number, at least one blank, a number, nothing after it.
std::optional<wire::TransferFigures> referenceEndLine(QByteArrayView line)
{
    static const QRegularExpression grammar(QStringLiteral("\\A.{5} *([0-9]+) +([0-9]+)\\z"),
                                            QRegularExpression::DotMatchesEverythingOption);
    return referenceFigures(grammar, line);
}

// ".OK", at least one blank, a number, at least one blank, a number, blanks only after it.
std::optional<wire::TransferFigures> referenceReceipt(QByteArrayView line)
{
    static const QRegularExpression grammar(QStringLiteral("\\A\\.OK +([0-9]+) +([0-9]+) *\\z"));
    return referenceFigures(grammar, line);
}

void checkWrittenLines(qint64 size, quint16 sum)
{
    const wire::TransferFigures figures{size, sum};

    const QByteArray end = wire::endLine(size, sum);
    FUZZ_CHECK(wire::uploadTrailer(size, sum) == "\r\n" + end + "\r\n");
    FUZZ_CHECK(wire::isEndLine(end));
    FUZZ_CHECK(wire::parseEndLine(end) == figures);

    const QByteArray receipt = wire::receiptLine(size, sum);
    FUZZ_CHECK(receipt.endsWith("\r\n"));
    FUZZ_CHECK(wire::parseReceipt(receipt.chopped(2)) == figures);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView line(data, qsizetype(size));
    FUZZ_CHECK(wire::isEndLine(line) == startsWithNoCase(line, ".END"));
    FUZZ_CHECK(wire::isErrorLine(line) == startsWithNoCase(line, ".ERROR"));
    FUZZ_CHECK(wire::parseEndLine(line) == referenceEndLine(line));
    FUZZ_CHECK(wire::parseReceipt(line) == referenceReceipt(line));

    FuzzedDataProvider numbers(data, size);
    const qint64 written = numbers.ConsumeIntegralInRange<qint64>(0, std::numeric_limits<qint64>::max());
    checkWrittenLines(written, numbers.ConsumeIntegral<quint16>());
    return 0;
}
