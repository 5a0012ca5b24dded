// What the staff page shows of a class, gathered from the storage, the users file, the
// classes file and the class's journal of verdicts (verdictjournal.h): read, never written.
// The pages (staffpages.h) and their CSV forms are made from these, so a page and its CSV
// never disagree.
#pragma once

#include "server/accounts/accounts.h"
#include "server/course/classesfile.h"
#include "server/storage/storage.h"
#include "server/storage/verdictjournal.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>

#include <optional>

namespace server {

class CheckRunner;

// One student enrolled in the class (or with a folder there, who no longer is).
struct StudentRow
{
    QByteArray user;
    QByteArray fullName;
    QByteArray team;           // empty: alone
    bool enrolled = true;      // false: a folder of a student the users file no longer has in the class
    int files = 0;             // current hand-ins, the team's for a member of one
    QDateTime lastHandIn;      // of those; invalid without any
    int lateFiles = 0;         // current hand-ins that were late
    QDateTime extendedTo;      // the student's own closing time, when later than the class's
    int refusedByCheck = 0;    // files whose last verdict was the check's refusal
    bool handedIn() const { return files > 0; }
};

struct ClassCounts
{
    int enrolled = 0;
    int handedIn = 0;
    int missing = 0;
    int late = 0;
    int extended = 0;
    int refusedByCheck = 0;
};

// Hand-ins taken per minute around the closing time, from the hour before it is near: the
// hour before it and the half hour after; before that, and without a closing time, the last
// hour and a half before now.
struct HandinsPerMinute
{
    QDateTime start;        // of the first minute
    QDateTime closes;       // invalid: not in the window shown
    QList<int> counts;      // one a minute
};

struct CheckQueue
{
    bool present = false; // the class has a check and the server runs checks
    int running = 0;
    qsizetype waiting = 0;
    qint64 longestWaitMs = 0;
};

struct ClassReport
{
    QByteArray className;
    QDateTime now;
    QDateTime closes;        // the class's own; invalid without a closing time
    QDateTime lateUntil;
    QList<StudentRow> students; // in user name order
    ClassCounts counts;
    HandinsPerMinute perMinute;
    QList<JournalEntry> recentRefusals; // newest first
    CheckQueue checks;
    // During the last hour before the closing time the page refreshes itself.
    bool closingSoon() const { return closes.isValid() && now < closes && now.secsTo(closes) <= 3600; }
};

// A file of a student's page.
struct FileRow
{
    QByteArray name;
    qint64 size = 0;
    QDateTime sent;
    QByteArray sha256; // empty when the file could not be read
    bool late = false;
    QByteArray note;   // what the verdict that took it said, when the journal has it
};

struct StudentReport
{
    QByteArray className;
    StudentRow student;
    QList<FileRow> files;
    QList<EarlierVersion> earlier;
    QList<JournalEntry> verdicts; // of the student's folder, newest first
};

// Where the reports read from; everything but the storage may be null.
struct CourseView
{
    const Storage *storage = nullptr;
    const Accounts *accounts = nullptr;
    const ClassesFile *classes = nullptr;
    const CheckRunner *checks = nullptr;
    JournalReader *journal = nullptr;
};

// How many recent refusals a class's page lists.
inline constexpr qsizetype RecentRefusals = 50;

ClassReport classReport(const CourseView &view, const QByteArray &className, const QDateTime &now);
// Nothing when the user is neither enrolled in the class nor has a folder there.
std::optional<StudentReport> studentReport(const CourseView &view, const QByteArray &className,
                                           const QByteArray &user);

} // namespace server
