#include "server/common/filestamp.h"

#include "server/common/fd.h"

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

} // namespace

FileStamp fileStampOf(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat status{};
    if (::stat(name.constData(), &status) != 0)
        return {};
    // Anything but a file (a pipe a shell made for the users file, say) is not opened: a
    // pipe would hold the open until a writer came.
    if (!S_ISREG(status.st_mode))
        return stampOf(status);
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    const bool known = ::fstat(fd, &status) == 0;
    ::close(fd);
    return known ? stampOf(status) : FileStamp();
}

Result<QByteArray> readStamped(const QString &path, FileStamp &stamp)
{
    // Another machine may have just renamed a new file into place.
    const int fd = openAtFresh(AT_FDCWD, QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Failure{errnoText()};
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return Failure{file.errorString()};
    }
    struct stat status{};
    if (::fstat(file.handle(), &status) != 0)
        return Failure{errnoText()};
    const QByteArray text = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return Failure{file.errorString()};
    stamp = stampOf(status);
    return text;
}

} // namespace server
