// Preloaded into parvel-server by a test, so that it stores files as on a file system that
// cannot make unnamed files (NFS): an open with O_TMPFILE fails as it fails there, and every
// other open goes through as it is.
#include <cerrno>
#include <cstdarg>
#include <fcntl.h>

#include <dlfcn.h>

namespace {

using OpenAt = int (*)(int, const char *, int, ...);

int openAt(const char *name, int folder, const char *path, int flags, mode_t mode)
{
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    static const auto next = reinterpret_cast<OpenAt>(dlsym(RTLD_NEXT, name));
    return next(folder, path, flags, mode);
}

// The mode argument is there when the flags call for one.
mode_t modeOf(int flags, va_list arguments)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(arguments, unsigned)) : 0;
}

} // namespace

extern "C" {

int openat(int folder, const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return openAt("openat", folder, path, flags, mode);
}

int openat64(int folder, const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return openAt("openat64", folder, path, flags, mode);
}

} // extern "C"
