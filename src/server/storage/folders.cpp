/*
 * Works from folder descriptors the caller holds, handing one name at a time to the *at() system
 * calls, so that renaming a folder higher up cannot redirect a later step. What is opened comes
 * back as an owning Fd, and a failure as a text to show. makeFolderAt() ends in openFolderAt() and
 * readFileAt() starts with openFileAt(), so both inherit the checks for links and file types made
 * there. Most reasons come from errno, which has to be read before another call replaces it.
 */
#include "server/storage/folders.h"

#include "server/common/filemodes.h"

#include <QFile>

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace server {

namespace {

// O_NOFOLLOW guards only the last component of a path, so a name opened with these flags must not
// contain a slash.
constexpr int FolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// readFileAt() compares an error with this text to tell a missing file from one that failed to
// open, so it must differ from what errnoText() can give.
const QString NoSuchFile = QStringLiteral("no such file");

// A view may be a slice with no NUL after it, which the system calls need. The copy must outlive
// the call it is passed to; a temporary in the call's own arguments does.
QByteArray zeroEnded(QByteArrayView name)
{
    return name.toByteArray(); // QByteArray's data always ends with a NUL
}

// Why `shown` could not be opened as a folder, after openat() failed with errno.
Failure folderFailure(int parent, QByteArrayView name, const QString &shown)
{
    // Kept because entryStatus() below makes a system call that may overwrite errno.
    const int error = errno;
    struct stat status{};
    // With O_DIRECTORY and O_NOFOLLOW together, a link can be reported as ENOTDIR just as a plain
    // file is, so the entry itself is looked at to give the right reason.
    if (error == ELOOP || error == ENOTDIR) {
        if (entryStatus(parent, name, status) && S_ISLNK(status.st_mode))
            return Failure{shown + QStringLiteral(" is a symbolic link, which the server does not follow")};
        return Failure{shown + QStringLiteral(" is not a folder")};
    }
    errno = error;
    return Failure{shown + QStringLiteral(": ") + errnoText()};
}

} // namespace

Result<Fd> openPath(const QString &path)
{
    Fd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return Failure{path + QStringLiteral(": ") + errnoText()};
    return fd;
}

Result<Fd> openFolderAt(int parent, QByteArrayView name, const QString &shown)
{
    Fd fd(openAtFresh(parent, zeroEnded(name).constData(), FolderFlags));
    if (!fd)
        return folderFailure(parent, name, shown);
    return fd;
}

Result<Fd> makeFolderAt(int parent, QByteArrayView name, const QString &shown, std::optional<uint> group, bool *made)
{
    const QByteArray entry = zeroEnded(name);
    // Trying to make the folder, instead of looking first, leaves no gap in which another server
    // could make it: EEXIST covers that case too, and openFolderAt() then refuses whatever is
    // there but no folder.
    const bool making = ::mkdirat(parent, entry.constData(), PrivateFolderMode) == 0;
    if (!making && errno != EEXIST)
        return Failure{shown + QStringLiteral(": ") + errnoText()};
    if (made)
        *made = making;
    Result<Fd> fd = openFolderAt(parent, name, shown);
    if (!fd)
        return fd;
    // The umask may have taken bits away, or, were it 0, left none out: set exactly.
    if (making && !group && ::fchmod(fd->get(), PrivateFolderMode) != 0)
        return Failure{shown + QStringLiteral(": ") + errnoText()};
    if (group) {
        if (const Result<> shared = openFolderToGroup(fd->get(), *group); !shared)
            return Failure{shown + QStringLiteral(": ") + shared.error()};
    }
    return fd;
}

Result<Fd> openFileAt(int folder, QByteArrayView name)
{
    // O_NONBLOCK: opening a pipe for reading would otherwise wait for a writer.
    Fd fd(openAtFresh(folder, zeroEnded(name).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status{};
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        // A descriptor that is open at this point belongs to something other than a readable
        // regular file, and errno need not say anything about it, so it is tested before errno.
        if (fd || errno == ENOENT || errno == ELOOP || errno == ENOTDIR)
            return Failure{NoSuchFile};
        return Failure{errnoText()};
    }
    // O_NONBLOCK was wanted for the open alone; the other flags are kept as they are.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

Result<std::optional<QByteArray>> readFileAt(int folder, QByteArrayView name, qsizetype most)
{
    const Result<Fd> file = openFileAt(folder, name);
    if (!file && file.error() == NoSuchFile)
        return std::optional<QByteArray>();
    if (!file)
        return Failure{file.error()}; // never taken for a record not written yet: a count would start again
    QByteArray text;
    char block[4096];
    for (;;) {
        const ssize_t count = ::read(file->get(), block, sizeof block);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return Failure{errnoText()};
        if (count == 0)
            return std::optional<QByteArray>(text);
        text.append(block, count);
        // Checked after each block, so at most one block beyond the limit is ever held in memory.
        // With a limit of 32, a file of 32 bytes passes and one of 33 fails.
        if (text.size() > most)
            return Failure{QStringLiteral("longer than %1 bytes").arg(most)};
    }
}

// A folder that cannot be opened gives the same empty list as an empty one. Opening "." instead of
// duplicating the descriptor gives each listing its own read position, so it starts at the first
// entry.
QList<QByteArray> entriesOf(int folder)
{
    QList<QByteArray> names;
    // fdopendir takes the descriptor over: give it one of its own.
    const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0)
        return names;
    DIR *dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return names;
    }
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.append(name);
    }
    ::closedir(dir);
    return names;
}

bool entryStatus(int folder, QByteArrayView name, struct stat &status)
{
    return ::fstatat(folder, zeroEnded(name).constData(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

qint64 modifiedMs(const struct stat &status)
{
    // The rest below a millisecond is cut off: 5 s and 1999999 ns give 5001. Two changes within
    // one millisecond therefore compare as equal.
    return qint64(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000;
}

QDateTime modifiedTime(const struct stat &status)
{
    return QDateTime::fromMSecsSinceEpoch(modifiedMs(status));
}

} // namespace server
