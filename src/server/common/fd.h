// A file descriptor that closes itself, and the one loop that writes a whole buffer to a
// descriptor.
#pragma once

#include <QByteArrayView>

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

} // namespace server
