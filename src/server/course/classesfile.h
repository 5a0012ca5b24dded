// Deadlines: the classes file says when each class stops taking hand-ins (its grammar is at
// the top of classesfile.cpp). From the closing time on, PUT and DELETE are refused with
// "CS101 closed at 2027-01-20 23:59 CET"; a class may take PUTs for a while longer, marked
// late. DIR and GET are never refused. A class the file does not name is always open.
#pragma once

#include "server/accounts/accounts.h"
#include "server/common/filestamp.h"
#include "server/common/result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace server {

enum class Admission {
    Open,
    Late,   // taken, and marked late
    Closed, // refused
};

enum class Change { Put, Delete };

class ClassesFile
{
public:
    struct Deadline
    {
        QDateTime closes;
        QDateTime lateUntil; // invalid: no late hand-ins
    };

    // Parses the text of a classes file. On a fault the rules are left as they were and the
    // reason names the line.
    Result<> parse(QByteArrayView text);
    // Every fault of the text of a classes file, each naming its line; none when it parses.
    static QStringList faultsOf(QByteArrayView text);
    // Reads and parses the classes file, and remembers it for reloadIfChanged().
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
    // After each load, at start and at each reload, `warn` is told classesNobodyHas() of
    // `accounts`, each warning after the file's path.
    void warnAboutClassesNobodyHas(const Accounts *accounts, std::function<void(const QString &)> warn);

    // How many classes have rules.
    qsizetype classCount() const { return m_deadlines.size(); }

    Admission admission(QByteArrayView className, Change change) const;
    // "CS101 closed at 2027-01-20 23:59 CET", for a class that has a closing time: the
    // local time and the abbreviation of the zone in force at that moment, as this machine's
    // time zone names it (CET, CEST, EST; where the zone has no letters for it, the offset,
    // UTC-03:00). The client shows the text as it is, to students in the course's place: the
    // letters are what their clocks and calendars show, and they tell the hour after a clock
    // change apart from the same hour before it; an offset alone would be exact but harder to
    // read, a zone's name (Europe/Berlin) long and mute about summer time.
    QByteArray closedText(QByteArrayView className) const;

    // Where the time comes from; tests set their own.
    void setClock(std::function<QDateTime()> now) { m_now = std::move(now); }

private:
    QHash<QByteArray, Deadline> m_deadlines;
    QHash<QByteArray, int> m_lines; // each class's first line
    const Accounts *m_warnAccounts = nullptr;
    std::function<void(const QString &)> m_warn;
    std::function<QDateTime()> m_now = &QDateTime::currentDateTime;
    QString m_path;
    FileStamp m_loaded;
    std::optional<FileStamp> m_refused; // a version that did not parse, not to be read again
    quint64 m_generation = 0;
};

} // namespace server
