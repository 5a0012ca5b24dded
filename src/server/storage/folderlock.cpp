#include "server/storage/folderlock.h"

#include <QString>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace server {

namespace {

constexpr char LockFile[] = ".lock";
constexpr mode_t PrivateFileMode = 0600;
// Another server holds a folder's lock for a commit: a few milliseconds, so the first
// looks come soon, and later ones less often for a holder that takes long.
constexpr std::chrono::milliseconds FirstRetry{1};
constexpr std::chrono::milliseconds LongestRetry{20};

} // namespace

Result<> lockFile(int fd, std::chrono::milliseconds wait)
{
    const auto until = std::chrono::steady_clock::now() + wait;
    std::chrono::milliseconds retry = FirstRetry;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return {};
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return Failure{QStringLiteral("cannot lock: ") + errnoText()};
        if (std::chrono::steady_clock::now() >= until)
            return Failure{QStringLiteral("another server held the lock for more than %1 ms").arg(wait.count())};
        std::this_thread::sleep_for(retry);
        retry = std::min(retry * 2, LongestRetry);
    }
}

bool tryLockFile(int fd)
{
    int locked;
    do
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    return locked == 0;
}

Result<FolderLock> FolderLock::take(int folder, std::chrono::milliseconds wait, std::chrono::milliseconds *waited)
{
    // O_NONBLOCK: a pipe planted under the name would otherwise hold the open for ever.
    Fd file(::openat(folder, LockFile, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, PrivateFileMode));
    struct stat status{};
    if (!file || ::fstat(file.get(), &status) != 0)
        return Failure{QStringLiteral("the folder's lock: ") + errnoText()};
    if (!S_ISREG(status.st_mode))
        return Failure{QStringLiteral("the folder's lock is not a file")};
    const auto asked = std::chrono::steady_clock::now();
    const Result<> locked = lockFile(file.get(), wait);
    if (waited)
        *waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    if (!locked)
        return Failure{QStringLiteral("the folder's lock: ") + locked.error()};
    refreshFolder(folder);
    return FolderLock(std::move(file));
}

} // namespace server
