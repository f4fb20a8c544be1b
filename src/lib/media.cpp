// The media that DOS-11 volumes come on, and where each block lies in an image of one.
//
// A block is the unit of a file structure, and its size is the medium's: 128 bytes on the
// RF11, 1024 on the RP03, 512 elsewhere.  Most images hold the blocks one after another; a
// floppy's image holds its sectors as they lie on the disk, which the driver interleaves, and an
// 18-bit DECtape's holds each word in a cell of 4 bytes.  Nothing here knows of DOS-11.
#include "volume.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr unsigned RXSECS = 26;     // sectors of a floppy's track
constexpr unsigned RXSKEW = 6;      // sectors the interleave moves on from one track to the next
constexpr unsigned DTCELL = 4;      // bytes of an 18-bit DECtape word's cell
constexpr unsigned WORD = 2;        // bytes of a PDP-11 word
constexpr std::size_t WIN = 131072; // bytes of the image read at a time, at most,
constexpr std::size_t PAGE = 4096;  // from a multiple of these, which every block size divides

// The bytes of the image that block b's blocks of a layout that keeps them whole take.
unsigned imgblk(const medgeo &g)
{
    return g.lay == ML_DT18 ? g.blksiz / WORD * DTCELL : g.blksiz;
}

// Where logical sector l of a floppy lies in its image: the first 13 sectors of a track go to
// every other sector, the next 13 to those between, and each track starts 6 sectors on.
unsigned long long rxsector(unsigned l, unsigned secsiz)
{
    unsigned track = l / RXSECS + 1;
    unsigned i = 2 * (l % RXSECS);
    if (i >= RXSECS)
        ++i;
    unsigned s = (i + RXSKEW * (track - 1)) % RXSECS;
    return (static_cast<unsigned long long>(track) * RXSECS + s) * secsiz;
}

// The n bytes of the image at off in the window, read there first where they are not in it; a
// window that the image's end cuts holds fewer.  Null, *st why, where they are not all there.
const unsigned char *winget(medrd &r, unsigned long long off, std::size_t n, medst *st)
{
    if (off < r.winpos || off + n > r.winpos + r.winlen) {
        if (r.win.empty()) { // page-aligned: the kernel copies into it fastest so
            r.win.resize(WIN + PAGE);
            auto at = reinterpret_cast<std::uintptr_t>(r.win.data());
            r.buf = r.win.data() + (PAGE - at % PAGE) % PAGE;
        }
        r.winpos = off - off % PAGE;
        r.winlen = 0;
        std::size_t len = std::max<std::size_t>(r.want == 0 ? WIN : r.want, off + n - r.winpos);
        len = std::min(WIN, (len + PAGE - 1) / PAGE * PAGE);
        if (r.winpos < r.g.size) {
            std::size_t want =
                static_cast<std::size_t>(std::min<unsigned long long>(len, r.g.size - r.winpos));
            ssize_t k = readall(r.fd, r.buf, want, static_cast<off_t>(r.winpos));
            if (k < 0) {
                *st = MS_ERR;
                return nullptr;
            }
            r.winlen = static_cast<std::size_t>(k);
        }
    }
    if (off + n > r.winpos + r.winlen) {
        *st = MS_PAST;
        return nullptr;
    }
    *st = MS_OK;
    return r.buf + (off - r.winpos);
}

// Into to, the n bytes at off that winget found past the end of the image, in the window it
// read: on a medium whose short images are normal, what is there and zero bytes for the rest.
bool zerofill(const medrd &r, unsigned long long off, std::size_t n, unsigned char *to, medst *st)
{
    if (*st != MS_PAST || !medtab[r.g.med].zeros)
        return false;
    std::size_t have = off < r.winpos + r.winlen ? r.winpos + r.winlen - off : 0;
    if (have > 0)
        std::memcpy(to, r.buf + (off - r.winpos), have);
    std::memset(to + have, 0, n - have);
    *st = MS_OK;
    return true;
}

// Into to, the n bytes at off, as winget and zerofill give them.
bool getzero(medrd &r, unsigned long long off, std::size_t n, unsigned char *to, medst *st)
{
    const unsigned char *p = winget(r, off, n, st);
    if (p == nullptr)
        return zerofill(r, off, n, to, st);
    std::memcpy(to, p, n);
    return true;
}

} // namespace

// RF11 platters, 4096 blocks each; RK05 packs, of which DOS uses 4800 of the 4872 sectors;
// RP03 packs in blocks of two sectors, to keep the block numbers in a word; TU58 cartridges;
// DECtapes of 578 blocks, whose images end after the highest block ever written.
const medium medtab[MED_COUNT] = {
    {"rf11", "RF11", 128, 4096, 524288, 0, 8, 0, ML_LINEAR, ML_LINEAR, false},
    {"rk05", "RK05", 512, 4800, 2457600, 2494464, 1, 0, ML_LINEAR, ML_LINEAR, false},
    {"rp03", "RP03", 1024, 40600, 41574400, 0, 1, 0, ML_LINEAR, ML_LINEAR, false},
    {"rk06", "RK06", 512, 27126, 13888512, 0, 1, 0, ML_LINEAR, ML_LINEAR, false},
    {"rk07", "RK07", 512, 53790, 27540480, 0, 1, 0, ML_LINEAR, ML_LINEAR, false},
    {"rl01", "RL01", 512, 10240, 5242880, 0, 1, 0, ML_LINEAR, ML_LINEAR, false},
    {"rl02", "RL02", 512, 20480, 10485760, 0, 1, 0, ML_LINEAR, ML_LINEAR, false},
    {"rx01", "RX01", 512, 494, 256256, 0, 1, 128, ML_RX, ML_LINEAR, false},
    {"rx02", "RX02", 512, 988, 512512, 0, 1, 256, ML_RX, ML_LINEAR, false},
    {"tu58", "TU58", 512, 512, 262144, 0, 1, 0, ML_LINEAR, ML_LINEAR, false},
    {"dectape", "DECtape", 512, 578, 295936, 0, 1, 0, ML_LINEAR, ML_DT18, true},
};

bool mednamed(const char *name, volmed *med)
{
    for (int i = 0; i < MED_COUNT; ++i)
        if (std::strcmp(medtab[i].name, name) == 0) {
            *med = static_cast<volmed>(i);
            return true;
        }
    return false;
}

const char *laytxt(medlay lay)
{
    return lay == ML_RX ? "interleaved" : lay == ML_DT18 ? "18-bit" : "linear";
}

bool medwhole(unsigned long long size)
{
    for (int k = 0; k < MED_COUNT; ++k) {
        const medium &m = medtab[k];
        for (medlay lay : {m.lay, m.alt}) { // a DECtape cut short is no whole image here
            medgeo g{static_cast<volmed>(k), lay, m.blksiz, m.nblks, size};
            unsigned long long whole =
                lay == m.lay ? m.imgsiz : static_cast<unsigned long long>(m.nblks) * imgblk(g);
            if (size == whole || (size == m.altsiz && size != 0) ||
                (m.units > 1 && size % whole == 0 && size / whole <= m.units))
                return true;
        }
    }
    return false;
}

unsigned long long medmost()
{
    unsigned long long most = 0;
    for (int k = 0; k < MED_COUNT; ++k) {
        const medium &m = medtab[k];
        for (medlay lay : {m.lay, m.alt}) {
            medgeo g{static_cast<volmed>(k), lay, m.blksiz, m.nblks, 0};
            unsigned long long whole = std::max(
                {m.imgsiz, m.altsiz, static_cast<unsigned long long>(m.nblks) * imgblk(g)});
            most = std::max(most, whole * m.units);
        }
    }
    return most;
}

unsigned long long medoff(const medgeo &g, unsigned b, unsigned k)
{
    if (g.lay == ML_DT18)
        return static_cast<unsigned long long>(b) * imgblk(g) +
               static_cast<unsigned long long>(k / WORD) * DTCELL + k % WORD;
    if (g.lay == ML_RX) {
        unsigned secsiz = medtab[g.med].secsiz;
        return rxsector(b * (g.blksiz / secsiz) + k / secsiz, secsiz) +
               static_cast<unsigned long long>(k % secsiz);
    }
    return static_cast<unsigned long long>(b) * g.blksiz + k;
}

bool medpeek(const medgeo &g, unsigned b, const unsigned char *img, std::size_t n,
             unsigned char *out)
{
    for (unsigned k = 0; k < g.blksiz; ++k) {
        unsigned long long at = medoff(g, b, k);
        if (at >= n)
            return false;
        out[k] = img[at];
    }
    return true;
}

medfit medsize(volmed med, medlay lay, unsigned long long size, medgeo *g)
{
    const medium &m = medtab[med];
    if (size == 0 || (lay != m.lay && lay != m.alt))
        return FIT_NONE;
    *g = {med, lay, m.blksiz, m.nblks, size};
    unsigned long long whole =
        lay == m.lay ? m.imgsiz : static_cast<unsigned long long>(m.nblks) * imgblk(*g);
    if (m.units > 1) { // as many platters as the image holds, or would hold were it whole
        unsigned long long units = (size + whole - 1) / whole;
        if (units > m.units)
            return FIT_NONE;
        g->nblks = m.nblks * static_cast<unsigned>(units);
        return size % whole == 0 ? FIT_WHOLE : FIT_CUT;
    }
    unsigned long long most = std::max({whole, m.imgsiz, m.altsiz});
    if (size > most)
        return FIT_NONE;
    if (size == whole || size == m.imgsiz || size == m.altsiz)
        return FIT_WHOLE;
    // A medium whose images end where writing ended has images of any whole number of words.
    bool normal = m.zeros && size % (lay == ML_DT18 ? DTCELL : m.blksiz) == 0;
    return normal ? FIT_WHOLE : FIT_CUT;
}

void medinit(medrd &r, int fd, const medgeo &g)
{
    if (r.fd != fd || r.g.size != g.size) { // the same image's bytes serve every geometry
        r.winpos = 0;
        r.winlen = 0;
    }
    r.fd = fd;
    r.g = g;
}

void medwant(medrd &r, unsigned long long blocks)
{
    // A floppy's sectors lie spread over the tracks on either side of where they begin.
    unsigned long long bytes = blocks * imgblk(r.g);
    if (r.g.lay == ML_RX)
        bytes += 2ULL * RXSECS * medtab[r.g.med].secsiz;
    r.want = static_cast<std::size_t>(std::min<unsigned long long>(bytes, WIN));
}

const unsigned char *medblk(medrd &r, unsigned b, medst *st)
{
    const medgeo &g = r.g;
    if (g.lay == ML_LINEAR) {
        unsigned long long off = static_cast<unsigned long long>(b) * g.blksiz;
        const unsigned char *p = winget(r, off, g.blksiz, st);
        if (p != nullptr || !zerofill(r, off, g.blksiz, r.blk, st))
            return p;
        return r.blk;
    }
    if (g.lay == ML_DT18) {
        unsigned char cells[MEDMAXBLK / WORD * DTCELL];
        unsigned long long off = static_cast<unsigned long long>(b) * imgblk(g);
        if (!getzero(r, off, imgblk(g), cells, st))
            return nullptr;
        for (std::size_t w = 0; w < g.blksiz / WORD; ++w) { // the low 16 bits of each cell
            r.blk[WORD * w] = cells[DTCELL * w];
            r.blk[WORD * w + 1] = cells[DTCELL * w + 1];
        }
        return r.blk;
    }
    unsigned secsiz = medtab[g.med].secsiz;
    unsigned per = g.blksiz / secsiz;
    for (unsigned k = 0; k < per; ++k)
        if (!getzero(r, rxsector(b * per + k, secsiz), secsiz,
                     r.blk + static_cast<std::size_t>(k) * secsiz, st))
            return nullptr;
    return r.blk;
}

const unsigned char *medrun(medrd &r, unsigned b, unsigned n, unsigned *got, medst *st)
{
    *got = 1;
    if (r.g.lay != ML_LINEAR)
        return medblk(r, b, st);
    const unsigned char *p = medblk(r, b, st);
    if (p == nullptr || p == r.blk)
        return p;
    unsigned long long end = r.winpos + r.winlen;
    unsigned long long off = static_cast<unsigned long long>(b) * r.g.blksiz;
    *got = static_cast<unsigned>(std::min<unsigned long long>(n, (end - off) / r.g.blksiz));
    return p;
}
