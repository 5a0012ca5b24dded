// What a student's folder keeps besides the current hand-ins, under names that begin with
// '.', which cannot be handed in, listed, fetched or deleted:
//
//   .history/<name>/<time>
//           each earlier version of <name>: before a hand-in is replaced or deleted, a hard
//           link to it is made here (no copy, and the link is made whole or not at all).
//           <time> is when that version was handed in, local time, yyyyMMddTHHmmss.zzz; a
//           later version with the very same time takes the next free millisecond. The
//           folder of a name goes with its last version.
//   .history/<time>-<name>
//           the same, as earlier servers kept it: read, counted and removed like the
//           above, never made any more. (<time>-<name> passes the 255 bytes a file name may
//           have once <name> is longer than 235; a folder per name never does.)
//   .late   one line "<time> <name>" for each version handed in late, where time is the
//           version's modification time in milliseconds since 1970 (UTC). A version is its
//           name and that time: a version that never became current because the server
//           stopped first leaves a line that matches nothing. Once the record passes
//           LateRecordCompactAt bytes, it is written again without the lines of versions
//           kept nowhere any more, as .late-new, which is then renamed over it.
//
// Both are written before the rename that makes a new version current or the unlink that
// deletes one, so the server stopped at any moment leaves the old version current or kept,
// or both, and a late version is never found on time. A link never replaces anything, so a
// kept version cannot take the place of a current one.
//
// The history is bounded (HistoryLimits): once a version has been kept, the oldest versions
// of each name beyond the number allowed go, and then the oldest of all until the history
// takes no more than its bytes. What went is returned, to be logged.
//
// Every function takes the student's folder held open (folders.h): no link below it is
// followed. Those that change the folder are called under its lock (folderlock.h), so that
// two servers never keep, trim or mark late at the same time.
#pragma once

#include "server/common/result.h"
#include "server/storage/folders.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>
#include <utility>

namespace server {

using VersionKey = std::pair<QByteArray, qint64>; // name, modification time in ms

// How much history one student keeps in one class. 0 is no limit.
struct HistoryLimits
{
    qsizetype versionsPerFile = 10;
    qint64 bytes = 10 * 1024 * 1024;
};

// The history counts each version as the disk space it takes, about: its size rounded up to
// whole blocks of this many bytes, at least one block. So empty versions count too, and the
// number of versions is bounded by the bytes as well.
constexpr qint64 HistoryBlock = 4096;
constexpr qint64 historyCost(qint64 size)
{
    return size <= HistoryBlock ? HistoryBlock : (size + HistoryBlock - 1) / HistoryBlock * HistoryBlock;
}

constexpr qint64 LateRecordCompactAt = 1024 * 1024;

// Notes the version `name`, last modified at `modifiedMs`, of the open student's folder
// `folder` as late. The record is made readable by `group` when there is one. Past
// `compactAt` bytes the record first loses the lines of versions no longer kept.
Result<> recordLate(int folder, QByteArrayView name, qint64 modifiedMs, std::optional<uint> group,
                    qint64 compactAt = LateRecordCompactAt);
QSet<VersionKey> lateVersions(int folder);
QSet<VersionKey> lateVersions(const QString &folder);

struct EarlierVersion
{
    QByteArray name;
    QByteArray stamp;  // <time>
    QByteArray keptAs; // where in .history: <name>/<time>, or <time>-<name>
    qint64 size = 0;
    QDateTime sent;
};

// A version removed to keep the history within its limits.
struct DroppedVersion
{
    enum class Why { TooMany, TooLarge };
    EarlierVersion version;
    Why why = Why::TooMany;
    qint64 limit = 0; // the limit it was removed for

    // For the log, about the file version.name: "history: removed the version handed in
    // 2027-01-18 09:30:05.120 (1234 bytes), beyond the 10 kept of each file".
    QByteArray logText() const;
};

// Keeps the hand-in `name` of the open student's folder `folder`, when there is one, in the
// history beside it, and keeps the history within `limits`. The history's folders are made
// readable by `group` when there is one.
Result<QList<DroppedVersion>> keepEarlierVersion(int folder, QByteArrayView name, std::optional<uint> group,
                                                 const HistoryLimits &limits);

// The earlier versions kept in the open student's folder `folder`, oldest first.
QList<EarlierVersion> earlierVersions(int folder);
QList<EarlierVersion> earlierVersions(const QString &folder);
// Opens a kept version for reading.
Result<Fd> openEarlierVersion(int folder, const EarlierVersion &version);

} // namespace server
