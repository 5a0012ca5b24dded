/*
 * Hands out increasing numbers by reading the last one from a file, adding one and replacing the
 * file, all under the lock of the folder it lies in. The folder has to exist before it can be
 * locked, so it is made first, without the lock. A caller gets a number only after replaceFile()
 * has reported success.
 */
#include "server/storage/receiptsequence.h"

#include "server/common/durablefile.h"
#include "server/common/filemodes.h"
#include "server/storage/folderlock.h"
#include "server/storage/folders.h"

namespace server {

namespace {

constexpr char SequenceFolder[] = ".receipts";
constexpr char SequenceFile[] = "sequence";
constexpr char SequenceFileNew[] = ".sequence-new";

// A number is a few digits; more is not ours.
constexpr qsizetype MaxSequenceText = 32;

// Only a missing file means 0. An unreadable, empty or garbled one is a failure, since counting
// from 0 again would issue numbers already used. trimmed() takes off the line end written with the
// number, so "41\n" is 41.
Result<quint64> readNumber(int folder)
{
    const Result<std::optional<QByteArray>> text = readFileAt(folder, SequenceFile, MaxSequenceText);
    if (!text)
        return Failure{QStringLiteral("the receipts' count: ") + text.error()};
    if (!*text)
        return quint64(0); // no receipt yet
    bool ok = false;
    const quint64 number = (*text)->trimmed().toULongLong(&ok);
    if (!ok)
        return Failure{QStringLiteral("the receipts' count is not a number")};
    return number;
}

} // namespace

Result<quint64> takeReceiptNumber(const Storage &storage, std::chrono::milliseconds *lockWaited)
{
    const Result<Fd> root = storage.openRootFolder(true);
    if (!root)
        return Failure{root.error()};
    const Result<Fd> folder = makeFolderAt(root->get(), SequenceFolder, QStringLiteral("the receipts' count"),
                                           storage.readerGroup());
    if (!folder)
        return Failure{folder.error()};
    // Must come before the reading: two servers that both read 41 would both issue 42.
    const Result<FolderLock> lock = FolderLock::take(folder->get(), storage.lockWait(), lockWaited);
    if (!lock)
        return Failure{QStringLiteral("the receipts' count: ") + lock.error()};
    const Result<quint64> last = readNumber(folder->get());
    if (!last)
        return last;
    const quint64 next = *last + 1;
    const std::optional<uint> group = storage.readerGroup();
    if (const Result<> written = replaceFile(folder->get(), SequenceFile, SequenceFileNew,
                                             QByteArray::number(next) + '\n',
                                             [group](int fd) { return setFileMode(fd, group); });
        !written)
        return Failure{QStringLiteral("the receipts' count: ") + written.error()};
    return next;
}

} // namespace server
