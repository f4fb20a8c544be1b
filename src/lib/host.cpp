// The host side of extraction: the files that the tape's files become.
//
// Each file is created new, relative to the directory that extraction goes into (or to its
// owner's directory in it), with one exclusive create that never follows a link; what it
// holds goes out in whole blocks, turned back into host text where asked; its time is the
// tape's date.  The names extracted are remembered, so that a later file of the same name that
// replaces one is told.  Which files are chosen by name is decided here too.  Everything an
// extraction keeps is in its object (host.h); only libcrypto's functions are the process's.
#include "core.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include <openssl/evp.h>

#include <dlfcn.h>

#include <fcntl.h>
#include <fnmatch.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(2 * EVP_MAX_MD_SIZE + 1 <= SUMHEXSIZ, "room for the longest digest");

// The files seen, by owner and name, with a record number of the table's user.
struct nameent {
    std::uint64_t key; // the packed name; 0 in a free slot
    int uic;
    bool nine; // its header held characters 7 to 9 of its name, which were not read
    long long rec;
};

// The bytes of the file being extracted, gathered from its records and written in whole blocks:
// one copy in memory costs less than handing the kernel a piece per record, and blocks that
// begin and end at page boundaries cost the file system least.
constexpr std::size_t OUTSIZ = TAPBLK;
constexpr std::size_t OUTOVER = 128; // text may run over a block by a byte, and write 64 more
constexpr int NUICS = 65536;         // owners: project * 256 + programmer
struct xtbufs {
    unsigned char out[OUTSIZ + OUTOVER];
    unsigned char back[OUTSIZ];   // bytes as they are, to be turned into host text
    unsigned char bad[NUICS / 8]; // the owners whose directory was refused, a bit each
};

// libcrypto is loaded where --sha256 asks for it, not with the program, whose every run it would
// otherwise cost a millisecond.  Every function of it that is called is called through evplib.
#define EVPFUNCS(X)                                                                                \
    X(EVP_MD_CTX_new)                                                                              \
    X(EVP_MD_CTX_free)                                                                             \
    X(EVP_sha256)                                                                                  \
    X(EVP_DigestInit_ex)                                                                           \
    X(EVP_DigestUpdate)                                                                            \
    X(EVP_DigestFinal_ex)

struct evplib {
#define EVPDECL(f) decltype(&::f) f; // NOLINT(bugprone-macro-parentheses): a name declared
    EVPFUNCS(EVPDECL)
#undef EVPDECL
};

namespace {

// Where the bytes of the file being given back go: a file of its own, standard output
// (--to-stdout), or only into their digest (--sha256 of the files that are not extracted).
enum { SINK_NONE, SINK_FILE, SINK_STDOUT, SINK_SUM };

constexpr std::size_t LINESIZ = 8192; // bytes of a message at most

// One message of the extraction, to its callback.
void tell(xtract &x, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void tell(xtract &x, const char *fmt, ...)
{
    char line[LINESIZ];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (x.say != nullptr)
        x.say(x.ctx, line);
}

// Its status raised to st, never lowered.
void upstat(xtract &x, int st)
{
    x.status = std::max(x.status, st);
}

// libcrypto's functions, loaded at the first call in the process, by one thread while the
// others wait: ok, or why not.
struct evpload {
    evplib fn;
    bool ok;
    char why[256];
};

const evpload &evpget()
{
    static const evpload lib = [] {
        evpload l = {};
        void *h = dlopen(KELMOR_LIBCRYPTO, RTLD_NOW | RTLD_LOCAL);
        int missing = 0;
#define EVPSYM(f) missing += static_cast<int>(!libsym(h, #f, l.fn.f));
        EVPFUNCS(EVPSYM)
#undef EVPSYM
        l.ok = missing == 0;
        if (!l.ok)
            std::snprintf(l.why, sizeof l.why, "%s",
                          h == nullptr ? dlerror() : "a function is missing");
        return l;
    }();
    return lib;
}

// A name of up to 9 characters and a type of up to 3, each of the 37 that RADIX-50 gives, packs
// into 64 bits: the name and then the type as numbers of base 38, each character 1 to 37, and
// one more, so that no name packs to 0.
std::uint64_t outkey(const char *name)
{
    static constexpr char set[] = "abcdefghijklmnopqrstuvwxyz$0123456789";
    constexpr unsigned base = sizeof set; // the 37 and the end of a name
    std::uint64_t k = 0;
    const char *dot = std::strchr(name, '.');
    for (const char *c = name; *c != '\0'; ++c)
        if (c != dot)
            k = k * base + static_cast<std::uint64_t>(std::strchr(set, *c) - set + 1);
    for (std::size_t n = std::strlen(dot + 1); n < 3; ++n)
        k *= base; // the type stands in its own three places
    return k + 1;
}

// The slot of key in a table of cap slots: its own, or the free one where it would go.
nameent *outslot(nameent *tab, std::size_t cap, std::uint64_t key, int uic)
{
    std::size_t h = ((key ^ static_cast<std::uint64_t>(uic) << 48U) * 0x9E3779B97F4A7C15ULL) >>
                    20U; // Fibonacci hashing
    for (h &= cap - 1; tab[h].key != 0 && (tab[h].key != key || tab[h].uic != uic);)
        h = (h + 1) & (cap - 1);
    return &tab[h];
}

// The entry of name, made with record 0 when it is new; none when no memory is left for it.
nameent *outseen(names &t, const char *name, int uic)
{
    if (4 * (t.num + 1) > 3 * t.cap) {
        std::size_t cap = t.cap == 0 ? 64 : 2 * t.cap;
        auto *tab = static_cast<nameent *>(std::calloc(cap, sizeof(nameent)));
        if (tab == nullptr)
            return nullptr;
        for (std::size_t i = 0; i < t.cap; ++i)
            if (t.tab[i].key != 0)
                *outslot(tab, cap, t.tab[i].key, t.tab[i].uic) = t.tab[i];
        std::free(t.tab);
        t.tab = tab;
        t.cap = cap;
    }
    std::uint64_t key = outkey(name);
    nameent *e = outslot(t.tab, t.cap, key, uic);
    if (e->key == 0) {
        *e = {key, uic, false, 0};
        ++t.num;
    }
    return e;
}

// Tells where the file of h, named name, from the header at record rec, replaces one extracted
// before, and remembers it.
void outremember(xtract &x, const dhdr &h, const char *name, long long rec)
{
    nameent *was = outseen(x.seen, name, x.what == XT_OWNERS ? x.ownuic : 0);
    if (was == nullptr) {
        tell(x,
             "%s: cannot obtain the memory to remember it: a later file of the same name may "
             "replace it unseen",
             x.path);
        upstat(x, ST_LOST);
    } else if (was->rec != 0) {
        bool nine = !x.longnm && (was->nine || h.more != 0); // the names may differ there
        tell(x,
             "%s: record %lld replaces the file of the same name extracted from record %lld; its "
             "data are lost%s",
             x.path, rec, was->rec, nine ? " (--long-names tells them apart)" : "");
        upstat(x, ST_LOST);
    }
    if (was != nullptr) {
        was->rec = rec;
        was->nine = h.more != 0;
    }
}

// Digest i of the extraction, begun anew; none, told, where libcrypto gives none.
evp_md_ctx_st *sumstart(xtract &x, int i)
{
    const evpload &lib = evpget();
    x.evp = &lib.fn;
    if (lib.ok && x.shactx[i] == nullptr)
        x.shactx[i] = lib.fn.EVP_MD_CTX_new();
    if (!lib.ok || x.shactx[i] == nullptr ||
        lib.fn.EVP_DigestInit_ex(x.shactx[i], lib.fn.EVP_sha256(), nullptr) != 1) {
        tell(x, "cannot obtain a SHA-256 digest from libcrypto");
        upstat(x, ST_NOREAD);
        return nullptr;
    }
    return x.shactx[i];
}

// True when name in the directory dir is the tape image itself, which opening it for writing
// would empty.
bool istape(const xtract &x, int dir, const char *name)
{
    struct stat out = {};
    struct stat img = {};
    return x.imgfd >= 0 && fstatat(dir, name, &out, 0) == 0 && fstat(x.imgfd, &img) == 0 &&
           out.st_dev == img.st_dev && out.st_ino == img.st_ino;
}

// Creates name in dir as a new regular file.  Exclusive creation (O_EXCL) never follows a link,
// and costs one system call where the name is free; what stands under the name (a file, a link,
// a FIFO) is removed first, as archive extractors do, but not a directory, not the tape image,
// and nothing at all with --keep-old-files (*why then says why).  Returns its descriptor, or -1
// with errno set or *why.
int outcreat(const xtract &x, int dir, const char *name, const char **why)
{
    constexpr int flags = O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC; // read back by --text=auto
    constexpr mode_t mode = 0666;                                // under the umask

    int fd = openat(dir, name, flags, mode);
    if (fd < 0 && errno == EEXIST) {
        struct stat st = {};
        if (istape(x, dir, name))
            *why = "is the tape image being read; not extracted";
        else if (x.keepold)
            *why = "exists; not replaced";
        if (*why != nullptr)
            return -1;
        if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        if (unlinkat(dir, name, 0) != 0 && errno != ENOENT)
            return -1;
        fd = openat(dir, name, flags, mode);
    }
    return fd;
}

// The directory of the owner of h, made where it is not there yet; -1, told once for the owner,
// where an entry of its name is no directory or cannot be made.
int owner(xtract &x, const dhdr &h)
{
    int uic = h.uicmaj << 8U | h.uicmin;
    if (uic == x.ownuic)
        return x.ownfd;
    if (x.ownfd >= 0)
        close(x.ownfd);
    x.ownuic = uic;
    x.ownfd = -1;
    unsigned char *bad = x.buf->bad;
    if ((bad[uic / 8] & 1U << (uic % 8)) != 0)
        return -1;
    char name[UICSIZ];
    char shown[UICSIZ];
    uictxt(name, h.uicmaj, h.uicmin, x.base, false);
    uictxt(shown, h.uicmaj, h.uicmin, x.base);
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const char *step = "open"; // what failed
    x.ownfd = openat(x.basefd, name, flags);
    if (x.ownfd < 0 && errno == ENOENT) {
        step = "make";
        if (mkdirat(x.basefd, name, 0777) == 0 || errno == EEXIST) {
            step = "open";
            x.ownfd = openat(x.basefd, name, flags);
        }
    }
    if (x.ownfd < 0) {
        if (errno == ENOTDIR || errno == ELOOP)
            tell(x, "%s: not a directory; files of %s not extracted", name, shown);
        else
            tell(x, "%s: cannot %s the directory: %s; files of %s not extracted", name, step,
                 std::strerror(errno), shown);
        bad[uic / 8] |= static_cast<unsigned char>(1U << (uic % 8));
        upstat(x, ST_LOST);
    }
    return x.ownfd;
}

// Creates the file of h, named name, as x.filefd; false, told, where it cannot be.
bool outfile(xtract &x, const dhdr &h, const char *name)
{
    int outdir = x.what == XT_OWNERS ? owner(x, h) : x.basefd; // where the file goes
    if (outdir == -1)
        return false;
    const char *why = nullptr;
    x.filefd = outcreat(x, outdir, name, &why);
    if (x.filefd >= 0)
        return true;
    if (why != nullptr)
        tell(x, "%s: %s", x.path, why);
    else
        tell(x, "%s: cannot create: %s", x.path, std::strerror(errno));
    upstat(x, ST_LOST);
    return false;
}

} // namespace

long long *seenrec(names &t, const char *name, int uic)
{
    nameent *e = outseen(t, name, uic);
    return e != nullptr ? &e->rec : nullptr;
}

long long *seenfind(const names &t, const char *name, int uic)
{
    nameent *e = t.cap != 0 ? outslot(t.tab, t.cap, outkey(name), uic) : nullptr;
    return e != nullptr && e->key != 0 ? &e->rec : nullptr;
}

void namesfree(names &t)
{
    std::free(t.tab);
    t = {};
}

bool writeall(int fd, const void *p, std::size_t n, off_t at)
{
    const auto *b = static_cast<const unsigned char *>(p);
    for (std::size_t done = 0; done < n;) {
        ssize_t k = at < 0 ? write(fd, b + done, n - done)
                           : pwrite(fd, b + done, n - done, at + static_cast<off_t>(done));
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0)
            return false;
        done += static_cast<std::size_t>(k);
    }
    return true;
}

int tmpopen(const char **dir)
{
    const char *t = std::getenv("TMPDIR");
    *dir = t != nullptr && *t != '\0' ? t : "/tmp";
    int fd = open(*dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) { // a file system without them
        char name[PATH_MAX];
        if (std::snprintf(name, sizeof name, "%s/kelmor-XXXXXX", *dir) >=
            static_cast<int>(sizeof name)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        fd = mkostemp(name, O_CLOEXEC);
        if (fd >= 0)
            unlink(name);
    }
    return fd;
}

ssize_t readall(int fd, void *p, std::size_t n, off_t at)
{
    auto *b = static_cast<unsigned char *>(p);
    std::size_t got = 0;
    while (got < n) {
        ssize_t k = pread(fd, b + got, n - got, at + static_cast<off_t>(got));
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0)
            return -1;
        if (k == 0)
            break;
        got += static_cast<std::size_t>(k);
    }
    return static_cast<ssize_t>(got);
}

// The tape's date as a time of the host, local midnight of that day, into *t; false for no
// date.  East of Greenwich, midnight of 1970-01-01 lies before the epoch: a negative time is a
// time like any other, and only mktime's own failure (which leaves the weekday unset) is none.
bool hosttime(unsigned date, time_t *t)
{
    std::tm tm = {};
    if (!dosymd(date, &tm.tm_year, &tm.tm_mon, &tm.tm_mday))
        return false;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1; // summer time where the day has it
    tm.tm_wday = -1;
    *t = std::mktime(&tm);
    return tm.tm_wday >= 0;
}

int tapedate(time_t t)
{
    std::tm tm = {};
    if (localtime_r(&t, &tm) == nullptr)
        return -1;
    return dosdate(tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday);
}

namespace {

// The flags of typseen, made where they are not yet; none where there is no memory for them,
// and then nothing is told of the types.
bool *typlist(xtract &x)
{
    if (x.typseen == nullptr) {
        std::size_t n = 1;
        for (const char *t = x.text; *t != '\0'; ++t)
            n += *t == ',' ? 1 : 0;
        x.typseen = static_cast<bool *>(std::calloc(n, sizeof *x.typseen));
    }
    return x.typseen;
}

// The place of typ in the --text list types, or -1 where it is not in it (or there is no list).
int typeat(const char *types, const char *typ)
{
    if (types == nullptr || *types == '\0' || std::strcmp(types, TEXTAUTO) == 0)
        return -1;
    std::size_t n = std::strlen(typ);
    int i = 0;
    for (const char *t = types;; ++i) {
        std::size_t k = std::strcspn(t, ",");
        if (k == n && strncasecmp(t, typ, n) == 0)
            return i;
        if (t[k] == '\0')
            return -1;
        t += k + 1;
    }
}

} // namespace

// How files of type typ are written, by the --text list types: turned back into host text where
// the list is empty (--text alone) or holds typ, by their content with --text=auto.
int textual(const char *types, const char *typ)
{
    if (types != nullptr && std::strcmp(types, TEXTAUTO) == 0)
        return TXT_AUTO;
    return types != nullptr && (*types == '\0' || typeat(types, typ) >= 0) ? TXT_TEXT : TXT_BYTES;
}

namespace {

// Ends the file being given back where a write of it failed: it is short from here on, and
// nothing it gathered is kept: the next file begins with an empty buffer.
void outlost(xtract &x, const char *what)
{
    tell(x, "%s: %s: %s", x.path, what, std::strerror(errno));
    upstat(x, ST_LOST);
    if (x.filefd >= 0)
        close(x.filefd);
    x.filefd = -1;
    x.sink = SINK_NONE;
    x.len = 0;
}

// Writes n bytes at p to fd, at offset at where it is not -1; false, told, on a failure.
bool output(xtract &x, int fd, const unsigned char *p, std::size_t n, off_t at = -1)
{
    if (writeall(fd, p, n, at))
        return true;
    outlost(x, "cannot write");
    return false;
}

// Writes the first n bytes gathered where the file goes, and keeps the rest for the next block.
// Under TXT_AUTO they go as they are, and where they go nowhere to be turned later, they are
// turned here for the second digest.
void outwrite(xtract &x, std::size_t n)
{
    unsigned char *out = x.buf->out;
    if (x.sha != nullptr)
        x.evp->EVP_DigestUpdate(x.sha, out, n);
    if (x.how == TXT_AUTO && x.spilt && x.sha2 != nullptr) {
        std::size_t t = untext(x.buf->back, out, n, &x.cr2);
        x.evp->EVP_DigestUpdate(x.sha2, x.buf->back, t);
    }
    if (x.sink != SINK_SUM && !output(x, x.filefd >= 0 ? x.filefd : x.tofd, out, n))
        return;
    std::memmove(out, out + n, x.len - n);
    x.len -= n;
}

// Gives standard output, with --to-stdout, a file of text that outgrew the block: it is written
// as it is into a file of its own, to be turned there and copied out at its end.
void outspill(xtract &x)
{
    const char *dir = nullptr;
    int fd = tmpopen(&dir);
    x.filefd = fd;
    if (fd < 0)
        outlost(x, "cannot make a temporary file to turn it into text");
}

// Copies the temporary file of outspill to standard output.
void outunspill(xtract &x)
{
    for (off_t at = 0; x.sink != SINK_NONE;) {
        ssize_t k = readall(x.filefd, x.buf->back, OUTSIZ, at);
        if (k < 0)
            outlost(x, "cannot read it back");
        if (k <= 0 || !output(x, x.tofd, x.buf->back, static_cast<std::size_t>(k)))
            break;
        at += k;
    }
}

// Turns the file being given back, written as it is, back into host text in the file itself:
// read a block, turned, written back where the text has got to, which never passes where the
// reading has got to; then cut to the text's length.  On a failure it is told, and the file is
// closed as it stands.
void inplace(xtract &x)
{
    int fd = x.filefd;
    unsigned char *out = x.buf->out;
    unsigned char *back = x.buf->back;
    off_t at = 0; // where the bytes as they are have been read to
    off_t to = 0; // and the text written to
    bool cr = false;
    if (x.sha != nullptr) // the digest is of the text
        x.evp->EVP_DigestInit_ex(x.sha, x.evp->EVP_sha256(), nullptr);
    for (std::size_t n = 1; x.sink != SINK_NONE && n > 0; at += static_cast<off_t>(n)) {
        ssize_t k = readall(fd, back, OUTSIZ, at);
        if (k < 0) {
            outlost(x, "cannot read it back");
            break;
        }
        n = static_cast<std::size_t>(k);
        std::size_t t = untext(out, back, n, &cr);
        if (n == 0 && cr) // a CR at the very end is the file's own
            out[t++] = '\r';
        if (x.sha != nullptr)
            x.evp->EVP_DigestUpdate(x.sha, out, t);
        if (!output(x, fd, out, t, to))
            break;
        to += static_cast<off_t>(t);
    }
    if (x.sink != SINK_NONE && ftruncate(fd, to) != 0)
        outlost(x, "cannot write");
}

} // namespace

bool outbase(xtract &x, const char *dir)
{
    x.basefd = AT_FDCWD;
    if (dir == nullptr)
        return true;
    x.basefd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (x.basefd < 0) {
        tell(x, "%s: cannot extract into it: %s", dir, std::strerror(errno));
        x.basefd = AT_FDCWD;
        return false;
    }
    return true;
}

const char *outpath(const xtract &x)
{
    return x.path;
}

bool sumload(xtract &x)
{
    const evpload &lib = evpget();
    if (!lib.ok)
        tell(x, "--sha256: cannot load %s: %s", KELMOR_LIBCRYPTO, lib.why);
    return lib.ok;
}

void outname(const xtract &x, char *buf, std::size_t size, const dhdr &h, const char *name)
{
    if (x.what == XT_OWNERS) {
        char dir[UICSIZ];
        std::snprintf(buf, size, "%s/%s", uictxt(dir, h.uicmaj, h.uicmin, x.base, false), name);
    } else {
        std::snprintf(buf, size, "%s", name);
    }
}

void outopen(xtract &x, const dhdr &h, const char *name, long long rec)
{
    x.whole = false;
    x.got = 0;
    x.hex[0] = '\0';
    outname(x, x.path, sizeof x.path, h, name);
    if (x.buf == nullptr)
        x.buf = static_cast<xtbufs *>(std::calloc(1, sizeof *x.buf));
    if (x.buf == nullptr) {
        tell(x, "%s: cannot obtain the memory to extract it", x.path);
        upstat(x, ST_LOST);
        return;
    }
    if (x.tofd >= 0) {
        x.sink = SINK_STDOUT;
    } else if (x.what == XT_SUMS) {
        x.sink = SINK_SUM;
    } else if (outfile(x, h, name)) {
        x.sink = SINK_FILE;
        outremember(x, h, name, rec);
    } else {
        return;
    }
    x.dated = false;
    if (x.sink == SINK_FILE && !x.touch) {
        if (!x.datedwas || h.date != x.datewas) {
            x.datewas = h.date;
            x.datedwas = hosttime(h.date, &x.timewas);
        }
        x.dated = x.datedwas;
        x.mtime = x.timewas;
    }
    x.how = textual(x.text, h.extnam);
    x.cr = x.spilt = x.cr2 = false;
    x.scan = {};
    x.sha = x.sha256 ? sumstart(x, 0) : nullptr;
    x.sha2 = x.sha256 && x.how == TXT_AUTO && x.sink == SINK_SUM ? sumstart(x, 1) : nullptr;
}

void outdata(xtract &x, const unsigned char *p, std::size_t n)
{
    // The file goes out in whole blocks of OUTSIZ bytes, whatever the length of its records.
    unsigned char *out = x.buf != nullptr ? x.buf->out : nullptr;
    while (n > 0 && x.sink != SINK_NONE) {
        std::size_t k = std::min(n, OUTSIZ - std::min(x.len, OUTSIZ));
        std::size_t was = x.len;
        if (x.how == TXT_TEXT) {
            x.len += untext(out + x.len, p, k, &x.cr);
        } else {
            std::memcpy(out + x.len, p, k);
            x.len += k;
        }
        x.got += x.len - was;
        if (x.how == TXT_AUTO) {
            textscan(x.scan, p, k);
            x.how = x.scan.bad ? TXT_BYTES : TXT_AUTO;
        }
        p += k;
        n -= k;
        if (x.len >= OUTSIZ) {
            x.spilt = x.spilt || x.how == TXT_AUTO;
            if (x.spilt && x.sink == SINK_STDOUT && x.filefd < 0)
                outspill(x);
            if (x.sink != SINK_NONE)
                outwrite(x, OUTSIZ);
        }
    }
}

void outrun(xtract &x, const unsigned char *p, std::size_t n, std::size_t stride, int count)
{
    for (int i = 0; i < count; ++i, p += stride) {
        if (x.how == TXT_BYTES && x.sink != SINK_NONE && x.buf != nullptr && x.len + n < OUTSIZ) {
            std::memcpy(x.buf->out + x.len, p, n);
            x.len += n;
            x.got += n;
        } else {
            outdata(x, p, n);
        }
    }
}

void outclose(xtract &x)
{
    if (x.sink == SINK_NONE) { // nothing given back, or it failed
        x.whole = false;
        x.hex[0] = '\0';
        return;
    }
    unsigned char *out = x.buf->out;
    bool retext = x.how == TXT_AUTO && istext(x.scan);
    if (retext && !x.spilt) { // all of it is here: turned before it is written
        std::memcpy(x.buf->back, out, x.len);
        x.len = untext(out, x.buf->back, x.len, &x.cr);
    }
    if (x.cr) // a CR at the very end is the file's own
        out[x.len++] = '\r';
    outwrite(x, x.len);
    if (retext && x.spilt && x.sink == SINK_SUM) { // the digest of the text is the one
        if (x.cr2)
            x.evp->EVP_DigestUpdate(x.sha2, "\r", 1);
        x.sha = x.sha2;
    } else if (retext && x.spilt && x.sink != SINK_NONE) {
        inplace(x);
    }
    if (x.sink == SINK_STDOUT && x.filefd >= 0) {
        outunspill(x);
        if (x.filefd >= 0)
            close(std::exchange(x.filefd, -1));
    }
    if (x.sink == SINK_NONE)
        return;
    if (x.sha != nullptr) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        x.evp->EVP_DigestFinal_ex(x.sha, md, &len);
        for (unsigned i = 0; i < len; ++i)
            std::snprintf(x.hex + static_cast<std::size_t>(2) * i, 3, "%02x", md[i]);
    }
    if (x.dated) {
        struct timespec times[2] = {{0, UTIME_OMIT}, {x.mtime, 0}};
        if (futimens(x.filefd, times) != 0) {
            tell(x, "%s: cannot set its time: %s", x.path, std::strerror(errno));
            upstat(x, ST_LOST);
        }
    }
    if (x.filefd >= 0 && close(std::exchange(x.filefd, -1)) != 0) {
        tell(x, "%s: cannot close: %s", x.path, std::strerror(errno));
        upstat(x, ST_LOST);
        x.hex[0] = '\0';
        x.sink = SINK_NONE;
        return;
    }
    x.whole = true;
    x.sink = SINK_NONE;
}

unsigned long long outsize(const xtract &x)
{
    return x.got;
}

bool outbusy(const xtract &x)
{
    return x.sink != SINK_NONE;
}

const char *outsum(const xtract &x)
{
    return x.hex[0] != '\0' ? x.hex : nullptr;
}

bool outwhole(const xtract &x)
{
    return x.whole;
}

void outinit(xtract &x)
{
    for (evp_md_ctx_st *&c : x.shactx) {
        if (c != nullptr)
            x.evp->EVP_MD_CTX_free(c);
        c = nullptr;
    }
    x.sha = x.sha2 = nullptr;
    if (x.filefd >= 0) // a file left open: not given back whole
        close(std::exchange(x.filefd, -1));
    x.sink = SINK_NONE;
    x.whole = false;
    x.hex[0] = '\0';
    std::free(x.typseen);
    x.typseen = nullptr;
    namesfree(x.seen);
    std::free(x.buf);
    x.buf = nullptr;
    x.len = 0;
    if (x.ownfd >= 0)
        close(x.ownfd);
    x.ownfd = x.ownuic = -1;
    if (x.basefd >= 0)
        close(x.basefd);
    x.basefd = AT_FDCWD;
}

bool namematch(const char *pat, const char *name)
{
    return fnmatch(pat, name, FNM_CASEFOLD) == 0;
}

bool patadd(namepats &p, const char *pat)
{
    if (p.n == p.cap) {
        std::size_t cap = p.cap == 0 ? 8 : 2 * p.cap;
        void *v = std::realloc(p.v, cap * sizeof *p.v);
        if (v == nullptr)
            return false;
        p.v = static_cast<namepat *>(v);
        p.cap = cap;
    }
    p.v[p.n++] = {pat, false};
    return true;
}

bool namesel(namepats &p, const char *name)
{
    bool any = p.n == 0;
    for (std::size_t i = 0; i < p.n; ++i) {
        if (namematch(p.v[i].pat, name)) {
            p.v[i].seen = true;
            any = true;
        }
    }
    return any;
}

bool patend(const namepats &p, hostsay say, void *ctx)
{
    bool all = true;
    for (std::size_t i = 0; i < p.n; ++i) {
        if (p.v[i].seen)
            continue;
        char line[LINESIZ];
        std::snprintf(line, sizeof line, "no file on the tape matches '%s'", p.v[i].pat);
        if (say != nullptr)
            say(ctx, line);
        all = false;
    }
    return all;
}

void patfree(namepats &p)
{
    std::free(p.v);
    p = {};
}

void typeseen(xtract &x, const char *typ)
{
    int i = typeat(x.text, typ);
    if (i >= 0 && typlist(x) != nullptr)
        x.typseen[i] = true;
}

void typeend(xtract &x)
{
    // A type that no file has is told, but loses nothing: the status stays.
    if (x.text == nullptr || *x.text == '\0' || std::strcmp(x.text, TEXTAUTO) == 0 ||
        typlist(x) == nullptr)
        return;
    const char *t = x.text;
    for (int i = 0;; ++i) {
        auto n = static_cast<int>(std::strcspn(t, ","));
        if (!x.typseen[i])
            tell(x, "--text: no file on the tape has the type '%.*s'", n, t);
        if (t[n] == '\0')
            break;
        t += n + 1;
    }
}
