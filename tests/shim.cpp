// Preloaded into a program under test (LD_PRELOAD) to show it a file system without unnamed
// temporary files, and to keep the order of its writes and syncs.
//
// KELMOR_SHIM_NOTMPFILE set: every open with O_TMPFILE fails with EOPNOTSUPP, as on a file
// system that cannot make them, and "notmpfile" is logged.
// KELMOR_SHIM_LOG=PATH: each write, pwrite, ftruncate and fdatasync is logged there, a line
// each: "w FD N", "p FD OFFSET N", "t FD LENGTH", "s FD".
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

template <class F>
F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// One line to the log, written by the system call itself: nothing here is logged twice.
void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char *fmt, ...)
{
    static int fd = -2;
    if (fd == -2) {
        const char *path = std::getenv("KELMOR_SHIM_LOG");
        fd = path != nullptr
                 ? static_cast<int>(syscall(SYS_openat, AT_FDCWD, path,
                                            O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600))
                 : -1;
        if (fd >= 0 && fd < 10) { // above the descriptors that the program counts on
            int hi = static_cast<int>(syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 100));
            syscall(SYS_close, fd);
            fd = hi;
        }
    }
    if (fd < 0)
        return;
    char line[128];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n > 0 && n < static_cast<int>(sizeof line) - 1) {
        line[n] = '\n';
        syscall(SYS_write, fd, line, n + 1);
    }
}

// True where the open is to fail as the file system's would.
bool notmp(int flags)
{
    if ((flags & O_TMPFILE) != O_TMPFILE || std::getenv("KELMOR_SHIM_NOTMPFILE") == nullptr)
        return false;
    note("notmpfile");
    errno = EOPNOTSUPP;
    return true;
}

int openas(const char *name, const char *path, int flags, va_list ap)
{
    mode_t mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE
                      ? static_cast<mode_t>(va_arg(ap, int))
                      : 0;
    if (notmp(flags))
        return -1;
    return real<int (*)(const char *, int, ...)>(name)(path, flags, mode);
}

} // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int fd = openas("open", path, flags, ap);
    va_end(ap);
    return fd;
}

int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int fd = openas("open64", path, flags, ap);
    va_end(ap);
    return fd;
}

ssize_t write(int fd, const void *p, size_t n)
{
    if (fd > 2)
        note("w %d %zu", fd, n);
    return real<ssize_t (*)(int, const void *, size_t)>("write")(fd, p, n);
}

ssize_t pwrite(int fd, const void *p, size_t n, off_t at)
{
    note("p %d %lld %zu", fd, static_cast<long long>(at), n);
    return real<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite")(fd, p, n, at);
}

ssize_t pwrite64(int fd, const void *p, size_t n, off_t at)
{
    note("p %d %lld %zu", fd, static_cast<long long>(at), n);
    return real<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite64")(fd, p, n, at);
}

int ftruncate(int fd, off_t len)
{
    note("t %d %lld", fd, static_cast<long long>(len));
    return real<int (*)(int, off_t)>("ftruncate")(fd, len);
}

int ftruncate64(int fd, off_t len)
{
    note("t %d %lld", fd, static_cast<long long>(len));
    return real<int (*)(int, off_t)>("ftruncate64")(fd, len);
}

int fdatasync(int fd)
{
    note("s %d", fd);
    return real<int (*)(int)>("fdatasync")(fd);
}
}
