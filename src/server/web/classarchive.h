// The download of a class's current hand-ins: what `parvel-server collect` makes of the class
// (collect.h: files/, team-files/, manifest.csv with each copy's SHA-256, missing.csv), in
// one gzip-compressed tar archive made by libarchive, every name below a folder named after
// the class. Made on a worker into a temporary file that has no name, so the page goes on
// answering meanwhile and nothing of the class is left on disk after the download.
#pragma once

#include "server/accounts/accounts.h"
#include "server/common/fd.h"
#include "server/common/result.h"
#include "server/course/classesfile.h"
#include "server/storage/storage.h"

#include <QByteArray>

#include <optional>

namespace server::web {

struct ArchiveInput
{
    QString root;     // the storage's
    Accounts accounts;                  // a copy: the worker must not see a reload
    std::optional<ClassesFile> classes; // the same
    QByteArray className;
};

struct Archive
{
    Fd file;          // read from its start
    qint64 size = 0;
    QStringList problems; // what collect could not take, as it says
};

// Collects and packs the class; fails when nothing could be collected or packed. Runs on
// any thread.
Result<Archive> makeClassArchive(const ArchiveInput &input);

} // namespace server::web
