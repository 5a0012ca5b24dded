// Hand-ins readable by a group, so that graders can collect them without the server's
// account: the group is looked up once, and what the server makes is then given to it
// (common/filemodes.h).
#pragma once

#include "server/common/filemodes.h"
#include "server/common/result.h"

#include <QString>

namespace server {

// The id of the group `name`; fails when there is none, or when this process cannot give
// its files to it (it is neither root nor a member).
Result<uint> readerGroup(const QString &name);

} // namespace server
