// When a class closes for a student, as a server that announces class-times=1 tells it
// (wire/announcement.h), and how a person is shown it.
//
//   request = "CLASS-TIMES" [ " " class ]     with a class: CLASS, answered as below
//   answer  = ".OK" *( " " item ) [ " team=" team ] / ".ERROR " reason
//   item    = "closes=" time " zone=" zone     the student's own closing time, and the
//                                              letters of the server's zone for it (CET)
//           / "late-until=" time               the late window's end, when there is one
//           / "late-days=" left "/" days       what the student (or team) has left of them
//           / "now=" time                      the server's clock when it answered
//   time    = ISO 8601 with the offset in force then: 2027-01-20T23:59:00+01:00; now= in UTC
//             with milliseconds, 2026-12-18T05:04:12.345Z
//   team    = the rest of the line: the student's team of the class (a team's name may hold
//             a blank)
//
// Without a class the answer is for the current class, which does not change. An item this
// version does not know is skipped; a known one that does not read is the whole answer
// unread, as if the class had no times.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QString>

#include <optional>

namespace wire {

struct ClassTimes
{
    QDateTime closes;     // invalid: the class does not close
    QByteArray zone;      // "CET", or "UTC+05:30"
    QDateTime lateUntil;  // invalid: no late window
    int lateDaysLeft = 0;
    int lateDays = 0;     // 0: the class gives none
    QByteArray team;      // empty: the student hands in alone
    QDateTime serverNow;  // the server's clock when it answered
    friend bool operator==(const ClassTimes &, const ClassTimes &) = default;
};

// The answer's text after ".OK" (with its leading blank), or nothing more.
QByteArray classTimesItems(const ClassTimes &times);
// The times an answer line carries; none when it is no ".OK" or does not read.
std::optional<ClassTimes> parseClassTimes(QByteArrayView line);

// How much of it a text says, for where room is short.
enum class ClosingForm {
    Whole,    // "CS101 closes Tue 20 Jan 23:59 CET, in 2 h 14 min; 3 of your 3 late days left"
    NoDate,   // "CS101 closes in 2 h 14 min; 3 late days left"
    TimeLeft, // "CS101 closes in 2 h 14 min"
    Least,    // "closes in 2 h 14 min"
};

// "CS101 closes Tue 20 Jan 23:59 CET, in 2 h 14 min; 3 of your 3 late days left", and once it
// has closed "CS101 closed Tue 20 Jan 23:59 CET, late until Thu 22 Jan 23:59 CET; ...", the
// times shown in the server's zone (with the year when it is not the server's) and the time
// left by the server's clock, `elapsedMs` after it answered; empty when the class does not
// close. The shorter forms leave out the date, then the late days and the late window
// ("CS101 closed, late until Thu 22 Jan 23:59 CET"; "CS101 closed"), and last the class's
// name.
QString closingText(QByteArrayView className, const ClassTimes &times, qint64 elapsedMs,
                    ClosingForm form = ClosingForm::Whole);
// "in 2 h 14 min", "in 3 days 4 h", "in 45 min", "in less than a minute".
QString timeLeftText(qint64 ms);

} // namespace wire
