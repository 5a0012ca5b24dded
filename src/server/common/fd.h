// A file descriptor that closes itself, and the one loop that writes a whole buffer to a
// descriptor.
#pragma once

#include <QByteArrayView>

#include <sys/types.h>

namespace server {

class Fd
{
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) { }
    ~Fd();
    Fd(Fd &&other) noexcept : m_fd(other.release()) { }
    Fd &operator=(Fd &&other) noexcept;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    // Hands the descriptor over, to be closed by the caller.
    int release();

private:
    int m_fd = -1;
};

// Writes all of `bytes` to `fd`, as many writes as that takes; false on a failure, errno
// saying which. It allocates nothing, so a child between fork() and exec() may call it.
bool writeAll(int fd, QByteArrayView bytes);

// Asks the file system for the folder's attributes as they are now. An NFS client that finds
// the folder changed since it last looked (by another machine) drops what it cached of its
// entries, so that a listing or a look-up that follows is current; elsewhere it is a stat.
void refreshFolder(int folder);

// openat(), tried again where a shared file system answers for a file another machine has
// just replaced: GlusterFS and NFS can answer ESTALE for a name a rename has just given a new
// file (a fresh look-up finds it), and with the client's caches on, the name can even be
// missing for a moment, which one more try after a fresh look at the folder mends. The opens
// of what another server may replace or add to go through it; `folder` may be AT_FDCWD for
// a path.
int openAtFresh(int folder, const char *name, int flags, mode_t mode = 0);

} // namespace server
