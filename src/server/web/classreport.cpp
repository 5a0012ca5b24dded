/*
 * Builds the class page's and the student page's data afresh at each call. Both start from
 * studentsOf(), read hand-ins through folderState() and fill the row with summarize(), so the two
 * pages count files and lateness alike. folderKey() ties journal entries to rows, with a team's
 * folder standing for each of its members. The journal is taken to run from oldest to newest: the
 * last verdict on a file and the newest-first lists both depend on that order.
 */
#include "server/web/classreport.h"

#include "server/common/namecheck.h"
#include "server/course/checkrunner.h"
#include "server/storage/folders.h"
#include "server/storage/versions.h"

#include <QCryptographicHash>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

namespace server {

namespace {

// Together the chart's 90 minutes, one count for each.
constexpr int MinutesBefore = 60;
constexpr int MinutesAfter = 30;

StudentRow studentRow(const QByteArray &user, const QByteArray &fullName, bool enrolled)
{
    StudentRow row;
    row.user = user;
    row.fullName = fullName;
    row.enrolled = enrolled;
    return row;
}

// The students of the class: those the users file enrols, and those with a folder there.
std::map<QByteArray, StudentRow> studentsOf(const CourseView &view, const QByteArray &className)
{
    // The map's order, by the bytes of the user name, becomes the order of the report's students.
    std::map<QByteArray, StudentRow> students;
    if (view.accounts) {
        for (const Account &account : view.accounts->all()) {
            if (account.classes.contains(className))
                students[account.user] = studentRow(account.user, account.fullName, true);
        }
    }
    if (const Result<Fd> folder = view.storage->openClassFolder(className)) {
        for (const QByteArray &entry : entriesOf(folder->get())) {
            struct stat status{};
            // Enrolled students are in the map already and keep their row. Entries that are not
            // folders, or whose names checkName() refuses, are no students.
            if (!checkName(entry) || !entryStatus(folder->get(), entry, status) || !S_ISDIR(status.st_mode)
                || students.contains(entry))
                continue;
            // The account may exist without this class, so a former member still gets a full name;
            // without an account it stays empty.
            const Account *account = view.accounts ? view.accounts->find(entry) : nullptr;
            students[entry] = studentRow(entry, account ? account->fullName : QByteArray(), false);
        }
    }
    // Done last, so that students known only by their folder get their team too.
    if (view.classes) {
        for (auto &[user, row] : students)
            row.team = view.classes->teamOf(className, user);
    }
    return students;
}

Owner ownerOf(const StudentRow &row)
{
    return row.team.isEmpty() ? Owner(row.user) : Owner::team(row.team);
}

struct FolderState
{
    QList<StoredFile> files;
    // Keyed by name and time, so a mark left by a replaced version does not make the current one
    // late.
    QSet<VersionKey> late;
};

// A folder not made yet, or one that cannot be read, has nothing.
FolderState folderState(const Result<Fd> &folder)
{
    FolderState state;
    if (!folder)
        return state;
    state.files = listFolder(folder->get());
    state.late = lateVersions(folder->get());
    return state;
}

// Whether the version was late: as the server marked it when it took it, unless a closing
// time since moved or an extension since granted puts it before the student's closing time
// (as collect judges it).
bool wasLate(const FolderState &state, const StoredFile &file, const std::optional<ClassesFile::Deadline> &deadline)
{
    // The mark is needed first: a closing time moved earlier makes nothing late afterwards. With a
    // version marked at 12:05, an extension to 13:00 clears it, while one to 12:05 exactly does
    // not, since the comparison is strict.
    return state.late.contains({file.name, file.sent.toMSecsSinceEpoch()}) && !(deadline && file.sent < deadline->closes);
}

std::optional<ClassesFile::Deadline> deadlineOf(const CourseView &view, const QByteArray &className,
                                                const StudentRow &row)
{
    if (!view.classes)
        return std::nullopt;
    // A team's files were late by the class's closing time: its members' extensions are their own.
    return view.classes->deadline(className, row.team.isEmpty() ? QByteArrayView(row.user) : QByteArrayView());
}

// Whose folder a verdict or a row is of, as one key: a team's, or a student's alone.
QByteArray folderKey(const QByteArray &user, const QByteArray &team)
{
    // The prefix keeps a student and a team of the same name apart: "u/red" and "t/red".
    return team.isEmpty() ? "u/" + user : "t/" + team;
}

QByteArray sha256Of(int fd)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    char block[64 * 1024];
    // pread() keeps its own offset, so the descriptor's position neither matters nor moves. A read
    // error gives an empty result, which differs from the hash of an empty file.
    for (off_t offset = 0;;) {
        const ssize_t got = ::pread(fd, block, sizeof block, offset);
        if (got < 0)
            return {};
        if (got == 0)
            break;
        hash.addData(QByteArrayView(block, got));
        offset += got;
    }
    return hash.result().toHex();
}

// The row's files, lateness and extension, from its folder as read.
void summarize(const CourseView &view, const QByteArray &className, const QDateTime &classCloses,
               const FolderState &state, StudentRow &row)
{
    const std::optional<ClassesFile::Deadline> deadline = deadlineOf(view, className, row);
    row.files = int(state.files.size());
    row.lateFiles = 0;
    for (const StoredFile &file : state.files) {
        // An invalid time sorts before every valid one, so the first file replaces the row's
        // initial value.
        row.lastHandIn = std::max(row.lastHandIn, file.sent);
        row.lateFiles += wasLate(state, file, deadline);
    }
    if (view.classes && classCloses.isValid()) {
        // The student's own time is asked for even in a team. It is shown as an extension but does
        // not enter the team's lateness above.
        const std::optional<ClassesFile::Deadline> own = view.classes->deadline(className, row.user);
        if (own && own->closes > classCloses)
            row.extendedTo = own->closes;
    }
}

} // namespace

ClassReport classReport(const CourseView &view, const QByteArray &className, const QDateTime &now)
{
    ClassReport report;
    report.className = className;
    report.now = now;
    if (view.classes) {
        if (const std::optional<ClassesFile::Deadline> deadline = view.classes->deadline(className)) {
            report.closes = deadline->closes;
            report.lateUntil = deadline->lateUntil;
        }
    }
    const QList<JournalEntry> noEntries;
    const QList<JournalEntry> &journal = view.journal ? view.journal->read(className) : noEntries;
    // The last verdict on each file of each folder: a refusal by the check that nothing took
    // since is what the check still holds against it.
    QHash<QByteArray, const JournalEntry *> lastVerdict; // by team or user, then file
    // Later entries overwrite earlier ones. Refused by the check and then taken leaves the taking;
    // taken and then refused by the check leaves the refusal. The pointers lead into `journal`,
    // which must stay unchanged while they are used.
    for (const JournalEntry &entry : journal)
        lastVerdict[folderKey(entry.user, entry.team) + '/' + entry.file] = &entry;
    QHash<QByteArray, int> checkRefusals; // by folderKey()
    for (const JournalEntry *entry : std::as_const(lastVerdict)) {
        // Counts files, not attempts: three check refusals in a row of one file add one.
        if (!entry->accepted && entry->byCheck)
            ++checkRefusals[folderKey(entry->user, entry->team)];
    }

    QHash<QByteArray, FolderState> teams; // a team's folder read once for all its members
    for (auto &[user, row] : studentsOf(view, className)) {
        const FolderState state = row.team.isEmpty()
            ? folderState(view.storage->openFolder(className, Owner(user)))
            : teams.contains(row.team) ? teams.value(row.team)
                                       : *teams.insert(row.team, folderState(view.storage->openFolder(className, Owner::team(row.team))));
        summarize(view, className, report.closes, state, row);
        row.refusedByCheck = checkRefusals.value(folderKey(user, row.team));

        // These count students, not files or folders: a team of three with one late file adds
        // three to `handedIn` and three to `late`. `handedIn` includes those no longer enrolled
        // and `missing` does not, so the two may add up to more than `enrolled`.
        ClassCounts &counts = report.counts;
        counts.enrolled += row.enrolled;
        counts.handedIn += row.handedIn();
        counts.missing += row.enrolled && !row.handedIn();
        counts.late += row.lateFiles > 0;
        counts.extended += row.extendedTo.isValid();
        counts.refusedByCheck += row.refusedByCheck > 0;
        report.students.append(row);
    }

    HandinsPerMinute &perMinute = report.perMinute;
    // Around the closing time once it is near; before that, and without one, the last minutes.
    const bool nearClose = report.closes.isValid() && now >= report.closes.addSecs(-60 * MinutesBefore);
    // With a closing time of 12:00, the window is 11:00 to 12:30 from 11:00 on. At 10:59 it still
    // ends at now: the middle is 10:29 and the start 09:29.
    const QDateTime middle = nearClose ? report.closes : now.addSecs(-60 * MinutesAfter);
    perMinute.start = middle.addSecs(-60 * MinutesBefore);
    // Cut down to a whole minute, so that each count covers one minute of the clock.
    perMinute.start = perMinute.start.addMSecs(-(perMinute.start.toMSecsSinceEpoch() % 60000));
    perMinute.counts.fill(0, MinutesBefore + MinutesAfter);
    if (nearClose)
        perMinute.closes = report.closes;
    for (qsizetype i = journal.size(); i-- > 0;) {
        const JournalEntry &entry = journal[i];
        if (!entry.accepted)
            continue;
        // The division rounds toward zero, so an entry 30 seconds before the start would also give
        // minute 0. The comparison with the start keeps it out.
        const qint64 minute = perMinute.start.msecsTo(entry.time) / 60000;
        if (perMinute.start <= entry.time && minute < perMinute.counts.size())
            ++perMinute.counts[minute];
    }
    // Backwards for newest first, which also lets the loop stop once the list is full.
    for (qsizetype i = journal.size(); i-- > 0 && report.recentRefusals.size() < RecentRefusals;) {
        if (!journal[i].accepted)
            report.recentRefusals.append(journal[i]);
    }
    if (view.checks && view.classes && view.classes->check(className)) {
        report.checks = {true, view.checks->running(), view.checks->waiting(), view.checks->longestWaitMs()};
    }
    return report;
}

std::optional<StudentReport> studentReport(const CourseView &view, const QByteArray &className,
                                           const QByteArray &user)
{
    // Builds the whole class to take one row, so enrolment and team follow the same rules as on
    // the class page.
    const std::map<QByteArray, StudentRow> students = studentsOf(view, className);
    const auto found = students.find(user);
    if (found == students.end())
        return std::nullopt;
    StudentReport report;
    report.className = className;
    report.student = found->second;
    // A reference into the report, so it also sees what summarize() fills in later.
    const StudentRow &row = report.student;
    const Owner owner = ownerOf(row);

    const QList<JournalEntry> noEntries;
    const QList<JournalEntry> &journal = view.journal ? view.journal->read(className) : noEntries;
    for (qsizetype i = journal.size(); i-- > 0;) {
        // For a team member this takes in the verdicts on team-mates' attempts, but not those on
        // the student's own attempts made outside the team.
        if (folderKey(journal[i].user, journal[i].team) == folderKey(row.user, row.team))
            report.verdicts.append(journal[i]);
    }

    const Result<Fd> folder = view.storage->openFolder(className, owner);
    const FolderState state = folderState(folder);
    const std::optional<ClassesFile::Deadline> deadline = deadlineOf(view, className, row);
    const std::optional<ClassesFile::Deadline> classDeadline = view.classes ? view.classes->deadline(className)
                                                                            : std::nullopt;
    summarize(view, className, classDeadline ? classDeadline->closes : QDateTime(), state, report.student);
    for (const StoredFile &file : state.files) {
        FileRow fileRow{file.name, file.size, file.sent, {}, wasLate(state, file, deadline), {}};
        if (folder) {
            if (const Result<Fd> opened = openFileAt(folder->get(), file.name))
                fileRow.sha256 = sha256Of(opened->get());
        }
        // The verdict that took this very version: the newest accepted one of its bytes.
        for (const JournalEntry &verdict : std::as_const(report.verdicts)) {
            // The verdicts run newest first, so the first match is the newest. The hash must match
            // too: an accepted verdict on other bytes under the same name says nothing about this
            // file.
            if (verdict.accepted && verdict.file == file.name && verdict.sha256 == fileRow.sha256) {
                fileRow.note = verdict.text;
                break;
            }
        }
        report.files.append(fileRow);
    }
    if (folder) {
        report.earlier = earlierVersions(folder->get());
        // By name, and within a name the newest first.
        std::sort(report.earlier.begin(), report.earlier.end(), [](const EarlierVersion &a, const EarlierVersion &b) {
            return a.name != b.name ? a.name < b.name : a.sent > b.sent;
        });
    }
    return report;
}

} // namespace server
