// Hex decoding of any received data line against a plain decoder, and the download lines
// made from any bytes: they decode back to those bytes, and the sums agree.
//
// Input: the text of a data line, which is also taken as file bytes.
#include "fuzzsupport.h"
#include "wire/hexcodec.h"

#include <QByteArray>
#include <QList>

#include <vector>

namespace {

int digitValue(char c)
{
    const QByteArrayView digits = "0123456789abcdef";
    const char lower = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    return int(digits.indexOf(lower)); // -1 for a non-digit
}

void checkDecoding(QByteArrayView digits)
{
    // Exactly the room the contract asks for, so a write past it is caught. The sum starts
    // near its top so that wrapping at 65536 is exercised.
    std::vector<uchar> out(size_t(digits.size() / 2), 0xee);
    quint16 sum = 0xfff0;
    const wire::HexDecodeResult result = wire::decodeHex(digits, out.data(), sum);

    quint16 expectedSum = 0xfff0;
    qsizetype good = 0;
    while (good < digits.size() / 2) {
        const int high = digitValue(digits[2 * good]);
        const int low = digitValue(digits[2 * good + 1]);
        if (high < 0 || low < 0)
            break;
        FUZZ_CHECK(out[size_t(good)] == high * 16 + low);
        expectedSum = quint16(expectedSum + high * 16 + low);
        ++good;
    }
    FUZZ_CHECK(result.bytes == good);
    FUZZ_CHECK(result.ok == (good == digits.size() / 2));
    FUZZ_CHECK(sum == expectedSum);
    for (size_t i = size_t(good); i < out.size(); ++i)
        FUZZ_CHECK(out[i] == 0xee); // nothing written after a bad pair
}

void checkRoundTrip(QByteArrayView bytes)
{
    QByteArray lines = "kept";
    wire::appendHexLines(lines, bytes);
    FUZZ_CHECK(lines.startsWith("kept"));
    lines.remove(0, 4);

    QByteArray plain;
    wire::appendHex(plain, bytes);
    FUZZ_CHECK(plain.size() == 2 * bytes.size());

    QByteArray decoded;
    quint16 sum = 0;
    QByteArray joined;
    QList<QByteArray> split = lines.split('\n');
    FUZZ_CHECK(split.takeLast().isEmpty()); // every line, the last too, ends with CR LF
    for (qsizetype i = 0; i < split.size(); ++i) {
        QByteArray line = split[i];
        FUZZ_CHECK(line.endsWith('\r'));
        line.chop(1);
        // Full lines of 32 bytes; only the last may be shorter, and none is empty.
        FUZZ_CHECK(i + 1 == split.size() ? line.size() > 0 && line.size() <= 2 * wire::BytesPerLine
                                         : line.size() == 2 * wire::BytesPerLine);
        for (char c : line)
            FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
        joined += line;
        const qsizetype at = decoded.size();
        decoded.resize(at + line.size() / 2);
        const wire::HexDecodeResult result =
            wire::decodeHex(line, reinterpret_cast<uchar *>(decoded.data() + at), sum);
        FUZZ_CHECK(result.ok && result.bytes == line.size() / 2);
    }
    FUZZ_CHECK(decoded == bytes);
    FUZZ_CHECK(joined == plain);
    FUZZ_CHECK(sum == wire::addToByteSum(0, bytes));

    // A sum carried across blocks is the sum of the whole.
    const qsizetype half = bytes.size() / 2;
    FUZZ_CHECK(wire::addToByteSum(wire::addToByteSum(0, bytes.first(half)), bytes.sliced(half)) == sum);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView input(data, qsizetype(size));
    checkDecoding(input);
    checkRoundTrip(input);
    return 0;
}
