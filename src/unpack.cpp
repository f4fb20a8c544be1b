// Tape images in a compression or an archive, read through libarchive: the bytes of the image
// as they were before it was packed, handed out a block at a time, where libarchive holds them.
//
// What an image is packed in is told by its first bytes, never by its name.  A compression
// (gzip, bzip2, xz, lzip, zstd, lz4, compress) gives one stream of bytes, read by libarchive's
// "raw" format through its read filters.  An archive (zip, tar, 7z, compressed or not) gives
// one of the files it holds: the only one, or the one named.  Counting an archive's files reads
// it to its end, so an archive is read twice where it is a file, and from a pipe only where the
// file to read is named.
#include "kelmor.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// libarchive is loaded where an image needs it, not with the program: with all that it loads in
// turn (libxml2, ICU, nettle, ...), loading it would cost every run of a plain image 2.7 ms,
// more than reading 10 MiB of it.  Every function of it that is called is called through la.
#define LAFUNCS(X)                                                                                 \
    X(archive_read_new)                                                                            \
    X(archive_read_free)                                                                           \
    X(archive_read_support_filter_gzip)                                                            \
    X(archive_read_support_filter_bzip2)                                                           \
    X(archive_read_support_filter_xz)                                                              \
    X(archive_read_support_filter_lzip)                                                            \
    X(archive_read_support_filter_zstd)                                                            \
    X(archive_read_support_filter_lz4)                                                             \
    X(archive_read_support_filter_compress)                                                        \
    X(archive_read_support_filter_lzop)                                                            \
    X(archive_read_support_filter_lrzip)                                                           \
    X(archive_read_support_filter_grzip)                                                           \
    X(archive_read_support_format_zip)                                                             \
    X(archive_read_support_format_7zip)                                                            \
    X(archive_read_support_format_tar)                                                             \
    X(archive_read_support_format_raw)                                                             \
    X(archive_read_set_seek_callback)                                                              \
    X(archive_read_open2)                                                                          \
    X(archive_read_next_header)                                                                    \
    X(archive_read_data_block)                                                                     \
    X(archive_filter_count)                                                                        \
    X(archive_format)                                                                              \
    X(archive_errno)                                                                               \
    X(archive_error_string)                                                                        \
    X(archive_set_error)                                                                           \
    X(archive_entry_filetype)                                                                      \
    X(archive_entry_pathname)

struct lib {
#define LADECL(f) decltype(&::f) f; // NOLINT(bugprone-macro-parentheses): a name declared
    LAFUNCS(LADECL)
#undef LADECL
};
lib la;
int laok; // 1 where loaded, -1 where it cannot be, 0 before it is tried

bool laload()
{
    if (laok != 0)
        return laok > 0;
    void *h = dlopen(KELMOR_LIBARCHIVE, RTLD_NOW | RTLD_LOCAL);
    int missing = 0;
#define LASYM(f) missing += static_cast<int>(!libsym(h, #f, la.f));
    LAFUNCS(LASYM)
#undef LASYM
    laok = missing == 0 ? 1 : -1;
    return laok > 0;
}

// libarchive reads gzip without checking the CRC and the length that end each member: a byte
// changed inside one would go unseen.  So a gzip image's bytes are inflated a second time, by
// zlib (loaded where a gzip image needs it), which checks both; its output is thrown away.  A
// member's end that is followed by no other member ends the check: what follows is left to
// libarchive, as gzip leaves it.
#define ZFUNCS(X)                                                                                  \
    X(inflateInit2_)                                                                               \
    X(inflate)                                                                                     \
    X(inflateReset)                                                                                \
    X(inflateEnd)

struct zlib {
#define ZDECL(f) decltype(&::f) f; // NOLINT(bugprone-macro-parentheses): a name declared
    ZFUNCS(ZDECL)
#undef ZDECL
};
zlib zl;
int zlok; // as laok
z_stream zs;
bool zon;   // the image is gzip, and its members are being checked
bool zinit; // zs is set up
bool zend;  // the last member began ended
bool zbad;  // a member's data or check failed: zwhy says how
char zwhy[TFRMSGSIZ];
unsigned char zout[TAPBLK];

bool zload()
{
    if (zlok != 0)
        return zlok > 0;
    void *h = dlopen(KELMOR_LIBZ, RTLD_NOW | RTLD_LOCAL);
    int missing = 0;
#define ZSYM(f) missing += static_cast<int>(!libsym(h, #f, zl.f));
    ZFUNCS(ZSYM)
#undef ZSYM
    zlok = missing == 0 ? 1 : -1;
    return zlok > 0;
}

// Begins the check of a gzip image anew, from its first byte; false where zlib cannot be had.
bool zstart()
{
    zon = zend = zbad = false;
    if (!zload())
        return false;
    if (zinit)
        zl.inflateEnd(&zs);
    zs = {};
    constexpr int GZIP = 15 + 16; // a window of 32 KiB, and a gzip header and trailer
    zinit = zl.inflateInit2_(&zs, GZIP, ZLIB_VERSION, static_cast<int>(sizeof zs)) == Z_OK;
    zon = zinit;
    return zon;
}

// Checks the next n bytes of the gzip image.
void zfeed(const unsigned char *p, std::size_t n)
{
    zs.next_in = const_cast<unsigned char *>(p);
    zs.avail_in = static_cast<unsigned>(n);
    while (zon && !zbad && zs.avail_in > 0) {
        if (zend) { // another member follows, or nothing that is one
            zon = *zs.next_in == 0x1f && zl.inflateReset(&zs) == Z_OK;
            zend = false;
            continue;
        }
        zs.next_out = zout;
        zs.avail_out = sizeof zout;
        int r = zl.inflate(&zs, Z_NO_FLUSH);
        zend = r == Z_STREAM_END;
        if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
            zbad = true;
            std::snprintf(zwhy, sizeof zwhy, "gzip: %s",
                          zs.msg != nullptr ? zs.msg : "invalid compressed data");
        }
    }
}

// The check of a gzip image whose bytes have all been read: false where it failed, or where
// the last member did not end.
bool zcheck()
{
    if (!zon || zbad || zend)
        return !zbad;
    std::snprintf(zwhy, sizeof zwhy, "gzip: the image ends inside a member");
    zbad = true;
    return false;
}

// The packings known by their first bytes.  Those this build of libarchive cannot read itself
// (some it would read through an external program) are named, not read.
struct pack {
    const char *name;
    std::size_t at; // where its magic stands
    const char *magic;
    std::size_t len;
    int (**support)(archive *); // makes an archive reader take it
};

const pack packs[] = {
    {"gzip", 0, "\x1f\x8b", 2, &la.archive_read_support_filter_gzip},
    {"bzip2", 0, "BZh", 3, &la.archive_read_support_filter_bzip2},
    {"xz", 0,
     "\xfd"
     "7zXZ\0",
     6, &la.archive_read_support_filter_xz},
    {"lzip", 0, "LZIP", 4, &la.archive_read_support_filter_lzip},
    {"zstd", 0, "\x28\xb5\x2f\xfd", 4, &la.archive_read_support_filter_zstd},
    {"lz4", 0, "\x04\x22\x4d\x18", 4, &la.archive_read_support_filter_lz4},
    {"lz4", 0, "\x02\x21\x4c\x18", 4, &la.archive_read_support_filter_lz4}, // its legacy frame
    {"compress", 0, "\x1f\x9d", 2, &la.archive_read_support_filter_compress},
    {"lzop", 0, "\x89LZO\0\r\n\x1a\n", 9, &la.archive_read_support_filter_lzop},
    {"lrzip", 0, "LRZI", 4, &la.archive_read_support_filter_lrzip},
    {"grzip", 0, "GRZipII\0\x02\x04:)", 12, &la.archive_read_support_filter_grzip},
    {"zip", 0, "PK\x03\x04", 4, &la.archive_read_support_format_zip},
    {"zip", 0, "PK\x05\x06", 4, &la.archive_read_support_format_zip}, // one that holds nothing
    {"7z", 0, "7z\xbc\xaf\x27\x1c", 6, &la.archive_read_support_format_7zip},
    {"tar", 257, "ustar", 5, &la.archive_read_support_format_tar},
};

// Whether this build reads a packing itself: its support comes without a warning, which tells
// an external program.
bool canread(const pack &p)
{
    if (!laload())
        return false;
    archive *a = la.archive_read_new();
    bool ok = a != nullptr && (*p.support)(a) == ARCHIVE_OK;
    la.archive_read_free(a);
    return ok;
}

constexpr std::size_t INSIZ = TAPBLK; // bytes of the packed image read at a time

archive *ar;            // the reader, or none
archive_entry *pending; // the entry read first, to be looked at again
bool ateof;             // the archive has no more entries
bool empty;             // the image decompressed is empty: libarchive finds no format in it
const char *mbr;        // the file of the archive to read, or null for its only one
int infd = -1;          // where the packed image comes from
bool inseek;            // a file, read at inoff from inbase, which can be read again
std::uint64_t inbase;
std::uint64_t inoff;
std::size_t inpeek; // the first bytes of a pipe, taken before it was known to be packed
unsigned char inbuf[INSIZ];
std::uint64_t outoff; // the bytes of the image handed out so far
bool zgzip;           // the image is gzip, checked by zlib as it is read
bool failed;          // libarchive failed: unperr says why
char why[TFRMSGSIZ];  // why the image cannot be read, for unpopen's caller

la_ssize_t rdpacked(archive *a, void * /*unused*/, const void **buf)
{
    *buf = inbuf;
    if (inpeek > 0) {
        if (zon)
            zfeed(inbuf, inpeek);
        return static_cast<la_ssize_t>(std::exchange(inpeek, 0));
    }
    for (;;) {
        ssize_t k = inseek ? pread(infd, inbuf, INSIZ, static_cast<off_t>(inbase + inoff))
                           : read(infd, inbuf, INSIZ);
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0) {
            la.archive_set_error(a, errno, "%s", std::strerror(errno));
            return -1;
        }
        inoff += static_cast<std::uint64_t>(k);
        if (zon)
            zfeed(inbuf, static_cast<std::size_t>(k));
        return k;
    }
}

la_int64_t skippacked(archive * /*unused*/, void * /*unused*/, la_int64_t n)
{
    inoff += static_cast<std::uint64_t>(n);
    return n;
}

la_int64_t seekpacked(archive *a, void * /*unused*/, la_int64_t off, int whence)
{
    struct stat st = {};
    if (whence == SEEK_END && fstat(infd, &st) != 0) {
        la.archive_set_error(a, errno, "%s", std::strerror(errno));
        return ARCHIVE_FATAL;
    }
    la_int64_t base = whence == SEEK_SET   ? 0
                      : whence == SEEK_CUR ? static_cast<la_int64_t>(inoff)
                                           : static_cast<la_int64_t>(st.st_size - inbase);
    if (base + off < 0) {
        la.archive_set_error(a, EINVAL, "seek before the start of the file");
        return ARCHIVE_FATAL;
    }
    inoff = static_cast<std::uint64_t>(base + off);
    return static_cast<la_int64_t>(inoff);
}

// Opens the reader from the packed image's first byte; false, with failed set, where
// libarchive failed.
bool aropen()
{
    la.archive_read_free(ar);
    ar = la.archive_read_new(); // libarchive is loaded: the image showed a packing it reads
    pending = nullptr;
    ateof = empty = false;
    inoff = 0;
    if (ar == nullptr || (zgzip && !zstart())) {
        failed = true;
        return false;
    }
    for (std::size_t i = 0; i < std::size(packs); ++i) {
        bool again = false; // each reader once
        for (std::size_t j = 0; j < i; ++j)
            again = again || packs[j].support == packs[i].support;
        if (!again && canread(packs[i]))
            (*packs[i].support)(ar);
    }
    la.archive_read_support_format_raw(ar);
    if (inseek)
        la.archive_read_set_seek_callback(ar, seekpacked);
    // A gzip image is read whole, so that every byte of it is checked.
    failed = la.archive_read_open2(ar, nullptr, nullptr, rdpacked,
                                   inseek && !zgzip ? skippacked : nullptr, nullptr) != ARCHIVE_OK;
    // Its "raw" format takes any stream that holds a byte; none is found in one that holds none
    // (the error is the one of an unknown format, EILSEQ).
    empty = failed && la.archive_filter_count(ar) > 1 && la.archive_format(ar) == 0 &&
            la.archive_errno(ar) == EILSEQ;
    failed = failed && !empty;
    return !failed;
}

// Steps to the next entry; false at the end, or where libarchive failed.
bool nxtent(archive_entry **e)
{
    if (pending != nullptr) {
        *e = std::exchange(pending, nullptr);
        return true;
    }
    if (ateof)
        return false;
    int r = la.archive_read_next_header(ar, e);
    failed = r != ARCHIVE_OK && r != ARCHIVE_WARN && r != ARCHIVE_EOF;
    ateof = r == ARCHIVE_EOF;
    return r == ARCHIVE_OK || r == ARCHIVE_WARN;
}

// Steps to the next file of the archive, past directories and links.
bool nxtfile(archive_entry **e)
{
    while (nxtent(e))
        if (la.archive_entry_filetype(*e) == AE_IFREG)
            return true;
    return false;
}

// Steps to the file named name, or to the first where name is null; false where there is none.
bool tofile(const char *name)
{
    archive_entry *e = nullptr;
    while (nxtfile(&e))
        if (name == nullptr || std::strcmp(la.archive_entry_pathname(e), name) == 0)
            return true;
    return false;
}

// Counts the files of the archive from here, telling each to say where not null.
long long nfiles(void (*say)(const char *))
{
    archive_entry *e = nullptr;
    long long n = 0;
    for (; nxtfile(&e); ++n)
        if (say != nullptr)
            say(la.archive_entry_pathname(e));
    return n;
}

// Chooses the file of an archive to read: null, with the reader at its data (or failed), or
// why none is read.  The files are counted, and told where none is read; a file is read again
// for the one it holds, a pipe not.
const char *choose(void (*say)(const char *))
{
    if (mbr != nullptr) {
        if (tofile(mbr) || failed)
            return nullptr;
        if (inseek && aropen())
            nfiles(say);
        std::snprintf(why, sizeof why, "no file %s in the archive", mbr);
        return failed ? nullptr : why;
    }
    long long n = nfiles(inseek ? nullptr : say);
    if (inseek && !failed && aropen()) {
        if (n == 1)
            return tofile(nullptr) || failed ? nullptr : "the archive changed while it was read";
        nfiles(say);
    }
    if (failed)
        return nullptr;
    if (n == 0)
        return "the archive holds no file";
    if (n == 1)
        return "read from a pipe, the files of an archive cannot be counted and then read: name "
               "the one to read with --member=NAME";
    std::snprintf(why, sizeof why, "an archive of %lld files: choose one with --member=NAME", n);
    return why;
}

} // namespace

const char *packof(const unsigned char *b, std::size_t n, bool *can)
{
    for (const pack &p : packs) {
        if (p.at + p.len <= n && std::memcmp(b + p.at, p.magic, p.len) == 0) {
            *can = canread(p);
            return p.name;
        }
    }
    return nullptr;
}

const char *unpopen(int fd, off_t at, const unsigned char *peek, std::size_t npeek,
                    const char *member, void (*say)(const char *))
{
    unpclose();
    infd = fd;
    inseek = at >= 0;
    inbase = inseek ? static_cast<std::uint64_t>(at) : 0;
    inpeek = inseek ? 0 : std::min(npeek, INSIZ);
    std::memcpy(inbuf, peek, inpeek);
    zgzip = npeek >= 2 && peek[0] == 0x1f && peek[1] == 0x8b;
    mbr = member;
    archive_entry *e = nullptr;
    if (!aropen())
        return nullptr;
    if (!empty && !nxtent(&e))
        return failed ? nullptr : choose(say);
    if (!empty && la.archive_format(ar) != ARCHIVE_FORMAT_RAW) {
        pending = e; // an archive's first entry, looked at again in the count
        return choose(say);
    }
    if (member == nullptr)
        return nullptr;
    std::snprintf(why, sizeof why, "--member=%s: the image is compressed, not an archive", member);
    return why;
}

int unpnext(const unsigned char **p, std::size_t *n)
{
    if (empty)
        return 0;
    if (failed || ar == nullptr)
        return -1;
    for (;;) {
        const void *blk = nullptr;
        std::size_t len = 0;
        la_int64_t off = 0;
        int r = la.archive_read_data_block(ar, &blk, &len, &off);
        if (r == ARCHIVE_EOF && zgzip) { // the rest of the image, to the end of its check
            archive_entry *e = nullptr;
            while (nxtent(&e)) {
            }
            failed = failed || !zcheck();
            return failed ? -1 : 0;
        }
        if (r == ARCHIVE_EOF)
            return 0;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            failed = true;
            return -1;
        }
        if (static_cast<std::uint64_t>(off) != outoff) { // a hole of a sparse file
            failed = true;
            la.archive_set_error(ar, EINVAL, "a sparse file, which kelmor does not read");
            return -1;
        }
        if (len == 0)
            continue;
        outoff += len;
        *p = static_cast<const unsigned char *>(blk);
        *n = len;
        return 1;
    }
}

const char *unperr()
{
    if (zbad)
        return zwhy;
    const char *s = ar != nullptr ? la.archive_error_string(ar) : nullptr;
    return s != nullptr ? s : "libarchive cannot read it";
}

void unpclose()
{
    if (ar != nullptr)
        la.archive_read_free(ar);
    ar = nullptr;
    infd = -1;
    inseek = false;
    inbase = inoff = outoff = 0;
    inpeek = 0;
    failed = ateof = empty = false;
    pending = nullptr;
    zgzip = zon = zend = zbad = false;
}
