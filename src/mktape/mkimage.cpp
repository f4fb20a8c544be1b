// Where kelmor-mktape's image goes, and how it gets there whole or not at all.
//
// Standard output, and any name that leads to one of the run's own descriptors, is written
// through that descriptor; a FIFO, a device or a socket in place.  A regular file is replaced
// by a new image written into a file without a name beside it and linked in under its name only
// once whole (a named temporary file where the file system cannot make one without a name); or,
// with --append, added to in place (mkappend.cpp).  The signals that stop the writer are caught
// here, so that whatever stops it leaves the image as it was.
#include "mktape.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

const char *outnm;
int outfd = -1;
int tgtfd = -1;
char *dest;
struct stat img;
bool haveimg;

namespace {

int viafd = -1;   // the run's own descriptor that the image is written through, or -1
char tmpnm[4096]; // the temporary file's name, while it has one; else empty
bool tmpanon;     // the temporary file has no name until it is linked in whole
bool direct;      // the image is written in place: a descriptor, a FIFO or a device

// The directory in which the name base, or "." where it has no directory, lies; false when it
// does not fit.
bool dirof(const char *name, const char *slash, char *dir, std::size_t size)
{
    int len = slash == nullptr ? 1 : slash == name ? 1 : static_cast<int>(slash - name);
    return std::snprintf(dir, size, "%.*s", len, slash == nullptr ? "." : name) <
           static_cast<int>(size);
}

// The run's own descriptor that name leads to, or -1: /dev/stdout, /dev/fd/N, /proc/self/fd/N,
// or any link or spelling that ends in the directory of the run's descriptors.  Its links are
// followed one by one, since that directory's entries lead on to the files themselves.
int ownfd(const char *name)
{
    struct stat self = {};
    struct stat thread = {};
    bool haveself = stat("/proc/self/fd", &self) == 0;
    bool havethread = stat("/proc/thread-self/fd", &thread) == 0;
    char path[PATH_MAX];
    char dir[PATH_MAX];
    char to[PATH_MAX];
    if (std::snprintf(path, sizeof path, "%s", name) >= static_cast<int>(sizeof path))
        return -1;
    for (int hop = 0; hop < 40; ++hop) { // as many links as the system follows
        const char *slash = std::strrchr(path, '/');
        const char *base = slash != nullptr ? slash + 1 : path;
        long fd = number(base, base + std::strlen(base), 10, INT_MAX);
        struct stat d = {};
        if (!dirof(path, slash, dir, sizeof dir))
            return -1;
        if (fd >= 0 && stat(dir, &d) == 0 &&
            ((haveself && d.st_dev == self.st_dev && d.st_ino == self.st_ino) ||
             (havethread && d.st_dev == thread.st_dev && d.st_ino == thread.st_ino)))
            return static_cast<int>(fd);
        ssize_t k = readlink(path, to, sizeof to - 1);
        if (k < 0)
            return -1; // no link: a file of its own
        to[k] = '\0';
        int n = to[0] == '/' ? std::snprintf(path, sizeof path, "%s", to)
                             : std::snprintf(path, sizeof path, "%s/%s", dir, to);
        if (n >= static_cast<int>(sizeof path))
            return -1;
    }
    return -1;
}

// A temporary file's name holds this word, which no other program puts there, and the number of
// the run that made it: ".t.tap.kelmor-mktape.1234.Xa9b2c", so that what a killed run left can
// be told from anything else, and from what a run still at work has.
constexpr const char *TMPMARK = ".kelmor-mktape.";
constexpr std::size_t TMPRAND = 6; // the characters that tell a run's names apart

// Names a temporary file beside to in tmpnm: "." + its base + TMPMARK + the run's number + "." +
// six, the base cut so that the name fits in the directory; false where it cannot.
bool tmpname(const char *to, const char *six)
{
    const char *slash = std::strrchr(to, '/');
    const char *base = slash == nullptr ? to : slash + 1;
    char dir[PATH_MAX];
    char tail[64];
    std::snprintf(tail, sizeof tail, "%s%ld.%s", TMPMARK, static_cast<long>(getpid()), six);
    std::size_t max = NAME_MAX - 1 - std::strlen(tail);
    int baselen = static_cast<int>(std::min(std::strlen(base), max));
    if (!dirof(to, slash, dir, sizeof dir) ||
        std::snprintf(tmpnm, sizeof tmpnm, "%s/.%.*s%s", dir, baselen, base, tail) >=
            static_cast<int>(sizeof tmpnm)) {
        tmpnm[0] = '\0';
        return false;
    }
    return true;
}

// The run whose temporary file beside the image of base name is at name, or -1 where name is
// none of them.
long tmprun(const std::string &name, const std::string &base)
{
    std::size_t mark = name.rfind(TMPMARK);
    std::size_t dot = name.rfind('.');
    std::size_t num = mark + std::strlen(TMPMARK);
    if (name[0] != '.' || mark == std::string::npos || dot <= num ||
        name.size() - dot - 1 != TMPRAND ||
        std::strspn(name.c_str() + num, "0123456789") != dot - num)
        return -1;
    std::string cut = name.substr(1, mark - 1); // the base, or as much as the name had room for
    bool same = cut == base || (name.size() == NAME_MAX && base.rfind(cut, 0) == 0);
    return same ? std::strtol(name.c_str() + num, nullptr, 10) : -1;
}

// Removes the temporary files that runs which were killed left beside the image to, each told:
// a run still at work keeps its own.
void sweep(const char *to)
{
    const char *slash = std::strrchr(to, '/');
    std::string base = slash == nullptr ? to : slash + 1;
    char dir[PATH_MAX];
    DIR *d = dirof(to, slash, dir, sizeof dir) ? opendir(dir) : nullptr;
    for (const dirent *e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
        long run = tmprun(e->d_name, base);
        struct stat st = {};
        if (run <= 0 || run == getpid() || kill(static_cast<pid_t>(run), 0) == 0 ||
            errno != ESRCH || fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        if (unlinkat(dirfd(d), e->d_name, 0) == 0)
            mkwarn("%s: removed %s%s%s, which an earlier run that was killed left", image,
                   slash != nullptr ? dir : "", slash != nullptr ? "/" : "", e->d_name);
    }
    if (d != nullptr)
        closedir(d);
}

// Gives the temporary file without a name the name name; false, errno set, where it cannot.
bool linkin(const char *name)
{
    if (linkat(outfd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0) // where the run may
        return true;
    if (errno == EEXIST)
        return false;
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", outfd);
    return linkat(AT_FDCWD, self, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0;
}

// Gives the temporary file without a name a temporary name beside to, in tmpnm, to be renamed
// over to; false, told, where it cannot.
bool linktmp(const char *to)
{
    constexpr int TRIES = 100;
    timespec ts = {};
    clock_gettime(CLOCK_REALTIME, &ts);
    unsigned long r = static_cast<unsigned long>(ts.tv_nsec) ^ static_cast<unsigned long>(getpid());
    for (int i = 0; i < TRIES; ++i) {
        char six[TMPRAND + 1];
        std::snprintf(six, sizeof six, "%06lx", (r + static_cast<unsigned long>(i)) & 0xFFFFFFU);
        if (!tmpname(to, six)) {
            mkwarn("%s: name too long", image);
            return false;
        }
        if (linkin(tmpnm))
            return true;
        tmpnm[0] = '\0';
        if (errno != EEXIST)
            break;
    }
    mkwarn("%s: cannot put the new image beside it: %s", image, std::strerror(errno));
    return false;
}

// Leaves the image as it was when the writer is stopped before it has finished: its old end
// put back, or the temporary file removed; then dies of the signal.
void stopped(int sig)
{
    putback();
    if (tmpnm[0] != '\0')
        unlink(tmpnm);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// The signals that stop the writer, and what they did before it took them.
constexpr int STOPSIGS[] = {SIGHUP,  SIGINT, SIGQUIT, SIGTERM,
                            SIGPIPE, SIGBUS}; // an image mapped to be added to, cut short meanwhile
struct sigaction stopwas[std::size(STOPSIGS)];
struct sigaction xfszwas;

} // namespace

int cannotwrite(const char *name)
{
    int err = errno;
    mkwarn("%s: cannot open for writing: %s", name, std::strerror(err));
    return refused(err);
}

int refused(int err)
{
    return err == EACCES || err == EPERM || err == EROFS || err == ETXTBSY ? ST_USAGE : ST_FAIL;
}

namespace {

// A regular image, or a new one: the one there is opened to be written, and what runs that were
// killed left beside it goes.  ST_OK, or the status of a refusal.
int tgtopen()
{
    if (haveimg) {
        tgtfd = open(image, (append ? O_RDWR : O_WRONLY) | O_CLOEXEC | O_NOCTTY);
        if (tgtfd < 0 || fstat(tgtfd, &img) != 0)
            return cannotwrite(image);
    }
    sweep(dest != nullptr ? dest : image);
    return ST_OK;
}

} // namespace

// Any name that does not lead to one of the run's own descriptors is followed through its
// links: a FIFO, a device or a socket at their end is written in place, a regular file added to
// or replaced by the new image, which the run must be allowed to write (as cp and tar -r
// refuse an image that may not be written), and the links left as they are.
int imgcheck()
{
    struct stat lst = {};
    outnm = image;
    viafd = std::strcmp(image, "-") == 0 ? STDOUT_FILENO : ownfd(image);
    if (viafd == STDOUT_FILENO && std::strcmp(image, "-") == 0)
        outnm = "standard output";
    if (viafd >= 0) {
        if (fstat(viafd, &img) != 0) {
            mkwarn("%s: cannot open: %s", image, std::strerror(errno));
            return ST_FAIL;
        }
        if (isatty(viafd) != 0) {
            mkwarn("%s is a terminal: name a file with -o IMAGE", outnm);
            return ST_USAGE;
        }
        haveimg = direct = true;
    } else if (lstat(image, &lst) != 0) {
        return ST_OK; // a new image; where it cannot be created, the attempt says why
    } else if (stat(image, &img) != 0) {
        mkwarn("%s: a link that leads to nothing (%s); nothing written through it", image,
               std::strerror(errno));
        return ST_USAGE;
    } else {
        haveimg = true;
        if (S_ISDIR(img.st_mode)) {
            mkwarn("%s: is a directory", image);
            return ST_USAGE;
        }
        direct = !S_ISREG(img.st_mode);
        if (!direct && S_ISLNK(lst.st_mode) && (dest = realpath(image, nullptr)) == nullptr) {
            mkwarn("%s: cannot follow its links: %s", image, std::strerror(errno));
            return ST_FAIL;
        }
    }
    if (append && direct) {
        mkwarn("%s: not a file: --append adds to a tape image file", outnm);
        return ST_USAGE;
    }
    return direct ? ST_OK : tgtopen();
}

// The temporary file has no name where the file system allows it, so that nothing is left of
// it, whatever stops the run; it takes the old image's mode and, where the run may, its owner
// and group.
int imgopen()
{
    if (direct) {
        outfd = viafd >= 0 ? fcntl(viafd, F_DUPFD_CLOEXEC, 0) : open(image, O_WRONLY | O_CLOEXEC);
        if (outfd < 0)
            mkwarn("%s: cannot open: %s", image, std::strerror(errno));
        return outfd >= 0 ? ST_OK : ST_FAIL;
    }
    const char *to = dest != nullptr ? dest : image;
    char dir[PATH_MAX];
    if (!dirof(to, std::strrchr(to, '/'), dir, sizeof dir)) {
        mkwarn("%s: name too long", image);
        return ST_FAIL;
    }
    outfd = open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666); // the umask applies
    tmpanon = outfd >= 0;
    if (outfd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        if (!tmpname(to, "XXXXXX")) {
            mkwarn("%s: name too long", image);
            return ST_FAIL;
        }
        outfd = mkostemp(tmpnm, O_CLOEXEC);
        mode_t mask = umask(0);
        umask(mask);
        if (outfd >= 0 && !haveimg && fchmod(outfd, 0666 & ~mask) != 0) {
            mkwarn("%s: cannot set the mode of its temporary file: %s", image,
                   std::strerror(errno));
            return ST_FAIL;
        }
    }
    if (outfd < 0) { // a read-only file system or directory refuses a new image as an old one
        int err = errno;
        mkwarn("%s: cannot create a temporary file beside it: %s", image, std::strerror(err));
        tmpnm[0] = '\0';
        return refused(err);
    }
    if (haveimg) {
        // Where the run may not give it the old owner, it gets the old group if it may.
        bool owned = fchown(outfd, img.st_uid, img.st_gid) == 0 ||
                     fchown(outfd, static_cast<uid_t>(-1), img.st_gid) == 0;
        (void)owned;
        if (fchmod(outfd, img.st_mode & 07777) != 0) {
            mkwarn("%s: cannot set the mode of its temporary file: %s", image,
                   std::strerror(errno));
            return ST_FAIL;
        }
    }
    return ST_OK;
}

// Added to in place, or written through and closed, or put in place; on a failure the
// temporary file is removed.  A new image replaces the old one under the old one's lock, so
// that a run adding to it finishes first, or adds to the new one.
bool imgclose(bool ok)
{
    if (inplace)
        return addclose(ok);
    const char *to = dest != nullptr ? dest : image;
    if (ok && tgtfd >= 0)
        while (flock(tgtfd, LOCK_EX) != 0 && errno == EINTR) {
        }
    sigset_t was;
    holdsigs(&was, true); // from here the image is put in place, or nothing is left
    bool fresh = false;   // linked in under the image's name, where there was none
    if (ok && tmpanon && !haveimg) {
        fresh = linkin(to);
        if (!fresh && errno == EEXIST)
            mkwarn("%s: made by another program meanwhile; nothing written to %s; try again", image,
                   image);
        else if (!fresh)
            mkwarn("%s: cannot create: %s", image, std::strerror(errno));
        ok = fresh;
    } else if (ok && tmpanon) {
        // A file renamed over another is flushed by the rename on some file systems (ext4's
        // auto_da_alloc): begun before the file has a name, it leaves the rename little to do,
        // and a run killed between the two little time to leave a copy behind.
        sync_file_range(outfd, 0, 0, SYNC_FILE_RANGE_WRITE);
        ok = linktmp(to);
    }
    if (outfd >= 0 && close(outfd) != 0 && ok) {
        mkwarn("%s: cannot write: %s", outnm, std::strerror(errno));
        ok = false;
    }
    outfd = -1;
    if (ok && tmpnm[0] != '\0' && rename(tmpnm, to) != 0) {
        mkwarn("%s: cannot replace: %s", image, std::strerror(errno));
        ok = false;
    } else if (ok) {
        tmpnm[0] = '\0';
    }
    if (!ok && fresh)
        unlink(to);
    if (tmpnm[0] != '\0')
        unlink(tmpnm);
    tmpnm[0] = '\0';
    holdsigs(&was, false);
    if (ok && haveimg && !direct && img.st_nlink > 1)
        mkwarn("%s: replaced; its other hard links keep the old image", image);
    return ok;
}

void imginit()
{
    if (tgtfd >= 0)
        close(tgtfd);
    std::free(dest);
    outnm = nullptr;
    outfd = viafd = tgtfd = -1;
    tmpnm[0] = '\0';
    dest = nullptr;
    tmpanon = direct = haveimg = false;
}

// A file-size limit makes a write fail with EFBIG, and the failure is told and cleaned up.
void catchsigs()
{
    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &sa, &xfszwas);
    sa.sa_handler = stopped;
    for (std::size_t i = 0; i < std::size(STOPSIGS); ++i)
        sigaction(STOPSIGS[i], &sa, &stopwas[i]);
}

void restoresigs()
{
    sigaction(SIGXFSZ, &xfszwas, nullptr);
    for (std::size_t i = 0; i < std::size(STOPSIGS); ++i)
        sigaction(STOPSIGS[i], &stopwas[i], nullptr);
}

void holdsigs(sigset_t *was, bool hold)
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : STOPSIGS)
        sigaddset(&set, sig);
    sigprocmask(hold ? SIG_BLOCK : SIG_SETMASK, hold ? &set : was, hold ? was : nullptr);
}
