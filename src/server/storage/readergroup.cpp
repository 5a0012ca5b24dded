/*
 * Looks a group up by name and accepts it only if this process may give files to it.
 */
#include "server/storage/readergroup.h"

#include <algorithm>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace server {

namespace {

bool mayGiveTo(gid_t group)
{
    // The effective group is asked for separately because getgroups() need not list it.
    if (::geteuid() == 0 || ::getegid() == group)
        return true;
    const int count = ::getgroups(0, nullptr);
    // getgroups() gives -1 on failure, which as a size would be enormous.
    std::vector<gid_t> groups(size_t(std::max(count, 0)));
    if (count <= 0 || ::getgroups(count, groups.data()) < 0)
        return false;
    return std::find(groups.begin(), groups.end(), group) != groups.end();
}

} // namespace

Result<uint> readerGroup(const QString &name)
{
    // getgrnam() returns null both for an unknown group and for a failed lookup; only an errno
    // cleared beforehand tells them apart.
    errno = 0;
    const group *entry = ::getgrnam(name.toLocal8Bit().constData());
    if (!entry)
        return Failure{QStringLiteral("no group ") + name + (errno ? QStringLiteral(" (") + errnoText() + u')' : QString())};
    if (!mayGiveTo(entry->gr_gid))
        return Failure{QStringLiteral("this user is not a member of the group ") + name
                       + QStringLiteral(", so it cannot give files to it")};
    return uint(entry->gr_gid);
}

} // namespace server
