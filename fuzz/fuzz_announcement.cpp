// The announcement at the end of a server's greeting. Any line is read as line 0 and checked
// against a reading of the grammar by regular expression; and any offer, written behind any
// greeting, reads back as itself.
//
// Input: the line (without its CR LF). Its bytes also give the offer written.
#include "fuzzsupport.h"
#include "wire/announcement.h"

#include <QRegularExpression>
#include <QSet>
#include <QString>

#include <fuzzer/FuzzedDataProvider.h>

namespace {

qint64 saturated(const QString &digits)
{
    bool fits = false;
    const qint64 value = digits.toLongLong(&fits);
    return fits ? value : std::numeric_limits<qint64>::max();
}

std::optional<wire::Announcement> reference(QByteArrayView line)
{
    // The items hold no "[", so the "[" this matches is the last one of the line.
    static const QRegularExpression grammar(
        QStringLiteral("\\A(?:.* )?\\[parvel-ext/1((?: [a-z0-9-]+=[a-zA-Z0-9._-]+)*)\\]\\z"),
        QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression batch(QStringLiteral("\\A(?:end|[1-9][0-9]*)\\z"));
    static const QRegularExpression bytes(QStringLiteral("\\A(?:0|[1-9][0-9]*)\\z"));
    const QRegularExpressionMatch match = grammar.match(QString::fromLatin1(line));
    if (!match.hasMatch())
        return std::nullopt;
    wire::Announcement offer;
    QSet<QString> names;
    for (const QString &item : match.captured(1).split(u' ', Qt::SkipEmptyParts)) {
        const QString name = item.section(u'=', 0, 0);
        const QString value = item.section(u'=', 1);
        if (names.contains(name))
            return std::nullopt;
        names.insert(name);
        if (name == QLatin1String("batch")) {
            if (!batch.match(value).hasMatch())
                return std::nullopt;
            offer.linesPerBatch = value == QLatin1String("end") ? wire::WholeStream : saturated(value);
        } else if (name == QLatin1String("max-upload")) {
            if (!bytes.match(value).hasMatch())
                return std::nullopt;
            offer.maxUpload = saturated(value);
        } else if (name == QLatin1String("send-ahead") || name == QLatin1String("class-times")) {
            if (value != QLatin1String("1"))
                return std::nullopt;
            (name == QLatin1String("send-ahead") ? offer.sendAhead : offer.classTimes) = true;
        } else if (name == QLatin1String("receipts")) {
            offer.signedReceipts = value == QLatin1String("sshsig"); // another kind is passed over
        }
    }
    return offer;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView line(data, qsizetype(size));
    FUZZ_CHECK(wire::parseAnnouncement(line) == reference(line));

    FuzzedDataProvider numbers(data, size);
    wire::Announcement offer;
    offer.linesPerBatch = numbers.ConsumeBool() ? wire::WholeStream
                                                : numbers.ConsumeIntegralInRange<qint64>(1, wire::WholeStream);
    offer.maxUpload = numbers.ConsumeIntegralInRange<qint64>(0, std::numeric_limits<qint64>::max());
    offer.sendAhead = numbers.ConsumeBool();
    offer.classTimes = numbers.ConsumeBool();
    offer.signedReceipts = numbers.ConsumeBool();
    FUZZ_CHECK(wire::parseAnnouncement(wire::announcedGreeting(line, offer)) == offer);
    return 0;
}
