// The status lines that close a transfer.
//
//   end-line = ".END" any-byte figures              after the data, both ways
//   receipt  = ".OK" 1*" " figures *" "             the client's, after a download
//   figures  = *" " size 1*" " sum
//   size     = 1*DIGIT                              decimal, at most 2^63 - 1
//   sum      = 1*DIGIT                              likewise
//
// Nothing may follow the end line's sum. The end line is matched without regard to letter
// case and its fifth byte is not read; the receipt's ".OK" is matched exactly. Written, they
// are ".END size sum" and ".OK size sum " (the client has always sent that last blank).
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

// The figures of a line, or nothing when it does not follow the grammar above.
std::optional<TransferFigures> parseEndLine(QByteArrayView line);
std::optional<TransferFigures> parseReceipt(QByteArrayView line);

// Without a line end.
QByteArray endLine(qint64 size, quint16 sum);
// "\r\n" end-line "\r\n": closes the short last data line, or makes the empty line that
// follows a stream ending on a full line, then carries the end line.
QByteArray uploadTrailer(qint64 size, quint16 sum);
// With its line end.
QByteArray receiptLine(qint64 size, quint16 sum);

} // namespace wire
