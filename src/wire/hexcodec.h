// File contents travel as text: every byte as two hexadecimal digits, high digit first.
// Both directions keep a 16-bit byte sum: the sum of all bytes (0..255) modulo 65536.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace wire {

// Both directions carry a file's contents 32 bytes (64 digits) to a line.
inline constexpr qsizetype BytesPerLine = 32;

quint16 addToByteSum(quint16 sum, QByteArrayView bytes);

// Appends two upper-case digits per byte of `bytes` to `out`.
void appendHex(QByteArray &out, QByteArrayView bytes);

// Appends `bytes` as lines of BytesPerLine bytes, the last one possibly shorter, each line
// ended by CRLF: the data lines of a download.
void appendHexLines(QByteArray &out, QByteArrayView bytes);

struct HexDecodeResult
{
    qsizetype bytes = 0; // bytes written to the output, all before any bad pair
    bool ok = true;      // false: the pair after those bytes holds a non-digit
};

// Decodes the pairs of `digits` (an odd last character is ignored) into `out`, which must
// hold digits.size() / 2 bytes, adding each decoded byte to `sum`. Upper- and lower-case
// digits are accepted. Stops at the first pair that is not two digits.
HexDecodeResult decodeHex(QByteArrayView digits, uchar *out, quint16 &sum);

} // namespace wire
