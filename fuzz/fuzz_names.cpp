// Listing rows and their fields, bare file names and the upper-case copy, each against a
// plain statement of what it must give.
//
// Input: a listing line as received, which is also taken as a row and as a local path.
#include "fuzzsupport.h"
#include "wire/names.h"

#include <QByteArray>
#include <QList>

#include <cctype>

namespace {

void checkFields(QByteArrayView row)
{
    // Name, size, time: split at TABs, the time keeping any TABs after the second.
    QList<QByteArray> parts = row.toByteArray().split('\t');
    QByteArray name, size, time;
    if (parts.size() >= 2)
        name = parts[0];
    if (parts.size() >= 3) {
        size = parts[1];
        time = parts.mid(2).join('\t');
    }
    FUZZ_CHECK(wire::rowField(row, wire::RowField::Name) == name);
    FUZZ_CHECK(wire::rowField(row, wire::RowField::Size) == size);
    FUZZ_CHECK(wire::rowField(row, wire::RowField::TimeSent) == time);
}

bool isSeparator(char c)
{
    return c == '/' || c == '\\' || c == ':';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView input(data, qsizetype(size));

    const QByteArray row = wire::listingRow(input);
    FUZZ_CHECK(row == input.toByteArray().replace('"', QByteArray()).replace(',', '\t'));
    checkFields(row);
    checkFields(input);

    // The longest tail without a separator.
    const QByteArray bare = wire::bareFileName(input);
    FUZZ_CHECK(input.endsWith(bare));
    for (char c : bare)
        FUZZ_CHECK(!isSeparator(c));
    FUZZ_CHECK(bare.size() == input.size() || isSeparator(input[input.size() - bare.size() - 1]));

    const QByteArray upper = wire::asciiUpper(input);
    FUZZ_CHECK(upper.size() == input.size());
    for (qsizetype i = 0; i < input.size(); ++i) // the C locale changes only a-z
        FUZZ_CHECK(upper[i] == char(std::toupper(uchar(input[i]))));
    return 0;
}
