// Archives that hold tape images, tar and zip, read here entry after entry as their bytes come,
// from a file, a pipe or a decompressor: their stored names as they are (whatever their
// encoding), their hard links, and every byte of an entry that a cut archive still holds.  A
// zip's CRC-32 and length are checked for every entry read, as `unzip -t` checks them.
#include "unpack.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include <unistd.h>

namespace {

constexpr std::size_t TARBLK = 512; // a tar is made of blocks of this size
constexpr std::size_t OUTSIZ = TAPBLK;

// Where the fields of a tar header lie.
constexpr std::size_t T_NAME = 0;
constexpr std::size_t T_NAMELEN = 100;
constexpr std::size_t T_SIZE = 124;
constexpr std::size_t T_SIZELEN = 12;
constexpr std::size_t T_SUM = 148;
constexpr std::size_t T_SUMLEN = 8;
constexpr std::size_t T_TYPE = 156;
constexpr std::size_t T_LINK = 157;
constexpr std::size_t T_MAGIC = 257;
constexpr std::size_t T_PREFIX = 345;
constexpr std::size_t T_PREFIXLEN = 155;

// The signatures of a zip's records, and the lengths of their fixed parts.
constexpr std::uint32_t Z_LOCAL = 0x04034b50;
constexpr std::uint32_t Z_CENTRAL = 0x02014b50;
constexpr std::uint32_t Z_END = 0x06054b50;
constexpr std::uint32_t Z_END64 = 0x06064b50;
constexpr std::uint32_t Z_LOC64 = 0x07064b50;
constexpr std::uint32_t Z_DESC = 0x08074b50;
constexpr std::size_t Z_LOCALLEN = 30;
constexpr std::size_t Z_CENTRALLEN = 46;
constexpr std::size_t Z_ENDLEN = 22;
constexpr std::size_t Z_LOC64LEN = 20;
constexpr std::size_t Z_END64LEN = 56;
constexpr std::uint16_t Z_ZIP64 = 0x0001; // the extra field of 64-bit sizes
constexpr std::uint16_t Z_CRYPT = 0x0001; // flags: encrypted
constexpr std::uint16_t Z_LATER = 0x0008; // its CRC and sizes follow its data
constexpr int Z_STORED = 0;
constexpr int Z_DEFLATE = 8;
constexpr std::uint32_t Z_MAX32 = 0xFFFFFFFF; // a 32-bit size that stands for a 64-bit one
constexpr std::size_t ZTEXT =
    std::size_t{2} * 65536; // a name and an extra field, 16-bit lengths each

std::uint32_t le16(const unsigned char *p)
{
    return p[0] | static_cast<std::uint32_t>(p[1]) << 8U;
}

std::uint32_t le32(const unsigned char *p)
{
    return le16(p) | le16(p + 2) << 16U;
}

std::uint64_t le64(const unsigned char *p)
{
    return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32U;
}

} // namespace

struct arc {
    layer l; // its input: the archive's bytes not yet taken
    int kind;
    entry cur;          // the entry last read
    std::uint64_t left; // bytes of its data (and a tar's padding) not yet taken
    bool unknown;       // a zip entry whose size follows its data: it ends itself
    bool ended;         // the archive has ended
    grow<char> name;    // the names of the entry last read
    grow<char> link;
    grow<char> longname; // a tar's long name or link for the next entry (GNU, pax)
    grow<char> longlink;
    bool haslong = false;
    bool haslink = false;
    bool sparse = false;           // the next entry is a sparse file (pax's GNU.sparse records)
    unsigned char *text = nullptr; // a zip header's name and extra field: ZTEXT bytes, obtained
                                   // as the first is read
};

namespace {

// Where the archive's walk stands, in the bytes of the stream.
std::uint64_t pos(const arc &a)
{
    return a.l.below->out - a.l.nin;
}

// The next n bytes of the archive into to; false where it ends first (what came is there).
std::size_t take(arc &a, unsigned char *to, std::size_t n)
{
    std::size_t got = 0;
    while (got < n && pull(a.l)) {
        std::size_t k = std::min(n - got, a.l.nin);
        std::memcpy(to + got, a.l.in, k);
        a.l.in += k;
        a.l.nin -= k;
        got += k;
    }
    return got;
}

// Steps over the next n bytes; those there were.  In a file, by seeking past them.
std::uint64_t skipn(arc &a, std::uint64_t n)
{
    if (n > a.l.nin && fileskip(*a.l.below, pos(a) + n)) {
        a.l.nin = 0;
        a.l.in = nullptr;
        return n;
    }
    std::uint64_t got = 0;
    while (got < n && pull(a.l)) {
        std::size_t k = std::min<std::uint64_t>(n - got, a.l.nin);
        a.l.in += k;
        a.l.nin -= k;
        got += k;
    }
    return got;
}

// What an archive that ends early lost, in why: below's words where it failed.
int early(arc &a, char *why, std::size_t size, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
int early(arc &a, char *why, std::size_t size, const char *fmt, ...)
{
    a.ended = true;
    if (a.l.inbad) {
        std::snprintf(why, size, "%s", a.l.why);
        return -1;
    }
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(why, size, fmt, ap);
    va_end(ap);
    return -1;
}

// A number of a tar header: octal digits, or, where its first byte has its top bit, binary.
std::uint64_t tarnum(const unsigned char *p, std::size_t n)
{
    std::uint64_t v = 0;
    if ((p[0] & 0x80U) != 0) {
        for (std::size_t i = 1; i < n; ++i)
            v = v << 8U | p[i];
        return v;
    }
    std::size_t i = 0;
    while (i < n && p[i] == ' ')
        ++i;
    for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i)
        v = v * 8 + (p[i] - '0');
    return v;
}

// Text of n bytes at p, up to a NUL where it holds one, as g; false where no memory is left.
bool setname(grow<char> &g, const void *p, std::size_t n)
{
    const auto *b = static_cast<const char *>(p);
    const auto *end = static_cast<const char *>(std::memchr(b, 0, n));
    n = end != nullptr ? static_cast<std::size_t>(end - b) : n;
    g.clear();
    for (std::size_t i = 0; i < n; ++i)
        if (!g.push(b[i]))
            return false;
    return g.push('\0');
}

// The checksum of a header is the sum of its bytes, its own field taken as blanks (as
// unsigned bytes, or by some old writers as signed ones).
bool tarsum(const unsigned char *h)
{
    std::uint64_t want = tarnum(h + T_SUM, T_SUMLEN);
    long long u = 0;
    long long s = 0;
    for (std::size_t i = 0; i < TARBLK; ++i) {
        bool in = i >= T_SUM && i < T_SUM + T_SUMLEN;
        u += in ? ' ' : h[i];
        s += in ? ' ' : static_cast<signed char>(h[i]);
    }
    return static_cast<long long>(want) == u || static_cast<long long>(want) == s;
}

// The records of a pax header, "LEN KEY=VALUE\n": the path and the link, where it has them.
void paxread(arc &a, const char *d, std::size_t n)
{
    for (std::size_t at = 0; at < n;) {
        const auto *sp = static_cast<const char *>(std::memchr(d + at, ' ', n - at));
        std::size_t len = std::strtoull(d + at, nullptr, 10);
        if (sp == nullptr || len == 0 || at + len > n || sp >= d + at + len)
            return;
        const char *key = sp + 1;
        const char *end = d + at + len - 1; // its LF
        const auto *eq = static_cast<const char *>(std::memchr(key, '=', end - key));
        auto is = [&](const char *k) {
            return eq != nullptr && static_cast<std::size_t>(eq - key) == std::strlen(k) &&
                   std::memcmp(key, k, std::strlen(k)) == 0;
        };
        if (eq != nullptr && eq - key > 11 && std::memcmp(key, "GNU.sparse.", 11) == 0)
            a.sparse = true;
        if (is("path") || is("GNU.sparse.name")) // (the latter the name of a sparse file)
            a.haslong = setname(a.longname, eq + 1, static_cast<std::size_t>(end - eq - 1));
        else if (is("linkpath"))
            a.haslink = setname(a.longlink, eq + 1, static_cast<std::size_t>(end - eq - 1));
        at += len;
    }
}

// A header of GNU's or pax's that holds what the next header cannot (its long name or link),
// of type type and n bytes, at byte at; false, why said, where it is broken or cut.
bool tarlong(arc &a, char type, std::uint64_t n, std::uint64_t at, char *why, std::size_t size)
{
    constexpr std::uint64_t LONGMAX = std::uint64_t{1} << 20U; // bytes of a long name, at most
    if (n > LONGMAX) {
        early(a, why, size, "tar: the header at byte %llu is broken (%llu bytes of names)",
              static_cast<unsigned long long>(at), static_cast<unsigned long long>(n));
        return false;
    }
    std::uint64_t pad = (TARBLK - n % TARBLK) % TARBLK;
    auto *d = static_cast<char *>(std::malloc(n + 1));
    bool got = d != nullptr && take(a, reinterpret_cast<unsigned char *>(d), n) == n &&
               skipn(a, pad) == pad;
    if (got && type == 'x')
        paxread(a, d, n);
    else if (got)
        (type == 'L' ? a.haslong : a.haslink) =
            setname(type == 'L' ? a.longname : a.longlink, d, n);
    std::free(d);
    if (!got)
        early(a, why, size, "tar: the archive ends inside a header, at byte %llu",
              static_cast<unsigned long long>(at));
    return got;
}

// The name and the link of the entry of header h, of type type, into a's; false where no
// memory is left.
bool tarnames(arc &a, const unsigned char *h, char type)
{
    bool ok = true;
    if (a.haslong) {
        ok = setname(a.name, a.longname.v, a.longname.n);
    } else if (std::memcmp(h + T_MAGIC, "ustar", 5) == 0 && h[T_PREFIX] != 0 &&
               std::memcmp(h + T_MAGIC, "ustar  ", 7) != 0) { // (GNU's keeps other data there)
        char full[T_PREFIXLEN + 1 + T_NAMELEN + 1];
        std::snprintf(full, sizeof full, "%.*s/%.*s", static_cast<int>(T_PREFIXLEN),
                      reinterpret_cast<const char *>(h + T_PREFIX), static_cast<int>(T_NAMELEN),
                      reinterpret_cast<const char *>(h + T_NAME));
        ok = setname(a.name, full, std::strlen(full));
    } else {
        ok = setname(a.name, h + T_NAME, T_NAMELEN);
    }
    if (type != '1')
        ok = ok && setname(a.link, "", 0);
    else if (a.haslink)
        ok = ok && setname(a.link, a.longlink.v, a.longlink.n);
    else
        ok = ok && setname(a.link, h + T_LINK, T_NAMELEN);
    a.haslong = a.haslink = false;
    return ok;
}

// The entry of a tar header of type type, whose data are n bytes, at byte at: into e, and
// the walk past its data.
void tarentry(arc &a, entry &e, char type, std::uint64_t n, std::uint64_t at)
{
    e = {};
    e.at = at;
    e.name = a.name.v;
    e.link = a.link.v;
    e.file = type == '0' || type == '\0' || type == '7' || type == '1' || type == 'S';
    e.sparse = a.sparse || type == 'S'; // (GNU's own sparse files are of type S)
    a.sparse = false;
    e.size = type == '1' || type == '5' ? 0 : n; // a link's bytes are its file's
    if (type == '1' || type == '2' || type == '5')
        n = 0;
    e.csize = n;
    a.cur = e;
    a.left = n + (TARBLK - n % TARBLK) % TARBLK;
    a.unknown = false;
}

int tarnext(arc &a, entry &e, char *why, std::size_t size)
{
    for (;;) {
        unsigned char h[TARBLK];
        std::uint64_t at = pos(a);
        auto atll = static_cast<unsigned long long>(at);
        std::size_t got = take(a, h, TARBLK);
        bool zero = std::all_of(h, h + got, [](unsigned char c) { return c == 0; });
        if ((got == 0 && !a.l.inbad) || (got == TARBLK && zero)) { // the end, marked or not
            a.ended = true;
            return 0;
        }
        if (got < TARBLK)
            return early(a, why, size, "tar: the archive ends inside a header, at byte %llu", atll);
        if (!tarsum(h))
            return early(a, why, size, "tar: the header at byte %llu is broken (its checksum)",
                         atll);
        std::uint64_t n = tarnum(h + T_SIZE, T_SIZELEN);
        char type = static_cast<char>(h[T_TYPE]);
        bool islong = type == 'L' || type == 'K' || type == 'x'; // for the next header
        if (islong && !tarlong(a, type, n, at, why, size))
            return -1;
        if (islong)
            continue;
        if (!tarnames(a, h, type))
            return early(a, why, size, "tar: no memory for the names of the header at byte %llu",
                         atll);
        tarentry(a, e, type, n, at);
        return 1;
    }
}

// The sizes of a zip entry from its zip64 extra field, where its 32-bit ones stand for them:
// each of *usize, *csize and *at (where not null) that holds Z_MAX32, in that order.
void zip64(const unsigned char *x, std::size_t n, std::uint64_t *usize, std::uint64_t *csize,
           std::uint64_t *at)
{
    for (std::size_t i = 0; i + 4 <= n;) {
        std::uint32_t id = le16(x + i);
        std::size_t len = le16(x + i + 2);
        if (i + 4 + len > n)
            return;
        const unsigned char *p = x + i + 4;
        const unsigned char *end = p + len;
        auto field = [&](std::uint64_t *v) {
            if (id == Z_ZIP64 && v != nullptr && *v == Z_MAX32 && p + 8 <= end) {
                *v = le64(p);
                p += 8;
            }
        };
        field(usize);
        field(csize);
        field(at);
        i += 4 + len;
    }
}

int zipnext(arc &a, entry &e, char *why, std::size_t size)
{
    unsigned char h[Z_LOCALLEN];
    std::uint64_t at = pos(a);
    std::size_t got = take(a, h, 4);
    if (got == 0 && !a.l.inbad) {
        a.ended = true;
        return 0;
    }
    if (got == 4 && le32(h) != Z_LOCAL) { // the central directory, or what follows the entries
        a.ended = true;
        return 0;
    }
    if (got < 4 || take(a, h + 4, Z_LOCALLEN - 4) < Z_LOCALLEN - 4)
        return early(a, why, size, "zip: the archive ends inside a header, at byte %llu",
                     static_cast<unsigned long long>(at));
    std::size_t nlen = le16(h + 26);
    std::size_t xlen = le16(h + 28);
    if (a.text == nullptr)
        a.text = static_cast<unsigned char *>(std::malloc(ZTEXT));
    const unsigned char *text = a.text;
    if (text == nullptr)
        return early(a, why, size, "zip: no memory for the header at byte %llu",
                     static_cast<unsigned long long>(at));
    if (take(a, a.text, nlen + xlen) < nlen + xlen)
        return early(a, why, size, "zip: the archive ends inside a header, at byte %llu",
                     static_cast<unsigned long long>(at));
    if (!setname(a.name, text, nlen) || !setname(a.link, "", 0))
        return early(a, why, size, "zip: no memory for the name of the header at byte %llu",
                     static_cast<unsigned long long>(at));
    const unsigned char *extra = text + nlen;
    e = {};
    e.at = at;
    e.name = a.name.v;
    e.link = a.link.v;
    e.flags = static_cast<std::uint16_t>(le16(h + 6));
    e.method = static_cast<int>(le16(h + 8));
    e.crc = le32(h + 14);
    e.csize = le32(h + 18);
    e.size = le32(h + 22);
    zip64(extra, xlen, &e.size, &e.csize, nullptr);
    e.file = nlen > 0 && a.name[a.name.n - 2] != '/';
    a.unknown = (e.flags & Z_LATER) != 0;
    // Stored bytes whose length follows them cannot be told from what follows.
    e.readable =
        (e.flags & Z_CRYPT) == 0 && ((e.method == Z_STORED && !a.unknown) || e.method == Z_DEFLATE);
    a.cur = e;
    a.left = a.unknown ? ALLSURE : e.csize;
    return 1;
}

// The bytes of the entry last read, up to its end.
struct data {
    arc *a;
    bool zip;
    inflate_ *inf;      // a zip's deflate, or none
    std::uint64_t base; // where they begin in the stream
    std::uint64_t size; // a tar's: how many
    std::uint32_t crc;
    bool ended;
    bool failed;
    unsigned char buf[OUTSIZ];
};

// A zip entry whose CRC and sizes follow its data: its data descriptor, with or without its
// signature, in 32- or 64-bit sizes.  False where the archive ends first.
bool descriptor(arc &a, entry &e, bool wide)
{
    unsigned char d[24];
    if (take(a, d, 4) < 4)
        return false;
    std::size_t at = le32(d) == Z_DESC ? 4 : 0;
    std::size_t need = at + (wide ? 20 : 12);
    if (take(a, d + 4, need - 4) < need - 4)
        return false;
    e.crc = le32(d + at);
    e.csize = wide ? le64(d + at + 4) : le32(d + at + 4);
    e.size = wide ? le64(d + at + 12) : le32(d + at + 8);
    return true;
}

// Takes the checks of the archive's bytes into those of the entry's: a tar's are its own bytes;
// a zip's own check is known at their end.
void datalift(layer &l)
{
    auto &d = *static_cast<data *>(l.st);
    if (!d.zip) {
        liftsame(l, *l.below, d.base, d.size);
        return;
    }
    if (!d.ended)
        return;
    std::uint64_t lsure = 0;
    liftmade(l, *l.below, l.below->out, &lsure);
    l.sure = lsure == ALLSURE || lsure >= l.out ? ALLSURE : 0;
}

// The entry's data have all come: a tar's padding is stepped over, a zip's check made.
void dataend(layer &l, data &d)
{
    arc &a = *d.a;
    d.ended = true;
    if (!d.zip) {
        skipn(a, a.left);
        a.left = 0;
        liftsame(l, *a.l.below, d.base, d.size);
        return;
    }
    entry &e = a.cur;
    bool wide = e.size >= Z_MAX32 || e.csize >= Z_MAX32;
    if (a.unknown && !descriptor(a, e, wide)) {
        std::snprintf(l.why, sizeof l.why,
                      "zip: the archive ends after the bytes of %s, before "
                      "their check",
                      e.name);
        d.failed = true;
    } else if (e.crc != d.crc) {
        badadd(l, 0, l.out, "zip: %s: incorrect data check (CRC-32 %08x, the archive says %08x)",
               e.name, d.crc, e.crc);
    } else if (e.size != l.out) {
        badadd(l, 0, l.out, "zip: %s: incorrect length (%llu bytes, the archive says %llu)", e.name,
               static_cast<unsigned long long>(l.out), static_cast<unsigned long long>(e.size));
    }
    a.unknown = false;
    a.left = 0;
    datalift(l);
}

// The archive ended, or failed, inside the entry's data.
int datacut(layer &l, data &d)
{
    arc &a = *d.a;
    if (a.l.inbad)
        std::snprintf(l.why, sizeof l.why, "%s", a.l.why);
    else
        std::snprintf(l.why, sizeof l.why, "%s: the archive ends inside %s (%llu of %llu bytes)",
                      archivename(a.kind), a.cur.name, static_cast<unsigned long long>(l.out),
                      static_cast<unsigned long long>(a.cur.size));
    d.failed = true;
    a.ended = true;
    l.sure = ALLSURE; // no check of it can be made now
    return -1;
}

// Bytes of a zip entry stored with deflate, inflated.
int inflated(layer &l, data &d, const unsigned char **p, std::size_t *n)
{
    arc &a = *d.a;
    for (;;) {
        if (a.left == 0 || !pull(a.l))
            return datacut(l, d);
        std::size_t avail = std::min<std::uint64_t>(a.l.nin, a.left);
        const unsigned char *in = a.l.in;
        std::size_t k = avail;
        bool end = false;
        const char *why = nullptr;
        long made = inflrun(d.inf, &in, &k, d.buf, sizeof d.buf, &end, &why);
        std::size_t used = avail - k;
        a.l.in += used;
        a.l.nin -= used;
        if (a.left != ALLSURE)
            a.left -= used;
        if (made < 0) {
            std::snprintf(l.why, sizeof l.why, "zip: %s: %s", a.cur.name, why);
            badadd(l, 0, l.out, "zip: %s: %s", a.cur.name, why);
            d.failed = true;
            l.sure = ALLSURE;
            return -1;
        }
        zcrc(&d.crc, d.buf, static_cast<std::size_t>(made));
        l.out += static_cast<std::uint64_t>(made);
        if (end) {
            skipn(a, a.left == ALLSURE ? 0 : a.left); // what a writer left after the stream
            a.left = 0;
            dataend(l, d);
        }
        if (made > 0) {
            *p = d.buf;
            *n = static_cast<std::size_t>(made);
            return 1;
        }
        if (end)
            return 0;
    }
}

int datanext(layer &l, const unsigned char **p, std::size_t *n)
{
    auto &d = *static_cast<data *>(l.st);
    arc &a = *d.a;
    if (d.failed)
        return -1;
    if (d.ended)
        return 0;
    if (d.inf != nullptr)
        return inflated(l, d, p, n);
    // Stored: the bytes as they lie in the archive's blocks.
    std::uint64_t want = d.zip ? a.left : a.cur.size - l.out;
    if (want == 0) {
        dataend(l, d);
        return 0;
    }
    if (!pull(a.l))
        return datacut(l, d);
    std::size_t k = std::min<std::uint64_t>(a.l.nin, want);
    *p = a.l.in;
    *n = k;
    a.l.in += k;
    a.l.nin -= k;
    a.left -= k;
    l.out += k;
    if (d.zip)
        zcrc(&d.crc, *p, k);
    else
        liftsame(l, *a.l.below, d.base, d.size);
    if (k == want)
        dataend(l, d);
    return 1;
}

void datadone(layer &l)
{
    auto *d = static_cast<data *>(l.st);
    if (d != nullptr)
        inflfree(d->inf);
    unmake(d);
    l.st = nullptr;
}

} // namespace

int archiveof(const unsigned char *b, std::size_t n)
{
    if (n >= 4 && (le32(b) == Z_LOCAL || le32(b) == Z_END))
        return ARC_ZIP;
    if (n >= T_MAGIC + 5 && std::memcmp(b + T_MAGIC, "ustar", 5) == 0)
        return ARC_TAR;
    return -1;
}

const char *archivename(int kind)
{
    return kind == ARC_TAR ? "tar" : "zip";
}

arc *arcnew(int kind, layer *stream)
{
    auto *a = make<arc>();
    if (a == nullptr)
        return nullptr;
    a->kind = kind;
    a->l.below = stream;
    return a;
}

int arcnext(arc *a, entry &e, char *why, std::size_t size)
{
    if (a->ended)
        return 0;
    if (a->left > 0) { // the bytes of the entry before, not read
        if (a->unknown && a->cur.method == Z_DEFLATE) {
            layer *d = arcdata(a, nullptr);
            const unsigned char *p = nullptr;
            std::size_t n = 0;
            int r = 0;
            while ((r = d->next(*d, &p, &n)) > 0) {
            }
            if (r < 0)
                std::snprintf(why, size, "%s", d->why);
            layfree(d);
            if (r < 0)
                return early(*a, why, size, "%s", why);
        } else if (a->unknown) {
            return early(*a, why, size,
                         "zip: %s: its length follows its bytes, which kelmor "
                         "cannot step over",
                         a->cur.name);
        } else if (skipn(*a, a->left) < a->left) {
            e = a->cur;
            e.cut = true;
            return early(*a, why, size, "%s: the archive ends inside %s", archivename(a->kind),
                         a->cur.name);
        }
        a->left = 0;
    }
    return a->kind == ARC_TAR ? tarnext(*a, e, why, size) : zipnext(*a, e, why, size);
}

layer *arcdata(arc *a, const entry *cd)
{
    auto *d = make<data>();
    auto *l = d != nullptr ? make<layer>() : nullptr;
    if (l == nullptr) {
        unmake(d);
        return nullptr;
    }
    d->a = a;
    d->zip = a->kind == ARC_ZIP;
    d->base = pos(*a);
    if (d->zip && cd != nullptr) { // the directory's sizes, where the local header has none
        a->cur.crc = cd->crc;
        a->cur.size = cd->size;
        a->cur.csize = cd->csize;
        a->left = cd->csize;
        a->unknown = false;
    }
    d->size = a->cur.size;
    if (d->zip && a->cur.method == Z_DEFLATE)
        d->inf = inflnew();
    l->lift = datalift;
    l->st = d;
    l->below = a->l.below;
    l->next = datanext;
    l->done = datadone;
    return l;
}

void arcreset(arc *a)
{
    a->l.in = nullptr;
    a->l.nin = 0;
    a->l.inend = a->l.inbad = false;
    a->left = 0;
    a->unknown = false;
    a->ended = false;
}

void arcfree(arc *a)
{
    if (a == nullptr)
        return;
    for (grow<char> *g : {&a->name, &a->link, &a->longname, &a->longlink})
        g->drop();
    std::free(a->text);
    unmake(a);
}

bool entkeep(entry &e)
{
    char *name = strdup(e.name);
    char *link = strdup(e.link);
    if (name == nullptr || link == nullptr) {
        std::free(name);
        std::free(link);
        e.name = e.link = "";
        return false;
    }
    e.name = name;
    e.link = link;
    return true;
}

void entfree(entry &e)
{
    std::free(const_cast<char *>(e.name));
    std::free(const_cast<char *>(e.link));
    e.name = e.link = "";
}

namespace {

// The bytes n at byte at of fd, in memory of their own (freed by the caller), or null.
unsigned char *readat(int fd, std::uint64_t at, std::size_t n)
{
    auto *p = static_cast<unsigned char *>(std::malloc(n + 1));
    if (p != nullptr && readall(fd, p, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
        std::free(p);
        p = nullptr;
    }
    return p;
}

bool dirread(const unsigned char *cd, std::uint64_t cdlen, std::uint64_t cdoff, std::uint64_t count,
             grow<entry> &ents);

} // namespace

bool zipdir(int fd, std::uint64_t base, grow<entry> &ents)
{
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0 || static_cast<std::uint64_t>(end) < base + Z_ENDLEN)
        return false;
    std::uint64_t len = static_cast<std::uint64_t>(end) - base;
    constexpr std::size_t TAIL = Z_ENDLEN + 65535 + Z_LOC64LEN; // the end record and its comment
    std::size_t n = std::min<std::uint64_t>(TAIL, len);
    unsigned char *t = readat(fd, base + len - n, n);
    if (t == nullptr)
        return false;
    std::size_t e = n - Z_ENDLEN + 1;
    while (e-- > 0 && le32(t + e) != Z_END) {
    }
    bool ok = e != static_cast<std::size_t>(-1);
    std::uint64_t count = ok ? le16(t + e + 10) : 0;
    std::uint64_t cdlen = ok ? le32(t + e + 12) : 0;
    std::uint64_t cdoff = ok ? le32(t + e + 16) : 0;
    if (ok && e >= Z_LOC64LEN && le32(t + e - Z_LOC64LEN) == Z_LOC64) { // zip64
        unsigned char z[Z_END64LEN];
        std::uint64_t at = le64(t + e - Z_LOC64LEN + 8);
        ok = readall(fd, z, sizeof z, static_cast<off_t>(base + at)) == sizeof z &&
             le32(z) == Z_END64;
        count = le64(z + 32);
        cdlen = le64(z + 40);
        cdoff = le64(z + 48);
    }
    std::free(t);
    constexpr std::uint64_t CDMAX = std::uint64_t{1} << 30U; // no archive of tapes has more
    if (!ok || cdoff + cdlen > len || cdlen > CDMAX)
        return false;
    unsigned char *cd = readat(fd, base + cdoff, cdlen);
    ok = cd != nullptr && dirread(cd, cdlen, cdoff, count, ents);
    std::free(cd);
    return ok;
}

namespace {

// The entries of a central directory of cdlen bytes, which begins at byte cdoff.
bool dirread(const unsigned char *cd, std::uint64_t cdlen, std::uint64_t cdoff, std::uint64_t count,
             grow<entry> &ents)
{
    for (std::size_t at = 0; count-- > 0;) {
        if (at + Z_CENTRALLEN > cdlen || le32(cd + at) != Z_CENTRAL)
            return false;
        const unsigned char *c = cd + at;
        std::size_t nlen = le16(c + 28);
        std::size_t xlen = le16(c + 30);
        std::size_t clen = le16(c + 32);
        if (at + Z_CENTRALLEN + nlen + xlen + clen > cdlen)
            return false;
        entry x;
        char *name = strndup(reinterpret_cast<const char *>(c + Z_CENTRALLEN), nlen);
        x.name = name != nullptr ? name : "";
        x.flags = static_cast<std::uint16_t>(le16(c + 8));
        x.method = static_cast<int>(le16(c + 10));
        x.crc = le32(c + 16);
        x.csize = le32(c + 20);
        x.size = le32(c + 24);
        x.at = le32(c + 42);
        zip64(c + Z_CENTRALLEN + nlen, xlen, &x.size, &x.csize, &x.at);
        constexpr unsigned UNIX = 3;              // made on Unix: the mode in the attributes
        constexpr std::uint32_t S_TYPE = 0170000; // the file type bits of a mode
        constexpr std::uint32_t S_REG = 0100000;
        // (A mode without a file type is a file's: Python's zipfile.writestr writes 0600 so.)
        std::uint32_t type = (le32(c + 38) >> 16U) & S_TYPE;
        bool other = (le16(c + 4) >> 8U) == UNIX && type != 0 && type != S_REG;
        x.file = nlen > 0 && c[Z_CENTRALLEN + nlen - 1] != '/' && !other;
        x.readable = (x.flags & Z_CRYPT) == 0 && (x.method == Z_STORED || x.method == Z_DEFLATE);
        char *link = strdup("");
        x.link = link != nullptr ? link : "";
        // A directory that points past the files, or that no memory holds, is no use.
        if (name == nullptr || link == nullptr || x.at + Z_LOCALLEN > cdoff || !ents.push(x)) {
            std::free(name);
            std::free(link);
            return false;
        }
        at += Z_CENTRALLEN + nlen + xlen + clen;
    }
    return true;
}

} // namespace
