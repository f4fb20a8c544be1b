// The host side of extraction: the files that the tape's files become.
//
// Each file is created new, relative to the directory that extraction goes into (or to its
// owner's directory in it), with one exclusive create that never follows a link; what it
// holds goes out in whole blocks, turned back into host text where asked; its time is the
// tape's date.  The names extracted are remembered, so that a later file of the same name that
// replaces one is told.  Which files are chosen by name is decided here too.
#include "kelmor.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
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

namespace {

int basefd = AT_FDCWD; // the directory that extraction goes into
int ownfd = -1;        // the directory of the owner whose files are extracted, with --all-owners
int ownuic = -1;       // that owner, project * 256 + programmer
unsigned char ownbad[65536 / 8]; // the owners whose directory was refused, a bit each
char outpth[64];                 // its name in messages: PROJ,PROG/name.type or name.type
bool outdated;                   // it gets a time of its own:
time_t outtime;                  // the tape's date, local midnight, before 1970 too
// How the bytes of the file being extracted are written: as they are, turned back into host
// text, or turned where all of them turn out to be text (--text=auto), which is known only at
// its end: until then they are gathered as they are, and where they outgrow the block, written
// as they are and turned in the file itself at its end.
int outtext;
bool outcr;      // a CR waits for the byte after it, the next record's maybe
txtscan outscan; // under TXT_AUTO: what its bytes have been so far
bool outspilt;   // under TXT_AUTO: some went to the file as they are

// Where the bytes of the file being given back go: a file of its own, standard output
// (--to-stdout), or only into their digest (--sha256 of the files that are not extracted).
enum { SINK_NONE, SINK_FILE, SINK_STDOUT, SINK_SUM };
int outsink;
bool outfail;              // a write of it failed: it is short
unsigned long long outgot; // the bytes of it given back so far
// libcrypto is loaded where --sha256 asks for it, not with the program, whose every run it would
// otherwise cost a millisecond.  Every function of it that is called is called through evp.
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
evplib evp;

// With --sha256, the digest of its bytes as they go out; under TXT_AUTO, where they go nowhere
// to be turned later, a second one of them turned into text as they go.
EVP_MD_CTX *shactx[2]; // made at the first file, for the run
EVP_MD_CTX *outsha;
EVP_MD_CTX *outsha2;
bool outcr2;
char outhex[2 * EVP_MAX_MD_SIZE + 1]; // the digest of the file last given back, or empty
bool outok;                           // it was given back whole

// The files extracted so far in this run, by owner and name, with the record of their header:
// a later file of the same name replaces one, and its data are lost.  An open-addressed table,
// grown when three quarters full.
struct Outrec {
    std::uint64_t key; // the packed name; 0 in a free slot
    int uic;
    bool nine; // its header held characters 7 to 9 of its name, which were not read
    long long rec;
};
Outrec *outrecs;
std::size_t outcap; // slots, a power of 2
std::size_t outnum; // slots in use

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

// Tells where the file of h, named name, replaces one extracted before in this run, and
// remembers it.
void outremember(const dhdr &h, const char *name);

// Creates the file of h, named name, as outfp; false, told, where it cannot be.
bool outfile(const dhdr &h, const char *name);

// Digest i of the run, begun anew.
EVP_MD_CTX *sumstart(int i);

// The slot of key in a table of cap slots: its own, or the free one where it would go.
Outrec *outslot(Outrec *tab, std::size_t cap, std::uint64_t key, int uic)
{
    std::size_t h = ((key ^ static_cast<std::uint64_t>(uic) << 48U) * 0x9E3779B97F4A7C15ULL) >>
                    20U; // Fibonacci hashing
    for (h &= cap - 1; tab[h].key != 0 && (tab[h].key != key || tab[h].uic != uic);)
        h = (h + 1) & (cap - 1);
    return &tab[h];
}

// The entry of name, made with record 0 when it is new; none when no memory is left for it.
Outrec *outseen(const char *name, int uic)
{
    if (4 * (outnum + 1) > 3 * outcap) {
        std::size_t cap = outcap == 0 ? 64 : 2 * outcap;
        auto *tab = static_cast<Outrec *>(std::calloc(cap, sizeof(Outrec)));
        if (tab == nullptr)
            return nullptr;
        for (std::size_t i = 0; i < outcap; ++i)
            if (outrecs[i].key != 0)
                *outslot(tab, cap, outrecs[i].key, outrecs[i].uic) = outrecs[i];
        std::free(outrecs);
        outrecs = tab;
        outcap = cap;
    }
    std::uint64_t key = outkey(name);
    Outrec *e = outslot(outrecs, outcap, key, uic);
    if (e->key == 0) {
        *e = {key, uic, false, 0};
        ++outnum;
    }
    return e;
}

// The bytes of the file being extracted, gathered from its records and written in whole blocks:
// one copy in memory costs less than handing the kernel a piece per record, and blocks that
// begin and end at page boundaries cost the file system least.
constexpr std::size_t OUTSIZ = TAPBLK;
constexpr std::size_t OUTOVER = 128; // text may run over a block by a byte, and write 64 more
unsigned char outbuf[OUTSIZ + OUTOVER];
std::size_t outlen;
unsigned char backbuf[OUTSIZ]; // bytes as they are, to be turned into host text

void outremember(const dhdr &h, const char *name)
{
    Outrec *was = outseen(name, allown != 0 ? ownuic : 0);
    if (was == nullptr) {
        diag("%s: cannot obtain the memory to remember it: a later file of the same name may "
             "replace it unseen",
             outpth);
        rval = ST_LOST;
    } else if (was->rec != 0) {
        bool nine = longnm == 0 && (was->nine || h.more != 0); // the names may differ there
        diag("%s: record %lld replaces the file of the same name extracted from record %lld; its "
             "data are lost%s",
             outpth, nrecs, was->rec, nine ? " (--long-names tells them apart)" : "");
        rval = ST_LOST;
    }
    if (was != nullptr) {
        was->rec = nrecs;
        was->nine = h.more != 0;
    }
}

EVP_MD_CTX *sumstart(int i)
{
    if (shactx[i] == nullptr)
        shactx[i] = evp.EVP_MD_CTX_new();
    if (shactx[i] == nullptr || evp.EVP_DigestInit_ex(shactx[i], evp.EVP_sha256(), nullptr) != 1) {
        diag("cannot obtain a SHA-256 digest from libcrypto");
        std::exit(ST_NOREAD);
    }
    return shactx[i];
}

// True when name in the directory dir is the tape image itself, which opening it for writing
// would empty.
bool istape(int dir, const char *name)
{
    struct stat out = {};
    struct stat img = {};
    return fstatat(dir, name, &out, 0) == 0 && fstat(fileno(tap.tapfp), &img) == 0 &&
           out.st_dev == img.st_dev && out.st_ino == img.st_ino;
}

// Creates name in dir as a new regular file.  Exclusive creation (O_EXCL) never follows a link,
// and costs one system call where the name is free; what stands under the name (a file, a link,
// a FIFO) is removed first, as archive extractors do, but not a directory, not the tape image,
// and nothing at all with --keep-old-files (*why then says why).  Returns the stream, or none
// with errno set or *why.
FILE *outcreat(int dir, const char *name, const char **why)
{
    constexpr int flags = O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC; // read back by --text=auto
    constexpr mode_t mode = 0666;                                // under the umask

    int fd = openat(dir, name, flags, mode);
    if (fd < 0 && errno == EEXIST) {
        struct stat st = {};
        if (istape(dir, name))
            *why = "is the tape image being read; not extracted";
        else if (keepold != 0)
            *why = "exists; not replaced";
        if (*why != nullptr)
            return nullptr;
        if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return nullptr;
        }
        if (unlinkat(dir, name, 0) != 0 && errno != ENOENT)
            return nullptr;
        fd = openat(dir, name, flags, mode);
    }
    FILE *fp = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (fp == nullptr && fd >= 0)
        close(fd);
    return fp;
}

// The directory of the owner of h, made where it is not there yet; -1, told once for the owner,
// where an entry of its name is no directory or cannot be made.
int owner(const dhdr &h)
{
    int uic = h.uicmaj << 8U | h.uicmin;
    if (uic == ownuic)
        return ownfd;
    if (ownfd >= 0)
        close(ownfd);
    ownuic = uic;
    ownfd = -1;
    if ((ownbad[uic / 8] & 1U << (uic % 8)) != 0)
        return -1;
    char name[UICSIZ];
    char shown[UICSIZ];
    uictxt(name, h.uicmaj, h.uicmin, false);
    uictxt(shown, h.uicmaj, h.uicmin);
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const char *step = "open"; // what failed
    ownfd = openat(basefd, name, flags);
    if (ownfd < 0 && errno == ENOENT) {
        step = "make";
        if (mkdirat(basefd, name, 0777) == 0 || errno == EEXIST) {
            step = "open";
            ownfd = openat(basefd, name, flags);
        }
    }
    if (ownfd < 0) {
        if (errno == ENOTDIR || errno == ELOOP)
            diag("%s: not a directory; files of %s not extracted", name, shown);
        else
            diag("%s: cannot %s the directory: %s; files of %s not extracted", name, step,
                 std::strerror(errno), shown);
        ownbad[uic / 8] |= static_cast<unsigned char>(1U << (uic % 8));
        rval = ST_LOST;
    }
    return ownfd;
}

bool outfile(const dhdr &h, const char *name)
{
    int outdir = allown != 0 ? owner(h) : basefd; // where the file goes
    if (outdir == -1)
        return false;
    const char *why = nullptr;
    outfp = outcreat(outdir, name, &why);
    if (outfp != nullptr)
        return true;
    if (why != nullptr)
        diag("%s: %s", outpth, why);
    else
        diag("%s: cannot create: %s", outpth, std::strerror(errno));
    rval = ST_LOST;
    return false;
}

} // namespace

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

// Which types of a --text list some file of the tape has, one flag each; made at the first
// file.
bool *typseen;

// The flags of typseen, made where they are not yet; none where there is no memory for them,
// and then nothing is told of the types.
bool *typlist()
{
    if (typseen == nullptr) {
        std::size_t n = 1;
        for (const char *t = texttyp; *t != '\0'; ++t)
            n += *t == ',' ? 1 : 0;
        typseen = static_cast<bool *>(std::calloc(n, sizeof *typseen));
    }
    return typseen;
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
void outlost(const char *what)
{
    diag("%s: %s: %s", outpth, what, std::strerror(errno));
    rval = ST_LOST;
    if (outfp != nullptr)
        std::fclose(outfp);
    outfp = nullptr;
    outsink = SINK_NONE;
    outfail = true;
    outlen = 0;
}

// Writes n bytes at p to fd, at offset at where it is not -1; false, told, on a failure.
bool output(int fd, const unsigned char *p, std::size_t n, off_t at = -1)
{
    if (writeall(fd, p, n, at))
        return true;
    outlost("cannot write");
    return false;
}

// Writes the first n bytes gathered where the file goes, and keeps the rest for the next block.
// Under TXT_AUTO they go as they are, and where they go nowhere to be turned later, they are
// turned here for the second digest.
void outwrite(std::size_t n)
{
    if (outsha != nullptr)
        evp.EVP_DigestUpdate(outsha, outbuf, n);
    if (outtext == TXT_AUTO && outspilt && outsha2 != nullptr) {
        std::size_t t = untext(backbuf, outbuf, n, &outcr2);
        evp.EVP_DigestUpdate(outsha2, backbuf, t);
    }
    if (outsink != SINK_SUM && !output(outfp != nullptr ? fileno(outfp) : datafd, outbuf, n))
        return;
    std::memmove(outbuf, outbuf + n, outlen - n);
    outlen -= n;
}

// Gives standard output, with --to-stdout, a file of text that outgrew the block: it is written
// as it is into a file of its own, to be turned there and copied out at its end.
void outspill()
{
    const char *dir = nullptr;
    int fd = tmpopen(&dir);
    outfp = fd >= 0 ? fdopen(fd, "w+b") : nullptr;
    if (outfp == nullptr) {
        if (fd >= 0)
            close(fd);
        outlost("cannot make a temporary file to turn it into text");
    }
}

// Copies the temporary file of outspill to standard output.
void outunspill()
{
    for (off_t at = 0; outsink != SINK_NONE;) {
        ssize_t k = readall(fileno(outfp), backbuf, OUTSIZ, at);
        if (k < 0)
            outlost("cannot read it back");
        if (k <= 0 || !output(datafd, backbuf, static_cast<std::size_t>(k)))
            break;
        at += k;
    }
}

// Turns the file being given back, written as it is, back into host text in the file itself:
// read a block, turned, written back where the text has got to, which never passes where the
// reading has got to; then cut to the text's length.  On a failure it is told, and the file is
// closed as it stands.
void inplace()
{
    int fd = fileno(outfp);
    off_t at = 0; // where the bytes as they are have been read to
    off_t to = 0; // and the text written to
    bool cr = false;
    if (outsha != nullptr) // the digest is of the text
        evp.EVP_DigestInit_ex(outsha, evp.EVP_sha256(), nullptr);
    for (std::size_t n = 1; outsink != SINK_NONE && n > 0; at += static_cast<off_t>(n)) {
        ssize_t k = readall(fd, backbuf, OUTSIZ, at);
        if (k < 0) {
            outlost("cannot read it back");
            break;
        }
        n = static_cast<std::size_t>(k);
        std::size_t t = untext(outbuf, backbuf, n, &cr);
        if (n == 0 && cr) // a CR at the very end is the file's own
            outbuf[t++] = '\r';
        if (outsha != nullptr)
            evp.EVP_DigestUpdate(outsha, outbuf, t);
        if (!output(fd, outbuf, t, to))
            break;
        to += static_cast<off_t>(t);
    }
    if (outsink != SINK_NONE && ftruncate(fd, to) != 0)
        outlost("cannot write");
}

} // namespace

bool outbase(const char *dir)
{
    basefd = AT_FDCWD;
    if (dir == nullptr)
        return true;
    basefd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (basefd < 0) {
        diag("%s: cannot extract into it: %s", dir, std::strerror(errno));
        basefd = AT_FDCWD;
        return false;
    }
    return true;
}

const char *outpath()
{
    return outpth;
}

bool sumload()
{
    static bool ok = false;
    if (ok)
        return true;
    void *h = dlopen(KELMOR_LIBCRYPTO, RTLD_NOW | RTLD_LOCAL);
    int missing = 0;
#define EVPSYM(f) missing += static_cast<int>(!libsym(h, #f, evp.f));
    EVPFUNCS(EVPSYM)
#undef EVPSYM
    ok = missing == 0;
    if (!ok)
        diag("--sha256: cannot load %s: %s", KELMOR_LIBCRYPTO,
             h == nullptr ? dlerror() : "a function is missing");
    return ok;
}

void outname(char *buf, std::size_t size, const dhdr &h, const char *name)
{
    if (allown != 0) {
        char dir[UICSIZ];
        std::snprintf(buf, size, "%s/%s", uictxt(dir, h.uicmaj, h.uicmin, false), name);
    } else {
        std::snprintf(buf, size, "%s", name);
    }
}

void outopen(const dhdr &h, const char *name)
{
    outok = false;
    outfail = false;
    outgot = 0;
    outhex[0] = '\0';
    outname(outpth, sizeof outpth, h, name);
    if (tostdout != 0) {
        outsink = SINK_STDOUT;
    } else if (extract == 0 && allown == 0) { // only its digest is wanted
        outsink = SINK_SUM;
    } else if (outfile(h, name)) {
        outsink = SINK_FILE;
        outremember(h, name);
    } else {
        return;
    }
    outdated = outsink == SINK_FILE && touch == 0 && hosttime(h.date, &outtime);
    outtext = textual(texttyp, h.extnam);
    outcr = outspilt = outcr2 = false;
    outscan = {};
    outsha = sha256 != 0 ? sumstart(0) : nullptr;
    outsha2 = sha256 != 0 && outtext == TXT_AUTO && outsink == SINK_SUM ? sumstart(1) : nullptr;
}

long long *seenrec(const char *name, int uic)
{
    Outrec *e = outseen(name, uic);
    return e != nullptr ? &e->rec : nullptr;
}

long long *seenfind(const char *name, int uic)
{
    Outrec *e = outcap != 0 ? outslot(outrecs, outcap, outkey(name), uic) : nullptr;
    return e != nullptr && e->key != 0 ? &e->rec : nullptr;
}

void outdata(const unsigned char *p, std::size_t n)
{
    // The file goes out in whole blocks of OUTSIZ bytes, whatever the length of its records.
    while (n > 0 && outsink != SINK_NONE) {
        std::size_t k = std::min(n, OUTSIZ - std::min(outlen, OUTSIZ));
        std::size_t was = outlen;
        if (outtext == TXT_TEXT) {
            outlen += untext(outbuf + outlen, p, k, &outcr);
        } else {
            std::memcpy(outbuf + outlen, p, k);
            outlen += k;
        }
        outgot += outlen - was;
        if (outtext == TXT_AUTO) {
            textscan(outscan, p, k);
            outtext = outscan.bad ? TXT_BYTES : TXT_AUTO;
        }
        p += k;
        n -= k;
        if (outlen >= OUTSIZ) {
            outspilt = outspilt || outtext == TXT_AUTO;
            if (outspilt && outsink == SINK_STDOUT && outfp == nullptr)
                outspill();
            if (outsink != SINK_NONE)
                outwrite(OUTSIZ);
        }
    }
}

void outclose()
{
    if (outsink == SINK_NONE) { // nothing given back, or it failed
        outok = false;
        outhex[0] = '\0';
        return;
    }
    bool retext = outtext == TXT_AUTO && istext(outscan);
    if (retext && !outspilt) { // all of it is here: turned before it is written
        std::memcpy(backbuf, outbuf, outlen);
        outlen = untext(outbuf, backbuf, outlen, &outcr);
    }
    if (outcr) // a CR at the very end is the file's own
        outbuf[outlen++] = '\r';
    outwrite(outlen);
    if (retext && outspilt && outsink == SINK_SUM) { // the digest of the text is the one
        if (outcr2)
            evp.EVP_DigestUpdate(outsha2, "\r", 1);
        outsha = outsha2;
    } else if (retext && outspilt && outsink != SINK_NONE) {
        inplace();
    }
    if (outsink == SINK_STDOUT && outfp != nullptr) {
        outunspill();
        if (outfp != nullptr)
            std::fclose(std::exchange(outfp, nullptr));
    }
    if (outsink == SINK_NONE)
        return;
    if (outsha != nullptr) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        evp.EVP_DigestFinal_ex(outsha, md, &len);
        for (unsigned i = 0; i < len; ++i)
            std::snprintf(outhex + static_cast<std::size_t>(2) * i, 3, "%02x", md[i]);
    }
    if (outdated) {
        struct timespec times[2] = {{0, UTIME_OMIT}, {outtime, 0}};
        if (futimens(fileno(outfp), times) != 0) {
            diag("%s: cannot set its time: %s", outpth, std::strerror(errno));
            rval = ST_LOST;
        }
    }
    if (outfp != nullptr && std::fclose(std::exchange(outfp, nullptr)) != 0) {
        diag("%s: cannot close: %s", outpth, std::strerror(errno));
        rval = ST_LOST;
        outhex[0] = '\0';
        outsink = SINK_NONE;
        return;
    }
    outok = true;
    outsink = SINK_NONE;
}

unsigned long long outsize()
{
    return outgot;
}

bool outbusy()
{
    return outsink != SINK_NONE;
}

const char *outsum()
{
    return outhex[0] != '\0' ? outhex : nullptr;
}

bool outwhole()
{
    return outok;
}

void outinit()
{
    for (EVP_MD_CTX *&c : shactx) {
        if (c != nullptr)
            evp.EVP_MD_CTX_free(c);
        c = nullptr;
    }
    outsha = outsha2 = nullptr;
    outsink = SINK_NONE;
    outok = false;
    outhex[0] = '\0';
    std::free(typseen);
    typseen = nullptr;
    std::free(outrecs);
    outrecs = nullptr;
    outcap = outnum = 0;
    outlen = 0;
    if (ownfd >= 0)
        close(ownfd);
    ownfd = ownuic = -1;
    std::memset(ownbad, 0, sizeof ownbad);
    if (basefd >= 0)
        close(basefd);
    basefd = AT_FDCWD;
}

bool namematch(const char *pat, const char *name)
{
    return fnmatch(pat, name, FNM_CASEFOLD) == 0;
}

bool namesel(const char *name)
{
    bool any = npats == 0;
    for (int i = 0; i < npats; ++i) {
        if (namematch(pats[i], name)) {
            patseen[i] = true;
            any = true;
        }
    }
    return any;
}

void typeseen(const char *typ)
{
    int i = typeat(texttyp, typ);
    if (i >= 0 && typlist() != nullptr)
        typseen[i] = true;
}

void nameend()
{
    // A type that no file has is told, but loses nothing: the status stays.
    if (texttyp != nullptr && *texttyp != '\0' && std::strcmp(texttyp, TEXTAUTO) != 0 &&
        typlist() != nullptr) {
        const char *t = texttyp;
        for (int i = 0;; ++i) {
            auto n = static_cast<int>(std::strcspn(t, ","));
            if (!typseen[i])
                diag("--text: no file on the tape has the type '%.*s'", n, t);
            if (t[n] == '\0')
                break;
            t += n + 1;
        }
    }
    for (int i = 0; i < npats; ++i) {
        if (!patseen[i]) {
            diag("no file on the tape matches '%s'", pats[i]);
            rval = ST_LOST;
        }
    }
}
