#include "server/common/filestamp.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace server {

namespace {

qint64 nanoseconds(const struct timespec &time)
{
    return qint64(time.tv_sec) * 1000000000 + time.tv_nsec;
}

FileStamp stampOf(const struct stat &status)
{
    return {status.st_dev, status.st_ino, qint64(status.st_size), nanoseconds(status.st_mtim),
            nanoseconds(status.st_ctim)};
}

// O_NONBLOCK: a pipe put in the file's place would otherwise hold the open until a writer
// comes.
int openForReading(const QString &path)
{
    return ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

} // namespace

FileStamp fileStampOf(const QString &path)
{
    const int fd = openForReading(path);
    if (fd < 0)
        return {};
    struct stat status{};
    const bool known = ::fstat(fd, &status) == 0;
    ::close(fd);
    return known ? stampOf(status) : FileStamp();
}

Result<QByteArray> readStamped(const QString &path, FileStamp &stamp)
{
    const int fd = openForReading(path);
    if (fd < 0)
        return Failure{errnoText()};
    struct stat status{};
    const bool known = ::fstat(fd, &status) == 0;
    if (!known || !S_ISREG(status.st_mode)) {
        const Failure failure{known ? QStringLiteral("not a file") : errnoText()};
        ::close(fd);
        return failure;
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return Failure{file.errorString()};
    }
    const QByteArray text = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return Failure{file.errorString()};
    stamp = stampOf(status);
    return text;
}

} // namespace server
