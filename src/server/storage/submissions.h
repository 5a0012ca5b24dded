// How many hand-ins a student has made in a class, all files together, kept beside them as
// ".submissions": one decimal number and a line end. A name that begins with '.' cannot be
// handed in, listed, fetched or deleted, and the server's restart finds the count where it
// was. The count goes up with each version that becomes current (storage.h), and never
// down: a delete takes nothing back, and an upload that is refused or fails counts nothing.
//
// The count is written whole through ".submissions-new" (common/durablefile.h) before the
// rename that makes the new version current: so it is always one number, and a server
// stopped in between has counted a hand-in it did not store (the safe side of a limit, by
// one), never stored one it did not count. When that rename fails, the count is put back
// as it was. It is written, and read for the last word on the limit, only under the lock
// of the student's folder (folderlock.h): two servers never count from the same number,
// nor write ".submissions-new" at once.
#pragma once

#include "server/common/durablefile.h"
#include "server/common/result.h"

#include <optional>

namespace server {

// The count of the open student's folder `folder`; 0 when there is none yet. A count that is
// there and cannot be read fails: it is never taken for none, which would start it again.
Result<qint64> submissionCount(int folder);
// Sets it to `count`. The file is made readable by `group` when there is one. With
// FolderSync::WithTheNextRename, the rename of the hand-in that follows puts it on disk.
Result<> setSubmissionCount(int folder, qint64 count, std::optional<uint> group,
                            FolderSync sync = FolderSync::Now);

} // namespace server
