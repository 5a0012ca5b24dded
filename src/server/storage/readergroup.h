// Hand-ins readable by a group, so that graders can collect them without the server's
// account: folders of the storage become the group's with mode 0750 and files with 0640.
// Without a group everything keeps the modes it is made with: temporary files, and so the
// hand-ins, are 0600.
#pragma once

#include "server/common/result.h"

#include <QString>

namespace server {

// The id of the group `name`; fails when there is none, or when this process cannot give
// its files to it (it is neither root nor a member).
Result<uint> readerGroup(const QString &name);

// Gives the open folder `fd` to `group` with mode 0750 unless it is so already.
Result<> openFolderToGroup(int fd, uint group);
// Gives the open file `fd` to `group` with mode 0640.
Result<> openFileToGroup(int fd, uint group);

} // namespace server
