/*
 * Walks the bytes one code point at a time and builds the escaped copy for the log line. Each step
 * decodes the front of what is left, decides whether to copy it, put a backslash before it or
 * write it as a number, and drops the bytes it used, so the loop ends on any input.
 */
#include "server/common/logtext.h"

#include <QChar>

namespace server {

namespace {

struct CodePoint
{
    char32_t value = 0;
    int length = 0; // 0: the bytes there are not UTF-8
};

// The code point that `text` begins with. Overlong forms, surrogates, values beyond
// U+10FFFF and sequences cut short are not UTF-8.
CodePoint firstCodePoint(QByteArrayView text)
{
    // Needs a non-empty `text`; logText's loop condition sees to that.
    const uchar lead = uchar(text.front());
    if (lead < 0x80)
        return {lead, 1};
    int length = 0;
    char32_t value = 0;
    // The least value a sequence of this length may carry: C0 80 decodes to 0, below 0x80, and is
    // refused as overlong.
    char32_t least = 0;
    if ((lead & 0xe0) == 0xc0) {
        length = 2;
        value = lead & 0x1f;
        least = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3;
        value = lead & 0x0f;
        least = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4;
        value = lead & 0x07;
        least = 0x10000;
    } else {
        return {};
    }
    if (text.size() < length)
        return {};
    for (int i = 1; i < length; ++i) {
        const uchar next = uchar(text[i]);
        if ((next & 0xc0) != 0x80)
            return {};
        value = (value << 6) | (next & 0x3f);
    }
    if (value < least || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return {};
    return {value, length};
}

bool prints(char32_t c)
{
    // Qt counts the line and paragraph separators as printable; in a log they break lines.
    return c >= 0x20 && c != 0x7f && QChar::isPrint(c) && c != 0x2028 && c != 0x2029;
}

QByteArray hex(char32_t value, int digits)
{
    return QByteArray::number(uint(value), 16).rightJustified(digits, '0');
}

} // namespace

QByteArray logText(QByteArrayView text, int shown)
{
    QByteArray out;
    out.reserve(text.size());
    for (int count = 0; !text.isEmpty(); ++count) {
        // A count from 0 up does not meet -1, so nothing is cut then. Text of exactly `shown`
        // characters ends the loop first and gets no dots.
        if (count == shown) {
            out += "...";
            break;
        }
        const CodePoint c = firstCodePoint(text);
        if (c.length == 0) {
            out += "\\x" + hex(uchar(text.front()), 2);
            // One byte only, so that a good character after a bad lead byte is still read: C3 41
            // becomes \xc3A.
            text = text.sliced(1);
            continue;
        }
        if (c.value == '\\' || c.value == '"')
            out += '\\' + QByteArray(1, char(c.value));
        else if (prints(c.value))
            out += text.first(c.length);
        else if (c.value < 0x80)
            out += "\\x" + hex(c.value, 2);
        else
            out += (c.value > 0xffff ? "\\U" : "\\u") + hex(c.value, c.value > 0xffff ? 8 : 4);
        text = text.sliced(c.length);
    }
    return out;
}

} // namespace server
