#include "server/storage/submissions.h"

#include "server/storage/folders.h"
#include "server/storage/readergroup.h"

#include <QByteArray>
#include <QString>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace server {

namespace {

constexpr char CountFile[] = ".submissions";
constexpr char CountFileNew[] = ".submissions-new";
constexpr mode_t PrivateFileMode = 0600;
// A count is a few digits; more is not ours.
constexpr qsizetype MaxCountText = 32;

Failure failure()
{
    return Failure{QStringLiteral("the count of hand-ins: ") + errnoText()};
}

} // namespace

qint64 submissionCount(int folder)
{
    const Result<Fd> fd = openFileAt(folder, CountFile);
    if (!fd)
        return 0;
    char text[MaxCountText];
    ssize_t count;
    do
        count = ::read(fd->get(), text, sizeof text);
    while (count < 0 && errno == EINTR);
    if (count <= 0)
        return 0;
    bool ok = false;
    const qint64 value = QByteArray(text, count).trimmed().toLongLong(&ok);
    return ok && value > 0 ? value : 0;
}

Result<> countSubmission(int folder, std::optional<uint> group)
{
    const QByteArray text = QByteArray::number(submissionCount(folder) + 1) + '\n';
    const Fd fd(::openat(folder, CountFileNew, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, PrivateFileMode));
    if (!fd)
        return failure();
    const Result<> mode = group ? openFileToGroup(fd.get(), *group)
        : ::fchmod(fd.get(), PrivateFileMode) == 0 ? Result<>() : failure();
    if (!mode)
        return mode;
    if (::write(fd.get(), text.constData(), size_t(text.size())) != text.size() || ::fsync(fd.get()) != 0
        || ::renameat(folder, CountFileNew, folder, CountFile) != 0)
        return failure();
    return {};
}

} // namespace server
