/*
 * Prepares foreign text for display and for spreadsheet cells. shownText first cleans the
 * characters and trims, then leaves the length to cutToCharacters, so removed characters do not
 * count towards the limit.
 */
#include "wire/showntext.h"

#include <QByteArrayView>

namespace wire {

namespace {

bool formulaStart(char16_t c)
{
    return c == u'=' || c == u'+' || c == u'-' || c == u'@' || c == u'\t' || c == u'\r';
}

} // namespace

QString cutToCharacters(const QString &text, qsizetype most)
{
    qsizetype characters = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size())
            ++i;
        // Cuts only if text follows the last character allowed. With "abcd" and most 3, i is 2 and
        // keep is 2, giving "ab…"; a surrogate pair in that place is dropped whole.
        if (++characters == most && i + 1 < text.size()) {
            const qsizetype keep = i + 1 - (text.at(i).isLowSurrogate() ? 2 : 1);
            return text.first(keep) + QChar(0x2026);
        }
    }
    return most > 0 ? text : QString();
}

QString shownText(const QString &text, qsizetype most, Ends ends)
{
    QString shown;
    shown.reserve(std::min(text.size(), 4 * most + 1));
    // Bounds the work on a huge text. A character takes at most two units, so stopping past 4 *
    // most still leaves slack for trimming.
    for (qsizetype i = 0; i < text.size() && shown.size() <= 4 * most; ++i) {
        const QChar c = text.at(i);
        switch (c.category()) {
        case QChar::Other_Format:
            break;
        case QChar::Other_Control:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            shown += u' ';
            break;
        default:
            shown += c;
        }
    }
    return cutToCharacters(ends == Ends::Trimmed ? shown.trimmed() : shown, most);
}

QByteArray spreadsheetCell(const QByteArray &cell)
{
    return !cell.isEmpty() && formulaStart(char16_t(uchar(cell.front()))) ? '\'' + cell : cell;
}

QString spreadsheetCell(const QString &cell)
{
    return !cell.isEmpty() && formulaStart(cell.front().unicode()) ? u'\'' + cell : cell;
}

} // namespace wire
