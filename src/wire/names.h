// File names and listing rows as they travel: bytes, exactly as the server sent or will store them.
//
// A listing line from the server holds three comma-separated fields, name, size and time
// sent, any of them in double quotes. The client keeps it as a row: every comma turned into
// a TAB and every double quote removed. The quotes are not parsed as quotes, so a comma
// inside a quoted name splits it.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace wire {

// Copy with the ASCII letters a-z made upper case; every other byte is unchanged.
QByteArray asciiUpper(QByteArrayView text);

QByteArray listingRow(QByteArrayView line);

enum class RowField { Name = 0, Size = 1, TimeSent = 2 };
// The name is the text before the first TAB (empty without one); the size lies between the
// first and second TAB; the time sent is the rest after the second TAB.
QByteArray rowField(QByteArrayView row, RowField field);

// The name a local file is handed in under: the path after its last '/', then after its
// last backslash, then after its last colon. "C:\work\essay.txt" and "/home/s/essay.txt"
// both give "essay.txt".
QByteArray bareFileName(QByteArrayView path);

} // namespace wire
