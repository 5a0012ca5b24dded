// How every writer of the server puts a file on disk so that a crash or a power cut leaves
// the old file or the new one, whole, and never reports a file stored that the system has
// not confirmed: hand-ins, the history, the count of hand-ins, the record of late hand-ins,
// the users file, collect's files and the roster's passwords.
//
//   replace   the bytes go to a temporary file beside the target (made, or emptied when a
//             crash left one of that name: it is the writer's own), which is given its mode,
//             put on disk (fsync), renamed over the target (rename is one step), and then the
//             folder is put on disk, without which the rename itself may not outlive a crash
//   create    the same for a file that must be new (O_EXCL): written, put on disk, and its
//             folder put on disk
//
// A caller that renames another file of the same folder right after (the count of hand-ins
// before the hand-in itself) may leave the folder's sync to that rename's: one sync then puts
// both on disk, the first never without the second.
//
// One policy for every step: a step that fails fails the whole, with the system's reason,
// and a temporary or new file it made is removed. The folder's sync is the last step and
// comes after the rename: when it fails the new file is in place but not known to be on
// disk, and `renamed` (where asked) says so, for a caller that must tell what the folder
// now holds from what it may say was stored.
//
// Names are entries of a folder held open (folders.h): no link is followed to them.
#pragma once

#include "server/common/result.h"

#include <QByteArrayView>

#include <functional>

namespace server {

// Gives a file just made its owner and mode, before a byte is written to it.
using PrepareFile = std::function<Result<>(int fd)>;

// Puts the entries of the open folder on disk.
Result<> syncFolder(int folder);
// Renames `from` over `to` in `folder` and puts the folder on disk.
Result<> renameDurably(int folder, QByteArrayView from, QByteArrayView to, bool *renamed = nullptr);
enum class FolderSync { Now, WithTheNextRename };

// Writes `bytes` as the file `name` of `folder`, through `tempName` beside it.
Result<> replaceFile(int folder, QByteArrayView name, QByteArrayView tempName, QByteArrayView bytes,
                     const PrepareFile &prepare, FolderSync sync = FolderSync::Now);
// Writes `bytes` as the new file `name` of `folder`; fails when it exists.
Result<> createFile(int folder, QByteArrayView name, QByteArrayView bytes, const PrepareFile &prepare);

} // namespace server
