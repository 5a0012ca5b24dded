// The classes file, one rule per line:
//
//   file      = *( line LF )          the last LF may be missing; a CR before an LF is dropped
//   line      = blank / comment / rule
//   blank     = *( SP / HT )
//   comment   = *( SP / HT ) "#" *byte
//   rule      = *( SP / HT ) class sep setting *( SP / HT )
//   setting   = "closes" sep time
//             / "late-until" sep time
//             / "extend" sep user sep time [ sep "late-until" sep time ]
//             / "check" sep program *( sep argument )
//             / "max-submissions" sep count
//             / "late-days" sep days [ sep pool ]
//             / "team" sep team 1*( sep user )
//   sep       = 1*( SP / HT )
//   class     = a name as checkName() in namecheck.h accepts it; so are user, team and pool
//   time      = YYYY "-" MM "-" DD "T" hh ":" mm          local time of this machine
//   program   = "/" *word-byte                             an absolute path
//   argument  = 1*word-byte
//   word-byte = any byte but SP, HT and the control characters
//   count     = 1*DIGIT                                     1 to MaxSubmissionsLimit
//   days      = 1*DIGIT                                     1 to MaxLateDays
//
// A class has at most one rule of each kind, and one extension for each student;
// "late-until" needs the class's "closes" and a later time. A class closes at the first
// second of its closing minute. A time must happen exactly once here: one the clocks skip
// when they go forward, and one they pass twice when they go back, are refused, since either
// would leave the deadline a guess.
//
// An extension needs the class's "closes", and its own closing time may not come before the
// class's (an extension gives time; one that took it would most likely be a typo); its
// "late-until", like the class's, comes after its closing time. Without one, the student has
// no late window: the extension's times replace the class's.
//
// A check's words are passed to the program as they stand, each one argument; no quoting,
// so an argument holds no blank.
//
// Late days: each student has `days` late days for the class, or, with a pool, one count of
// days shared by every class that names the pool; every class of a pool gives it the same
// number. They need the class's "closes". How they are spent: course/latedays.h.
//
// Teams: each "team" line names one team of the class and its members, who share one folder
// (storage.h). A student is in at most one team of a class, and a team has one line.
// Example:
//   CS101 closes 2027-01-20T23:59
//   CS101 late-until 2027-01-22T23:59
//   CS101 extend alice 2027-01-25T23:59 late-until 2027-01-26T23:59
//   CS101 check /etc/parvel/checks/pdf
//   CS101 max-submissions 10
//   CS101 late-days 3 fall-term
//   CS101 team t07 alice bob carol
#include "server/course/classesfile.h"

#include "server/common/namecheck.h"
#include "server/course/sandbox.h"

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

using Rules = ClassesFile::Rules;

// More hand-ins than anyone would allow is a typo; so are more late days than a year has.
constexpr qint64 MaxSubmissionsLimit = 1000000;
constexpr int MaxLateDays = 365;

// A count of 1 to `most`, in digits alone; none otherwise.
std::optional<qint64> countOf(const QByteArray &text, qint64 most)
{
    bool ok = false;
    const qint64 count = text.toLongLong(&ok);
    const bool digits = std::all_of(text.cbegin(), text.cend(), [](char c) { return c >= '0' && c <= '9'; });
    if (!ok || !digits || count < 1 || count > most)
        return std::nullopt;
    return count;
}

bool holdsControl(QByteArrayView word)
{
    return std::any_of(word.begin(), word.end(), [](char c) { return isControl(c); });
}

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
        const QByteArray kind = fields.value(1);
        const QByteArray &name = fields[0];
        if (kind == "closes" || kind == "late-until") {
            if (fields.size() != 3) {
                fault(QStringLiteral("expected CLASS closes TIME or CLASS late-until TIME"));
                continue;
            }
        } else if (kind == "extend") {
            if (fields.size() != 4 && (fields.size() != 6 || fields[4] != "late-until")) {
                fault(QStringLiteral("expected CLASS extend USER TIME or CLASS extend USER TIME late-until TIME"));
                continue;
            }
        } else if (kind == "check") {
            if (fields.size() < 3) {
                fault(QStringLiteral("expected CLASS check PROGRAM [ARGUMENT...]"));
                continue;
            }
        } else if (kind == "max-submissions") {
            if (fields.size() != 3) {
                fault(QStringLiteral("expected CLASS max-submissions COUNT"));
                continue;
            }
        } else if (kind == "late-days") {
            if (fields.size() != 3 && fields.size() != 4) {
                fault(QStringLiteral("expected CLASS late-days DAYS or CLASS late-days DAYS POOL"));
                continue;
            }
        } else if (kind == "team") {
            if (fields.size() < 4) {
                fault(QStringLiteral("expected CLASS team TEAM USER..."));
                continue;
            }
        } else {
            fault(QStringLiteral("expected CLASS closes TIME, CLASS late-until TIME, CLASS extend USER TIME, "
                                 "CLASS check PROGRAM, CLASS max-submissions COUNT, CLASS late-days DAYS "
                                 "or CLASS team TEAM USER..."));
            continue;
        }
        if (const Result<> named = checkName(name); !named) {
            fault(QStringLiteral("class: ") + named.error());
            continue;
        }
        auto twice = [&](bool taken, const QByteArray &what) {
            if (taken)
                fault(QString::fromUtf8(name + ' ' + what) + QStringLiteral(" appears twice"));
            return taken;
        };

        if (kind == "closes" || kind == "late-until") {
            const Result<QDateTime> time = parseTime(fields[2]);
            if (!time) {
                fault(time.error());
                continue;
            }
            ClassesFile::Deadline &deadline = rules.deadlines[name];
            QDateTime &slot = kind == "closes" ? deadline.closes : deadline.lateUntil;
            if (twice(slot.isValid(), kind))
                continue;
            slot = *time;
            if (kind == "late-until")
                lateLines.insert(name, number);
        } else if (kind == "extend") {
            const QByteArray &user = fields[2];
            if (const Result<> named = checkName(user); !named) {
                fault(QStringLiteral("user: ") + named.error());
                continue;
            }
            const Result<QDateTime> closes = parseTime(fields[3]);
            const Result<QDateTime> lateUntil = fields.size() == 6 ? parseTime(fields[5]) : Result<QDateTime>(QDateTime());
            if (!closes || !lateUntil) {
                fault(closes ? lateUntil.error() : closes.error());
                continue;
            }
            if (twice(rules.extensions.value(name).contains(user), "extend " + user))
                continue;
            if (lateUntil->isValid() && *lateUntil <= *closes) {
                fault(QStringLiteral("late-until is not after the extension's closing time"));
                continue;
            }
            rules.extensions[name].insert(user, {*closes, *lateUntil});
            rules.extensionLines.append({number, name, user});
        } else if (kind == "check") {
            CheckCommand command{fields[2], fields.sliced(3)};
            if (!command.program.startsWith('/')) {
                fault(QStringLiteral("the check program must be named by its absolute path, not ")
                      + QString::fromUtf8(command.program));
                continue;
            }
            if (std::any_of(fields.cbegin() + 2, fields.cend(), holdsControl)) {
                fault(QStringLiteral("the check's words hold a control character"));
                continue;
            }
            if (twice(rules.checks.contains(name), kind))
                continue;
            rules.checks.insert(name, std::move(command));
            rules.checkLines.insert(name, number);
        } else if (kind == "max-submissions") {
            const std::optional<qint64> count = countOf(fields[2], MaxSubmissionsLimit);
            if (!count) {
                fault(QStringLiteral("expected a number of hand-ins from 1 to %1, not ").arg(MaxSubmissionsLimit)
                      + QString::fromUtf8(fields[2]));
                continue;
            }
            if (twice(rules.maxSubmissions.contains(name), kind))
                continue;
            rules.maxSubmissions.insert(name, *count);
        } else if (kind == "late-days") {
            const std::optional<qint64> days = countOf(fields[2], MaxLateDays);
            if (!days) {
                fault(QStringLiteral("expected a number of late days from 1 to %1, not ").arg(MaxLateDays)
                      + QString::fromUtf8(fields[2]));
                continue;
            }
            const QByteArray pool = fields.value(3);
            if (const Result<> named = pool.isEmpty() ? Result<>() : checkName(pool); !named) {
                fault(QStringLiteral("pool: ") + named.error());
                continue;
            }
            if (twice(rules.lateDays.contains(name), kind))
                continue;
            rules.lateDays.insert(name, {int(*days), pool});
            rules.lateDayLines.insert(name, number);
        } else {
            const QByteArray &team = fields[2];
            const QList<QByteArray> members = fields.sliced(3);
            const auto badName = std::find_if(fields.cbegin() + 2, fields.cend(),
                                              [](const QByteArray &word) { return !checkName(word); });
            if (badName != fields.cend()) {
                fault((badName == fields.cbegin() + 2 ? QStringLiteral("team: ") : QStringLiteral("user: "))
                      + checkName(*badName).error());
                continue;
            }
            if (twice(rules.teams.value(name).contains(team), "team " + team))
                continue;
            QHash<QByteArray, QByteArray> &teamOf = rules.teamOf[name];
            const auto taken = std::find_if(members.cbegin(), members.cend(), [&](const QByteArray &user) {
                return teamOf.contains(user) || members.count(user) > 1;
            });
            if (taken != members.cend()) {
                fault(teamOf.contains(*taken)
                          ? QStringLiteral("%1 is in the team %2 of %3 already")
                                .arg(QString::fromUtf8(*taken), QString::fromUtf8(teamOf.value(*taken)),
                                     QString::fromUtf8(name))
                          : QStringLiteral("%1 is named twice").arg(QString::fromUtf8(*taken)));
                continue;
            }
            for (const QByteArray &user : members)
                teamOf.insert(user, team);
            rules.teams[name].insert(team, members);
            rules.teamLines.append({number, name, team});
        }
        if (!rules.lines.contains(name))
            rules.lines.insert(name, number);
    }

    // What needs the closing times, in the order of the lines.
    QList<std::pair<int, QString>> late;
    for (auto it = lateLines.cbegin(); it != lateLines.cend(); ++it) {
        if (faulty.contains(it.key()))
            continue;
        const ClassesFile::Deadline &deadline = rules.deadlines.value(it.key());
        if (!deadline.closes.isValid())
            late.append({it.value(), QStringLiteral("late-until without a closing time for ") + QString::fromUtf8(it.key())});
        else if (deadline.lateUntil <= deadline.closes)
            late.append({it.value(), QStringLiteral("late-until is not after the closing time")});
    }
    for (const auto &[number, name, user] : std::as_const(rules.extensionLines)) {
        if (faulty.contains(name))
            continue;
        const QDateTime classCloses = rules.deadlines.value(name).closes;
        if (!classCloses.isValid())
            late.append({number, QStringLiteral("an extension without a closing time for ") + QString::fromUtf8(name)});
        else if (rules.extensions[name][user].closes < classCloses)
            late.append({number, QStringLiteral("the extension closes before the class does")});
    }
    QHash<QByteArray, std::pair<int, int>> pools; // pool -> its days, and the line that gave them
    QList<std::pair<int, QByteArray>> lateDayLines;
    for (auto it = rules.lateDayLines.cbegin(); it != rules.lateDayLines.cend(); ++it)
        lateDayLines.append({it.value(), it.key()});
    std::sort(lateDayLines.begin(), lateDayLines.end());
    for (const auto &[number, name] : lateDayLines) {
        if (faulty.contains(name))
            continue;
        const ClassesFile::LateDays days = rules.lateDays.value(name);
        if (!rules.deadlines.value(name).closes.isValid()) {
            late.append({number, QStringLiteral("late days without a closing time for ") + QString::fromUtf8(name)});
            continue;
        }
        if (days.pool.isEmpty())
            continue;
        const auto given = pools.constFind(days.pool);
        if (given == pools.cend())
            pools.insert(days.pool, {days.days, number});
        else if (given->first != days.days)
            late.append({number, QStringLiteral("the pool %1 has %2 days on line %3; every class of a pool gives it "
                                                "the same")
                                     .arg(QString::fromUtf8(days.pool)).arg(given->first).arg(given->second)});
    }
    std::sort(late.begin(), late.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &[number, reason] : late) {
        if (!allFaults && !faults.isEmpty())
            break;
        faults.append(lineFailure(number, reason).reason);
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
    m_rules = std::move(rules);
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
    for (auto it = m_rules.lines.cbegin(); it != m_rules.lines.cend(); ++it) {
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

QStringList ClassesFile::extensionsOfNobody(const Accounts &accounts) const
{
    QStringList warnings;
    for (const auto &[number, name, user] : m_rules.extensionLines) {
        const Account *account = accounts.find(user);
        if (!account || !account->classes.contains(name))
            warnings.append(lineFailure(number, QStringLiteral("the users file does not enrol %1 in %2; the extension "
                                                               "changes nothing")
                                                    .arg(QString::fromUtf8(user), QString::fromUtf8(name))).reason);
    }
    return warnings;
}

QStringList ClassesFile::teamMembersOfNobody(const Accounts &accounts) const
{
    QStringList warnings;
    for (const auto &[number, name, team] : m_rules.teamLines) {
        for (const QByteArray &user : m_rules.teams.value(name).value(team)) {
            const Account *account = accounts.find(user);
            if (!account || !account->classes.contains(name))
                warnings.append(lineFailure(number, QStringLiteral("the users file does not enrol %1 in %2; the team "
                                                                   "%3 changes nothing for %1")
                                                        .arg(QString::fromUtf8(user), QString::fromUtf8(name),
                                                             QString::fromUtf8(team))).reason);
        }
    }
    return warnings;
}

QStringList ClassesFile::teamMoves(const Rules &rules) const
{
    QList<std::tuple<QByteArray, QByteArray, QString>> moves; // class, user, what happens
    QSet<QByteArray> classes;
    for (auto it = m_rules.teamOf.cbegin(); it != m_rules.teamOf.cend(); ++it)
        classes.insert(it.key());
    for (auto it = rules.teamOf.cbegin(); it != rules.teamOf.cend(); ++it)
        classes.insert(it.key());
    for (const QByteArray &name : std::as_const(classes)) {
        const QHash<QByteArray, QByteArray> before = m_rules.teamOf.value(name);
        const QHash<QByteArray, QByteArray> after = rules.teamOf.value(name);
        QSet<QByteArray> users;
        for (auto it = before.cbegin(); it != before.cend(); ++it)
            users.insert(it.key());
        for (auto it = after.cbegin(); it != after.cend(); ++it)
            users.insert(it.key());
        for (const QByteArray &user : std::as_const(users)) {
            const QString from = QString::fromUtf8(before.value(user));
            const QString to = QString::fromUtf8(after.value(user));
            if (from == to)
                continue;
            const QString who = QString::fromUtf8(user);
            QString text;
            if (from.isEmpty())
                text = QStringLiteral("%1 joins the team %2; what %1 handed in alone stays in %1's own folder")
                           .arg(who, to);
            else if (to.isEmpty())
                text = QStringLiteral("%1 leaves the team %2, whose files stay with it; %1 hands in alone from now on")
                           .arg(who, from);
            else
                text = QStringLiteral("%1 moves from the team %2 to %3; %2's files stay with %2").arg(who, from, to);
            moves.append({name, user, QString::fromUtf8(name) + QStringLiteral(": ") + text});
        }
    }
    std::sort(moves.begin(), moves.end());
    QStringList lines;
    for (const auto &move : moves)
        lines.append(std::get<2>(move));
    return lines;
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
    QStringList faults;
    Rules rules = parseRules(*text, faults, false);
    if (!faults.isEmpty())
        return Failure{path + QStringLiteral(": ") + faults.first()};
    QStringList warnings;
    if (const QList<std::pair<int, CheckCommand>> checks = checksOf(rules); !checks.isEmpty()) {
        auto refused = [&](int number, const QString &reason) {
            return Failure{path + QStringLiteral(": ") + lineFailure(number, reason).reason};
        };
        if (!m_sandbox)
            return refused(checks.first().first, QStringLiteral("this server runs no checks"));
        const Result<QString> sandbox = m_sandbox->probe();
        if (!sandbox)
            return refused(checks.first().first, sandbox.error());
        if (!sandbox->isEmpty())
            warnings.append(*sandbox);
        for (const auto &[number, command] : checks) {
            if (const Result<> runs = m_sandbox->probeProgram(command.program); !runs)
                return refused(number, QStringLiteral("the check cannot run: ") + runs.error());
        }
    }
    if (m_generation > 0)
        warnings += teamMoves(rules);
    m_rules = std::move(rules);
    m_path = path;
    m_loaded = stamp;
    ++m_generation;
    if (m_warnAccounts)
        warnings += classesNobodyHas(*m_warnAccounts) + extensionsOfNobody(*m_warnAccounts)
            + teamMembersOfNobody(*m_warnAccounts);
    if (m_warn) {
        for (const QString &warning : std::as_const(warnings))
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

std::optional<ClassesFile::Deadline> ClassesFile::deadline(QByteArrayView className, QByteArrayView user) const
{
    const QByteArray name = className.toByteArray();
    if (!user.isEmpty()) {
        const auto extensions = m_rules.extensions.constFind(name);
        if (extensions != m_rules.extensions.cend()) {
            const auto own = extensions->constFind(user.toByteArray());
            if (own != extensions->cend())
                return *own;
        }
    }
    const auto it = m_rules.deadlines.constFind(name);
    if (it == m_rules.deadlines.cend() || !it->closes.isValid())
        return std::nullopt;
    return *it;
}

Admission ClassesFile::admission(QByteArrayView className, Change change, QByteArrayView user,
                                 const QDateTime &at) const
{
    const std::optional<Deadline> times = deadline(className, user);
    if (!times)
        return Admission::Open;
    const QDateTime now = at.isValid() ? at : m_now();
    if (now < times->closes)
        return Admission::Open;
    if (change == Change::Put && times->lateUntil.isValid() && now < times->lateUntil)
        return Admission::Late;
    return Admission::Closed;
}

QByteArray ClassesFile::closedText(QByteArrayView className, QByteArrayView user) const
{
    const QDateTime closes = deadline(className, user).value_or(Deadline()).closes;
    return className.toByteArray() + " closed at " + closes.toString(QStringLiteral("yyyy-MM-dd HH:mm")).toLatin1()
        + ' ' + zoneName(closes);
}

std::optional<ClassesFile::LateDays> ClassesFile::lateDays(QByteArrayView className) const
{
    const auto it = m_rules.lateDays.constFind(className.toByteArray());
    if (it == m_rules.lateDays.cend())
        return std::nullopt;
    return *it;
}

int ClassesFile::daysLate(QByteArrayView className, QByteArrayView user, const QDateTime &at) const
{
    const std::optional<Deadline> times = deadline(className, user);
    if (!times || at < times->closes)
        return 0;
    // Counted in the local calendar, so that a day over a change of the clocks still ends at
    // the closing time's clock time.
    const QDateTime closes = times->closes.toLocalTime();
    const qint64 calendarDays = closes.date().daysTo(at.toLocalTime().date());
    int days = int(std::max<qint64>(0, calendarDays - 1));
    while (closes.addDays(days) <= at)
        ++days;
    return days;
}

QList<QByteArray> ClassesFile::classesOfPool(QByteArrayView pool) const
{
    QList<QByteArray> classes;
    for (auto it = m_rules.lateDays.cbegin(); it != m_rules.lateDays.cend(); ++it) {
        if (!pool.isEmpty() && it->pool == pool)
            classes.append(it.key());
    }
    std::sort(classes.begin(), classes.end());
    return classes;
}

QByteArray ClassesFile::teamOf(QByteArrayView className, QByteArrayView user) const
{
    const auto teams = m_rules.teamOf.constFind(className.toByteArray());
    return teams == m_rules.teamOf.cend() ? QByteArray() : teams->value(user.toByteArray());
}

QList<QByteArray> ClassesFile::members(QByteArrayView className, QByteArrayView team) const
{
    return m_rules.teams.value(className.toByteArray()).value(team.toByteArray());
}

QList<QByteArray> ClassesFile::teams(QByteArrayView className) const
{
    QList<QByteArray> names = m_rules.teams.value(className.toByteArray()).keys();
    std::sort(names.begin(), names.end());
    return names;
}

QByteArray ClassesFile::zoneOf(const QDateTime &moment)
{
    return zoneName(moment);
}

std::optional<CheckCommand> ClassesFile::check(QByteArrayView className) const
{
    const auto it = m_rules.checks.constFind(className.toByteArray());
    if (it == m_rules.checks.cend())
        return std::nullopt;
    return *it;
}

QList<std::pair<int, CheckCommand>> ClassesFile::checks() const
{
    return checksOf(m_rules);
}

QList<std::pair<int, CheckCommand>> ClassesFile::checksOf(const Rules &rules)
{
    QList<std::pair<int, CheckCommand>> checks;
    for (auto it = rules.checks.cbegin(); it != rules.checks.cend(); ++it)
        checks.append({rules.checkLines.value(it.key()), it.value()});
    std::sort(checks.begin(), checks.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    return checks;
}

} // namespace server
