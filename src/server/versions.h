// What a student's folder keeps besides the current hand-ins, under names that begin with
// '.', which cannot be handed in, listed, fetched or deleted:
//
//   .late   one line "<time> <name>" for each version handed in late, where time is the
//           version's modification time in milliseconds since 1970 (UTC). A version is its
//           name and that time: a version that never became current because the server
//           stopped first leaves a line that matches nothing.
//
// The line is written before the rename that makes the version current, so a hand-in that
// was taken late is never found on time.
#pragma once

#include "server/result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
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

} // namespace server
