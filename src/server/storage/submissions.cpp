/*
 * Keeps a folder's count of hand-ins as one line of decimal text in a dot file beside them.
 * Neither function takes a lock: Upload::commit() holds the folder's lock from its read to its
 * write, or two servers could both store the same next number.
 */
#include "server/storage/submissions.h"

#include "server/common/durablefile.h"
#include "server/common/filemodes.h"
#include "server/storage/folders.h"

#include <QByteArray>
#include <QString>

namespace server {

namespace {

constexpr char CountFile[] = ".submissions";
constexpr char CountFileNew[] = ".submissions-new";
// A count is a few digits; more is not ours.
constexpr qsizetype MaxCountText = 32;

} // namespace

Result<qint64> submissionCount(int folder)
{
    const Result<std::optional<QByteArray>> text = readFileAt(folder, CountFile, MaxCountText);
    if (!text)
        return Failure{QStringLiteral("the count of hand-ins: ") + text.error()};
    // No file yet means no hand-ins, while a failed read above stays an error, so a commit stops
    // rather than counting from 0.
    if (!*text)
        return qint64(0);
    bool ok = false;
    const qint64 value = (*text)->trimmed().toLongLong(&ok);
    // "12\n" gives 12; empty text, "abc" or "-3" gives 0.
    return ok && value > 0 ? value : qint64(0);
}

Result<> setSubmissionCount(int folder, qint64 count, std::optional<uint> group, FolderSync sync)
{
    const QByteArray text = QByteArray::number(count) + '\n';
    // `sync` is the caller's choice: commit() can pass WithTheNextRename only because its rename
    // of the hand-in follows in this folder.
    if (const Result<> written = replaceFile(folder, CountFile, CountFileNew, text,
                                             [group](int fd) { return setFileMode(fd, group); }, sync);
        !written)
        return Failure{QStringLiteral("the count of hand-ins: ") + written.error()};
    return {};
}

} // namespace server
