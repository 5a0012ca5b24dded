// What a student's folder keeps besides the current hand-ins, under names that begin with
// '.', which cannot be handed in, listed, fetched or deleted:
//
//   .history/<time>-<name>
//           each earlier version of <name>: before a hand-in is replaced or deleted, a hard
//           link to it is made here (no copy, and the link is made whole or not at all).
//           <time> is when that version was handed in, local time, yyyyMMddTHHmmss.zzz; a
//           later version with the very same time takes the next free millisecond.
//   .late   one line "<time> <name>" for each version handed in late, where time is the
//           version's modification time in milliseconds since 1970 (UTC). A version is its
//           name and that time: a version that never became current because the server
//           stopped first leaves a line that matches nothing.
//
// Both are written before the rename that makes a new version current or the unlink that
// deletes one, so the server stopped at any moment leaves the old version current or kept,
// or both, and a late version is never found on time. A link never replaces anything, so a
// kept version cannot take the place of a current one.
#pragma once

#include "server/common/result.h"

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

// Notes the version `name` last modified at `modified` in `folder` as late. The record is
// made readable by `group` when there is one.
Result<> recordLate(const QString &folder, QByteArrayView name, const QDateTime &modified,
                    std::optional<uint> group);
QSet<VersionKey> lateVersions(const QString &folder);

// Keeps the hand-in at `path`, when there is one, in the history beside it. The history
// folder is made readable by `group` when there is one.
Result<> keepEarlierVersion(const QString &path, std::optional<uint> group);

struct EarlierVersion
{
    QByteArray keptAs; // <time>-<name>
    QByteArray name;
    QString path;
    QDateTime sent;
};

// The earlier versions kept in `folder`, oldest first.
QList<EarlierVersion> earlierVersions(const QString &folder);

} // namespace server
