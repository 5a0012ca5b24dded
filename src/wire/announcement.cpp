/*
 * Writes and reads the bracketed offer at the end of a greeting. The reader cuts the line at its
 * last bracket and walks the items blank by blank, filling an Announcement that starts out with
 * the plain protocol's values, so an item left out needs no handling. A fault anywhere gives up
 * the whole offer, never leaving a half-filled one. Names and values stay views into the line
 * while it is read.
 */
#include "wire/announcement.h"

#include <QSet>

#include <algorithm>

namespace wire {

namespace {

constexpr QByteArrayView Marker = "parvel-ext/1";

bool isNameChar(char c)
{
    // Plain range comparisons keep the locale out of it, which std::isalnum would not.
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool isValueChar(char c)
{
    return isNameChar(c) || (c >= 'A' && c <= 'Z') || c == '.' || c == '_';
}

// The number `text` spells, saturated at the largest qint64; nothing when it is no number.
std::optional<qint64> number(QByteArrayView text)
{
    // "0" passes, while "007" and an empty text do not.
    if (text.isEmpty() || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    qint64 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const int digit = c - '0';
        // The test comes before the multiplication because signed overflow is undefined. At
        // 922337203685477580 a next digit 7 still fits and gives exactly the maximum, while 8
        // saturates. A saturated value stays there, but the loop runs on, so a letter further back
        // still makes the text no number.
        value = value > (std::numeric_limits<qint64>::max() - digit) / 10 ? std::numeric_limits<qint64>::max()
                                                                          : value * 10 + digit;
    }
    return value;
}

} // namespace

QByteArray announcedGreeting(QByteArrayView greeting, const Announcement &offer)
{
    QByteArray line = greeting.toByteArray();
    line += " [" + Marker.toByteArray();
    line += offer.linesPerBatch == WholeStream ? QByteArray(" batch=end")
                                               : " batch=" + QByteArray::number(offer.linesPerBatch);
    line += " max-upload=" + QByteArray::number(offer.maxUpload);
    if (offer.sendAhead)
        line += " send-ahead=1";
    if (offer.classTimes)
        line += " class-times=1";
    if (offer.signedReceipts)
        line += " receipts=sshsig";
    line += ']';
    return line;
}

std::optional<Announcement> parseAnnouncement(QByteArrayView line)
{
    const qsizetype open = line.lastIndexOf('[');
    // `open > 0` is asked first, so that line[open - 1] is not read before the start of the line.
    if (open < 0 || (open > 0 && line[open - 1] != ' ') || !line.endsWith(']'))
        return std::nullopt;
    QByteArrayView rest = line.sliced(open + 1).chopped(1);
    if (!rest.startsWith(Marker))
        return std::nullopt;
    rest = rest.sliced(Marker.size());

    Announcement offer;
    QSet<QByteArrayView> seen; // a line may hold many items: each is looked up once
    while (!rest.isEmpty()) {
        // Only the text right behind the marker can fail here, as in "parvel-ext/10"; after an
        // item, `rest` is empty or starts with the blank that ended it.
        if (rest[0] != ' ')
            return std::nullopt; // the marker runs on, or a doubled blank
        rest = rest.sliced(1);
        qsizetype end = 0;
        while (end < rest.size() && rest[end] != ' ')
            ++end;
        const QByteArrayView item = rest.first(end);
        rest = rest.sliced(end);
        const qsizetype equals = item.indexOf('=');
        // A doubled or trailing blank leaves an empty item, which has no "=" and ends here. In
        // "a=b=c" the split is at the first "=", and the second then fails as a value character.
        if (equals <= 0 || equals == item.size() - 1)
            return std::nullopt;
        const QByteArrayView name = item.first(equals);
        const QByteArrayView value = item.sliced(equals + 1);
        if (!std::all_of(name.begin(), name.end(), isNameChar) || !std::all_of(value.begin(), value.end(), isValueChar))
            return std::nullopt;
        if (seen.contains(name))
            return std::nullopt;
        // Unknown names are entered too, so a repeated one is refused even though its value is not
        // used.
        seen.insert(name);
        if (name == "batch") {
            const std::optional<qint64> lines = value == "end" ? WholeStream : number(value);
            // Zero is a number and is accepted for max-upload, but a batch of no lines would never
            // move the stream on.
            if (!lines || *lines < 1)
                return std::nullopt;
            offer.linesPerBatch = *lines;
        } else if (name == "max-upload") {
            const std::optional<qint64> bytes = number(value);
            if (!bytes)
                return std::nullopt;
            offer.maxUpload = *bytes;
        } else if (name == "send-ahead") {
            if (value != "1")
                return std::nullopt;
            offer.sendAhead = true;
        } else if (name == "class-times") {
            if (value != "1")
                return std::nullopt;
            offer.classTimes = true;
        } else if (name == "receipts") {
            // Receipts signed some other way are receipts this client cannot check: not asked for.
            offer.signedReceipts = value == "sshsig";
        }
    }
    return offer;
}

} // namespace wire
