// The classes file, one rule per line:
//
//   file    = *( line LF )          the last LF may be missing; a CR before an LF is dropped
//   line    = blank / comment / rule
//   blank   = *( SP / HT )
//   comment = *( SP / HT ) "#" *byte
//   rule    = *( SP / HT ) class 1*( SP / HT ) kind 1*( SP / HT ) time *( SP / HT )
//   class   = a name as checkName() in namecheck.h accepts it
//   kind    = "closes" / "late-until"
//   time    = YYYY "-" MM "-" DD "T" hh ":" mm          local time of this machine
//
// A class has at most one rule of each kind; "late-until" needs the class's "closes" and a
// later time. A class closes at the first second of its closing minute. A time must happen
// exactly once here: one the clocks skip when they go forward, and one they pass twice when
// they go back, are refused, since either would leave the deadline a guess.
// Example:
//   CS101 closes 2027-01-20T23:59
//   CS101 late-until 2027-01-22T23:59
#include "server/course/classesfile.h"

#include "server/common/namecheck.h"

#include <QList>
#include <QSet>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace server {

namespace {

const QString TimeFormat = QStringLiteral("yyyy-MM-dd'T'HH:mm");

Failure lineFailure(int line, const QString &reason)
{
    return Failure{QStringLiteral("line %1: ").arg(line) + reason};
}

QList<QByteArray> words(QByteArrayView line)
{
    QList<QByteArray> words;
    for (const QByteArray &word : line.toByteArray().replace('\t', ' ').split(' ')) {
        if (!word.isEmpty())
            words.append(word);
    }
    return words;
}

// "CET", or "UTC+05:30" where the zone has no letters for its offset ("+0530").
QByteArray zoneName(const QDateTime &moment)
{
    const QDateTime local = moment.toLocalTime();
    const QString abbreviation = local.timeZoneAbbreviation();
    if (!abbreviation.isEmpty() && abbreviation.front().isLetter())
        return abbreviation.toUtf8();
    const int offset = local.offsetFromUtc();
    if (offset == 0)
        return "UTC";
    const int minutes = std::abs(offset) / 60;
    return QByteArray("UTC") + (offset < 0 ? '-' : '+') + QByteArray::number(minutes / 60).rightJustified(2, '0') + ':'
        + QByteArray::number(minutes % 60).rightJustified(2, '0');
}

// The moments whose local time here is `time` of `date`, earliest first: one, or none in the
// hour the clocks skip, or two in the hour they pass twice. Each offset this machine's zone
// has about that day is tried.
QList<QDateTime> momentsAt(QDate date, QTime time)
{
    const QDateTime asUtc(date, time, Qt::UTC);
    QList<int> offsets;
    for (int hours : {-26, -14, -8, -4, -2, -1, 0, 1, 2, 4, 8, 14, 26}) {
        const int offset = asUtc.addSecs(hours * 3600).toLocalTime().offsetFromUtc();
        if (!offsets.contains(offset))
            offsets.append(offset);
    }
    QList<QDateTime> moments;
    for (int offset : offsets) {
        const QDateTime moment = asUtc.addSecs(-offset).toLocalTime();
        if (moment.date() == date && moment.time() == time && !moments.contains(moment))
            moments.append(moment);
    }
    std::sort(moments.begin(), moments.end());
    return moments;
}

// A local time in exactly the file's form that happens exactly once here; the reason why
// not otherwise.
Result<QDateTime> parseTime(const QByteArray &text)
{
    const QString form = QStringLiteral("expected a local time such as 2027-01-20T23:59, not ")
        + QString::fromUtf8(text);
    if (text.size() != 16 || text[10] != 'T')
        return Failure{form};
    const QDate date = QDate::fromString(QString::fromLatin1(text.first(10)), QStringLiteral("yyyy-MM-dd"));
    const QTime time = QTime::fromString(QString::fromLatin1(text.sliced(11)), QStringLiteral("HH:mm"));
    if (!date.isValid() || !time.isValid()
        || QDateTime(date, time, Qt::UTC).toString(TimeFormat).toLatin1() != text)
        return Failure{form};
    const QList<QDateTime> moments = momentsAt(date, time);
    const QString shown = QString::fromLatin1(text);
    auto asShown = [&time](const QDateTime &moment) {
        return time.toString(QStringLiteral("HH:mm")) + u' ' + QString::fromUtf8(zoneName(moment));
    };
    if (moments.isEmpty())
        return Failure{shown + QStringLiteral(" does not happen in this machine's time zone: the clocks skip it "
                                              "when they go forward; choose a time outside that hour")};
    if (moments.size() > 1)
        return Failure{shown + QStringLiteral(" happens twice in this machine's time zone, as %1 and then as %2, "
                                              "when the clocks go back; choose a time outside that hour")
                                   .arg(asShown(moments.first()), asShown(moments.last()))};
    return moments.first();
}

struct Rules
{
    QHash<QByteArray, ClassesFile::Deadline> deadlines;
    QHash<QByteArray, int> lines;
};

} // namespace

namespace {

// The rules of the text of a classes file, and its faults; only the first fault is looked
// for unless `allFaults`.
Rules parseRules(QByteArrayView text, QStringList &faults, bool allFaults)
{
    Rules rules;
    QHash<QByteArray, int> lateLines; // checked once every closing time is known
    QSet<QByteArray> faulty;          // classes with a bad rule: not checked further
    const QList<QByteArray> lines = text.toByteArray().split('\n');
    for (int number = 1; number <= lines.size() && (allFaults || faults.isEmpty()); ++number) {
        QByteArray line = lines[number - 1];
        if (line.endsWith('\r'))
            line.chop(1);
        const QByteArray trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith('#'))
            continue;
        const QList<QByteArray> fields = words(line);
        auto fault = [&](const QString &reason) {
            faults.append(lineFailure(number, reason).reason);
            if (!fields.isEmpty())
                faulty.insert(fields[0]);
        };
        if (fields.size() != 3 || (fields[1] != "closes" && fields[1] != "late-until")) {
            fault(QStringLiteral("expected CLASS closes TIME or CLASS late-until TIME"));
            continue;
        }
        if (const Result<> named = checkName(fields[0]); !named) {
            fault(QStringLiteral("class: ") + named.error());
            continue;
        }
        const Result<QDateTime> time = parseTime(fields[2]);
        if (!time) {
            fault(time.error());
            continue;
        }
        ClassesFile::Deadline &deadline = rules.deadlines[fields[0]];
        if (!rules.lines.contains(fields[0]))
            rules.lines.insert(fields[0], number);
        QDateTime &slot = fields[1] == "closes" ? deadline.closes : deadline.lateUntil;
        if (slot.isValid()) {
            fault(QString::fromUtf8(fields[0] + ' ' + fields[1]) + QStringLiteral(" appears twice"));
            continue;
        }
        slot = *time;
        if (fields[1] == "late-until")
            lateLines.insert(fields[0], number);
    }
    QList<std::pair<int, QByteArray>> late;
    for (auto it = lateLines.cbegin(); it != lateLines.cend(); ++it)
        late.append({it.value(), it.key()});
    std::sort(late.begin(), late.end()); // the faults in the order of their lines
    for (const auto &[number, name] : late) {
        if (faulty.contains(name) || (!allFaults && !faults.isEmpty()))
            continue;
        const ClassesFile::Deadline &deadline = rules.deadlines.value(name);
        if (!deadline.closes.isValid())
            faults.append(lineFailure(number, QStringLiteral("late-until without a closing time for ")
                                                  + QString::fromUtf8(name)).reason);
        else if (deadline.lateUntil <= deadline.closes)
            faults.append(lineFailure(number, QStringLiteral("late-until is not after the closing time")).reason);
    }
    return rules;
}

} // namespace

Result<> ClassesFile::parse(QByteArrayView text)
{
    QStringList faults;
    Rules rules = parseRules(text, faults, false);
    if (!faults.isEmpty())
        return Failure{faults.first()};
    m_deadlines = std::move(rules.deadlines);
    m_lines = std::move(rules.lines);
    return {};
}

QStringList ClassesFile::faultsOf(QByteArrayView text)
{
    QStringList faults;
    parseRules(text, faults, true);
    return faults;
}

QStringList ClassesFile::classesNobodyHas(const Accounts &accounts) const
{
    QSet<QByteArray> taken;
    for (const Account &account : accounts.all()) {
        for (const QByteArray &name : account.classes)
            taken.insert(name);
    }
    QList<std::pair<int, QByteArray>> unused;
    for (auto it = m_lines.cbegin(); it != m_lines.cend(); ++it) {
        if (!taken.contains(it.key()))
            unused.append({it.value(), it.key()});
    }
    std::sort(unused.begin(), unused.end());
    QStringList warnings;
    for (const auto &[number, name] : unused)
        warnings.append(lineFailure(number, QStringLiteral("no student in the users file has the class ")
                                                + QString::fromUtf8(name)).reason);
    return warnings;
}

void ClassesFile::warnAboutClassesNobodyHas(const Accounts *accounts, std::function<void(const QString &)> warn)
{
    m_warnAccounts = accounts;
    m_warn = std::move(warn);
}

Result<> ClassesFile::load(const QString &path)
{
    FileStamp stamp;
    const Result<QByteArray> text = readStamped(path, stamp);
    if (!text)
        return Failure{path + QStringLiteral(": ") + text.error()};
    if (const Result<> parsed = parse(*text); !parsed)
        return Failure{path + QStringLiteral(": ") + parsed.error()};
    m_path = path;
    m_loaded = stamp;
    ++m_generation;
    if (m_warnAccounts && m_warn) {
        for (const QString &warning : classesNobodyHas(*m_warnAccounts))
            m_warn(path + QStringLiteral(": ") + warning);
    }
    return {};
}

Result<> ClassesFile::reloadIfChanged()
{
    if (m_path.isEmpty())
        return {};
    const FileStamp stamp = fileStampOf(m_path);
    if (stamp == m_loaded || stamp == m_refused)
        return {};
    if (Result<> loaded = load(m_path); !loaded) {
        m_refused = stamp;
        return loaded;
    }
    return {};
}

Admission ClassesFile::admission(QByteArrayView className, Change change) const
{
    const auto it = m_deadlines.constFind(className.toByteArray());
    if (it == m_deadlines.cend())
        return Admission::Open;
    const QDateTime now = m_now();
    if (now < it->closes)
        return Admission::Open;
    if (change == Change::Put && it->lateUntil.isValid() && now < it->lateUntil)
        return Admission::Late;
    return Admission::Closed;
}

QByteArray ClassesFile::closedText(QByteArrayView className) const
{
    const QDateTime closes = m_deadlines.value(className.toByteArray()).closes;
    return className.toByteArray() + " closed at " + closes.toString(QStringLiteral("yyyy-MM-dd HH:mm")).toLatin1()
        + ' ' + zoneName(closes);
}

} // namespace server
