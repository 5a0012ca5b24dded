// The course's rules for each class (the grammar is at the top of classesfile.cpp):
//
// Deadlines: when each class stops taking hand-ins. From the closing time on, PUT and DELETE
// are refused with "CS101 closed at 2027-01-20 23:59 CET"; a class may take PUTs for a while
// longer, marked late. DIR and GET are never refused. A class the file does not name is
// always open. An extension gives one student of a class a closing time (and late window) of
// their own, which replaces the class's for that student alone.
//
// Checks: a program of the course that judges each hand-in of a class before it is stored
// (checkrunner.h runs it in a sandbox).
//
// Limits: how many hand-ins a student may make in a class, all files together.
//
// Late days: how many whole days past their closing time a student's hand-ins may come,
// spent as they are needed (course/latedays.h), for one class or a pool of classes.
//
// Teams: students of a class who share one folder, and with it its files, its count of
// hand-ins, its quota and its late days. A student moved to another team, or out of one,
// leaves the files where they are: the old team's stay its own, and what the student handed
// in alone stays in the student's own folder. Each such move is named when the file is read
// again.
#pragma once

#include "server/accounts/accounts.h"
#include "server/common/filestamp.h"
#include "server/common/result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <tuple>
#include <utility>

namespace server {

class Sandbox;

enum class Admission {
    Open,
    Late,   // taken, and marked late
    Closed, // refused
};

enum class Change { Put, Delete };

// "CS101 check PROGRAM ARGUMENT...": the program by its absolute path, and its words.
struct CheckCommand
{
    QByteArray program;
    QList<QByteArray> arguments;
    bool operator==(const CheckCommand &) const = default;
};

class ClassesFile
{
public:
    struct Deadline
    {
        QDateTime closes;
        QDateTime lateUntil; // invalid: no late hand-ins
    };

    struct LateDays
    {
        int days = 0;
        QByteArray pool; // empty: the class's own
    };

    // Everything a classes file says.
    struct Rules
    {
        QHash<QByteArray, Deadline> deadlines;
        QHash<QByteArray, QHash<QByteArray, Deadline>> extensions; // class -> user -> times
        QHash<QByteArray, CheckCommand> checks;
        QHash<QByteArray, qint64> maxSubmissions;
        QHash<QByteArray, int> lines;      // each class's first line
        QHash<QByteArray, int> checkLines; // each check's line
        QList<std::tuple<int, QByteArray, QByteArray>> extensionLines; // line, class, user
        QHash<QByteArray, LateDays> lateDays;
        QHash<QByteArray, int> lateDayLines;
        QHash<QByteArray, QHash<QByteArray, QByteArray>> teamOf;        // class -> user -> team
        QHash<QByteArray, QHash<QByteArray, QList<QByteArray>>> teams; // class -> team -> members
        QList<std::tuple<int, QByteArray, QByteArray>> teamLines;       // line, class, team
    };

    // Parses the text of a classes file. On a fault the rules are left as they were and the
    // reason names the line. The check programs are not looked at (see setSandbox()).
    Result<> parse(QByteArrayView text);
    // Every fault of the text of a classes file, each naming its line; none when it parses.
    static QStringList faultsOf(QByteArrayView text);
    // Reads and parses the classes file, and remembers it for reloadIfChanged(). Its checks
    // must be able to run (setSandbox()); otherwise the file is refused.
    Result<> load(const QString &path);
    // Reads the file again when it changed since it was last read (filestamp.h). A file that
    // no longer parses keeps the old rules, and its fault is returned once, not at every call.
    Result<> reloadIfChanged();
    // Counts the loads, so that whoever reports them knows when there was one.
    quint64 generation() const { return m_generation; }
    // The file load() read; empty after parse() alone.
    QString path() const { return m_path; }

    // A class that no student has is most likely a typo, and its deadline guards nothing:
    // one warning for each, "line 3: no student in the users file has the class CS10l".
    QStringList classesNobodyHas(const Accounts &accounts) const;
    // An extension for a student whom the users file does not enrol in the class changes
    // nothing, and is most likely a typo too: "line 4: the users file does not enrol alce in
    // CS101; the extension changes nothing".
    QStringList extensionsOfNobody(const Accounts &accounts) const;
    // The same for a member of a team: "line 5: the users file does not enrol dave in CS101;
    // the team t07 changes nothing for dave".
    QStringList teamMembersOfNobody(const Accounts &accounts) const;
    // What a file with `rules` in place of these does to the teams: one line for each
    // student who moves, saying where the files stay.
    QStringList teamMoves(const Rules &rules) const;
    // After each load, at start and at each reload, `warn` is told classesNobodyHas() and
    // extensionsOfNobody() of `accounts`, each warning after the file's path.
    void warnAboutClassesNobodyHas(const Accounts *accounts, std::function<void(const QString &)> warn);

    // Where the checks run. At each load() of a file with checks, at start and at each
    // reload, the sandbox is tried (Sandbox::probe()) and each program looked at, so that a
    // check the server cannot run is refused with its line and the rules read before stay.
    // Without a sandbox, load() refuses every check.
    void setSandbox(Sandbox *sandbox) { m_sandbox = sandbox; }

    // How many classes have rules.
    qsizetype classCount() const { return m_rules.lines.size(); }

    // The time now, from the clock (setClock()).
    QDateTime now() const { return m_now(); }
    // For `user`, whose extension, if any, replaces the class's times, at `at` (now when
    // invalid). Late days are not looked at: whether they admit a Closed hand-in is
    // course/latedays.h's to say.
    Admission admission(QByteArrayView className, Change change, QByteArrayView user = {},
                        const QDateTime &at = {}) const;
    // The times that hold for `user` in the class, the student's extension if there is one;
    // none when the class has no closing time.
    std::optional<Deadline> deadline(QByteArrayView className, QByteArrayView user = {}) const;
    // The class's check; none when it has none.
    std::optional<CheckCommand> check(QByteArrayView className) const;
    // Every check of the file with its line, in the order of the lines.
    QList<std::pair<int, CheckCommand>> checks() const;
    // The class's late days; none when it gives none.
    std::optional<LateDays> lateDays(QByteArrayView className) const;
    // The whole days from the student's closing time to `at`, the last one begun counted
    // whole: 1 from the closing time to the same clock time a day later. 0 before the
    // closing time, or without one.
    int daysLate(QByteArrayView className, QByteArrayView user, const QDateTime &at) const;
    // The classes that share the pool, in name order.
    QList<QByteArray> classesOfPool(QByteArrayView pool) const;
    // The team of `user` in the class; empty when the student hands in alone.
    QByteArray teamOf(QByteArrayView className, QByteArrayView user) const;
    // The members of a team of the class, in the order of its line; none when there is no
    // such team.
    QList<QByteArray> members(QByteArrayView className, QByteArrayView team) const;
    // The teams of the class, in name order.
    QList<QByteArray> teams(QByteArrayView className) const;
    // How many hand-ins a student may make in the class; 0 when there is no limit.
    qint64 maxSubmissions(QByteArrayView className) const { return m_rules.maxSubmissions.value(className.toByteArray()); }

    // "CS101 closed at 2027-01-20 23:59 CET", for a class that has a closing time: the
    // local time and the abbreviation of the zone in force at that moment, as this machine's
    // time zone names it (CET, CEST, EST; where the zone has no letters for it, the offset,
    // UTC-03:00). The client shows the text as it is, to students in the course's place: the
    // letters are what their clocks and calendars show, and they tell the hour after a clock
    // change apart from the same hour before it; an offset alone would be exact but harder to
    // read, a zone's name (Europe/Berlin) long and mute about summer time.
    // For `user`, the student's own closing time when there is an extension.
    QByteArray closedText(QByteArrayView className, QByteArrayView user = {}) const;

    // The letters of this machine's zone at `moment`, as closedText() shows them.
    static QByteArray zoneOf(const QDateTime &moment);

    // Where the time comes from; tests set their own.
    void setClock(std::function<QDateTime()> now) { m_now = std::move(now); }

private:
    static QList<std::pair<int, CheckCommand>> checksOf(const Rules &rules);

    Rules m_rules;
    Sandbox *m_sandbox = nullptr;
    const Accounts *m_warnAccounts = nullptr;
    std::function<void(const QString &)> m_warn;
    std::function<QDateTime()> m_now = &QDateTime::currentDateTime;
    QString m_path;
    FileStamp m_loaded;
    std::optional<FileStamp> m_refused; // a version that did not parse, not to be read again
    quint64 m_generation = 0;
};

// The course's clock: the classes file's, which a test may set, or the system's without one.
inline QDateTime courseNow(const ClassesFile *classes)
{
    return classes ? classes->now() : QDateTime::currentDateTime();
}

} // namespace server
