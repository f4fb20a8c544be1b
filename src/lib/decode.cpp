// Compressions, each decoded by its own library: gzip by zlib, bzip2 by libbz2, xz and lzip by
// liblzma, zstd by libzstd, lz4 by liblz4.  Each library is loaded where an image needs it
// (a plain image loads none), and each is driven here, not through libarchive, for three
// reasons: every byte that decodes before a cut is handed out, as `gzip -dc` hands it out;
// every check is made (a gzip member's CRC and length, an xz stream's, a zstd frame's, ...);
// and the stretch each check covers is known, so that a failure names what lies in it.
//
// A compressed image is a run of units (gzip members, xz or lzip streams, zstd or lz4
// frames, bzip2 streams), each checked at its end.  Zero bytes between units are passed
// over, and anything after the last unit that begins no other is left, as gzip leaves it.
#include "unpack.h"

#include <bzlib.h>
#include <lz4frame.h>
#include <lzma.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY_NOT // the stable functions only
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// The functions of each library that are called, each called through its table.
#define ZFUNCS(X) X(inflateInit2_) X(inflate) X(inflateReset) X(inflateEnd) X(crc32)
#define BZFUNCS(X) X(BZ2_bzDecompressInit) X(BZ2_bzDecompress) X(BZ2_bzDecompressEnd)
#define XZFUNCS(X) X(lzma_stream_decoder) X(lzma_lzip_decoder) X(lzma_code) X(lzma_end)
#define ZSTDFUNCS(X)                                                                               \
    X(ZSTD_createDStream)                                                                          \
    X(ZSTD_initDStream)                                                                            \
    X(ZSTD_decompressStream)                                                                       \
    X(ZSTD_freeDStream) X(ZSTD_isError) X(ZSTD_getErrorName) X(ZSTD_getErrorCode)
#define LZ4FUNCS(X)                                                                                \
    X(LZ4F_createDecompressionContext)                                                             \
    X(LZ4F_freeDecompressionContext)                                                               \
    X(LZ4F_resetDecompressionContext) X(LZ4F_decompress) X(LZ4F_isError) X(LZ4F_getErrorName)

#define DECL(f) decltype(&::f) f; // NOLINT(bugprone-macro-parentheses): a name declared
struct zfns {
    ZFUNCS(DECL)
} zf;
struct bzfns {
    BZFUNCS(DECL)
} bz;
struct xzfns {
    XZFUNCS(DECL)
} xz;
struct zstdfns {
    ZSTDFUNCS(DECL)
} zd;
struct lz4fns {
    LZ4FUNCS(DECL)
} l4;
#undef DECL

// Loads soname into the table that load fills; false where it or a function of it is missing.
// Each loader below calls it once for the process, as the initialiser of its own static: a
// table is written once, whichever thread asks first, and only read after.
template <class F>
bool loaded(const char *soname, F load)
{
    return load(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) == 0;
}

#define SYM(tab, f) missing += static_cast<int>(!libsym(h, #f, (tab).f));
bool zload()
{
    static const bool ok = loaded(KELMOR_LIBZ, [](void *h) {
        int missing = 0;
#define ZSYM(f) SYM(zf, f)
        ZFUNCS(ZSYM)
#undef ZSYM
        return missing;
    });
    return ok;
}
bool bzload()
{
    static const bool ok = loaded(KELMOR_LIBBZ2, [](void *h) {
        int missing = 0;
#define BZSYM(f) SYM(bz, f)
        BZFUNCS(BZSYM)
#undef BZSYM
        return missing;
    });
    return ok;
}
bool xzload()
{
    static const bool ok = loaded(KELMOR_LIBLZMA, [](void *h) {
        int missing = 0;
#define XZSYM(f) SYM(xz, f)
        XZFUNCS(XZSYM)
#undef XZSYM
        return missing;
    });
    return ok;
}
bool zdload()
{
    static const bool ok = loaded(KELMOR_LIBZSTD, [](void *h) {
        int missing = 0;
#define ZDSYM(f) SYM(zd, f)
        ZSTDFUNCS(ZDSYM)
#undef ZDSYM
        return missing;
    });
    return ok;
}
bool l4load()
{
    static const bool ok = loaded(KELMOR_LIBLZ4, [](void *h) {
        int missing = 0;
#define L4SYM(f) SYM(l4, f)
        LZ4FUNCS(L4SYM)
#undef L4SYM
        return missing;
    });
    return ok;
}
#undef SYM

// What one step of a decoder came to.
enum {
    DEC_GO,    // it goes on
    DEC_END,   // the unit ended, its check passed
    DEC_CHECK, // the unit ended, and its check failed: why
    DEC_BAD,   // the data are broken: nothing more of the unit decodes
    DEC_HOLE,  // so is a block whose own check failed, before any of it came out: those before
               // it passed theirs
};

// The state of a unit's decoder, whichever library it is.
struct unit {
    z_stream z;
    bz_stream b;
    lzma_stream x;
    ZSTD_DStream *zs;
    LZ4F_dctx *lz;
    // zstd and lz4: the input their decoder asks for next.  No more is given it at once, so that
    // a frame's checksum comes in a call of its own: a failed one then loses none of the bytes
    // made before it, which the call that fails does not hand out.
    std::size_t hint;
    bool on; // the library's state is set up
};

struct codec {
    const char *name;
    const char *magic;
    std::size_t nmagic;
    bool (*load)();
    bool (*start)(unit &u); // a new unit
    int (*step)(unit &u, const unsigned char *in, std::size_t nin, std::size_t *used,
                unsigned char *out, std::size_t nout, std::size_t *made, const char **why);
    void (*stop)(unit &u);
};

bool gzstart(unit &u)
{
    if (u.on)
        return zf.inflateReset(&u.z) == Z_OK;
    constexpr int GZIP = 15 + 16; // a window of 32 KiB, and a gzip header and trailer
    u.on = zf.inflateInit2_(&u.z, GZIP, ZLIB_VERSION, static_cast<int>(sizeof u.z)) == Z_OK;
    return u.on;
}

int gzstep(unit &u, const unsigned char *in, std::size_t nin, std::size_t *used, unsigned char *out,
           std::size_t nout, std::size_t *made, const char **why)
{
    u.z.next_in = const_cast<unsigned char *>(in);
    u.z.avail_in = static_cast<unsigned>(std::min<std::size_t>(nin, UINT32_MAX));
    u.z.next_out = out;
    u.z.avail_out = static_cast<unsigned>(nout);
    int r = zf.inflate(&u.z, Z_NO_FLUSH);
    *used = static_cast<std::size_t>(u.z.next_in - in);
    *made = static_cast<std::size_t>(u.z.next_out - out);
    *why = u.z.msg != nullptr ? u.z.msg : r == Z_MEM_ERROR ? "out of memory" : "invalid data";
    if (r == Z_STREAM_END)
        return DEC_END;
    if (r == Z_OK || r == Z_BUF_ERROR)
        return DEC_GO;
    // Its checks fail only once all of the member's data are out.
    bool check = u.z.msg != nullptr && (std::strcmp(u.z.msg, "incorrect data check") == 0 ||
                                        std::strcmp(u.z.msg, "incorrect length check") == 0);
    return check ? DEC_CHECK : DEC_BAD;
}

void gzstop(unit &u)
{
    if (u.on)
        zf.inflateEnd(&u.z);
    u.on = false;
}

bool bzstart(unit &u)
{
    if (u.on)
        bz.BZ2_bzDecompressEnd(&u.b);
    u.b = {};
    u.on = bz.BZ2_bzDecompressInit(&u.b, 0, 0) == BZ_OK;
    return u.on;
}

int bzstep(unit &u, const unsigned char *in, std::size_t nin, std::size_t *used, unsigned char *out,
           std::size_t nout, std::size_t *made, const char **why)
{
    u.b.next_in = reinterpret_cast<char *>(const_cast<unsigned char *>(in));
    u.b.avail_in = static_cast<unsigned>(std::min<std::size_t>(nin, UINT32_MAX));
    u.b.next_out = reinterpret_cast<char *>(out);
    u.b.avail_out = static_cast<unsigned>(nout);
    int r = bz.BZ2_bzDecompress(&u.b);
    *used = static_cast<std::size_t>(reinterpret_cast<unsigned char *>(u.b.next_in) - in);
    *made = static_cast<std::size_t>(reinterpret_cast<unsigned char *>(u.b.next_out) - out);
    *why = r == BZ_MEM_ERROR ? "out of memory" : "the data are corrupt, or fail their check";
    return r == BZ_STREAM_END ? DEC_END : r == BZ_OK ? DEC_GO : DEC_BAD;
}

void bzstop(unit &u)
{
    if (u.on)
        bz.BZ2_bzDecompressEnd(&u.b);
    u.on = false;
}

bool lzstart(unit &u, bool lzip)
{
    if (!u.on)
        u.x = LZMA_STREAM_INIT;
    lzma_ret r = lzip ? xz.lzma_lzip_decoder(&u.x, UINT64_MAX, 0)
                      : xz.lzma_stream_decoder(&u.x, UINT64_MAX, 0);
    u.on = r == LZMA_OK;
    return u.on;
}

bool xzstart(unit &u)
{
    return lzstart(u, false);
}

bool lipstart(unit &u)
{
    return lzstart(u, true);
}

int lzstep(unit &u, const unsigned char *in, std::size_t nin, std::size_t *used, unsigned char *out,
           std::size_t nout, std::size_t *made, const char **why)
{
    u.x.next_in = in;
    u.x.avail_in = nin;
    u.x.next_out = out;
    u.x.avail_out = nout;
    lzma_ret r = xz.lzma_code(&u.x, LZMA_RUN);
    *used = static_cast<std::size_t>(u.x.next_in - in);
    *made = static_cast<std::size_t>(u.x.next_out - out);
    *why = r == LZMA_MEM_ERROR       ? "out of memory"
           : r == LZMA_FORMAT_ERROR  ? "not in the format"
           : r == LZMA_OPTIONS_ERROR ? "options that this liblzma does not read"
                                     : "the data are corrupt, or fail their check";
    if (r == LZMA_STREAM_END)
        return DEC_END;
    // (A step that can make no progress asks for more input.)
    return r == LZMA_OK || r == LZMA_BUF_ERROR ? DEC_GO : DEC_BAD;
}

void lzstop(unit &u)
{
    if (u.on)
        xz.lzma_end(&u.x);
    u.on = false;
}

bool zdstart(unit &u)
{
    if (!u.on)
        u.zs = zd.ZSTD_createDStream();
    std::size_t r = u.zs != nullptr ? zd.ZSTD_initDStream(u.zs) : 0;
    u.on = u.zs != nullptr && zd.ZSTD_isError(r) == 0;
    u.hint = r;
    return u.on;
}

// NOLINTNEXTLINE(readability-non-const-parameter): libzstd writes through out
int zdstep(unit &u, const unsigned char *in, std::size_t nin, std::size_t *used, unsigned char *out,
           std::size_t nout, std::size_t *made, const char **why)
{
    ZSTD_inBuffer ib = {in, std::min(nin, std::max<std::size_t>(u.hint, 1)), 0};
    ZSTD_outBuffer ob = {static_cast<void *>(out), nout, 0};
    std::size_t r = zd.ZSTD_decompressStream(u.zs, &ob, &ib);
    *used = ib.pos;
    *made = ob.pos;
    if (zd.ZSTD_isError(r) != 0) {
        *why = zd.ZSTD_getErrorName(r);
        return zd.ZSTD_getErrorCode(r) == ZSTD_error_checksum_wrong ? DEC_CHECK : DEC_BAD;
    }
    u.hint = r;
    return r == 0 ? DEC_END : DEC_GO; // 0: the frame is whole, and all of it is out
}

void zdstop(unit &u)
{
    if (u.on)
        zd.ZSTD_freeDStream(u.zs);
    u.zs = nullptr;
    u.on = false;
}

bool l4start(unit &u)
{
    u.hint = LZ4F_HEADER_SIZE_MIN;
    if (u.on) {
        l4.LZ4F_resetDecompressionContext(u.lz);
        return true;
    }
    u.on = l4.LZ4F_isError(l4.LZ4F_createDecompressionContext(&u.lz, LZ4F_VERSION)) == 0;
    return u.on;
}

int l4step(unit &u, const unsigned char *in, std::size_t nin, std::size_t *used, unsigned char *out,
           std::size_t nout, std::size_t *made, const char **why)
{
    // (liblz4 asks for a block checksum's 4 bytes more than it needs where a block came in
    // parts: the content checksum's, which are held back.)
    constexpr std::size_t CHECKSIZ = 4;
    std::size_t o = nout;
    std::size_t i = std::min(nin, u.hint > CHECKSIZ ? u.hint - CHECKSIZ : u.hint);
    std::size_t r = l4.LZ4F_decompress(u.lz, out, &o, in, &i, nullptr);
    *used = i;
    *made = o;
    if (l4.LZ4F_isError(r) != 0) {
        *why = l4.LZ4F_getErrorName(r);
        // The frame's checksum is made once all of its data are out; a block's before its data.
        if (std::strcmp(*why, "ERROR_contentChecksum_invalid") == 0)
            return DEC_CHECK;
        return std::strcmp(*why, "ERROR_blockChecksum_invalid") == 0 ? DEC_HOLE : DEC_BAD;
    }
    u.hint = r;
    return r == 0 ? DEC_END : DEC_GO;
}

void l4stop(unit &u)
{
    if (u.on)
        l4.LZ4F_freeDecompressionContext(u.lz);
    u.on = false;
}

const codec codecs[] = {
    {"gzip", "\x1f\x8b", 2, zload, gzstart, gzstep, gzstop},
    {"bzip2", "BZh", 3, bzload, bzstart, bzstep, bzstop},
    {"xz",
     "\xfd"
     "7zXZ\0",
     6, xzload, xzstart, lzstep, lzstop},
    {"lzip", "LZIP", 4, xzload, lipstart, lzstep, lzstop},
    {"zstd", "\x28\xb5\x2f\xfd", 4, zdload, zdstart, zdstep, zdstop},
    {"lz4", "\x04\x22\x4d\x18", 4, l4load, l4start, l4step, l4stop},
};

constexpr std::size_t OUTSIZ = TAPBLK; // bytes decoded at a time

struct dec {
    const codec *c;
    unit u;
    bool inunit;          // a unit has begun and not ended
    bool fresh;           // nothing of it is out yet
    long long units;      // units ended
    std::uint64_t unitat; // where the unit's bytes begin, of the layer's own
    std::uint64_t own;    // how far its own checks are known
    std::uint64_t lsure;  // how far below's checks cover what it made
    bool hole;            // the data broke: -1 until it goes on past the hole
    bool ended;
    unsigned char buf[OUTSIZ];
};

// The bytes at p begin a unit, as far as they go.
bool ismagic(const codec &c, const unsigned char *p, std::size_t n)
{
    return std::memcmp(p, c.magic, std::min(n, c.nmagic)) == 0;
}

// The stream has ended: what is left below is read to its end, for the checks that cover it.
int decend(layer &l, dec &d)
{
    while (!l.inend) {
        l.nin = 0;
        pull(l);
    }
    d.ended = true;
    d.own = ALLSURE;
    liftmade(l, *l.below, l.below->out, &d.lsure);
    l.sure = std::min(d.own, d.lsure);
    if (l.inbad)
        return -1;
    return 0;
}

// Between units: the next one begins, zero bytes before it passed over.  1 where it has, 0
// where the stream has ended (left as it is where what follows is no unit), -1 failed.
int unitstart(layer &l, dec &d)
{
    for (;;) {
        if (!pull(l))
            return decend(l, d) < 0 ? -1 : 0;
        while (d.units > 0 && l.nin > 0 && *l.in == 0) {
            ++l.in;
            --l.nin;
        }
        if (l.nin > 0)
            break;
    }
    if (d.units > 0 && !ismagic(*d.c, l.in, l.nin)) // not a unit: left as it is
        return decend(l, d) < 0 ? -1 : 0;
    if (!d.c->start(d.u)) {
        std::snprintf(l.why, sizeof l.why, "%s: cannot start its decoder", d.c->name);
        d.hole = true;
        return -1;
    }
    d.inunit = d.fresh = true;
    d.unitat = l.out;
    return 1;
}

// The input ended inside a unit: a cut, nothing after it to be known.
int unitcut(layer &l, dec &d)
{
    if (!l.inbad)
        std::snprintf(l.why, sizeof l.why, "truncated %s input", d.c->name);
    d.hole = true;
    d.inunit = false;
    d.own = ALLSURE;
    liftmade(l, *l.below, l.below->out, &d.lsure);
    l.sure = std::min(d.own, d.lsure);
    return -1;
}

// A unit has ended, its bytes up to end: where its check failed, that is told, and what is
// left of its trailer (a gzip member's length) stepped over, so that the next unit is found.
void unitend(layer &l, dec &d, std::uint64_t end, bool bad, const char *why)
{
    constexpr std::size_t TRAILER = 8;
    if (bad) {
        badadd(l, d.unitat, end, "%s: %s", d.c->name, why);
        for (std::size_t k = 0; k < TRAILER && l.nin > 0 && !ismagic(*d.c, l.in, l.nin); ++k) {
            ++l.in;
            --l.nin;
        }
    }
    d.inunit = false;
    ++d.units;
    d.own = end;
}

// The data of the unit broke at end: its bytes before the hole go out first, and those from
// from on may be wrong.
void unithole(layer &l, dec &d, std::uint64_t from, std::uint64_t end, const char *why)
{
    std::snprintf(l.why, sizeof l.why, "%s: %s", d.c->name, why);
    badadd(l, from, end, "%s: %s", d.c->name, why);
    d.hole = true;
    d.inunit = false;
    d.own = end;
}

// What a step of the decoder came to, r, its bytes now up to end: the unit ended, broke, or
// went on; stuck: it took and made nothing.
void stepped(layer &l, dec &d, int r, bool stuck, std::uint64_t end, const char *why)
{
    // A unit that ends as it begins, having taken nothing, would begin again where it stands.
    if (stuck && d.fresh && l.nin > 0 && (r == DEC_CHECK || r == DEC_END))
        unithole(l, d, d.unitat, end,
                 r == DEC_CHECK && why != nullptr ? why : "the decoder makes no progress");
    else if (r == DEC_CHECK || r == DEC_END)
        unitend(l, d, end, r == DEC_CHECK, why);
    else if (r == DEC_BAD || r == DEC_HOLE)
        unithole(l, d, r == DEC_HOLE ? end : d.unitat, end, why);
    else if (stuck && l.nin > 0)
        unithole(l, d, d.unitat, end, "the decoder makes no progress");
}

int decnext(layer &l, const unsigned char **p, std::size_t *n)
{
    auto &d = *static_cast<dec *>(l.st);
    if (d.ended)
        return l.inbad || d.hole ? -1 : 0;
    for (;;) {
        if (d.hole)
            return -1;
        if (!d.inunit) {
            int r = unitstart(l, d);
            if (r <= 0)
                return r;
        }
        if (l.nin == 0 && !pull(l))
            return unitcut(l, d);
        std::size_t used = 0;
        std::size_t made = 0;
        const char *why = nullptr;
        int r = d.c->step(d.u, l.in, l.nin, &used, d.buf, sizeof d.buf, &made, &why);
        l.in += used;
        l.nin -= used;
        std::uint64_t end = l.out + made;
        stepped(l, d, r, used + made == 0, end, why);
        d.fresh = d.fresh && made == 0;
        l.out = end;
        liftmade(l, *l.below, l.below->out - l.nin, &d.lsure);
        l.sure = std::min(d.inunit ? d.unitat : d.own, d.lsure);
        if (made > 0) {
            *p = d.buf;
            *n = made;
            return 1;
        }
    }
}

// Past a hole, --salvage: the next unit that begins in what is left.
bool decagain(layer &l)
{
    auto &d = *static_cast<dec *>(l.st);
    if (!d.hole || d.ended || l.inbad)
        return false;
    for (;;) {
        if (!pull(l)) {
            d.hole = false;
            decend(l, d);
            return false;
        }
        const auto *at = static_cast<const unsigned char *>(
            std::memchr(l.in, static_cast<unsigned char>(d.c->magic[0]), l.nin));
        while (at != nullptr && !ismagic(*d.c, at, l.nin - static_cast<std::size_t>(at - l.in)))
            at = static_cast<const unsigned char *>(
                std::memchr(at + 1, static_cast<unsigned char>(d.c->magic[0]),
                            l.nin - static_cast<std::size_t>(at + 1 - l.in)));
        if (at != nullptr) {
            l.nin -= static_cast<std::size_t>(at - l.in);
            l.in = at;
            d.hole = false;
            d.units = 0; // the unit begins here: no need of a magic again
            return true;
        }
        l.nin = 0;
    }
}

void declift(layer &l)
{
    auto &d = *static_cast<dec *>(l.st);
    liftmade(l, *l.below, l.below->out - l.nin, &d.lsure);
    l.sure = std::min(d.inunit ? d.unitat : d.own, d.lsure);
}

void decdone(layer &l)
{
    auto *d = static_cast<dec *>(l.st);
    if (d != nullptr)
        d->c->stop(d->u);
    unmake(d);
    l.st = nullptr;
}

} // namespace

int codecof(const unsigned char *b, std::size_t n)
{
    for (std::size_t i = 0; i < std::size(codecs); ++i)
        if (n >= codecs[i].nmagic && std::memcmp(b, codecs[i].magic, codecs[i].nmagic) == 0)
            return static_cast<int>(i);
    return -1;
}

const char *codecname(int c)
{
    return codecs[c].name;
}

layer *decoder(int c, layer *below, char *why, std::size_t size)
{
    const codec &k = codecs[c];
    if (!k.load()) {
        std::snprintf(why, size, "compressed with %s, whose library kelmor cannot load", k.name);
        return nullptr;
    }
    auto *d = make<dec>();
    auto *l = d != nullptr ? make<layer>() : nullptr;
    if (l == nullptr) {
        unmake(d);
        std::snprintf(why, size, "no memory for the decoder of %s", k.name);
        return nullptr;
    }
    d->c = &k;
    l->st = d;
    l->below = below;
    l->next = decnext;
    l->done = decdone;
    l->again = decagain;
    l->lift = declift;
    return l;
}

struct inflate_ {
    z_stream z;
};

inflate_ *inflnew()
{
    if (!zload())
        return nullptr;
    auto *s = make<inflate_>();
    if (s != nullptr &&
        zf.inflateInit2_(&s->z, -15, ZLIB_VERSION, static_cast<int>(sizeof s->z)) != Z_OK) {
        unmake(s);
        return nullptr;
    }
    return s;
}

long inflrun(inflate_ *s, const unsigned char **in, std::size_t *nin, unsigned char *out,
             std::size_t nout, bool *end, const char **why)
{
    s->z.next_in = const_cast<unsigned char *>(*in);
    s->z.avail_in = static_cast<unsigned>(std::min<std::size_t>(*nin, UINT32_MAX));
    s->z.next_out = out;
    s->z.avail_out = static_cast<unsigned>(nout);
    int r = zf.inflate(&s->z, Z_NO_FLUSH);
    auto used = static_cast<std::size_t>(s->z.next_in - *in);
    *in += used;
    *nin -= used;
    *end = r == Z_STREAM_END;
    if (r != Z_OK && r != Z_BUF_ERROR && r != Z_STREAM_END) {
        *why = s->z.msg != nullptr ? s->z.msg : "invalid data";
        return -1;
    }
    return static_cast<long>(s->z.next_out - out);
}

void inflfree(inflate_ *s)
{
    if (s != nullptr)
        zf.inflateEnd(&s->z);
    unmake(s);
}

bool zcrc(std::uint32_t *crc, const unsigned char *p, std::size_t n)
{
    if (!zload())
        return false;
    while (n > 0) {
        auto k = static_cast<unsigned>(std::min<std::size_t>(n, UINT32_MAX));
        *crc = static_cast<std::uint32_t>(zf.crc32(*crc, p, k));
        p += k;
        n -= k;
    }
    return true;
}
