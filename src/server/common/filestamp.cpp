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
    // A file another machine has just renamed into place can answer ESTALE on a shared file
    // system; a fresh look-up finds it.
    int fd = -1;
    for (int tries = 0; tries < 5 && (fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC)) < 0
                        && errno == ESTALE;
         ++tries) { }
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
