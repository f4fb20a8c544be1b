// The DOS-11 file structure on a volume, and its XXDP+ variant.
//
// Block 1 (block 64 on a DECtape) begins the master file directory: it names the chain of
// bitmap blocks and the chain of blocks that list the owners, each with the chain of its user
// file directory, whose entries are the files.  A linked file is a chain of blocks, each
// beginning with the number of the next; a contiguous file is a run of blocks.  The structure
// records only whole blocks, so a file holds its blocks' data in full.  XXDP+ keeps the blocks
// and entries but has one directory and no owners.
//
// At the open, the directories are walked once to learn which blocks they own and which the
// contiguous files claim; a linked file's blocks are learned as it is read.  Damage is one
// file's or one directory's: it is told, and everything else is read as if nothing happened.
#include "volume.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>
#include <string>

namespace {

constexpr unsigned WORD = 2;              // bytes of a word
constexpr unsigned R50MAX = 40 * 40 * 40; // the first word that is no RADIX-50
constexpr unsigned YEARW = 1000;          // a date is years since 1970 times this plus the day
constexpr unsigned YDAYS = 366;           // the last day of a year
constexpr unsigned DATEBITS = 0x7FFF;     // the date in its word
constexpr unsigned CONTIG = 0x8000;       // and the bit beside it: a contiguous file
constexpr unsigned PROTBITS = 0xFF;       // the protection in the last word of an entry
constexpr unsigned LOCKBIT = 0x8000;      // and the lock above the usage count
constexpr unsigned USAGESHIFT = 8;
constexpr unsigned USAGEBITS = 0x7F;

constexpr unsigned DTMFD = 64;     // where a DECtape's master file directory begins
constexpr unsigned DTMAPW = 36;    // the map words of its bitmap block,
constexpr unsigned DTMAPPED = 576; // which map its first 576 blocks
constexpr unsigned MAPW = 60;      // and of every other medium's
constexpr unsigned BITSW = 16;     // blocks a map word maps
constexpr unsigned MAXILV = 8;     // an interleave beyond is no use, and is taken as none
constexpr unsigned ENTBITS = 8;    // bits of an entry's place in its block: 56 at most
constexpr unsigned DIRNEAR = 32;   // blocks read with a directory block: the next are often near

// The first block of the master file directory (DOS-11).
constexpr unsigned M1_MFD2 = 0; // the first of the blocks that list the owners
constexpr unsigned M1_ILV = 1;  // the interleave of linked files
constexpr unsigned M1_MAP = 2;  // the first bitmap block, and after it (or from here) a list of
constexpr unsigned M1_LIST = 3; // the bitmap blocks, ended by 0
// Its XXDP+ form.
constexpr unsigned X1_UFD = 1;  // the first directory block
constexpr unsigned X1_MAP = 3;  // the first bitmap block
constexpr unsigned X1_NMAP = 4; // the number of bitmap blocks
constexpr unsigned X1_SELF = 5; // its own block, 1
constexpr unsigned X1_SIZE = 7; // the blocks of the volume
constexpr unsigned X1_ILV = 9;  // the interleave

// A block of owners: a link, then entries of 4 words.
constexpr unsigned OE_WORDS = 4;
constexpr unsigned OE_UIC = 0;  // project in the high byte, programmer in the low; 0 unused
constexpr unsigned OE_UFD = 1;  // the first block of the owner's directory, or 0
constexpr unsigned OE_SIZE = 2; // the words of a file entry
constexpr unsigned OE_ZERO = 3;
// A directory block: a link, then file entries of 9 words.
constexpr unsigned FE_WORDS = 9;
constexpr unsigned FE_NAME = 0; // two RADIX-50 words of the name, one of the type
constexpr unsigned FE_TYPE = 2;
constexpr unsigned FE_DATE = 3;
constexpr unsigned FE_FOUR = 4; // no length
constexpr unsigned FE_FIRST = 5;
constexpr unsigned FE_LEN = 6;
constexpr unsigned FE_LAST = 7;
constexpr unsigned FE_PROT = 8;
// A bitmap block: a link, its map number from 1, its map words, the first bitmap block.
constexpr unsigned BM_NUM = 1;
constexpr unsigned BM_WORDS = 2;
constexpr unsigned BM_FIRST = 3;
constexpr unsigned BM_MAP = 4;

// Who owns a block, as the open and the reads learn it: nobody known, a file (its number), a
// directory (the number of its chain), or the structure itself (block 0, the master file
// directory and the bitmap).
constexpr std::uint32_t OWN_FREE = 0;
constexpr std::uint32_t OWN_DIR = 0x80000000U;
constexpr std::uint32_t OWN_SYS = 0xFFFFFFFFU;

// What is known of a file's blocks: a linked file's marks count once it was read whole; a
// contiguous file's count from the open, unless its run met another's.
enum fstat : std::uint8_t { FS_OPEN, FS_WHOLE, FS_BAD };

constexpr std::size_t MSGSIZ = 512;
constexpr std::size_t NAMSIZ = UICSIZ + LNAMLEN + 8;

// A chain of directory blocks to walk: an owner's, from the master file directory or from a
// scan, with what the open found of it.
struct dirrun {
    int proj;
    int prog;
    unsigned first;
    bool found;     // its first block was found by a scan
    long long id0;  // the number of its first file, less 1
    unsigned nblks; // its blocks that the open could read, the chain's end or break after them
};

// Where a walk over the directories is: which chain, which block of it, which entry.
enum walkmode {
    WK_MARK, // the open's: learns the blocks of the directories and contiguous files, silent
    WK_TELL, // the caller's: tells damage, counts what it reads
};
struct dirwalk {
    walkmode mode = WK_TELL;
    std::size_t at = 0; // the place in the order of chains
    bool start = true;  // the chain begins: its first block is next
    unsigned blk = 0;   // the block whose entries are read, or 0
    unsigned next = 0;  // the block its link names
    unsigned slot = 0;  // its next entry
    unsigned nblks = 0; // the chain's blocks read so far
    long long id = 0;   // the last file's number in the chain
    unsigned char buf[MEDMAXBLK]{};
};

// Why a file ends before its blocks do, or disagrees with its entry.
enum fstop {
    FX_NONE,
    FX_BEYOND,  // a block beyond the volume
    FX_LOOP,    // the chain comes back to a block of its own
    FX_OWNED,   // a block of another file, of a directory or of the structure
    FX_PAST,    // a block past the end of a short image
    FX_IOERR,   // a block that cannot be read
    FX_EARLY,   // the chain ends before its length
    FX_ENDS,    // it has its length, but its last block is not the entry's
    FX_NOFIRST, // the entry gives blocks but no first block
    FX_NOBLKS,  // the entry gives no blocks but names one
};

// The file being read.
struct fileread {
    volent e{};
    long long id = 0;
    bool on = false;  // blocks are still to come
    bool told = true; // its end has been told
    bool whole = true;
    unsigned cur = 0;   // a linked file's next block
    unsigned count = 0; // blocks given
    std::uint32_t stamp = 0;
    unsigned nfree = 0; // its blocks that the bitmap marks free
    unsigned free1 = 0; // and the first of them
    fstop stop = FX_NONE;
    unsigned long long at = 0; // where the last piece given begins in the image
    unsigned spread = 1;       // its blocks lie about so many apart: the interleave, if linked
    unsigned stopblk = 0;      // the block it stopped at
    int err = 0;               // errno of FX_IOERR
};

// A chain of directory blocks that broke off at the open, and where.
struct dirbrk {
    std::size_t run;
    unsigned at;
};

unsigned word(const unsigned char *b, std::size_t w)
{
    return b[WORD * w] | static_cast<unsigned>(b[WORD * w + 1]) << 8U;
}

// Entry s of a block of entries of size words, after its link.
const unsigned char *slot(const unsigned char *p, unsigned s, unsigned size)
{
    std::size_t at = WORD * (1 + static_cast<std::size_t>(s) * size);
    return p + at;
}

bool datok(unsigned d)
{
    d &= DATEBITS;
    return d == 0 || (d % YEARW >= 1 && d % YEARW <= YDAYS);
}

// What the probe of a medium found: the structure, or why there is none.
struct probe {
    volkind kind = VK_DOS;
    unsigned mfd = 0;    // where the master file directory begins
    unsigned dir = 0;    // its first block of owners (DOS-11) or of files (XXDP+)
    unsigned ilv = 0;    // the interleave
    unsigned map = 0;    // the first bitmap block
    unsigned maps = 0;   // the bitmap blocks, as the master file directory lists or counts them
    bool sizeok = false; // XXDP+: it gives the volume's blocks, and they are the medium's
    std::vector<unsigned> list; // DOS-11: the bitmap blocks it lists
    char why[MSGSIZ] = "";
};

} // namespace

struct vol {
    medrd rd;
    volinfo info{};
    unsigned mapw = MAPW;
    bool salvage = false;
    int base = 10; // of the owners' numbers in messages: 10, or 8
    volsay say = nullptr;
    void *ctx = nullptr;
    std::vector<std::uint32_t> own;  // who owns each block
    std::vector<std::uint32_t> seen; // the read that last took each block
    std::uint32_t stamp = 0;
    std::vector<std::uint8_t> used;   // the bitmap: 1 where it marks the block in use
    std::vector<std::uint8_t> fst;    // what is known of each file, by its number,
    std::vector<std::uint32_t> where; // and where its entry lies: block << 8 | entry
    std::vector<dirrun> runs;         // the chains of directory blocks, as the open found them
    std::vector<std::size_t> order;   // and in the order they are read
    std::vector<dirbrk> brk;          // those that broke off
    bool mfdbroke = false;
    dirwalk it;
    fileread rf;
    volcnt cnt{};
    bool damaged = false;
};

namespace {

void tell(vol &v, bool damage, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void tell(vol &v, bool damage, const char *fmt, ...)
{
    char msg[MSGSIZ];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    v.damaged = v.damaged || damage;
    if (v.say != nullptr)
        v.say(v.ctx, msg, damage);
}

unsigned entries(const vol &v, unsigned size)
{
    return (v.info.geo.blksiz / WORD - 1) / size;
}

bool inside(const vol &v, unsigned b)
{
    return b != 0 && b < v.info.geo.nblks;
}

bool mapfree(const vol &v, unsigned b)
{
    return b < v.info.mapped && v.used[b] == 0;
}

bool isdir(std::uint32_t own)
{
    return (own & OWN_DIR) != 0; // the structure's own blocks too
}

// "directory of [1,1]", or an XXDP+ volume's "directory".
const char *dirtxt(const vol &v, const dirrun &r, char *buf)
{
    if (v.info.kind == VK_XXDP) {
        std::snprintf(buf, NAMSIZ, "directory");
        return buf;
    }
    char uic[UICSIZ];
    std::snprintf(buf, NAMSIZ, "directory of %s", uictxt(uic, r.proj, r.prog, v.base));
    return buf;
}

// "[1,1]name.typ", as messages name a file.
const char *filetxt(const vol &v, const volent &e, char *buf)
{
    char uic[UICSIZ];
    std::snprintf(buf, NAMSIZ, "%s%s.%s", uictxt(uic, e.h.uicmaj, e.h.uicmin, v.base), e.h.filnam,
                  e.h.extnam);
    return buf;
}

// Block b's bytes, or null with why not in why.
const unsigned char *getblk(vol &v, unsigned b, char *why, std::size_t n)
{
    medst st = MS_OK;
    const unsigned char *p = medblk(v.rd, b, &st);
    if (p == nullptr && st == MS_PAST)
        std::snprintf(why, n, "block %u lies past the end of the image", b);
    else if (p == nullptr)
        std::snprintf(why, n, "block %u cannot be read (%s)", b, std::strerror(errno));
    return p;
}

// Whose block b is, of the structure's own or a directory's: words for messages.
const char *whose(const vol &v, unsigned b, char *buf)
{
    std::uint32_t o = v.own[b];
    char name[NAMSIZ];
    if (o == OWN_SYS && b == 0)
        std::snprintf(buf, MSGSIZ, "is the bootstrap block");
    else if (o == OWN_SYS)
        std::snprintf(buf, MSGSIZ, "belongs to the master file directory or the bitmap");
    else
        std::snprintf(buf, MSGSIZ, "belongs to the %s", dirtxt(v, v.runs[o & ~OWN_DIR], name));
    return buf;
}

// A file entry that holds no name, type or date that the structure can hold is none: a block
// of other data, reached by a broken link, holds mostly such.
bool entok(const unsigned char *q)
{
    return word(q, FE_NAME) < R50MAX && word(q, FE_NAME + 1) < R50MAX &&
           word(q, FE_TYPE) < R50MAX && datok(word(q, FE_DATE));
}

bool entused(const unsigned char *q)
{
    return word(q, FE_NAME) != 0 || word(q, FE_NAME + 1) != 0 || word(q, FE_TYPE) != 0;
}

// All that a file entry says of its blocks agrees with itself and the volume.
bool entblocks(const vol &v, const unsigned char *q)
{
    unsigned first = word(q, FE_FIRST);
    unsigned len = word(q, FE_LEN);
    unsigned last = word(q, FE_LAST);
    if (len == 0)
        return first == 0 && last == 0;
    if (!inside(v, first) || !inside(v, last))
        return false;
    return (word(q, FE_DATE) & CONTIG) == 0 || last == first + len - 1;
}

// The words of a block after its last entry of size words are all 0.
bool spare0(const vol &v, const unsigned char *p, unsigned size)
{
    for (unsigned w = 1 + entries(v, size) * size; w < v.info.geo.blksiz / WORD; ++w)
        if (word(p, w) != 0)
            return false;
    return true;
}

// A block of file entries is a directory block unless most of its entries in use are no
// entries; strict, as a scan asks: every one is sound, and nothing lies where no entry is.
bool isufd(const vol &v, const unsigned char *p, bool strict)
{
    unsigned inuse = 0;
    unsigned bad = 0;
    for (unsigned s = 0; s < entries(v, FE_WORDS); ++s) {
        const unsigned char *q = slot(p, s, FE_WORDS);
        if (!entused(q))
            continue;
        ++inuse;
        if (!entok(q) || (strict && !entblocks(v, q)))
            ++bad;
    }
    if (strict)
        return inuse > 0 && bad == 0 && spare0(v, p, FE_WORDS) &&
               (word(p, 0) == 0 || inside(v, word(p, 0)));
    return bad * 2 <= inuse;
}

bool ownok(const vol &v, const unsigned char *q)
{
    unsigned uic = word(q, OE_UIC);
    return word(q, OE_SIZE) == FE_WORDS && word(q, OE_ZERO) == 0 && (uic & 0xFFU) != 0 &&
           (uic >> 8U) != 0 && word(q, OE_UFD) < v.info.geo.nblks;
}

// The same for a block of owners; first: the chain's first, whose entries in use must all be
// of 9 words, as the structure has no other.
bool ismfd(const vol &v, const unsigned char *p, bool first, bool strict)
{
    unsigned inuse = 0;
    unsigned bad = 0;
    for (unsigned s = 0; s < entries(v, OE_WORDS); ++s) {
        const unsigned char *q = slot(p, s, OE_WORDS);
        if (word(q, OE_UIC) == 0) {
            if (strict && (word(q, OE_UFD) != 0 || word(q, OE_SIZE) != 0 || word(q, OE_ZERO) != 0))
                return false;
            continue;
        }
        ++inuse;
        if (first && word(q, OE_SIZE) != FE_WORDS)
            return false;
        bad += ownok(v, q) ? 0 : 1;
    }
    if (strict)
        return inuse > 0 && bad == 0 && spare0(v, p, OE_WORDS) &&
               (word(p, 0) == 0 || inside(v, word(p, 0)));
    return bad * 2 <= inuse;
}

bool isbitmap(const vol &v, const unsigned char *p, unsigned num, unsigned first)
{
    return word(p, BM_NUM) == num && word(p, BM_WORDS) == v.mapw && word(p, BM_FIRST) == first;
}

// Block b read for the probe, and checked by ok: false, pr.why saying why, where it is not.
template <class F>
const unsigned char *probeblk(vol &v, probe &pr, unsigned b, const char *what, F ok)
{
    const unsigned char *p = getblk(v, b, pr.why, sizeof pr.why);
    if (p != nullptr && !ok(p)) {
        std::snprintf(pr.why, sizeof pr.why, "block %u is no %s", b, what);
        return nullptr;
    }
    return p;
}

// Block m, at b, begins a DOS-11 master file directory as far as it alone can show: a block of
// owners and a bitmap block inside the volume, and a list of bitmap blocks (words *from to
// *end) ended by 0 inside the block.
bool dos1ok(const vol &v, const unsigned char *b, unsigned m, unsigned *from, unsigned *end)
{
    unsigned n = v.info.geo.blksiz / WORD;
    unsigned mfd2 = word(b, M1_MFD2);
    unsigned map = word(b, M1_MAP);
    *from = word(b, M1_LIST) == map ? M1_LIST : M1_MAP;
    for (*end = *from; *end < n && word(b, *end) != 0 && inside(v, word(b, *end));)
        ++*end;
    return inside(v, mfd2) && mfd2 != 1 && mfd2 != m && inside(v, map) && *end < n &&
           word(b, *end) == 0;
}

// The same for XXDP+'s block 1: a 0 word, a directory and a bitmap inside the volume, itself.
bool xxdp1ok(const vol &v, const unsigned char *b)
{
    return word(b, 0) == 0 && inside(v, word(b, X1_UFD)) && word(b, X1_UFD) != 1 &&
           inside(v, word(b, X1_MAP)) && word(b, X1_MAP) != 1 && word(b, X1_SELF) == 1;
}

// What costs little and holds on every volume: the first block of the master file directory,
// the first bitmap block, and the first block of owners.
bool probedos(vol &v, probe &pr)
{
    unsigned m = pr.mfd;
    unsigned from = 0;
    unsigned end = 0;
    const unsigned char *p = probeblk(v, pr, m, "master file directory block",
                                      [&](auto *b) { return dos1ok(v, b, m, &from, &end); });
    if (p == nullptr)
        return false;
    unsigned mfd2 = word(p, M1_MFD2);
    pr.map = word(p, M1_MAP);
    pr.kind = VK_DOS;
    pr.dir = mfd2;
    pr.ilv = word(p, M1_ILV);
    pr.maps = end - from;
    for (unsigned w = from; w < end; ++w)
        pr.list.push_back(word(p, w));
    return probeblk(v, pr, pr.map, "bitmap block",
                    [&](auto *b) { return isbitmap(v, b, 1, pr.map); }) != nullptr &&
           probeblk(v, pr, mfd2, "block of owners",
                    [&](auto *b) { return ismfd(v, b, true, false); }) != nullptr;
}

bool probexxdp(vol &v, probe &pr)
{
    const unsigned char *p =
        probeblk(v, pr, 1, "master file directory block", [&](auto *b) { return xxdp1ok(v, b); });
    if (p == nullptr)
        return false;
    pr.kind = VK_XXDP;
    pr.mfd = 1;
    pr.dir = word(p, X1_UFD);
    pr.map = word(p, X1_MAP);
    pr.ilv = word(p, X1_ILV);
    pr.maps = std::max(1U, word(p, X1_NMAP));
    pr.sizeok = word(p, X1_SIZE) == v.info.geo.nblks;
    return probeblk(v, pr, pr.map, "bitmap block",
                    [&](auto *b) { return isbitmap(v, b, 1, pr.map); }) != nullptr &&
           probeblk(v, pr, pr.dir, "directory block",
                    [&](auto *b) { return isufd(v, b, false); }) != nullptr;
}

// Where the medium keeps the structure: a DECtape's directory begins at block 64, and its
// bitmap maps only its first 576 blocks.
void place(vol &v)
{
    bool dt = v.info.geo.med == MED_DECTAPE;
    v.mapw = dt ? DTMAPW : MAPW;
    v.info.mapped = dt ? DTMAPPED : v.info.geo.nblks;
}

// The structure at the medium's place for it, DOS-11 or XXDP+; pr.why where neither.
bool probevol(vol &v, probe &pr)
{
    place(v);
    pr = {};
    pr.mfd = v.info.geo.med == MED_DECTAPE ? DTMFD : 1;
    if (probedos(v, pr))
        return true;
    probe x{};
    bool ok = probexxdp(v, x);
    if (ok || x.kind == VK_XXDP) // its first block was XXDP+'s: why not is told of that form
        pr = x;
    return ok;
}

// The bitmap, read into v.used along its chain: what disagrees is told, and the blocks of maps
// that cannot be read are not checked against it.
void loadmap(vol &v, const probe &pr)
{
    char why[MSGSIZ];
    char whom[MSGSIZ];
    unsigned span = v.mapw * BITSW;
    unsigned covered = 0;
    unsigned num = 1;
    bool agree = true;
    for (unsigned b = pr.map; b != 0; ++num) {
        const unsigned char *p = nullptr;
        if (!inside(v, b))
            std::snprintf(why, sizeof why, "block %u, its map %u, is beyond the volume", b, num);
        else if (v.own[b] != OWN_FREE)
            std::snprintf(why, sizeof why, "block %u, its map %u, %s", b, num, whose(v, b, whom));
        else if ((p = getblk(v, b, why, sizeof why)) != nullptr && !isbitmap(v, p, num, pr.map))
            std::snprintf(why, sizeof why, "block %u is no bitmap block (map %u)", b, num);
        if (p == nullptr || !isbitmap(v, p, num, pr.map)) {
            tell(v, true, "bitmap: %s; blocks from %u on are not checked against it", why, covered);
            v.info.mapped = covered;
            return;
        }
        ++v.cnt.blocks;
        v.own[b] = OWN_SYS;
        agree = agree && num <= pr.list.size() && pr.list[num - 1] == b;
        unsigned long long base = static_cast<unsigned long long>(num - 1) * span;
        for (unsigned k = 0; k < v.mapw; ++k)
            for (unsigned i = 0; i < BITSW; ++i)
                if (base + std::size_t{BITSW} * k + i < v.info.mapped)
                    v.used[base + std::size_t{BITSW} * k + i] = word(p, BM_MAP + k) >> i & 1U;
        covered = static_cast<unsigned>(std::min<unsigned long long>(v.info.mapped, base + span));
        b = word(p, 0);
    }
    if (covered < v.info.mapped)
        tell(v, true,
             "bitmap: its %u blocks map blocks 0 to %u only; the others are not "
             "checked against it",
             num - 1, covered - 1);
    if (pr.kind == VK_DOS && (!agree || pr.list.size() != num - 1))
        tell(v, true, "bitmap: its chain of blocks is not the list of them in block %u", pr.mfd);
    v.info.mapped = covered;
}

// The owners, along the chain of the master file directory from block b; its blocks are the
// structure's own.
void loadmfd(vol &v, unsigned b)
{
    char why[MSGSIZ];
    char whom[MSGSIZ];
    char uic[UICSIZ];
    std::vector<std::uint8_t> had(std::size_t{1} << 16U);
    for (unsigned prev = v.info.mfd; b != 0;) {
        const unsigned char *p = nullptr;
        if (!inside(v, b))
            std::snprintf(why, sizeof why,
                          "block %u, to which block %u links, is beyond the "
                          "volume",
                          b, prev);
        else if (v.own[b] != OWN_FREE)
            std::snprintf(why, sizeof why, "block %u, to which block %u links, %s", b, prev,
                          whose(v, b, whom));
        else if ((p = getblk(v, b, why, sizeof why)) != nullptr && !ismfd(v, p, false, false))
            std::snprintf(why, sizeof why, "block %u, to which block %u links, holds no owners", b,
                          prev);
        if (p == nullptr || !ismfd(v, p, false, false)) {
            tell(v, true, "master file directory: %s; the owners from there on are lost", why);
            v.mfdbroke = true;
            return;
        }
        ++v.cnt.blocks;
        v.own[b] = OWN_SYS;
        if (mapfree(v, b))
            tell(v, true, "master file directory: block %u is marked free in the bitmap", b);
        for (unsigned s = 0; s < entries(v, OE_WORDS); ++s) {
            const unsigned char *q = slot(p, s, OE_WORDS);
            unsigned u = word(q, OE_UIC);
            if (u == 0)
                continue;
            if (!ownok(v, q)) {
                tell(v, true,
                     "master file directory: entry %u of block %u is no owner's; it is "
                     "passed over",
                     s + 1, b);
                continue;
            }
            if (had[u] != 0) {
                tell(v, true,
                     "master file directory: owner %s comes again in block %u; it is "
                     "passed over there",
                     uictxt(uic, u >> 8U, u & 0xFFU, v.base), b);
                continue;
            }
            had[u] = 1;
            v.runs.push_back({static_cast<int>(u >> 8U), static_cast<int>(u & 0xFFU),
                              word(q, OE_UFD), false, 0, 0});
        }
        prev = b;
        b = word(p, 0);
    }
}

// A contiguous file claims its run of blocks at the open; where one of them is another's or
// beyond the volume, the file is damaged, and what it did not claim stays free.
void claim(vol &v, const unsigned char *q, unsigned blk, unsigned slot)
{
    auto id = static_cast<std::uint32_t>(v.fst.size());
    v.where.push_back(blk << ENTBITS | slot);
    unsigned first = word(q, FE_FIRST);
    unsigned len = word(q, FE_LEN);
    bool contig = (word(q, FE_DATE) & CONTIG) != 0;
    v.fst.push_back(contig && len > 0 ? FS_WHOLE : FS_OPEN);
    for (unsigned long long b = first; contig && b < static_cast<unsigned long long>(first) + len;
         ++b) {
        if (b == 0 || b >= v.info.geo.nblks || (v.own[b] != OWN_FREE && v.own[b] != id)) {
            v.fst[id] = FS_BAD;
            return;
        }
        v.own[b] = id;
    }
}

// Block b, next in the walk w of chain r: its bytes, or null with why not in why.  The open
// checks it and learns it as the chain's; later walks read what the open learnt, and where the
// open found the chain broken they find why again.
const unsigned char *dirget(vol &v, const dirwalk &w, std::size_t r, unsigned b, char *why)
{
    char whom[MSGSIZ];
    const dirrun &run = v.runs[r];
    std::uint32_t mine = OWN_DIR | static_cast<std::uint32_t>(r);
    if (w.mode != WK_MARK && w.nblks < run.nblks)
        return getblk(v, b, why, MSGSIZ);
    const unsigned char *p = nullptr;
    if (!inside(v, b))
        std::snprintf(why, MSGSIZ, "block %u is beyond the volume", b);
    else if (v.own[b] == mine && w.nblks > 0)
        std::snprintf(why, MSGSIZ, "block %u comes round again: the chain loops", b);
    else if (v.own[b] != mine && isdir(v.own[b]))
        std::snprintf(why, MSGSIZ, "block %u %s", b, whose(v, b, whom));
    else if ((p = getblk(v, b, why, MSGSIZ)) == nullptr)
        return nullptr;
    else if (w.mode == WK_MARK && isufd(v, p, run.found))
        return p;
    else
        std::snprintf(why, MSGSIZ, "block %u is no directory block", b);
    return nullptr;
}

// Block b of chain r, next in the walk w, read into w.buf; false where the chain breaks off.
bool dirblock(vol &v, dirwalk &w, std::size_t r, unsigned b)
{
    char why[MSGSIZ];
    char dir[NAMSIZ];
    medwant(v.rd, DIRNEAR);
    dirrun &run = v.runs[r];
    std::uint32_t mine = OWN_DIR | static_cast<std::uint32_t>(r);
    const unsigned char *p = dirget(v, w, r, b, why);
    if (p == nullptr && w.mode == WK_TELL)
        tell(v, true, "%s: %s; its files from there on are lost", dirtxt(v, run, dir), why);
    if (p == nullptr && w.mode == WK_MARK) {
        if (inside(v, b) && v.own[b] == mine && w.nblks == 0)
            v.own[b] = OWN_FREE; // the master file directory named it, wrongly
        v.brk.push_back({r, w.blk != 0 ? w.blk : b});
    }
    if (p == nullptr)
        return false;
    ++w.nblks;
    if (w.mode == WK_MARK) {
        if (v.own[b] != OWN_FREE && v.own[b] != mine) // a contiguous file claimed it, wrongly
            v.fst[v.own[b]] = FS_BAD;
        v.own[b] = mine;
        ++run.nblks;
    }
    if (w.mode == WK_TELL) {
        ++v.cnt.blocks;
        if (mapfree(v, b))
            tell(v, true, "%s: block %u is marked free in the bitmap", dirtxt(v, run, dir), b);
    }
    std::memcpy(w.buf, p, v.info.geo.blksiz);
    return true;
}

void mkent(const vol &v, const dirrun &run, const unsigned char *q, volent *e)
{
    unsigned date = word(q, FE_DATE);
    unsigned prot = word(q, FE_PROT);
    e->contig = (date & CONTIG) != 0;
    e->locked = (prot & LOCKBIT) != 0;
    e->usage = prot >> USAGESHIFT & USAGEBITS;
    e->first = word(q, FE_FIRST);
    e->blocks = word(q, FE_LEN);
    e->last = word(q, FE_LAST);
    e->word4 = word(q, FE_FOUR);
    e->size = static_cast<unsigned long long>(e->blocks) *
              (e->contig ? v.info.geo.blksiz : v.info.geo.blksiz - WORD);
    e->found = run.found;
    dirhdr(e->hdr, q + std::size_t{WORD} * FE_NAME, run.proj, run.prog, prot & PROTBITS,
           date & DATEBITS);
    gethdr(e->hdr, e->h, false);
}

// What can be seen of a file's soundness without reading it.
bool entsound(const vol &v, const volent &e, const unsigned char *q)
{
    if (!entblocks(v, q) || v.fst[static_cast<std::size_t>(e.index)] == FS_BAD)
        return false;
    auto foreign = [&](unsigned b) { return isdir(v.own[b]) || mapfree(v, b); };
    if (e.blocks == 0)
        return true;
    if (!e.contig)
        return !foreign(e.first) && !foreign(e.last);
    for (unsigned b = e.first; b <= e.last; ++b)
        if (mapfree(v, b))
            return false;
    return true;
}

// The chain the walk is on: the caller's walks them in their order, the others as they lie.
std::size_t runof(const vol &v, const dirwalk &w)
{
    if (w.mode != WK_TELL)
        return w.at;
    return w.at < v.order.size() ? v.order[w.at] : v.runs.size();
}

// The walk begins chain r: the block to read first.
unsigned dirstart(vol &v, dirwalk &w, dirrun &run)
{
    char dir[NAMSIZ];
    w.start = false;
    w.nblks = 0;
    if (w.mode == WK_MARK)
        run.id0 = static_cast<long long>(v.fst.size()) - 1;
    w.id = run.id0;
    if (w.mode == WK_TELL && run.found && run.proj == 0) {
        char uic[UICSIZ];
        tell(v, false,
             "directory block %u, found by a scan, belongs to no owner known: its files are "
             "shown as %s's",
             run.first, uictxt(uic, 0, 0, v.base));
    } else if (w.mode == WK_TELL && run.found)
        tell(v, false, "%s: block %u, found by a scan, is read as part of it", dirtxt(v, run, dir),
             run.first);
    return run.first;
}

// The next file of the walk's directory block, into *e; false past its last entry.
bool dirslot(vol &v, dirwalk &w, const dirrun &run, volent *e)
{
    char dir[NAMSIZ];
    while (w.slot < entries(v, FE_WORDS)) {
        unsigned s = w.slot++;
        const unsigned char *q = slot(w.buf, s, FE_WORDS);
        if (!entused(q))
            continue;
        if (w.mode == WK_TELL)
            ++v.cnt.entries;
        if (!entok(q)) {
            if (w.mode == WK_TELL)
                tell(v, true, "%s: entry %u of block %u is no file's; it is passed over",
                     dirtxt(v, run, dir), s + 1, w.blk);
            continue;
        }
        if (w.mode == WK_MARK)
            claim(v, q, w.blk, s);
        mkent(v, run, q, e);
        e->index = ++w.id;
        e->dirblk = w.blk;
        e->dirslot = s;
        e->sound = w.mode != WK_TELL || entsound(v, *e, q);
        return true;
    }
    return false;
}

// The next file of the walk, into *e; false at the end of its chains.
bool dirnext(vol &v, dirwalk &w, volent *e)
{
    for (;;) {
        std::size_t r = runof(v, w);
        if (r >= v.runs.size())
            return false;
        dirrun &run = v.runs[r];
        if (w.blk == 0) {
            unsigned b = w.start ? dirstart(v, w, run) : w.next;
            if (b == 0 || !dirblock(v, w, r, b)) {
                ++w.at;
                w.start = true;
                continue;
            }
            w.blk = b;
            w.slot = 0;
        }
        if (dirslot(v, w, run, e))
            return true;
        w.next = word(w.buf, 0);
        w.blk = 0;
        if (w.next == 0) {
            ++w.at;
            w.start = true;
        }
    }
}

// The file numbered id, as its entry tells it.
bool fileof(vol &v, long long id, volent *e)
{
    char why[MSGSIZ];
    if (id <= 0 || static_cast<std::size_t>(id) >= v.where.size())
        return false;
    unsigned b = v.where[static_cast<std::size_t>(id)] >> ENTBITS;
    unsigned s = v.where[static_cast<std::size_t>(id)] & ((1U << ENTBITS) - 1);
    const unsigned char *p =
        isdir(v.own[b]) && v.own[b] != OWN_SYS ? getblk(v, b, why, sizeof why) : nullptr;
    if (p == nullptr)
        return false;
    mkent(v, v.runs[v.own[b] & ~OWN_DIR], slot(p, s, FE_WORDS), e);
    e->index = id;
    return true;
}

// Salvage: past a chain of directory blocks that broke off, the blocks that no file or
// directory known owns and that the bitmap does not free are looked at for blocks of owners
// and of files.  A block that passes the checks a scan asks for is taken as such.
template <class F>
void scanfor(vol &v, F found)
{
    char why[MSGSIZ];
    for (unsigned b = 1; b < v.info.geo.nblks; ++b) {
        const unsigned char *p = nullptr;
        if (v.own[b] == OWN_FREE && !mapfree(v, b) &&
            (p = getblk(v, b, why, sizeof why)) != nullptr)
            found(b, p);
    }
}

// Blocks of owners found add the owners that the master file directory lost, whose chains are
// then walked as the others.
void scanmfd(vol &v, dirwalk &w)
{
    std::vector<std::uint8_t> had(std::size_t{1} << 16U);
    for (const dirrun &r : v.runs)
        had[static_cast<unsigned>(r.proj) << 8U | static_cast<unsigned>(r.prog)] = 1;
    std::size_t from = v.runs.size();
    scanfor(v, [&](unsigned b, const unsigned char *p) {
        if (!ismfd(v, p, false, true))
            return;
        v.own[b] = OWN_SYS;
        tell(v, false, "master file directory: block %u, found by a scan, is read as part of it",
             b);
        for (unsigned s = 0; s < entries(v, OE_WORDS); ++s) {
            std::size_t q = 1 + std::size_t{s} * OE_WORDS;
            unsigned u = word(p, q + OE_UIC);
            if (u != 0 && had[u] == 0) {
                had[u] = 1;
                v.runs.push_back({static_cast<int>(u >> 8U), static_cast<int>(u & 0xFFU),
                                  word(p, q + OE_UFD), false, 0, 0});
            }
        }
    });
    volent e{};
    for (w.at = from, w.start = true; dirnext(v, w, &e);) {
    }
    for (std::size_t r = from; r < v.runs.size(); ++r)
        v.order.push_back(r);
}

// The directory that broke off nearest to block b, or none (v.runs.size()).
std::size_t nearest(const vol &v, const std::vector<dirbrk> &brk, unsigned b)
{
    std::size_t best = v.runs.size();
    unsigned dist = ~0U;
    for (const dirbrk &k : brk) {
        unsigned d = k.at > b ? k.at - b : b - k.at;
        if (d < dist) {
            dist = d;
            best = k.run;
        }
    }
    return best;
}

// Chains of directory blocks found go with the directory that broke off nearest to them (of
// an XXDP+ volume, its one directory), or where only the master file directory broke, under no
// owner known, [0,0]; each is read after its directory and what was found for it before.
void scanufd(vol &v, dirwalk &w)
{
    std::vector<dirbrk> brk = v.brk;
    std::vector<unsigned> found;
    std::vector<std::uint8_t> linked(v.info.geo.nblks);
    scanfor(v, [&](unsigned b, const unsigned char *p) {
        if (isufd(v, p, true)) {
            found.push_back(b);
            linked[word(p, 0)] = 1;
        }
    });
    for (int pass = 0; pass < 2; ++pass) // the heads of chains first, then what loops without one
        for (unsigned b : found) {
            if (v.own[b] != OWN_FREE || (pass == 0 && linked[b] != 0))
                continue;
            std::size_t best = nearest(v, brk, b);
            dirrun run{0, 0, b, true, 0, 0};
            if (best < v.runs.size()) {
                run.proj = v.runs[best].proj;
                run.prog = v.runs[best].prog;
            }
            std::size_t r = v.runs.size();
            v.runs.push_back(run);
            auto at = std::find(v.order.begin(), v.order.end(), best);
            while (at != v.order.end() && at + 1 != v.order.end() && v.runs[at[1]].found &&
                   v.runs[at[1]].proj == run.proj && v.runs[at[1]].prog == run.prog)
                ++at;
            v.order.insert(at == v.order.end() ? at : at + 1, r);
            volent e{};
            for (w.at = r, w.start = true; w.at == r && dirnext(v, w, &e);) {
            }
        }
}

// The open's walk over every directory: the blocks of the directories and of contiguous files.
void learn(vol &v, unsigned dir)
{
    auto *w = new (std::nothrow) dirwalk;
    if (w == nullptr)
        return;
    w->mode = WK_MARK;
    if (v.info.kind == VK_XXDP)
        v.runs.push_back({VOLXPROJ, VOLXPROG, dir, false, 0, 0});
    v.fst.push_back(FS_OPEN); // files are numbered from 1
    v.where.push_back(0);
    // The master file directory names each owner's first block: no other chain takes it.
    for (std::size_t r = 0; r < v.runs.size(); ++r)
        if (inside(v, v.runs[r].first) && v.own[v.runs[r].first] == OWN_FREE)
            v.own[v.runs[r].first] = OWN_DIR | static_cast<std::uint32_t>(r);
    volent e{};
    while (dirnext(v, *w, &e)) {
    }
    for (std::size_t r = 0; r < v.runs.size(); ++r)
        v.order.push_back(r);
    if (v.salvage && v.mfdbroke)
        scanmfd(v, *w);
    if (v.salvage && (v.mfdbroke || !v.brk.empty()))
        scanufd(v, *w);
    delete w;
}

// "an RK05", "a DECtape (18-bit)": a medium, in the layout of its images that is not its first.
std::string medtxt(volmed m, medlay lay)
{
    const medium &med = medtab[m];
    std::string s = std::string(med.title[0] == 'R' ? "an " : "a ") + med.title;
    return lay == med.lay ? s : s + " (" + laytxt(lay) + ")";
}

// How well the probe of a medium fits, the higher the better, or -1 where it holds no volume:
// an image of the medium's size, an XXDP+ volume that gives the medium's blocks, a bitmap that
// maps the blocks of the medium and no more than it must, the medium's first layout.
int score(const vol &v, const probe &p, bool ok, medfit fit, bool forced, bool first, char *why)
{
    unsigned long long span = v.mapw * std::size_t{BITSW};
    bool covers = p.maps * span >= v.info.mapped;
    bool tight = covers && (p.maps - 1) * span < v.info.mapped;
    if (!ok) {
        std::snprintf(why, MSGSIZ, "%s", p.why);
        return -1;
    }
    if (!covers && !forced) {
        std::snprintf(why, MSGSIZ, "its bitmap maps fewer than its %u blocks", v.info.mapped);
        return -1;
    }
    return (fit == FIT_WHOLE ? 8 : 0) + (p.kind == VK_XXDP && p.sizeok ? 4 : 0) + (tight ? 2 : 0) +
           (first ? 1 : 0);
}

// The medium whose image fd holds, size bytes: the probe of each that its size allows, the one
// that fits best where more than one holds a volume.  pr what its probe found.
bool choose(vol &v, int fd, unsigned long long size, volmed force, probe &pr, char *why,
            std::size_t whysiz)
{
    int best = -1;
    bool any = false;
    medgeo bg{};
    why[0] = '\0';
    for (int m = 0; m < MED_COUNT; ++m) {
        const medium &med = medtab[m];
        const medlay lays[] = {med.lay, med.alt};
        for (int i = 0; i < (med.alt == med.lay ? 1 : 2) && (force == MED_NONE || m == force);
             ++i) {
            medgeo g{};
            medfit fit = medsize(static_cast<volmed>(m), lays[i], size, &g);
            if (fit == FIT_NONE)
                continue;
            any = true;
            v.info.geo = g;
            medinit(v.rd, fd, g);
            probe p{};
            char no[MSGSIZ];
            bool ok = probevol(v, p);
            int sc = score(v, p, ok, fit, force != MED_NONE, i == 0, no);
            if (sc < 0 && why[0] == '\0' && (fit == FIT_WHOLE || force != MED_NONE))
                std::snprintf(why, whysiz, "as %s, %s",
                              medtxt(static_cast<volmed>(m), lays[i]).c_str(), no);
            if (sc > best) {
                best = sc;
                pr = p;
                bg = g;
            }
        }
    }
    if (best >= 0) {
        v.info.geo = bg;
        medinit(v.rd, fd, bg);
        place(v);
        return true;
    }
    if (force != MED_NONE && !any)
        std::snprintf(why, whysiz, "an image of %llu bytes is larger than %s's", size,
                      medtxt(force, medtab[force].lay).c_str());
    else if (why[0] == '\0')
        std::snprintf(why, whysiz,
                      "no DOS-11 medium has images of %llu bytes, and none cut that short holds "
                      "a volume",
                      size);
    return false;
}

// Why block b may not be read as the file's, or FX_NONE.
fstop blockbad(const vol &v, unsigned b)
{
    const fileread &rf = v.rf;
    if (b >= v.info.geo.nblks)
        return FX_BEYOND;
    if (!rf.e.contig && v.seen[b] == rf.stamp)
        return FX_LOOP;
    std::uint32_t o = v.own[b];
    if (isdir(o) || (o != OWN_FREE && o != rf.id && v.fst[o] == FS_WHOLE))
        return FX_OWNED;
    return FX_NONE;
}

void stop(vol &v, fstop why, unsigned b)
{
    v.rf.stop = why;
    v.rf.stopblk = b;
    v.rf.err = errno;
    v.rf.on = false;
}

// The block has been read as the file's.
void taken(vol &v, unsigned b)
{
    fileread &rf = v.rf;
    ++v.cnt.blocks;
    v.seen[b] = rf.stamp;
    v.own[b] = static_cast<std::uint32_t>(rf.id);
    if (mapfree(v, b) && rf.nfree++ == 0)
        rf.free1 = b;
}

// The end of the file being read: what was wrong with it is told.
int fileend(vol &v)
{
    fileread &rf = v.rf;
    char name[NAMSIZ];
    char whom[MSGSIZ];
    volent other{};
    if (rf.told)
        return 0;
    rf.told = true;
    rf.on = false;
    filetxt(v, rf.e, name);
    unsigned b = rf.stopblk;
    const char *end = "; the file ends there";
    switch (rf.stop) {
    case FX_NONE:
        break;
    case FX_BEYOND:
        tell(v, true, "file %s: block %u is beyond the volume%s", name, b, end);
        break;
    case FX_LOOP:
        tell(v, true, "file %s: block %u comes round again: its chain loops%s", name, b, end);
        break;
    case FX_OWNED:
        if (isdir(v.own[b]))
            tell(v, true, "file %s: block %u %s%s", name, b, whose(v, b, whom), end);
        else if (fileof(v, v.own[b], &other))
            tell(v, true, "file %s: block %u belongs to file %s%s", name, b,
                 filetxt(v, other, whom), end);
        else
            tell(v, true, "file %s: block %u belongs to another file%s", name, b, end);
        break;
    case FX_PAST:
        tell(v, true, "file %s: block %u lies past the end of the image%s", name, b, end);
        break;
    case FX_IOERR:
        tell(v, true, "file %s: block %u cannot be read (%s)%s", name, b, std::strerror(rf.err),
             end);
        break;
    case FX_EARLY:
        tell(v, true, "file %s: its chain ends at block %u, after %u of its %u blocks%s", name, b,
             rf.count, rf.e.blocks, end);
        break;
    case FX_ENDS:
        tell(v, true, "file %s: its last block is %u, not %u as its entry says", name, b,
             rf.e.last);
        break;
    case FX_NOFIRST:
        tell(v, true,
             "file %s: its entry gives it %u blocks but no first block; nothing of it "
             "is read",
             name, rf.e.blocks);
        break;
    case FX_NOBLKS:
        tell(v, true, "file %s: its entry gives it no blocks, yet names block %u", name, b);
        break;
    }
    if (rf.nfree == 1)
        tell(v, true, "file %s: its block %u is marked free in the bitmap", name, rf.free1);
    else if (rf.nfree > 1)
        tell(v, true, "file %s: %u of its blocks, from block %u on, are marked free in the bitmap",
             name, rf.nfree, rf.free1);
    rf.whole = rf.stop == FX_NONE && rf.nfree == 0;
    if (rf.id > 0 && rf.e.blocks > 0)
        v.fst[static_cast<std::size_t>(rf.id)] = rf.whole ? FS_WHOLE : FS_BAD;
    return 0;
}

// The window that the reader reads next, where the block it wants is not in the last one, is
// no larger than what is left of the file: it would read bytes of the next file twice.
void left(vol &v)
{
    const fileread &rf = v.rf;
    medwant(v.rd, static_cast<unsigned long long>(rf.e.blocks - rf.count) * rf.spread);
}

int readlinked(vol &v, const unsigned char **p, std::size_t *n)
{
    fileread &rf = v.rf;
    unsigned b = rf.cur;
    fstop bad = blockbad(v, b);
    medst st = MS_OK;
    left(v);
    const unsigned char *blk = bad == FX_NONE ? medblk(v.rd, b, &st) : nullptr;
    if (blk == nullptr) {
        stop(v, bad != FX_NONE ? bad : st == MS_PAST ? FX_PAST : FX_IOERR, b);
        return fileend(v);
    }
    taken(v, b);
    unsigned link = word(blk, 0);
    if (++rf.count == rf.e.blocks) {
        rf.on = false;
        if (b != rf.e.last)
            stop(v, FX_ENDS, b);
    } else if (link == 0) {
        stop(v, FX_EARLY, b);
    }
    rf.cur = link;
    rf.at = medoff(v.info.geo, b, WORD);
    *p = blk + WORD;
    *n = v.info.geo.blksiz - WORD;
    return 1;
}

int readcontig(vol &v, const unsigned char **p, std::size_t *n)
{
    fileread &rf = v.rf;
    unsigned b = rf.e.first + rf.count;
    fstop bad = blockbad(v, b);
    medst st = MS_OK;
    unsigned got = 0;
    left(v);
    const unsigned char *run =
        bad == FX_NONE
            ? medrun(v.rd, b, std::min(rf.e.blocks - rf.count, v.info.geo.nblks - b), &got, &st)
            : nullptr;
    if (run == nullptr) {
        stop(v, bad != FX_NONE ? bad : st == MS_PAST ? FX_PAST : FX_IOERR, b);
        return fileend(v);
    }
    unsigned k = 1;
    while (k < got && (bad = blockbad(v, b + k)) == FX_NONE)
        ++k;
    for (unsigned i = 0; i < k; ++i)
        taken(v, b + i);
    if (k < got)
        stop(v, bad, b + k);
    if ((rf.count += k) == rf.e.blocks) {
        rf.on = false;
        if (rf.e.last != b + k - 1)
            stop(v, FX_ENDS, b + k - 1);
    }
    rf.at = medoff(v.info.geo, b, 0);
    *p = run;
    *n = static_cast<std::size_t>(k) * v.info.geo.blksiz;
    return 1;
}

} // namespace

vol *volopen(int fd, unsigned long long size, volmed force, bool salvage, int base, volsay say,
             void *ctx, char *why, std::size_t whysiz)
{
    auto *v = new (std::nothrow) vol;
    if (v == nullptr) {
        std::snprintf(why, whysiz, "no memory is left");
        return nullptr;
    }
    probe pr{};
    if (!choose(*v, fd, size, force, pr, why, whysiz)) {
        delete v;
        return nullptr;
    }
    v->salvage = salvage;
    v->base = base;
    v->say = say;
    v->ctx = ctx;
    v->info.kind = pr.kind;
    v->info.mfd = pr.mfd;
    v->info.interleave = pr.ilv;
    unsigned n = v->info.geo.nblks;
    v->own.assign(n, OWN_FREE);
    v->seen.assign(n, 0);
    v->used.assign(n, 0);
    v->own[0] = OWN_SYS;
    v->own[pr.mfd] = OWN_SYS;
    ++v->cnt.blocks;
    loadmap(*v, pr);
    if (mapfree(*v, pr.mfd))
        tell(*v, true, "master file directory: block %u is marked free in the bitmap", pr.mfd);
    if (pr.kind == VK_DOS) {
        loadmfd(*v, pr.dir);
    } else {
        char uic[UICSIZ];
        tell(*v, false, "the volume is XXDP+, whose files have no owner: they are shown as %s's",
             uictxt(uic, VOLXPROJ, VOLXPROG, v->base));
    }
    learn(*v, pr.dir);
    std::vector<std::uint8_t> had(std::size_t{1} << 16U);
    for (const dirrun &r : v->runs) {
        unsigned u = static_cast<unsigned>(r.proj) << 8U | static_cast<unsigned>(r.prog);
        v->info.owners += had[u] == 0 ? 1 : 0;
        had[u] = 1;
    }
    return v;
}

void volclose(vol *v)
{
    delete v;
}

const volinfo &volabout(const vol *v)
{
    return v->info;
}

volcnt volcount(const vol *v)
{
    return v->cnt;
}

bool voldamaged(const vol *v)
{
    return v->damaged;
}

bool volentry(vol *v, volent *e)
{
    return dirnext(*v, v->it, e);
}

void volfile(vol *v, const volent &e)
{
    fileread &rf = v->rf;
    rf = {};
    rf.e = e;
    rf.stamp = ++v->stamp;
    rf.told = false;
    rf.cur = e.first;
    // A linked file's blocks lie the interleave apart, where the volume says one.
    rf.spread = e.contig ? 1 : std::clamp(v->info.interleave, 1U, MAXILV);
    bool known = e.index > 0 && static_cast<std::size_t>(e.index) < v->fst.size();
    rf.id = known ? e.index : 0;
    rf.on = known && e.blocks > 0 && e.first != 0;
    // An entry of no file of this volume reads as one without a first block: nothing, not whole.
    if (known && e.blocks == 0 && (e.first != 0 || e.last != 0))
        stop(*v, FX_NOBLKS, e.first != 0 ? e.first : e.last);
    else if (!known || (e.blocks > 0 && e.first == 0))
        stop(*v, FX_NOFIRST, 0);
}

int volread(vol *v, const unsigned char **p, std::size_t *n)
{
    if (!v->rf.on)
        return fileend(*v);
    return v->rf.e.contig ? readcontig(*v, p, n) : readlinked(*v, p, n);
}

bool volwhole(const vol *v)
{
    return v->rf.told && v->rf.whole;
}

unsigned long long volat(const vol *v)
{
    return v->rf.at;
}

unsigned long long volentat(const vol *v, const volent &e)
{
    return medoff(v->info.geo, e.dirblk, WORD * (1 + e.dirslot * FE_WORDS));
}

bool vollike(const unsigned char *b, std::size_t n)
{
    auto *v = new (std::nothrow) vol;
    if (v == nullptr)
        return true; // let the open, with the image at hand, tell
    unsigned char blk[MEDMAXBLK];
    unsigned char map[MEDMAXBLK];
    bool like = false;
    for (int m = 0; m < MED_COUNT && !like; ++m) {
        const medium &med = medtab[m];
        for (medlay lay : {med.lay, med.alt}) {
            v->info.geo = {static_cast<volmed>(m), lay, med.blksiz, med.nblks * med.units, n};
            place(*v);
            unsigned at = m == MED_DECTAPE ? DTMFD : 1;
            unsigned from = 0;
            unsigned end = 0;
            if (!medpeek(v->info.geo, at, b, n, blk))
                continue;
            bool dos = dos1ok(*v, blk, at, &from, &end);
            if (!dos && !xxdp1ok(*v, blk))
                continue;
            // Its first bitmap block, where the bytes at hand hold it, must be one.
            unsigned first = word(blk, dos ? M1_MAP : X1_MAP);
            like = !medpeek(v->info.geo, first, b, n, map) || isbitmap(*v, map, 1, first);
            if (like)
                break;
        }
    }
    delete v;
    return like;
}
