/*
 * Writes whole files through an open folder. Both writers open a file with mode 0600 and pass it
 * to one helper that prepares, writes and syncs it. Replacement then renames it over the target,
 * creation leaves it under its final name, and the folder is synced last unless a replacement
 * defers that.
 */
#include "server/common/durablefile.h"

#include "server/common/fd.h"

#include <QByteArray>

#include <fcntl.h>
#include <unistd.h>

namespace server {

namespace {

// Reads errno, so it must run before any other call can change it, the unlink of a cleanup
// included.
Failure systemFailure()
{
    return Failure{errnoText()};
}

// Writes, prepares and syncs the file just opened as `name`; removes it on failure.
Result<> fill(int folder, const QByteArray &name, const Fd &fd, QByteArrayView bytes, const PrepareFile &prepare)
{
    Result<> done = prepare ? prepare(fd.get()) : Result<>();
    if (done && (!writeAll(fd.get(), bytes) || ::fsync(fd.get()) != 0))
        done = systemFailure();
    if (!done)
        ::unlinkat(folder, name.constData(), 0);
    return done;
}

} // namespace

Result<> syncFolder(int folder)
{
    if (::fsync(folder) != 0)
        return systemFailure();
    return {};
}

Result<> renameDurably(int folder, QByteArrayView from, QByteArrayView to, bool *renamed)
{
    // Cleared first, so that a failed rename reads as false whatever the caller passed in.
    if (renamed)
        *renamed = false;
    if (::renameat(folder, from.toByteArray().constData(), folder, to.toByteArray().constData()) != 0)
        return systemFailure();
    if (renamed)
        *renamed = true;
    return syncFolder(folder);
}

Result<> replaceFile(int folder, QByteArrayView name, QByteArrayView tempName, QByteArrayView bytes,
                     const PrepareFile &prepare, FolderSync sync)
{
    const QByteArray temp = tempName.toByteArray();
    const Fd fd(::openat(folder, temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return systemFailure();
    if (const Result<> filled = fill(folder, temp, fd, bytes, prepare); !filled)
        return filled;
    if (sync == FolderSync::WithTheNextRename) {
        if (::renameat(folder, temp.constData(), folder, name.toByteArray().constData()) == 0)
            return {};
        const Failure failed = systemFailure();
        ::unlinkat(folder, temp.constData(), 0);
        return failed;
    }
    bool renamed = false;
    const Result<> replaced = renameDurably(folder, temp, name, &renamed);
    // Once renamed, the temporary name is gone, so a failed folder sync leaves the new file in
    // place and only its error is returned.
    if (!renamed)
        ::unlinkat(folder, temp.constData(), 0);
    return replaced;
}

Result<> createFile(int folder, QByteArrayView name, QByteArrayView bytes, const PrepareFile &prepare)
{
    const QByteArray entry = name.toByteArray();
    const Fd fd(::openat(folder, entry.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // O_EXCL makes an existing name fail here, before any cleanup, so the file already there is
    // not unlinked.
    if (!fd)
        return systemFailure();
    if (const Result<> filled = fill(folder, entry, fd, bytes, prepare); !filled)
        return filled;
    const Result<> synced = syncFolder(folder);
    if (!synced)
        ::unlinkat(folder, entry.constData(), 0);
    return synced;
}

} // namespace server
