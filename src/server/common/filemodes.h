// The modes of what the server makes, defined once. Without a reader group everything is
// the server's own: folders 0700, files 0600, whatever the umask. With one (--group, the
// graders'), folders of the storage and of a collection become the group's with 0750 and
// files with 0640, so that graders read them without the server's account.
#pragma once

#include "server/common/result.h"

#include <optional>

#include <sys/types.h>

namespace server {

inline constexpr mode_t PrivateFileMode = 0600;
inline constexpr mode_t PrivateFolderMode = 0700;
inline constexpr mode_t GroupFileMode = 0640;
inline constexpr mode_t GroupFolderMode = 0750;

// Gives the open folder `fd` to `group` with GroupFolderMode unless it is so already.
Result<> openFolderToGroup(int fd, uint group);
// Gives the open file `fd` to `group` with GroupFileMode.
Result<> openFileToGroup(int fd, uint group);

// The open file `fd` or folder as it should be: the group's when there is one, otherwise
// exactly the private mode.
Result<> setFileMode(int fd, std::optional<uint> group);
Result<> setFolderMode(int fd, std::optional<uint> group);

} // namespace server
