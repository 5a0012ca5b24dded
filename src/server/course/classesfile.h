// Deadlines: the classes file says when each class stops taking hand-ins (its grammar is at
// the top of classesfile.cpp). From the closing time on, PUT and DELETE are refused with
// "CS101 closed at 2027-01-20 23:59"; a class may take PUTs for a while longer, marked late.
// DIR and GET are never refused. A class the file does not name is always open.
#pragma once

#include "server/common/result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QHash>
#include <QString>

#include <functional>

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
    // Parses the text of a classes file. On a fault the rules are left as they were and the
    // reason names the line.
    Result<> parse(QByteArrayView text);
    // Reads and parses the classes file, and remembers it for reloadIfChanged().
    Result<> load(const QString &path);
    // Reads the file again when it changed since it was last read. A file that no longer
    // parses keeps the old rules, and its fault is returned once, not at every call.
    Result<> reloadIfChanged();

    Admission admission(QByteArrayView className, Change change) const;
    // "CS101 closed at 2027-01-20 23:59", for a class that has a closing time.
    QByteArray closedText(QByteArrayView className) const;

    // Where the time comes from; tests set their own.
    void setClock(std::function<QDateTime()> now) { m_now = std::move(now); }

private:
    struct Deadline
    {
        QDateTime closes;
        QDateTime lateUntil; // invalid: no late hand-ins
    };
    struct Stamp
    {
        QDateTime modified;
        qint64 size = -1;
        bool operator==(const Stamp &) const = default;
    };
    static Stamp stampOf(const QString &path);

    QHash<QByteArray, Deadline> m_deadlines;
    std::function<QDateTime()> m_now = &QDateTime::currentDateTime;
    QString m_path;
    Stamp m_loaded;
    Stamp m_refused;
};

} // namespace server
