/*
 * Owns descriptors and wraps the calls that may need repeating. Moving goes through release(),
 * which leaves -1 behind, so a moved descriptor has one owner to close it.
 */
#include "server/common/fd.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace server {

Fd::~Fd()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

Fd &Fd::operator=(Fd &&other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.release();
    }
    return *this;
}

int Fd::release()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

bool writeAll(int fd, QByteArrayView bytes)
{
    qsizetype written = 0;
    // A write may take only part of the buffer: if 4 of 10 bytes go out, the next starts at offset
    // 4 with 6 left.
    while (written < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.data() + written, size_t(bytes.size() - written));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        written += count;
    }
    return true;
}

void refreshFolder(int folder)
{
    struct statx status{};
    ::statx(folder, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &status);
}

int openAtFresh(int folder, const char *name, int flags, mode_t mode)
{
    constexpr int StaleRetries = 5;
    for (int tries = 0;; ++tries) {
        const int fd = ::openat(folder, name, flags, mode);
        // ESTALE is retried up to five times, six opens in all; ENOENT only after the first try,
        // so a missing file costs two.
        if (fd >= 0 || tries == StaleRetries || (errno != ESTALE && (errno != ENOENT || tries > 0)))
            return fd;
        if (errno == ENOENT) {
            refreshFolder(folder);
            errno = ENOENT;
        }
    }
}

} // namespace server
