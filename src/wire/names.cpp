/*
 * Reshapes names and listing lines byte by byte, without decoding them, so bytes outside ASCII
 * pass through unchanged. A listing line goes through listingRow once, and rowField then cuts
 * fields out of the row by its TABs.
 */
#include "wire/names.h"

namespace wire {

QByteArray asciiUpper(QByteArrayView text)
{
    QByteArray result(text.data(), text.size());
    for (char &c : result) {
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    }
    return result;
}

QByteArray listingRow(QByteArrayView line)
{
    // A row is never longer than its line, since characters are only replaced or dropped.
    QByteArray row;
    row.reserve(line.size());
    for (char c : line) {
        if (c == ',')
            row.append('\t');
        else if (c != '"')
            row.append(c);
    }
    return row;
}

QByteArray rowField(QByteArrayView row, RowField field)
{
    const qsizetype firstTab = row.indexOf('\t');
    if (firstTab < 0)
        return {};
    if (field == RowField::Name)
        return row.first(firstTab).toByteArray();
    const qsizetype secondTab = row.indexOf('\t', firstTab + 1);
    if (secondTab < 0)
        return {};
    if (field == RowField::Size)
        return row.sliced(firstTab + 1, secondTab - firstTab - 1).toByteArray();
    return row.sliced(secondTab + 1).toByteArray();
}

QByteArray bareFileName(QByteArrayView path)
{
    // Each separator is looked for in what the previous one left: "a/b:c" becomes "b:c", then "c".
    // A path that ends in a separator gives an empty name.
    for (char separator : {'/', '\\', ':'}) {
        const qsizetype at = path.lastIndexOf(separator);
        if (at >= 0)
            path = path.sliced(at + 1);
    }
    return path.toByteArray();
}

} // namespace wire
