/*
 * Writes a class's closing times as items of a reply, reads them back and words them for the
 * student. Each item is written with a blank before it, and the reader relies on that blank to
 * find the next one. The wording counts from the server's clock in the reply plus the time passed
 * since, so a wrong clock on the student's machine does not shift the time left.
 */
#include "wire/classtimes.h"

#include "wire/isotime.h"

#include <QList>
#include <QLocale>

#include <cstdlib>

namespace wire {

namespace {

std::optional<QDateTime> timeOf(QByteArrayView text)
{
    // A text ending in "+01:00" keeps that offset and one ending in "Z" is UTC; with neither, Qt
    // takes it as local time, which the next test refuses.
    const QDateTime time = QDateTime::fromString(QString::fromLatin1(text), Qt::ISODateWithMs);
    if (!time.isValid() || time.timeSpec() == Qt::LocalTime)
        return std::nullopt; // no offset: whose local time?
    return time;
}

// "Tue 20 Jan 23:59 CET", in the offset the server gave, with its letters; the year too when
// it is not that of `now`. The C locale's names: the same words on every machine, as the
// rest of the text.
QString shownTime(const QDateTime &time, QByteArrayView zone, const QDateTime &now)
{
    // `now` is moved to the offset of `time` before the years are compared. At 23:45 UTC on 31
    // December it is already the new year at +01:00, and a closing time of 1 January there is
    // shown without its year.
    const bool thisYear = time.date().year() == now.toOffsetFromUtc(time.offsetFromUtc()).date().year();
    return QLocale::c().toString(time, thisYear ? QStringLiteral("ddd d MMM HH:mm") : QStringLiteral("ddd d MMM yyyy HH:mm"))
        + u' ' + QString::fromLatin1(zone);
}

// The letters of the zone are those of the closing time; a late window that ends after the
// clocks changed has its offset instead.
QByteArray zoneAt(const QDateTime &time, const ClassTimes &times)
{
    const int offset = time.offsetFromUtc();
    if (offset == times.closes.offsetFromUtc())
        return times.zone;
    // The sign is written separately, so the division works on the absolute value: an offset of
    // -12600 seconds is 210 minutes and gives "UTC-03:30".
    const int minutes = std::abs(offset) / 60;
    return QByteArray("UTC") + (offset < 0 ? '-' : '+') + QByteArray::number(minutes / 60).rightJustified(2, '0') + ':'
        + QByteArray::number(minutes % 60).rightJustified(2, '0');
}

} // namespace

QByteArray classTimesItems(const ClassTimes &times)
{
    QByteArray text;
    // The two go together, since parseClassTimes refuses a closing time without a zone.
    if (times.closes.isValid())
        text += " closes=" + localIsoTime(times.closes) + " zone=" + times.zone;
    if (times.lateUntil.isValid())
        text += " late-until=" + localIsoTime(times.lateUntil);
    if (times.lateDays > 0)
        text += " late-days=" + QByteArray::number(times.lateDaysLeft) + '/' + QByteArray::number(times.lateDays);
    text += " now=" + times.serverNow.toUTC().toString(Qt::ISODateWithMs).toLatin1();
    // The team has to stay last: the reader takes everything behind "team=", blanks included, as
    // its name.
    if (!times.team.isEmpty())
        text += " team=" + times.team;
    return text;
}

std::optional<ClassTimes> parseClassTimes(QByteArrayView line)
{
    // The blank in the second test keeps a word such as ".OKAY" from passing as ".OK".
    if (line != ".OK" && !line.startsWith(".OK "))
        return std::nullopt;
    ClassTimes times;
    QByteArrayView rest = line.sliced(3);
    while (rest.startsWith(' ')) {
        rest = rest.sliced(1);
        if (rest.startsWith("team=")) {
            times.team = rest.sliced(5).toByteArray();
            break;
        }
        const qsizetype blank = rest.indexOf(' ');
        const QByteArrayView item = blank < 0 ? rest : rest.first(blank);
        // The blank stays at the front of `rest`, where the loop's condition looks for it.
        rest = blank < 0 ? QByteArrayView() : rest.sliced(blank);
        const qsizetype equals = item.indexOf('=');
        // This also refuses the empty item that a doubled or trailing blank leaves.
        if (equals <= 0)
            return std::nullopt;
        const QByteArrayView name = item.first(equals);
        const QByteArrayView value = item.sliced(equals + 1);
        // Names not listed here are passed over, and of a name given twice the later value holds.
        if (name == "closes" || name == "late-until" || name == "now") {
            const std::optional<QDateTime> time = timeOf(value);
            if (!time)
                return std::nullopt;
            (name == "closes" ? times.closes : name == "now" ? times.serverNow : times.lateUntil) = *time;
        } else if (name == "zone") {
            if (value.isEmpty() || value.size() > 16)
                return std::nullopt;
            times.zone = value.toByteArray();
        } else if (name == "late-days") {
            const QList<QByteArray> parts = value.toByteArray().split('/');
            bool leftOk = false;
            bool daysOk = false;
            // "3/5" is 3 days left of 5. A lone "3" leaves daysOk false and is refused, as are
            // "6/5" and "0/0", so a lateDays of 0 can only mean that the item was not sent.
            times.lateDaysLeft = parts.value(0).toInt(&leftOk);
            times.lateDays = parts.size() == 2 ? parts[1].toInt(&daysOk) : 0;
            if (!leftOk || !daysOk || times.lateDays < 1 || times.lateDaysLeft < 0 || times.lateDaysLeft > times.lateDays)
                return std::nullopt;
        }
    }
    // Text is left over here only after the break at "team=", so what this catches is a team item
    // with no name behind it.
    if (!rest.isEmpty() && times.team.isEmpty())
        return std::nullopt; // a doubled blank, or one at the end
    // The server's clock is required because closingText measures from it. The closing time may be
    // missing, and closingText then returns an empty text.
    if (!times.serverNow.isValid() || (times.closes.isValid() && times.zone.isEmpty()))
        return std::nullopt;
    return times;
}

QString timeLeftText(qint64 ms)
{
    // Each division drops the remainder, so the time left is rounded down. 93784000 ms is 1563
    // minutes, 26 hours and 1 day, shown as "in 1 day 2 h"; from a day on, the minutes are left
    // out.
    const qint64 minutes = ms / 60000;
    const qint64 hours = minutes / 60;
    const qint64 days = hours / 24;
    if (days > 0) {
        QString text = QStringLiteral("in %1 %2").arg(days).arg(days == 1 ? QStringLiteral("day") : QStringLiteral("days"));
        if (hours % 24)
            text += QStringLiteral(" %1 h").arg(hours % 24);
        return text;
    }
    if (hours > 0)
        return minutes % 60 ? QStringLiteral("in %1 h %2 min").arg(hours).arg(minutes % 60)
                            : QStringLiteral("in %1 h").arg(hours);
    if (minutes > 0)
        return QStringLiteral("in %1 min").arg(minutes);
    // Reached below 60000 ms. closingText calls this only while the closing time is still ahead,
    // so `ms` is positive there.
    return QStringLiteral("in less than a minute");
}

QString closingText(QByteArrayView className, const ClassTimes &times, qint64 elapsedMs, ClosingForm form)
{
    if (!times.closes.isValid())
        return {};
    const QString name = form == ClosingForm::Least ? QString() : QString::fromUtf8(className) + u' ';
    const bool dated = form == ClosingForm::Whole;
    // With a server clock of 23:50 and 300000 ms passed it is 23:55, and a class closing at 23:59
    // "closes in 4 min".
    const QDateTime now = times.serverNow.addMSecs(elapsedMs);
    QString text;
    // The exact moment of closing already counts as closed, and the late window likewise ends at
    // its own time.
    if (now < times.closes) {
        text = name + QStringLiteral("closes ") + (dated ? shownTime(times.closes, times.zone, now) + QStringLiteral(", ") : QString())
            + timeLeftText(now.msecsTo(times.closes));
    } else {
        text = name + QStringLiteral("closed") + (dated ? u' ' + shownTime(times.closes, times.zone, now) : QString());
        if (times.lateUntil.isValid() && now < times.lateUntil
            && (form == ClosingForm::Whole || form == ClosingForm::NoDate))
            text += QStringLiteral(", late until %1").arg(shownTime(times.lateUntil, zoneAt(times.lateUntil, times), now));
    }
    // The forms differ in what the plural follows: here the total, as in "3 of your 5 late days
    // left", and in the shorter one the days left, as in "1 late day left". A lateDays of 0 adds
    // nothing in either.
    if (times.lateDays > 0 && form == ClosingForm::Whole)
        text += QStringLiteral("; %1 of %2 %3 late %4 left")
                    .arg(times.lateDaysLeft)
                    .arg(times.team.isEmpty() ? QStringLiteral("your") : QStringLiteral("your team's"))
                    .arg(times.lateDays)
                    .arg(times.lateDays == 1 ? QStringLiteral("day") : QStringLiteral("days"));
    else if (times.lateDays > 0 && form == ClosingForm::NoDate)
        text += QStringLiteral("; %1 late %2 left").arg(times.lateDaysLeft).arg(times.lateDaysLeft == 1 ? QStringLiteral("day") : QStringLiteral("days"));
    return text;
}

} // namespace wire
