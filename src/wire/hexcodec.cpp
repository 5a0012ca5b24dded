/*
 * Writes bytes as hexadecimal digits and reads them back, block by block, with a 16-bit byte sum
 * carried from one call to the next. Encoding does not touch the sum, so a sender calls
 * addToByteSum for the same bytes, while decodeHex updates it as it goes. Decoding looks up whole
 * pairs in a table derived from the single-digit one.
 */
#include "wire/hexcodec.h"

#include <algorithm>
#include <array>

namespace wire {

namespace {

constexpr char UpperDigits[] = "0123456789ABCDEF";

// Maps a character code to its digit's value, with -1 for every non-digit, which pairValues()
// relies on to spot a bad pair.
constexpr std::array<qint8, 256> makeDigitTable()
{
    std::array<qint8, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 10; ++i)
        table['0' + i] = qint8(i);
    for (int i = 0; i < 6; ++i) {
        table['A' + i] = qint8(10 + i);
        table['a' + i] = qint8(10 + i);
    }
    return table;
}

constexpr std::array<qint8, 256> DigitValue = makeDigitTable();

} // namespace

quint16 addToByteSum(quint16 sum, QByteArrayView bytes)
{
    quint32 total = sum;
    for (char c : bytes)
        total += uchar(c);
    return quint16(total); // modulo 65536; a 32-bit total cannot overflow for any block we pass
}

void appendHex(QByteArray &out, QByteArrayView bytes)
{
    const qsizetype start = out.size();
    out.resize(start + 2 * bytes.size());
    char *dst = out.data() + start;
    for (char c : bytes) {
        const uchar b = uchar(c);
        *dst++ = UpperDigits[b >> 4];
        *dst++ = UpperDigits[b & 0x0f];
    }
}

void appendHexLines(QByteArray &out, QByteArrayView bytes)
{
    // Room for the digits plus a CRLF per line: 70 bytes need 140 + 2 * (2 + 1) = 146, in three
    // lines.
    out.reserve(out.size() + 2 * bytes.size() + 2 * (bytes.size() / BytesPerLine + 1));
    for (qsizetype at = 0; at < bytes.size(); at += BytesPerLine) {
        appendHex(out, bytes.sliced(at, std::min(BytesPerLine, bytes.size() - at)));
        out.append("\r\n");
    }
}

// Each pair of characters, as first | second << 8, to the byte it spells, or -1: one look-up
// a byte instead of two and a shift, on the path every downloaded byte takes.
static const std::array<qint16, 65536> &pairValues()
{
    static const std::array<qint16, 65536> table = [] {
        std::array<qint16, 65536> values{};
        for (int first = 0; first < 256; ++first) {
            for (int second = 0; second < 256; ++second) {
                const qint8 high = DigitValue[first];
                const qint8 low = DigitValue[second];
                // The -1 of a non-digit has its sign bit set, so the OR is negative if either half
                // is bad. "4F" gives 4 << 4 | 15 = 79.
                values[first | second << 8] = (high | low) < 0 ? qint16(-1) : qint16(high << 4 | low);
            }
        }
        return values;
    }();
    return table;
}

HexDecodeResult decodeHex(QByteArrayView digits, uchar *out, quint16 &sum)
{
    const std::array<qint16, 65536> &values = pairValues();
    const qsizetype pairs = digits.size() / 2;
    const auto *src = reinterpret_cast<const uchar *>(digits.data());
    std::size_t total = sum; // reduced modulo 65536 at the end
    for (qsizetype k = 0; k < pairs; ++k) {
        const qint16 value = values[src[2 * k] | src[2 * k + 1] << 8];
        if (value < 0) {
            // The sum also covers the good bytes before the bad pair, matching the count returned.
            sum = quint16(total);
            return {k, false};
        }
        out[k] = uchar(value);
        total += uchar(value);
    }
    sum = quint16(total);
    return {pairs, true};
}

} // namespace wire
