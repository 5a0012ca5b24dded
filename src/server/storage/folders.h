// Folders and files below the storage root, reached one name at a time from a folder held
// open, never through a symbolic link: a class folder, a student's folder, a hand-in or an
// entry of the history that is a link (planted by whoever could write there) is refused as
// what it is, and nothing outside the root is read, written or removed through it. The
// root itself may be a link; it is the administrator's to choose.
//
// Folders the server makes are 0700 whatever the umask, or the reader group's with 0750
// (common/filemodes.h).
#pragma once

#include "server/common/fd.h"
#include "server/common/result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

#include <sys/types.h>

struct stat;

namespace server {

// Opens the folder at `path`, following links on the way as any path does.
Result<Fd> openPath(const QString &path);

// Opens the folder `name` of `parent`; fails when it is missing, is a symbolic link or is
// no folder. `shown` names it in the reason ("CS101/alice").
Result<Fd> openFolderAt(int parent, QByteArrayView name, const QString &shown);
// The same, making the folder first when it is missing: mode 0700, or the group's with 0750
// when there is a group (an existing folder is given to the group too). `made` tells
// whether it was made, when not null.
Result<Fd> makeFolderAt(int parent, QByteArrayView name, const QString &shown, std::optional<uint> group,
                        bool *made = nullptr);

// Opens the regular file `name` of `folder` for reading; a link, a folder, a pipe or a device
// is "no such file".
Result<Fd> openFileAt(int folder, QByteArrayView name);

// The whole of the small record `name` of `folder` (a count, a ledger): nothing when there
// is no such file (openFileAt()), as a record not written yet; a failure when it cannot be
// opened otherwise, read, or is longer than `most` bytes.
Result<std::optional<QByteArray>> readFileAt(int folder, QByteArrayView name, qsizetype most);

// The names of the entries of `folder`, but "." and "..", in no order.
QList<QByteArray> entriesOf(int folder);
// lstat() of `name` in `folder`: false when there is no such entry.
bool entryStatus(int folder, QByteArrayView name, struct stat &status);

// A file's modification time as Qt keeps it, in milliseconds.
qint64 modifiedMs(const struct stat &status);
QDateTime modifiedTime(const struct stat &status);

// refreshFolder() and openAtFresh(), which every room may need, are in common/fd.h.

} // namespace server
