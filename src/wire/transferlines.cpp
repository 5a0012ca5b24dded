/*
 * Recognises, reads and writes the status lines that close a transfer. Reading works on a view
 * that shrinks from the front: takeNumber moves it past the digits only when it succeeds, so after
 * each figure the remainder can be tested for what must follow. Writing joins decimal figures to
 * fixed text.
 */
#include "wire/transferlines.h"

#include <limits>

namespace wire {

namespace {

// `prefix` is upper case. Runs for every line of a download, so it allocates nothing.
bool startsWithNoCase(QByteArrayView line, QByteArrayView prefix)
{
    if (line.size() < prefix.size())
        return false;
    for (qsizetype i = 0; i < prefix.size(); ++i) {
        const char c = line[i];
        if ((c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c) != prefix[i])
            return false;
    }
    return true;
}

QByteArrayView skipBlanks(QByteArrayView text)
{
    qsizetype i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    return text.sliced(i);
}

// Reads the decimal digits at the front of `text`; nothing when there are none or the
// number does not fit.
std::optional<qint64> takeNumber(QByteArrayView &text)
{
    qsizetype i = 0;
    qint64 value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        const int digit = text[i] - '0';
        // Tested before the multiplication, since signed overflow is undefined. With value
        // 922337203685477580, a next digit of 7 still fits, but 8 lowers the bound to
        // 922337203685477579 and is refused.
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
        ++i;
    }
    if (i == 0)
        return std::nullopt;
    text = text.sliced(i);
    return value;
}

} // namespace

bool isEndLine(QByteArrayView line)
{
    return startsWithNoCase(line, ".END");
}

bool isErrorLine(QByteArrayView line)
{
    return startsWithNoCase(line, ".ERROR");
}

std::optional<TransferFigures> parseEndLine(QByteArrayView line)
{
    // Keeps sliced(5) within the line. The keyword itself is not checked here; isEndLine does
    // that.
    if (line.size() < 5)
        return std::nullopt;
    QByteArrayView rest = skipBlanks(line.sliced(5));
    const auto size = takeNumber(rest);
    // Refuses ".END 12" and ".END 12x3": a blank must separate the figures.
    if (!size || !rest.startsWith(' '))
        return std::nullopt;
    rest = skipBlanks(rest);
    const auto sum = takeNumber(rest);
    if (!sum || !rest.isEmpty())
        return std::nullopt;
    return TransferFigures{*size, *sum};
}

QByteArray uploadTrailer(qint64 size, quint16 sum)
{
    return "\r\n.END " + QByteArray::number(size) + ' ' + QByteArray::number(sum) + "\r\n";
}

QByteArray receiptLine(qint64 size, quint16 sum)
{
    return ".OK " + QByteArray::number(size) + ' ' + QByteArray::number(sum) + " \r\n";
}

} // namespace wire
