/*
 * Sets group and mode through an open descriptor; the private mode applies when no group is given,
 * and the first failing call ends the function.
 */
#include "server/common/filemodes.h"

#include <sys/stat.h>
#include <unistd.h>

namespace server {

Result<> openFolderToGroup(int fd, uint group)
{
    struct stat info{};
    if (::fstat(fd, &info) != 0)
        return Failure{errnoText()};
    if (info.st_gid != group && ::fchown(fd, uid_t(-1), gid_t(group)) != 0)
        return Failure{errnoText()};
    // The mask keeps the setuid, setgid and sticky bits in the comparison, so 02750 is not taken
    // for 0750.
    if ((info.st_mode & 07777) != GroupFolderMode && ::fchmod(fd, GroupFolderMode) != 0)
        return Failure{errnoText()};
    return {};
}

Result<> openFileToGroup(int fd, uint group)
{
    // The group changes first, so the read bit of 0640 is not granted to the file's previous
    // group.
    if (::fchown(fd, uid_t(-1), gid_t(group)) != 0 || ::fchmod(fd, GroupFileMode) != 0)
        return Failure{errnoText()};
    return {};
}

Result<> setFileMode(int fd, std::optional<uint> group)
{
    if (group)
        return openFileToGroup(fd, *group);
    if (::fchmod(fd, PrivateFileMode) != 0)
        return Failure{errnoText()};
    return {};
}

Result<> setFolderMode(int fd, std::optional<uint> group)
{
    if (group)
        return openFolderToGroup(fd, *group);
    if (::fchmod(fd, PrivateFolderMode) != 0)
        return Failure{errnoText()};
    return {};
}

} // namespace server
