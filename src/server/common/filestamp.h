// Whether a file the server read (the users file, the classes file) has changed since, told
// without reading it again and without the system's notice of changes, which a shared file
// system (NFS, CephFS) never gives for a change made on another machine.
//
// A stamp is the file itself (device and inode: an editor, or an ACME-style writer, puts a
// new file in the old one's place by a rename), its size, and the times of its last write
// and last change of status to the nanosecond the file system keeps. A file's stamp is taken
// from the file opened, not only from a stat() of its path: on NFS an open asks the server
// whether the file changed (close-to-open), where a stat may answer from the client's cache
// for up to a minute.
#pragma once

#include "server/common/result.h"

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace server {

struct FileStamp
{
    dev_t device = 0;
    ino_t inode = 0;
    qint64 size = -1;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;
    bool operator==(const FileStamp &) const = default;
};

// The stamp of the file at `path`; the empty stamp when it cannot be opened.
FileStamp fileStampOf(const QString &path);

// Reads the whole file at `path`, and the stamp of what was read: both from the one open
// file, so that a file replaced in between is never taken for the one read. Fails with the
// system's reason.
Result<QByteArray> readStamped(const QString &path, FileStamp &stamp);

} // namespace server
