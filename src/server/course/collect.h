// Collecting a class's hand-ins for grading: every student's current files are copied out
// of the storage root to OUT/<user>/<file>, and OUT/manifest.csv lists them, one line each:
//
//   user,full name,file,size,byte sum,handed in,late
//
// "byte sum" is the protocol's: all bytes added modulo 65536, as the client shows it;
// "handed in" is ISO 8601 local time with its offset; "late" is yes or no, as the server
// decided when it took the file (versions.h): what counts is the deadline in force then,
// whatever the classes file says now. The full name is empty when no users file is given or
// the user is no longer in it.
#pragma once

#include "server/accounts/accounts.h"
#include "server/common/result.h"
#include "server/storage/storage.h"

#include <QByteArrayView>
#include <QString>

namespace server {

struct CollectSummary
{
    int students = 0; // with at least one file
    int files = 0;
};

// `out` must be a folder that is empty or not there yet. `accounts` may be null. With
// `allVersions` the earlier versions kept in the history (versions.h) come too, each as
// OUT/<user>/history/<time>-<file> with a line of its own.
Result<CollectSummary> collectClass(const Storage &storage, const Accounts *accounts, QByteArrayView className,
                                    const QString &out, bool allVersions);

} // namespace server
