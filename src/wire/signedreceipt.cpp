/*
 * Writes a receipt as signed text, reads it back strictly, and packs it with its signature into a
 * counted reply. On the server's side receiptText makes the bytes that are signed and receiptReply
 * joins both. On the client's side receiptReplyCount reads how many lines follow,
 * splitReceiptLines rebuilds the two parts, and parseReceiptText turns the text into facts. Writer
 * and parser share the key order and the rules of value(), so a change to one needs the same
 * change in the other.
 */
#include "wire/signedreceipt.h"

#include "wire/isotime.h"

#include <QHash>

namespace wire {

namespace {

constexpr QByteArrayView FirstLine = "Parvel hand-in receipt 1";
constexpr QByteArrayView SignatureBegins = "-----BEGIN SSH SIGNATURE-----";

// Cuts to MaxReceiptValue bytes and replaces control characters one for one. The parser also uses
// it as a test: content that it would change is refused.
QByteArray value(QByteArrayView text)
{
    QByteArray out = text.first(std::min(text.size(), MaxReceiptValue)).toByteArray();
    for (char &c : out) {
        if (uchar(c) < 0x20 || uchar(c) == 0x7f)
            c = '?';
    }
    return out;
}

QByteArray timeText(const QDateTime &time, QByteArrayView zone)
{
    return localIsoTime(time, Qt::ISODateWithMs) + ' ' + zone.toByteArray();
}

// Upper-case digits are refused, and an empty text passes, so the caller checks the length as
// well.
bool isHex(QByteArrayView text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace

QByteArray receiptText(const ReceiptFacts &facts)
{
    QByteArray text = FirstLine.toByteArray() + '\n';
    // Every value passes through value(), so a line feed inside one becomes "?" and cannot begin a
    // line of its own.
    const auto add = [&text](QByteArrayView key, QByteArrayView content) {
        text += key.toByteArray() + ": " + value(content) + '\n';
    };
    add("server", facts.server);
    add("sequence", QByteArray::number(facts.sequence));
    add("time", timeText(facts.time, facts.zone));
    add("user", facts.user);
    if (!facts.team.isEmpty())
        add("team", facts.team);
    add("class", facts.className);
    add("file", facts.fileName);
    if (facts.size) {
        add("size", QByteArray::number(*facts.size));
        add("sha256", facts.sha256);
    }
    add("verdict", facts.accepted ? "accepted" : "refused");
    if (!facts.text.isEmpty())
        add(facts.accepted ? "note" : "reason", facts.text);
    return text;
}

std::optional<ReceiptFacts> parseReceiptText(const QByteArray &text, QString *why)
{
    const auto none = [why](const QString &what) {
        if (why)
            *why = what;
        return std::nullopt;
    };
    // Checked before the split, because the last byte is then chopped off unseen; without the chop
    // the split would yield an empty extra line.
    if (!text.endsWith('\n'))
        return none(QStringLiteral("the receipt does not end with a line end"));
    QList<QByteArray> lines = text.chopped(1).split('\n');
    if (lines.isEmpty() || lines.takeFirst() != FirstLine)
        return none(QStringLiteral("not a receipt of version 1"));
    // Each key in its place, once: what follows the order of receiptText() and nothing else.
    static const QList<QByteArray> order{"server", "sequence", "time", "user", "team", "class", "file",
                                         "size", "sha256", "verdict", "note", "reason"};
    QHash<QByteArray, QByteArray> fields;
    qsizetype last = -1;
    for (const QByteArray &line : std::as_const(lines)) {
        const qsizetype colon = line.indexOf(": ");
        // An unknown key, or a line without ": ", gives -1, which is never above last. A repeated
        // or earlier key fails the same test, while a gap passes: "class" (5) may follow "user"
        // (3) when there is no team.
        const qsizetype at = colon > 0 ? order.indexOf(line.first(colon)) : -1;
        if (at <= last)
            return none(QStringLiteral("the receipt's line \"%1\" is out of place").arg(QString::fromUtf8(value(line))));
        // Only the first ": " separates key from content, so a note such as "late: CS101 closed"
        // keeps its own colon.
        const QByteArray content = line.sliced(colon + 2);
        if (content.isEmpty() || content.size() > MaxReceiptValue || value(content) != content)
            return none(QStringLiteral("the receipt's %1 is not a value").arg(QString::fromLatin1(order[at])));
        fields.insert(order[at], content);
        last = at;
    }
    // The optional keys are team, size, sha256, note and reason; the pairing of the last four is
    // checked further down.
    for (const char *needed : {"server", "sequence", "time", "user", "class", "file", "verdict"}) {
        if (!fields.contains(needed))
            return none(QStringLiteral("the receipt has no %1").arg(QLatin1String(needed)));
    }

    ReceiptFacts facts;
    facts.server = fields.value("server");
    bool ok = false;
    facts.sequence = fields.value("sequence").toULongLong(&ok);
    if (!ok)
        return none(QStringLiteral("the receipt's sequence is not a number"));
    const QByteArray time = fields.value("time");
    // The ISO time holds no blank, so the first one separates it from the zone's letters. Without
    // a blank the receipt is refused before the slice that takes the zone.
    const qsizetype blank = time.indexOf(' ');
    facts.time = QDateTime::fromString(QString::fromLatin1(blank < 0 ? time : time.first(blank)), Qt::ISODateWithMs);
    if (!facts.time.isValid() || blank < 0)
        return none(QStringLiteral("the receipt's time is not a time with its zone"));
    facts.zone = time.sliced(blank + 1);
    facts.user = fields.value("user");
    facts.team = fields.value("team");
    facts.className = fields.value("class");
    facts.fileName = fields.value("file");
    // Both or neither: the writer adds the two together, and facts.size alone tells whether the
    // hash means anything.
    if (fields.contains("size") != fields.contains("sha256"))
        return none(QStringLiteral("the receipt has a size without a sha256, or the other way round"));
    if (fields.contains("size")) {
        const qint64 size = fields.value("size").toLongLong(&ok);
        if (!ok || size < 0)
            return none(QStringLiteral("the receipt's size is not a number"));
        facts.size = size;
        facts.sha256 = fields.value("sha256");
        if (facts.sha256.size() != 64 || !isHex(facts.sha256))
            return none(QStringLiteral("the receipt's sha256 is not 64 hexadecimal digits"));
    }
    const QByteArray verdict = fields.value("verdict");
    if (verdict != "accepted" && verdict != "refused")
        return none(QStringLiteral("the receipt's verdict is neither accepted nor refused"));
    facts.accepted = verdict == "accepted";
    // A note belongs only to an accepted hand-in and a reason only to a refusal. Both land in
    // facts.text, so the wrong one has to be refused here or it would be lost silently.
    if (fields.contains(facts.accepted ? "reason" : "note"))
        return none(facts.accepted ? QStringLiteral("an accepted hand-in's receipt gives a reason")
                                   : QStringLiteral("a refusal's receipt gives a note"));
    facts.text = fields.value(facts.accepted ? "note" : "reason");
    return facts;
}

QByteArray receiptReply(const QByteArray &text, const QByteArray &signature)
{
    // The final LF goes first, or the split would add an empty line and raise the count by one.
    // The signature is trimmed for the same reason.
    QList<QByteArray> lines = text.chopped(text.endsWith('\n') ? 1 : 0).split('\n');
    lines += signature.trimmed().split('\n');
    return ".OK " + QByteArray::number(lines.size()) + "\r\n" + lines.join("\r\n");
}

std::optional<int> receiptReplyCount(QByteArrayView line)
{
    if (!line.startsWith(".OK "))
        return std::nullopt;
    const QByteArrayView digits = line.sliced(4);
    bool ok = false;
    // More than three digits leave ok false without being converted. The least count is 2, a line
    // of text and one of signature; "18" is read as 18, while "018" and "+18" are refused.
    const int count = digits.size() <= 3 ? digits.toInt(&ok) : 0;
    if (!ok || count < 2 || count > MaxReceiptLines || digits.startsWith('0') || digits.startsWith('+'))
        return std::nullopt;
    return count;
}

std::optional<ReceiptAndSignature> splitReceiptLines(const QList<QByteArray> &lines)
{
    const qsizetype signature = lines.indexOf(SignatureBegins.toByteArray());
    // -1 means there is no signature, 0 that no text comes before it.
    if (signature < 1)
        return std::nullopt;
    ReceiptAndSignature split;
    // Puts back the LF that ended each line, because the signature covers the text's exact bytes.
    // The BEGIN line itself goes to the signature.
    for (qsizetype i = 0; i < lines.size(); ++i)
        (i < signature ? split.text : split.signature) += lines[i] + '\n';
    return split;
}

QString receiptFileStem(const ReceiptFacts &facts)
{
    // Cuts to 80 bytes before decoding, then turns everything outside the allowed ASCII set into
    // "_", path separators included: "résumé.txt" becomes "r_sum_.txt".
    const auto part = [](QByteArrayView text) {
        QString out = QString::fromUtf8(text.first(std::min<qsizetype>(text.size(), 80)));
        for (QChar &c : out) {
            if (!(c.isLetterOrNumber() && c.unicode() < 0x80) && c != u'.' && c != u'-' && c != u'_')
                c = u'_';
        }
        // Never a hidden file, nor a name of dots alone.
        if (out.startsWith(u'.'))
            out[0] = u'_';
        return out;
    };
    // The stamp is in UTC, so names sort by moment whatever the local offset: 23:58:40+01:00 gives
    // 225840.
    return facts.time.toUTC().toString(QStringLiteral("yyyyMMdd-HHmmss")) + u'_' + part(facts.className) + u'_'
           + part(facts.fileName);
}

} // namespace wire
