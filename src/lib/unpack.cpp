// Tape images in a compression or an archive: the bytes of the image as they were before it was
// packed, handed out a block at a time.
//
// What an image is packed in is told by its first bytes, never by its name, and so at every
// layer: a compression's bytes may hold an archive (a .tar.gz), an archive's file may be
// compressed (t.tap.gz in a zip), a compression may hold another (.gz.gz).  The layers are
// stacked, each a source of blocks over the one below (unpack.h): the file, the compressions
// (decode.cpp), the file of an archive (archive.cpp).  What kelmor does not read itself (7z,
// compress, lz4's legacy frames, a zip's rarer ways of storing its files) is read through
// libarchive, from the image's file.
//
// An archive's file to read is chosen by name or by a shell pattern (--member), else it must be
// its only file.  Counting an archive's files reads it to its end, so an archive is read twice
// where it is a file, and from a pipe only where the file to read is named.
#include "unpack.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <iterator>
#include <utility>

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t INSIZ = TAPBLK; // bytes of the packed image read at a time
constexpr std::size_t PEEKSIZ = 262;  // bytes that show every packing known
constexpr int DEPTH = 6;              // layers of packing within one another, at most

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
    X(archive_entry_pathname)                                                                      \
    X(archive_entry_pathname_utf8)

struct lib {
#define LADECL(f) decltype(&::f) f; // NOLINT(bugprone-macro-parentheses): a name declared
    LAFUNCS(LADECL)
#undef LADECL
};
lib la; // filled once, by laload, and only read after

// Loads libarchive, once for the process, whichever thread asks first; false where it cannot be.
bool laload()
{
    static const bool ok = [] {
        void *h = dlopen(KELMOR_LIBARCHIVE, RTLD_NOW | RTLD_LOCAL);
        int missing = 0;
#define LASYM(f) missing += static_cast<int>(!libsym(h, #f, la.f));
        LAFUNCS(LASYM)
#undef LASYM
        return missing == 0;
    }();
    return ok;
}

// The packings known by their first bytes that libarchive reads for kelmor.  Those this build
// of libarchive cannot read itself (some it would read through an external program) are named,
// not read.
struct pack {
    const char *name;
    std::size_t at; // where its magic stands
    const char *magic;
    std::size_t len;
    int (**support)(archive *); // makes an archive reader take it
};

const pack packs[] = {
    {"lz4", 0, "\x02\x21\x4c\x18", 4, &la.archive_read_support_filter_lz4}, // its legacy frame
    {"compress", 0, "\x1f\x9d", 2, &la.archive_read_support_filter_compress},
    {"lzop", 0, "\x89LZO\0\r\n\x1a\n", 9, &la.archive_read_support_filter_lzop},
    {"lrzip", 0, "LRZI", 4, &la.archive_read_support_filter_lrzip},
    {"grzip", 0, "GRZipII\0\x02\x04:)", 12, &la.archive_read_support_filter_grzip},
    {"7z", 0, "7z\xbc\xaf\x27\x1c", 6, &la.archive_read_support_format_7zip},
};

// What libarchive reads within those: every compression and archive it knows.
int (**const inner[])(archive *) = {
    &la.archive_read_support_filter_gzip,     &la.archive_read_support_filter_bzip2,
    &la.archive_read_support_filter_xz,       &la.archive_read_support_filter_lzip,
    &la.archive_read_support_filter_zstd,     &la.archive_read_support_filter_lz4,
    &la.archive_read_support_filter_compress, &la.archive_read_support_format_zip,
    &la.archive_read_support_format_7zip,     &la.archive_read_support_format_tar,
};

// Whether this build reads a packing itself: its support comes without a warning, which tells
// an external program.
bool canread(int (**support)(archive *))
{
    if (!laload())
        return false;
    archive *a = la.archive_read_new();
    bool ok = a != nullptr && (*support)(a) == ARCHIVE_OK;
    la.archive_read_free(a);
    return ok;
}

} // namespace

// The reader of one packed image, which its tape makes when the image shows a packing.
struct unp {
    // Settings, the tape's.
    const char *mbr = nullptr; // the file of an archive to read, a pattern, or null
    void (*saying)(void *ctx, const char *member) = nullptr; // told each file not read
    void *sayctx = nullptr;
    void (*tapnote)(void *ctx, const char *line, bool lost) = nullptr; // told what the packing
    void *notectx = nullptr;                                           // says beside its bytes

    // Where the packed image comes from.
    std::uint64_t inbase = 0;
    std::uint64_t insize = 0;             // its bytes from there, where it is a file
    const unsigned char *peekp = nullptr; // the first bytes of a pipe, taken before it was known
    std::size_t peekn = 0;                // to be packed
    grow<unsigned char> peekbuf;

    // libarchive, for what kelmor does not read itself: the whole image, from its file or pipe.
    archive *ar = nullptr;            // the reader, or none
    archive_entry *pending = nullptr; // the entry read first, to be looked at again
    std::uint64_t inoff = 0;          // where libarchive reads next
    std::size_t lapeek = 0;           // of the bytes of a pipe taken already, those given to it

    // The stack, from the file up; the tape reads the top.
    layer *stk[2 * DEPTH + 4] = {};
    layer *top = nullptr;

    // The archive, where the image is one, and the files chosen of it.
    arc *ar2 = nullptr;
    grow<entry> ents;        // its entries, in its order, where it could be read first, kept
    grow<std::size_t> picks; // the entries to read, in turn
    std::size_t npick = 0;   // the next of them
    long long walked = 0;    // entries read by the walk so far
    grow<char> member;       // the file being read, as it is stored
    grow<char> shown;        // and as it is shown

    grow<char> sh1; // names shown in the messages, two at a time
    grow<char> sh2;
    // The --member pattern, and the one of several files of its name that it chooses (";N"),
    // or 0.
    grow<char> mpat;
    long long mnth = 0;

    int infd = -1;          // the packed image's file
    int nstk = 0;           // layers in the stack
    int arckind = -1;       // the archive's kind, or -1
    int arcat = 0;          // layers of the stack up to the archive's own stream
    bool unpall = false;    // every file of the archive that mbr chooses, in turn
    bool inseek = false;    // the image is a file, read from inbase, which can be read again
    bool ateof = false;     // libarchive's archive has no more entries
    bool empty = false;     // the image decompressed is empty: libarchive finds no format in it
    bool failed = false;    // libarchive failed: its error string says why
    bool drained = false;   // everything below the tape was read to its end: every check known
    bool piped = false;     // the archive is read as it comes: no entry is known before it is read
    bool zipdirect = false; // a zip in the file itself, whose entries are found through its
                            // directory
    char why[TFRMSGSIZ] = "";       // why the image cannot be read, for unpopen's caller
    char listcut[TFRMSGSIZ] = "";   // where the archive broke off when its entries were read first
    unsigned char *inbuf = nullptr; // libarchive's reads of the packed image, INSIZ bytes
};

namespace {

// The file itself: the bottom layer.
struct filest {
    unp *u;            // whose file it is
    std::uint64_t off; // where it is read next, from inbase
    std::size_t peek;  // of the bytes of a pipe taken already, those handed out
    unsigned char buf[INSIZ];
};

int filenext(layer &l, const unsigned char **p, std::size_t *n)
{
    auto &f = *static_cast<filest *>(l.st);
    const unp &u = *f.u;
    if (!u.inseek && f.peek < u.peekn) {
        *p = u.peekp + f.peek;
        *n = u.peekn - f.peek;
        f.peek = u.peekn;
        l.out += *n;
        return 1;
    }
    for (;;) {
        ssize_t k = u.inseek ? pread(u.infd, f.buf, INSIZ, static_cast<off_t>(u.inbase + f.off))
                             : read(u.infd, f.buf, INSIZ);
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0) {
            std::snprintf(l.why, sizeof l.why, "read error: %s", std::strerror(errno));
            return -1;
        }
        if (k == 0)
            return 0;
        f.off += static_cast<std::uint64_t>(k);
        l.out += static_cast<std::uint64_t>(k);
        *p = f.buf;
        *n = static_cast<std::size_t>(k);
        return 1;
    }
}

layer *filelayer(unp &u)
{
    auto *f = make<filest>();
    auto *l = f != nullptr ? make<layer>() : nullptr;
    if (l == nullptr) {
        unmake(f);
        return nullptr;
    }
    f->u = &u;
    l->st = f;
    l->next = filenext;
    l->done = [](layer &x) { unmake(static_cast<filest *>(x.st)); };
    l->sure = ALLSURE; // a file has no check
    return l;
}

// The first bytes of a layer, looked at, then handed out again to the layer above.
struct replayst {
    unsigned char b[PEEKSIZ];
    std::size_t n;
    bool given;
    const unsigned char *rest; // what is left of the block the first bytes came from
    std::size_t nrest;
    int endr; // below ended (0) or failed (-1) within them, or 1
};

void replaylift(layer &l)
{
    layer &b = *l.below;
    l.sure = b.sure;
    for (const badrun &r : b.bad)
        l.bad.push(r);
    b.bad.clear();
}

int replaynext(layer &l, const unsigned char **p, std::size_t *n)
{
    auto &r = *static_cast<replayst *>(l.st);
    int got = 1;
    do {
        if (!r.given) {
            r.given = true;
            *p = r.b;
            *n = r.n;
        } else if (r.nrest > 0) {
            *p = r.rest;
            *n = std::exchange(r.nrest, 0);
        } else if (r.endr < 1) {
            got = r.endr;
        } else {
            got = l.below->next(*l.below, p, n);
        }
    } while (got > 0 && *n == 0);
    if (got < 0)
        std::snprintf(l.why, sizeof l.why, "%s", l.below->why);
    replaylift(l);
    if (got > 0)
        l.out += *n;
    return got;
}

bool replayagain(layer &l)
{
    auto &r = *static_cast<replayst *>(l.st);
    if (l.below->again == nullptr || !l.below->again(*l.below))
        return false;
    r.endr = 1;
    return true;
}

// A layer over below whose first bytes (up to PEEKSIZ) are in its b, n of them.
layer *replay(layer *below)
{
    auto *r = make<replayst>();
    auto *l = r != nullptr ? make<layer>() : nullptr;
    if (l == nullptr) {
        unmake(r);
        return nullptr;
    }
    r->endr = 1;
    while (r->n < PEEKSIZ) {
        const unsigned char *p = nullptr;
        std::size_t k = 0;
        int got = below->next(*below, &p, &k);
        if (got <= 0) {
            r->endr = got;
            break;
        }
        std::size_t m = std::min(k, PEEKSIZ - r->n);
        std::memcpy(r->b + r->n, p, m);
        r->n += m;
        r->rest = p + m;
        r->nrest = k - m;
    }
    l->st = r;
    l->below = below;
    l->next = replaynext;
    l->done = [](layer &x) { unmake(static_cast<replayst *>(x.st)); };
    l->again = replayagain;
    l->lift = replaylift;
    l->sure = below->sure;
    return l;
}

la_ssize_t rdpacked(archive *a, void *ctx, const void **buf)
{
    unp &u = *static_cast<unp *>(ctx);
    if (!u.inseek && u.lapeek < u.peekn) {
        *buf = u.peekp + u.lapeek;
        return static_cast<la_ssize_t>(u.peekn - std::exchange(u.lapeek, u.peekn));
    }
    if (u.inbuf == nullptr &&
        (u.inbuf = static_cast<unsigned char *>(std::malloc(INSIZ))) == nullptr) {
        la.archive_set_error(a, ENOMEM, "no memory for the blocks of the packed image");
        return -1;
    }
    *buf = u.inbuf;
    for (;;) {
        ssize_t k = u.inseek ? pread(u.infd, u.inbuf, INSIZ, static_cast<off_t>(u.inbase + u.inoff))
                             : read(u.infd, u.inbuf, INSIZ);
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0) {
            la.archive_set_error(a, errno, "%s", std::strerror(errno));
            return -1;
        }
        u.inoff += static_cast<std::uint64_t>(k);
        return k;
    }
}

la_int64_t skippacked(archive * /*unused*/, void *ctx, la_int64_t n)
{
    unp &u = *static_cast<unp *>(ctx);
    u.inoff += static_cast<std::uint64_t>(n);
    return n;
}

la_int64_t seekpacked(archive *a, void *ctx, la_int64_t off, int whence)
{
    unp &u = *static_cast<unp *>(ctx);
    la_int64_t base = whence == SEEK_SET   ? 0
                      : whence == SEEK_CUR ? static_cast<la_int64_t>(u.inoff)
                                           : static_cast<la_int64_t>(u.insize);
    if (base + off < 0) {
        la.archive_set_error(a, EINVAL, "seek before the start of the file");
        return ARCHIVE_FATAL;
    }
    u.inoff = static_cast<std::uint64_t>(base + off);
    return static_cast<la_int64_t>(u.inoff);
}

// Opens the reader from the packed image's first byte; false, with failed set, where
// libarchive failed.
bool aropen(unp &u)
{
    la.archive_read_free(u.ar);
    u.ar = la.archive_read_new(); // libarchive is loaded: the image showed a packing it reads
    u.pending = nullptr;
    u.ateof = u.empty = false;
    u.inoff = 0;
    u.lapeek = 0;
    if (u.ar == nullptr) {
        u.failed = true;
        return false;
    }
    for (auto *support : inner)
        if (canread(support))
            (*support)(u.ar);
    la.archive_read_support_format_raw(u.ar);
    if (u.inseek)
        la.archive_read_set_seek_callback(u.ar, seekpacked);
    u.failed = la.archive_read_open2(u.ar, &u, nullptr, rdpacked, u.inseek ? skippacked : nullptr,
                                     nullptr) != ARCHIVE_OK;
    // Its "raw" format takes any stream that holds a byte; none is found in one that holds none
    // (the error is the one of an unknown format, EILSEQ).
    u.empty = u.failed && la.archive_filter_count(u.ar) > 1 && la.archive_format(u.ar) == 0 &&
              la.archive_errno(u.ar) == EILSEQ;
    u.failed = u.failed && !u.empty;
    return !u.failed;
}

// An entry's name: as UTF-8 where libarchive has it so, else as it is stored.
const char *laname(archive_entry *e)
{
    const char *s = la.archive_entry_pathname_utf8(e);
    s = s != nullptr ? s : la.archive_entry_pathname(e);
    return s != nullptr ? s : "";
}

bool nxtent(unp &u, archive_entry **e)
{
    if (u.pending != nullptr) {
        *e = std::exchange(u.pending, nullptr);
        return true;
    }
    if (u.ateof)
        return false;
    int r = la.archive_read_next_header(u.ar, e);
    u.failed = r != ARCHIVE_OK && r != ARCHIVE_WARN && r != ARCHIVE_EOF;
    u.ateof = r == ARCHIVE_EOF;
    return r == ARCHIVE_OK || r == ARCHIVE_WARN;
}

bool nxtfile(unp &u, archive_entry **e)
{
    while (nxtent(u, e))
        if (la.archive_entry_filetype(*e) == AE_IFREG)
            return true;
    return false;
}

bool mbrmatch(const char *pat, const char *name);

bool tofile(unp &u, const char *name)
{
    archive_entry *e = nullptr;
    while (nxtfile(u, &e))
        if (name == nullptr || mbrmatch(name, laname(e)))
            return true;
    return false;
}

// A file of the archive that is not read, told.
void saymbr(const unp &u, const char *name)
{
    if (u.saying != nullptr)
        u.saying(u.sayctx, name);
}

// The files of the archive from here on, each told where tell is set.
long long nfiles(unp &u, bool tell)
{
    archive_entry *e = nullptr;
    long long n = 0;
    for (; nxtfile(u, &e); ++n)
        if (tell)
            saymbr(u, laname(e));
    return n;
}

const char *lachoose(unp &u)
{
    if (u.mbr != nullptr) {
        if (tofile(u, u.mbr) || u.failed)
            return nullptr;
        if (u.inseek && aropen(u))
            nfiles(u, true);
        std::snprintf(u.why, sizeof u.why, "no file %s in the archive", u.mbr);
        return u.failed ? nullptr : u.why;
    }
    long long n = nfiles(u, !u.inseek);
    if (u.inseek && !u.failed && aropen(u)) {
        if (n == 1)
            return tofile(u, nullptr) || u.failed ? nullptr
                                                  : "the archive changed while it was read";
        nfiles(u, true);
    }
    if (u.failed)
        return nullptr;
    if (n == 0)
        return "the archive holds no file";
    if (n == 1)
        return "read from a pipe, the files of an archive cannot be counted and then read: name "
               "the one to read with --member=NAME";
    std::snprintf(u.why, sizeof u.why, "an archive of %lld files: choose one with --member=NAME",
                  n);
    return u.why;
}

// libarchive failed: its words.
int lafail(unp &u, layer &l)
{
    u.failed = true;
    const char *s = u.ar != nullptr ? la.archive_error_string(u.ar) : nullptr;
    std::snprintf(l.why, sizeof l.why, "%s", s != nullptr ? s : "libarchive cannot read it");
    return -1;
}

int lanext(layer &l, const unsigned char **p, std::size_t *n)
{
    unp &u = *static_cast<unp *>(l.st);
    if (u.empty)
        return 0;
    if (u.failed || u.ar == nullptr)
        return lafail(u, l);
    for (;;) {
        const void *blk = nullptr;
        std::size_t len = 0;
        la_int64_t off = 0;
        int r = la.archive_read_data_block(u.ar, &blk, &len, &off);
        if (r == ARCHIVE_EOF)
            return 0;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
            return lafail(u, l);
        if (static_cast<std::uint64_t>(off) != l.out) { // a hole of a sparse file
            la.archive_set_error(u.ar, EINVAL, "a sparse file, which kelmor does not read");
            return lafail(u, l);
        }
        if (len == 0)
            continue;
        l.out += len;
        *p = static_cast<const unsigned char *>(blk);
        *n = len;
        return 1;
    }
}

// Opens the image through libarchive: null, with top its layer, or why it cannot be read so.
const char *laopen(unp &u, layer **top)
{
    auto *l = make<layer>();
    *top = l;
    if (l == nullptr)
        return "no memory for the reader";
    l->next = lanext;
    l->st = &u;        // the reader's own, not the layer's: nothing to give back with it
    l->sure = ALLSURE; // what libarchive checks, it tells as a failure to read
    *top = l;
    archive_entry *e = nullptr;
    if (!aropen(u))
        return nullptr;
    if (!u.empty && !nxtent(u, &e))
        return u.failed ? nullptr : lachoose(u);
    if (!u.empty && la.archive_format(u.ar) != ARCHIVE_FORMAT_RAW) {
        u.pending = e; // an archive's first entry, looked at again in the count
        if (!u.inseek && la.archive_format(u.ar) == ARCHIVE_FORMAT_7ZIP)
            return "a 7z archive cannot be read from a pipe: give its file";
        return lachoose(u);
    }
    if (u.mbr == nullptr)
        return nullptr;
    std::snprintf(u.why, sizeof u.why, "--member=%s: the image is compressed, not an archive",
                  u.mbr);
    return u.why;
}

layer *push(unp &u, layer *l) // (null, where no memory was left for it: nothing pushed)
{
    if (l == nullptr)
        return nullptr;
    u.stk[u.nstk++] = l;
    u.top = l;
    return l;
}

// Where the zip lies in the file itself, its walk goes on at byte at.
void seekto(unp &u, std::uint64_t at)
{
    fileseek(*u.stk[0], at);
    auto &r = *static_cast<replayst *>(u.stk[1]->st);
    r.given = true;
    r.nrest = 0;
    r.endr = 1;
    u.stk[1]->out = at;
    arcreset(u.ar2);
}

// Text as g.
void setstr(grow<char> &g, const char *s)
{
    g.clear();
    append(g, s);
}

// A stored name as messages show it, into out: UTF-8 as it is, other bytes (and control bytes)
// as \xNN.
const char *showname(const char *s, grow<char> &out)
{
    out.clear();
    for (const auto *p = reinterpret_cast<const unsigned char *>(s); *p != '\0';) {
        int n = utf8len(p);
        if (n == 0 || (n == 1 && (*p < ' ' || *p == 0x7F))) {
            char x[8];
            std::snprintf(x, sizeof x, "\\x%02x", *p++);
            for (const char *q = x; *q != '\0'; ++q)
                out.push(*q);
            continue;
        }
        for (int k = 0; k < n; ++k)
            out.push(static_cast<char>(*p++));
    }
    out.push('\0');
    return out.v != nullptr ? out.v : "";
}

// A line for the reader's caller, which tells it; lost: data were lost, or are not what was
// asked for.
void note(unp &u, bool lost, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void note(unp &u, bool lost, const char *fmt, ...)
{
    char line[TFRMSGSIZ * 2];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (u.tapnote != nullptr)
        u.tapnote(u.notectx, line, lost);
}

bool mbrmatch(const char *pat, const char *name)
{
    grow<char> sh;
    showname(name, sh);
    bool m = std::strcmp(name, pat) == 0 || std::strcmp(sh.v, pat) == 0 ||
             fnmatch(pat, sh.v, 0) == 0 || fnmatch(pat, name, 0) == 0;
    sh.drop();
    return m;
}

// Takes --member apart: NAME;N chooses the N-th file of that name, unless a file has that name
// itself (names is the archive's, where known).
void mbrparse(unp &u, grow<entry> *names)
{
    setstr(u.mpat, u.mbr != nullptr ? u.mbr : "");
    u.mnth = 0;
    const char *semi = std::strrchr(u.mpat.v, ';');
    if (semi == nullptr || semi[1] == '\0' || semi[std::strspn(semi + 1, "0123456789") + 1] != '\0')
        return;
    if (names != nullptr && std::any_of(names->begin(), names->end(), [&u](const entry &e) {
            return e.file && mbrmatch(u.mpat.v, e.name);
        }))
        return;
    u.mnth = std::strtoll(semi + 1, nullptr, 10);
    u.mpat.v[semi - u.mpat.v] = '\0';
}

bool chosen(unp &u, const entry &e)
{
    return e.file && (u.mbr == nullptr || mbrmatch(u.mpat.v, e.name));
}

// The first file of each name that is chosen, in the archive's order, into names.
void firsts(unp &u, grow<std::size_t> &names)
{
    for (std::size_t i = 0; i < u.ents.n; ++i) {
        bool again = false;
        for (std::size_t k : names)
            again = again || std::strcmp(u.ents[k].name, u.ents[i].name) == 0;
        if (chosen(u, u.ents[i]) && !again)
            names.push(i);
    }
}

// Why the files chosen, n of them, cannot be read, or null: none, or several where one is to
// be read.  The files the archive holds are told then.
const char *refuse(unp &u, std::size_t n)
{
    long long nfile =
        std::count_if(u.ents.begin(), u.ents.end(), [](const entry &e) { return e.file; });
    const char *w = nullptr;
    if (n == 0 && u.mbr == nullptr)
        w = "the archive holds no file";
    else if (n == 0)
        std::snprintf(u.why, sizeof u.why, "no file %s in the archive", u.mbr);
    else if (n > 1 && !u.unpall && u.mbr == nullptr)
        std::snprintf(u.why, sizeof u.why,
                      "an archive of %lld files: choose one with --member=NAME", nfile);
    else if (n > 1 && !u.unpall)
        std::snprintf(u.why, sizeof u.why,
                      "--member=%s: %zu files of the archive match: choose one, or read them all "
                      "with --all-members",
                      u.mbr, n);
    else
        return nullptr;
    for (const entry &e : u.ents)
        if (e.file)
            saymbr(u, showname(e.name, u.sh1));
    return w != nullptr ? w : u.why;
}

// Of the files named as entry first, the one to read: the last, as tar extracts it, or the
// N-th that --member asks for; SIZE_MAX, why said, where there is none.
std::size_t pickof(unp &u, std::size_t first, const char **w)
{
    std::size_t of = 0;   // files of that name
    std::size_t last = 0; // the one of them to read
    for (std::size_t i = first; i < u.ents.n; ++i) {
        if (u.ents[i].file && std::strcmp(u.ents[i].name, u.ents[first].name) == 0) {
            ++of;
            last = u.mnth <= 0 || static_cast<long long>(of) <= u.mnth ? i : last;
        }
    }
    const char *sh = showname(u.ents[first].name, u.sh1);
    if (u.mnth > 0 && static_cast<std::size_t>(u.mnth) > of) {
        std::snprintf(u.why, sizeof u.why, "--member=%s: the archive holds %zu files named %s",
                      u.mbr, of, sh);
        *w = u.why;
        return SIZE_MAX;
    }
    if (u.mnth <= 0 && of > 1)
        note(u, false,
             "%s: %zu files of this name in the archive; the last is read, as tar extracts it "
             "(--member='%s;1' reads the first)",
             sh, of, sh);
    return last;
}

// Chooses the files to read of the archive whose entries are all known: null with picks set,
// or why none is read, the files it holds told.
const char *pick(unp &u)
{
    mbrparse(u, &u.ents);
    grow<std::size_t> names;
    firsts(u, names);
    const char *w = refuse(u, names.n);
    u.picks.clear();
    for (std::size_t k = 0; w == nullptr && k < names.n; ++k) {
        std::size_t at = pickof(u, names[k], &w);
        if (w == nullptr)
            u.picks.push(at);
    }
    names.drop();
    std::sort(u.picks.begin(), u.picks.end());
    return w;
}

void unwind(unp &u, int keep)
{
    while (u.nstk > keep)
        layfree(u.stk[--u.nstk]);
    u.top = u.nstk > 0 ? u.stk[u.nstk - 1] : nullptr;
}

// Builds the stack from the file up to the archive's stream (the packings above the file).
void restack(unp &u)
{
    unwind(u, 0);
    arcfree(u.ar2);
    u.ar2 = nullptr;
    if (push(u, filelayer(u)) == nullptr)
        return;
    char w[TFRMSGSIZ];
    for (int d = 0; d < DEPTH; ++d) {
        layer *r = push(u, replay(u.top));
        if (r == nullptr)
            break;
        int c = codecof(static_cast<replayst *>(r->st)->b, static_cast<replayst *>(r->st)->n);
        if (c < 0)
            break;
        layer *dec = decoder(c, u.top, w, sizeof w);
        if (dec == nullptr)
            break;
        push(u, dec);
    }
    u.ar2 = arcnew(u.arckind, u.top);
    u.walked = 0;
}

// Walks on to entry k of the archive, from its start where it has gone past it; its bytes then
// are the top of the stack.  Null, or why they cannot be read.
const char *toentry(unp &u, std::size_t k)
{
    unwind(u, u.arcat);
    if (u.zipdirect) { // a zip in a file: straight to its local header
        seekto(u, u.ents[k].at);
        u.walked = static_cast<long long>(k);
    } else if (static_cast<std::size_t>(u.walked) > k) {
        restack(u);
    }
    entry e;
    char w[TFRMSGSIZ] = "";
    for (;;) {
        int r = arcnext(u.ar2, e, w, sizeof w);
        if (r <= 0 && u.zipdirect)
            std::snprintf(u.why, sizeof u.why,
                          "zip: %s: its header is not where the archive's directory says, at "
                          "byte %llu",
                          showname(u.ents[k].name, u.sh1),
                          static_cast<unsigned long long>(u.ents[k].at));
        else if (r <= 0)
            std::snprintf(u.why, sizeof u.why, "%s",
                          r < 0 ? w : "the archive changed while it was read");
        if (r <= 0)
            return u.why;
        if (static_cast<std::size_t>(u.walked++) == k)
            break;
    }
    layer *d = arcdata(u.ar2, u.arckind == ARC_ZIP ? &u.ents[k] : nullptr);
    if (d == nullptr)
        return "no memory for the file of the archive";
    push(u, d);
    setstr(u.member, e.name);
    showname(e.name, u.shown);
    return nullptr;
}

// Reads the archive's entries, each in turn, to its end or where it breaks off.
void entsdrop(unp &u)
{
    for (entry &e : u.ents)
        entfree(e);
    u.ents.drop();
}

bool listall(unp &u, layer *stream)
{
    entsdrop(u);
    u.zipdirect = u.arckind == ARC_ZIP && stream == u.stk[1] && zipdir(u.infd, u.inbase, u.ents);
    if (u.zipdirect)
        return true;
    entsdrop(u);
    arc *a = arcnew(u.arckind, stream);
    if (a == nullptr)
        return false;
    entry e;
    char w[TFRMSGSIZ];
    int r = 0;
    bool ok = true;
    while (ok && (r = arcnext(a, e, w, sizeof w)) > 0)
        ok = entkeep(e) && u.ents.push(e);
    arcfree(a); // where it breaks off, the entries before are those it holds
    u.listcut[0] = '\0';
    if (r < 0 && e.cut && !u.ents.empty())
        u.ents[u.ents.n - 1].cut = true;
    if (r < 0)
        std::snprintf(u.listcut, sizeof u.listcut, "%s", w);
    return ok;
}

// A hard link's bytes are its file's: the entry before it of that name.
std::size_t linked(const unp &u, std::size_t k)
{
    for (std::size_t i = k; *u.ents[k].link != '\0' && i-- > 0;)
        if (u.ents[i].file && *u.ents[i].link == '\0' &&
            std::strcmp(u.ents[i].name, u.ents[k].link) == 0)
            return i;
    return k;
}

// Opens the next of the files chosen, where the archive was read first: null, or why not.
const char *nextpick(unp &u)
{
    std::size_t k = u.picks[u.npick++];
    std::size_t at = linked(u, k);
    if (*u.ents[k].link != '\0' && at == k) {
        std::snprintf(u.why, sizeof u.why,
                      "%s is a hard link to %s, which the archive does not hold before it",
                      showname(u.ents[k].name, u.sh1), showname(u.ents[k].link, u.sh2));
        return u.why;
    }
    if (u.ents[at].sparse) {
        std::snprintf(u.why, sizeof u.why, "tar: %s is a sparse file, which kelmor does not read",
                      showname(u.ents[at].name, u.sh1));
        return u.why;
    }
    if (!u.ents[at].readable) {
        std::snprintf(u.why, sizeof u.why,
                      "zip: %s is stored in a way kelmor does not read (method %d%s)",
                      showname(u.ents[at].name, u.sh1), u.ents[at].method,
                      (u.ents[at].flags & 1U) != 0 ? ", encrypted" : "");
        return u.why;
    }
    const char *w = toentry(u, at);
    setstr(u.member, u.ents[k].name);
    showname(u.member.v, u.shown);
    return w;
}

// Why the file of entry e, read from a pipe, cannot be read, or null.
const char *unpiped(unp &u, const entry &e)
{
    if (*e.link != '\0') {
        const char *link = showname(e.link, u.sh2);
        std::snprintf(u.why, sizeof u.why,
                      "%s is a hard link to %s, whose bytes came before it: read the archive from "
                      "its file, or choose --member=%s",
                      showname(e.name, u.sh1), link, link);
        return u.why;
    }
    if (e.sparse) {
        std::snprintf(u.why, sizeof u.why, "tar: %s is a sparse file, which kelmor does not read",
                      showname(e.name, u.sh1));
        return u.why;
    }
    if (!e.readable) {
        std::snprintf(u.why, sizeof u.why,
                      "zip: %s is stored in a way kelmor reads only from the archive's file "
                      "(method %d)",
                      showname(e.name, u.sh1), e.method);
        return u.why;
    }
    return nullptr;
}

// The archive read as it comes: on to the next file chosen.  Null, or why none is read.
const char *nextpiped(unp &u, bool first)
{
    unwind(u, u.arcat);
    entry e;
    char w[TFRMSGSIZ] = "";
    long long seen = 0;
    for (;;) {
        int r = arcnext(u.ar2, e, w, sizeof w);
        if (r < 0) {
            std::snprintf(u.why, sizeof u.why, "%s", w);
            return u.why;
        }
        if (r == 0) {
            if (first)
                std::snprintf(u.why, sizeof u.why, "no file %s in the archive",
                              u.mbr != nullptr ? u.mbr : "");
            return first ? u.why : "";
        }
        ++u.walked;
        if (!chosen(u, e))
            continue;
        if (u.mnth > 0 && ++seen < u.mnth)
            continue;
        if (const char *no = unpiped(u, e))
            return no;
        layer *d = arcdata(u.ar2, nullptr);
        if (d == nullptr)
            return "no memory for the file of the archive";
        push(u, d);
        setstr(u.member, e.name);
        showname(u.member.v, u.shown);
        return nullptr;
    }
}

// An archive read from a pipe without --member: its files counted, and told, as none is read.
const char *countpiped(unp &u)
{
    entry e;
    char w[TFRMSGSIZ];
    long long n = 0;
    while (arcnext(u.ar2, e, w, sizeof w) > 0)
        if (e.file && ++n > 0)
            saymbr(u, showname(e.name, u.sh1));
    return n == 0 ? "the archive holds no file"
                  : "read from a pipe, the files of an archive cannot be counted and then read: "
                    "name the one to read with --member=NAME";
}

// The top of the stack is an archive of kind k: its first file chosen is opened, its bytes the
// top.  Null, or why none is read.
const char *openarc(unp &u, int k)
{
    u.arckind = k;
    u.arcat = u.nstk;
    u.ar2 = arcnew(k, u.top);
    u.piped = !u.inseek;
    if (u.ar2 == nullptr)
        return "no memory for the archive";
    if (u.piped) {
        mbrparse(u, nullptr);
        if (u.mbr == nullptr && !u.unpall)
            return countpiped(u);
        const char *w = nextpiped(u, true);
        return w != nullptr && *w == '\0' ? "the archive holds no file" : w;
    }
    if (!listall(u, u.top))
        return "no memory for the files of the archive";
    restack(u);
    u.arcat = u.nstk;
    if (const char *w = pick(u))
        return w;
    // Where the archive breaks off after what is read, that is told; where inside it, its
    // reading tells it.
    if (*u.listcut != '\0' && !(u.ents[u.ents.n - 1].cut && u.picks[u.picks.n - 1] == u.ents.n - 1))
        note(u, true, "%s", u.listcut);
    u.npick = 0;
    return nextpick(u);
}

// The packing that the bytes at b show, within another, which kelmor reads only as a whole
// image: why, or null.
const char *within(unp &u, const unsigned char *b, std::size_t n)
{
    for (const pack &p : packs) {
        if (p.at + p.len <= n && std::memcmp(b + p.at, p.magic, p.len) == 0) {
            std::snprintf(u.why, sizeof u.why,
                          "within its packing, the image is in %s, which kelmor reads only as an "
                          "image of its own",
                          p.name);
            return u.why;
        }
    }
    return nullptr;
}

// Wraps the top of the stack in what its first bytes show it packed in, as often as they do;
// depth 0 is the file itself.  Null, or why the image cannot be read.
const char *wrap(unp &u, int depth)
{
    for (int d = depth; d < DEPTH; ++d) {
        layer *r = push(u, replay(u.top));
        if (r == nullptr)
            return "no memory for the reader";
        auto &rs = *static_cast<replayst *>(r->st);
        int c = codecof(rs.b, rs.n);
        int k = c < 0 && u.arckind < 0 ? archiveof(rs.b, rs.n) : -1;
        if (c >= 0) {
            layer *dec = decoder(c, u.top, u.why, sizeof u.why);
            if (dec == nullptr)
                return u.why;
            push(u, dec);
        } else if (k >= 0) {
            if (const char *w = openarc(u, k))
                return w;
        } else if (d > 0 && within(u, rs.b, rs.n) != nullptr) {
            return u.why;
        } else {
            break;
        }
    }
    if (u.mbr != nullptr && u.arckind < 0) {
        std::snprintf(u.why, sizeof u.why, "--member=%s: the image is compressed, not an archive",
                      u.mbr);
        return u.why;
    }
    return nullptr;
}

} // namespace

bool pull(layer &l)
{
    if (l.nin > 0)
        return true;
    if (l.inend)
        return false;
    const unsigned char *p = nullptr;
    std::size_t n = 0;
    int r = 0;
    while ((r = l.below->next(*l.below, &p, &n)) > 0 && n == 0) {
    }
    if (r > 0) {
        l.in = p;
        l.nin = n;
        return true;
    }
    l.inend = true;
    l.inbad = r < 0;
    if (l.inbad)
        std::snprintf(l.why, sizeof l.why, "%s", l.below->why);
    return false;
}

void liftsame(layer &l, layer &src, std::uint64_t base, std::uint64_t n)
{
    for (std::size_t i = 0; i < src.bad.n;) {
        badrun r = src.bad[i];
        // Those of an earlier file of an archive, or a later one, stay for it.
        if (r.to <= base || r.from >= base + n) {
            ++i;
            continue;
        }
        r.from = r.from > base ? r.from - base : 0;
        r.to = r.to == ALLSURE ? ALLSURE : std::min(r.to - base, n);
        l.bad.push(r);
        src.bad.erase(i, 1);
    }
    l.sure = src.sure >= base + n ? ALLSURE : src.sure > base ? src.sure - base : 0;
}

void liftmade(layer &l, layer &src, std::uint64_t taken, std::uint64_t *lsure)
{
    for (const badrun &r : src.bad) {
        badrun m = r;
        m.from = 0;
        m.to = ALLSURE;
        l.bad.push(m);
    }
    src.bad.clear();
    if (src.sure == ALLSURE)
        *lsure = ALLSURE;
    else if (src.sure >= taken)
        *lsure = std::max(*lsure, l.out);
}

void badadd(layer &l, std::uint64_t from, std::uint64_t to, const char *fmt, ...)
{
    badrun r = {from, to, "", false};
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(r.why, sizeof r.why, fmt, ap);
    va_end(ap);
    l.bad.push(r);
}

void layfree(layer *l)
{
    if (l != nullptr && l->done != nullptr)
        l->done(*l);
    if (l != nullptr)
        l->bad.drop();
    unmake(l);
}

void fileseek(layer &l, std::uint64_t at)
{
    static_cast<filest *>(l.st)->off = at;
    l.out = at;
}

bool fileskip(layer &l, std::uint64_t at)
{
    // The first bytes of the file, looked at, are handed out before it is sought in.
    if (l.next != replaynext || l.below->next != filenext)
        return false;
    const unp &u = *static_cast<filest *>(l.below->st)->u;
    if (!u.inseek || at > u.insize)
        return false;
    auto &r = *static_cast<replayst *>(l.st);
    if (!r.given || r.nrest > 0 || r.endr < 1)
        return false;
    fileseek(*l.below, at);
    l.out = at;
    return true;
}

const char *packof(const unsigned char *b, std::size_t n, bool *can)
{
    if (int c = codecof(b, n); c >= 0) {
        *can = true;
        return codecname(c);
    }
    if (int k = archiveof(b, n); k >= 0) {
        *can = true;
        return archivename(k);
    }
    for (const pack &p : packs) {
        if (p.at + p.len <= n && std::memcmp(b + p.at, p.magic, p.len) == 0) {
            *can = canread(p.support);
            return p.name;
        }
    }
    return nullptr;
}

const char *unpopen(tape &t, int fd, off_t at, const unsigned char *peek, std::size_t npeek)
{
    unpclose(t);
    t.pack = make<unp>();
    if (t.pack == nullptr)
        return "no memory for the reader";
    unp &u = *t.pack;
    u.mbr = t.tapmbr;
    u.unpall = t.unpall;
    u.saying = t.tapsay;
    u.sayctx = t.sayctx;
    u.tapnote = t.tapnote;
    u.notectx = t.notectx;
    u.infd = fd;
    u.inseek = at >= 0;
    u.inbase = u.inseek ? static_cast<std::uint64_t>(at) : 0;
    struct stat st = {};
    u.insize = u.inseek && fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= u.inbase
                   ? static_cast<std::uint64_t>(st.st_size) - u.inbase
                   : 0;
    // The first bytes are the reader's, whose buffer they leave: kept here.
    u.peekbuf.clear();
    for (std::size_t i = 0; !u.inseek && i < npeek; ++i)
        if (!u.peekbuf.push(peek[i]))
            return "no memory for the image's first bytes";
    u.peekp = u.peekbuf.v;
    u.peekn = u.peekbuf.n;
    bool lib = false;
    for (const pack &p : packs)
        lib = lib || (p.at + p.len <= npeek && std::memcmp(peek + p.at, p.magic, p.len) == 0);
    if (lib && !u.inseek && npeek >= 6 && std::memcmp(peek, "7z\xbc\xaf\x27\x1c", 6) == 0)
        return "a 7z archive cannot be read from a pipe: give its file";
    if (lib) { // the whole image through libarchive
        layer *l = nullptr;
        const char *w = laopen(u, &l);
        push(u, l);
        return w;
    }
    const char *w = push(u, filelayer(u)) != nullptr ? wrap(u, 0) : "no memory for the reader";
    if (w != nullptr && w != u.why)
        std::snprintf(u.why, sizeof u.why, "%s", w);
    return w != nullptr ? u.why : nullptr;
}

void unpdrain(unp &u);

int unpnext(tape &t, const unsigned char **p, std::size_t *n)
{
    if (t.pack == nullptr || t.pack->top == nullptr)
        return -1;
    unp &u = *t.pack;
    int r = u.top->next(*u.top, p, n);
    if (r == 0 && !u.unpall)
        unpdrain(u);
    return r;
}

const char *unperr(const tape &t)
{
    const layer *top = t.pack != nullptr ? t.pack->top : nullptr;
    return top != nullptr && top->why[0] != '\0' ? top->why : "cannot read it";
}

bool unpagain(tape &t)
{
    layer *top = t.pack != nullptr ? t.pack->top : nullptr;
    return top != nullptr && top->again != nullptr && top->again(*top);
}

unsigned long long unpsure(const tape &t)
{
    const unp *u = t.pack;
    return u == nullptr || u->top == nullptr || u->drained ? ALLSURE : u->top->sure;
}

bool unpbad(tape &t, unsigned long long *from, unsigned long long *to, char *what, std::size_t size,
            bool *any)
{
    layer *top = t.pack != nullptr ? t.pack->top : nullptr;
    if (top == nullptr || top->bad.empty())
        return false;
    badrun r = top->bad[0];
    top->bad.erase(0, 1);
    *from = r.from;
    *to = r.to;
    *any = r.any;
    std::snprintf(what, size, "%s", r.why);
    return true;
}

const char *unpmember(const tape &t)
{
    const unp *u = t.pack;
    return u != nullptr && u->arckind >= 0 && !u->member.empty() ? u->shown.v : nullptr;
}

void unpdrain(unp &u)
{
    if (u.drained || u.top == nullptr)
        return;
    u.drained = true;
    if (u.ar2 != nullptr) { // the rest of the archive, for the checks that cover it
        entry e;
        char w[TFRMSGSIZ];
        bool later = false; // (not where the file was asked for as NAME;N)
        while (arcnext(u.ar2, e, w, sizeof w) > 0)
            later =
                later || (u.piped && u.mnth <= 0 && e.file && std::strcmp(e.name, u.member.v) == 0);
        if (later)
            note(u, true,
                 "%s: a later file of this name follows in the archive, which tar would extract "
                 "in its place; read from a pipe, the first was read (--member='%s;2' reads the "
                 "second)",
                 u.shown.v, u.shown.v);
        layer &s = *u.stk[u.arcat - 1];
        const unsigned char *p = nullptr;
        std::size_t n = 0;
        while (s.next(s, &p, &n) > 0) {
        }
    }
    for (int i = 1; i < u.nstk; ++i) // every check below, now known, carried up
        if (u.stk[i]->lift != nullptr)
            u.stk[i]->lift(*u.stk[i]);
    if (u.ar2 != nullptr && u.unpall) { // those of files of the archive read before
        for (badrun &r : u.stk[u.arcat - 1]->bad) {
            r.from = 0;
            r.to = ALLSURE;
            r.any = true;
            u.top->bad.push(r);
        }
    }
}

void unpfinish(tape &t)
{
    if (t.pack == nullptr || t.pack->top == nullptr || t.pack->drained)
        return;
    unp &u = *t.pack;
    const unsigned char *p = nullptr;
    std::size_t n = 0;
    while (u.top->next(*u.top, &p, &n) > 0) {
    }
    if (!u.unpall) // (with --all-members, once the last file is read)
        unpdrain(u);
}

bool unpnextmember(tape &t, char *whyto, std::size_t size)
{
    *whyto = '\0';
    if (t.pack == nullptr || t.pack->ar2 == nullptr || !t.pack->unpall)
        return false;
    unp &u = *t.pack;
    const char *w = nullptr;
    if (u.piped) {
        w = nextpiped(u, false);
        if (w != nullptr && *w == '\0') {
            unpdrain(u);
            return false;
        }
    } else {
        if (u.npick >= u.picks.n) {
            unpdrain(u);
            return false;
        }
        w = nextpick(u);
    }
    w = w != nullptr ? w : wrap(u, 1); // the file's own packing, where it has one
    if (w != nullptr)
        std::snprintf(whyto, size, "%s", w);
    return true;
}

void unpclose(tape &t)
{
    if (t.pack == nullptr)
        return;
    unp &u = *t.pack;
    unwind(u, 0);
    arcfree(u.ar2);
    if (u.ar != nullptr)
        la.archive_read_free(u.ar);
    entsdrop(u);
    for (grow<char> *g : {&u.member, &u.shown, &u.sh1, &u.sh2, &u.mpat})
        g->drop();
    u.picks.drop();
    u.peekbuf.drop();
    std::free(u.inbuf);
    unmake(t.pack);
    t.pack = nullptr;
}
