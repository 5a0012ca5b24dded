// A moment as the protocol and the course's files write it: ISO 8601 with the offset that
// the local zone had then, 2027-01-20T23:59:00+01:00 (Qt writes a local time without it).
#pragma once

#include <QByteArray>
#include <QDateTime>

namespace wire {

inline QByteArray localIsoTime(const QDateTime &time, Qt::DateFormat format = Qt::ISODate)
{
    const QDateTime local = time.toLocalTime();
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(format).toLatin1();
}

} // namespace wire
