// The status lines that close a transfer.
//
//   end line (after the data):  ".END" <one character> <blanks> size " " <blanks> sum
//   receipt (after a download): ".OK " size " " sum " " CRLF
//
// Numbers are plain decimal. The end line is matched without regard to letter case; its
// first five characters are not read beyond that.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

namespace wire {

struct TransferFigures
{
    qint64 size = 0;
    qint64 sum = 0;
    friend bool operator==(const TransferFigures &, const TransferFigures &) = default;
};

// True when the line's first four characters are ".END" (any case).
bool isEndLine(QByteArrayView line);
// True when the line's first six characters are ".ERROR" (any case).
bool isErrorLine(QByteArrayView line);

// The figures of an end line; nothing when a number is missing, the blank between them is
// missing or text follows the sum.
std::optional<TransferFigures> parseEndLine(QByteArrayView line);

// "\r\n.END size sum\r\n": closes the short last data line, or makes the empty line that
// follows a stream ending on a full line, then carries the trailer.
QByteArray uploadTrailer(qint64 size, quint16 sum);

QByteArray receiptLine(qint64 size, quint16 sum);

} // namespace wire
