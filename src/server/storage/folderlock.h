// Several servers on one storage root (an NFS export, CephFS), each serving any student:
// what they could do to one student's folder at the same moment, and how it is kept whole.
//
// Without anything more, two servers committing for the same student at once would race:
//
//   a replace       both keep the version current before them in the history, then rename
//                   their own over it: the one renamed first is lost, kept nowhere
//   the history     both trim it from their own listing: a name's folder removed under a
//                   link being made in it fails a hand-in; a version counted twice leaves
//                   the history beyond its bounds, or takes more from it than needed
//   late marks      NFS appends to ".late" at the size the client last knew, so one server's
//                   line overwrites the other's; a compaction renames ".late-new" over a
//                   record another server has just appended to: a late version then reads
//                   as on time
//   quota, limits   each judges the folder as it was before the other's hand-in, and both
//                   are stored: one file, or one hand-in, beyond the limit per server
//
// So every change of a student's folder, from the history kept to the rename that makes a
// version current or the unlink of a delete, and the quota and limits judged for it, happens
// while its server holds the lock of that folder: flock(2) on the file ".lock" in it (a name
// that cannot be handed in). Reading (a listing, a download, collect) takes no lock: each
// change is one rename or unlink, and a reader sees the folder before it or after it.
//
// The lock holds between machines where the file system passes locks on: NFSv4 does (the
// Linux client sends flock() as a whole-file byte-range lock, which the server enforces
// between clients), NFSv3 through its lock manager, CephFS natively. A mount with "nolock"
// or "local_lock=flock" (or "all") keeps locks on one machine, and the races above come back.
// A lock dies with its process; that of a machine that died goes when the NFS server ends
// its lease (90 s by default). Until then hand-ins of that student's folder wait for it, at
// most the wait given, and then fail as a storage fault; the earlier hand-in stays.
//
// On NFS, taking the lock is also the moment this server asks for the folder as it is now
// (refreshFolder()), so that what it reads under the lock is not what its cache held before
// another server's change.
#pragma once

#include "server/common/result.h"
#include "server/storage/folders.h"

#include <chrono>

namespace server {

// Takes an exclusive flock() on the open file `fd`, trying again until `wait` has passed
// while another holds it. The file must be open for writing: the NFS client sends the
// lock as a write lock.
Result<> lockFile(int fd, std::chrono::milliseconds wait);
// Whether another open file holds a lock on the file `fd`; takes it when it does not.
bool tryLockFile(int fd);

class FolderLock
{
public:
    FolderLock(FolderLock &&) = default;
    FolderLock &operator=(FolderLock &&) = default;

    // The lock of the open student's folder `folder`; held until the object goes. `waited`,
    // when not null, is told how long another holder kept it waiting.
    static Result<FolderLock> take(int folder, std::chrono::milliseconds wait,
                                   std::chrono::milliseconds *waited = nullptr);

private:
    explicit FolderLock(Fd file) : m_file(std::move(file)) { }

    Fd m_file;
};

} // namespace server
