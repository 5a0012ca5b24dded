// Text that came from the other side (a server's verdict, a check's output), as a person is
// shown it: one line, every control character (and line separator) a blank, every Unicode format character (a
// right-to-left override, a zero-width joiner, a soft hyphen) gone, so that nothing in it
// steers how the rest is drawn, without blanks at either end unless asked to keep them, at
// most `most` characters, its last an ellipsis when it was cut, and a surrogate pair never
// cut in two. And the same text as a spreadsheet cell, which
// no program that opens it takes for a formula.
#pragma once

#include <QByteArray>
#include <QString>

namespace wire {

enum class Ends { Trimmed, AsTheyAre };
QString shownText(const QString &text, qsizetype most, Ends ends = Ends::Trimmed);

// `text` of at most `most` characters, not UTF-16 units; when it was cut, an ellipsis takes
// the place of the last character kept.
QString cutToCharacters(const QString &text, qsizetype most);

// `cell` as a spreadsheet shows it as text: one that begins with '=', '+', '-', '@', a tab or
// a carriage return would be taken for a formula (or the start of one), so it gets a "'"
// before it, which spreadsheet programs take as "this is text" and do not show (OWASP's
// advice against CSV injection). Any other cell stays as it is.
QByteArray spreadsheetCell(const QByteArray &cell);
QString spreadsheetCell(const QString &cell);

} // namespace wire
