// The tape image: the one place that knows how records lie in it, for reading and writing.
//
// Two layouts are read.  In the emulators' format every entry of the image is a record (a 4-byte
// count, least significant byte first, the data and the same count again) or a tape mark (a
// count of 0).  Most writers put the trailing count right after the data; the emulators' own
// layout puts one filler byte, of any value, after the data of an odd length, and both are read,
// record by record.  The emulators' format adds markers: erase gaps, which are no entry at all
// and are stepped over, the end of the medium, and records flagged as read with an error.  In
// the older TPC layout a record is a 2-byte count, its data and a filler byte after an odd
// length, with no count after it; a count of 0 is a tape mark, 0xFFFF the end of the medium.
// The end of the file is the end of the tape.  Which layout an image is in is decided once, at
// its first entry (tapstart); callers see records, tape marks and statuses, whichever it is.
#include "core.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t IOSIZ = TAPBLK;

const char *const tfrnam[] = {"TFR_OK", "TFR_INV", "TFR_TOBIG", "TFR_EOF", "TFR_EOT"};

} // namespace

// Where the bytes come from.  The image is read in blocks of IOSIZ bytes into the tape's buffer,
// and records and counts are taken from it where they lie: no stdio call and no copy per
// record, and nothing obtained per record.  What is left of a block when the next one is wanted
// (a record cut at its end) moves into the room before the block, so that every block is read
// whole to the same page-aligned place.  A regular file may instead be looked at through mapped
// windows, and a packed image is taken in the blocks that its decoder hands out; both are walked
// where they lie, as the buffer is.
enum tapsource : int {
    SRC_READ, // a file or a pipe, read into tapblk
    SRC_MAP,  // a regular file, looked at through windows mapped into memory
    SRC_PACK, // a compressed image, or a file of an archive, in the blocks of its decoder
};

// How this image's records of odd length lie: an image is written by one writer in one layout,
// so once one of them has shown whether a filler byte follows its data, a later one that reads
// only the other way lost a byte or gained one.
enum tapodd : int {
    ODD_ANY,  // none has shown it yet
    ODD_BARE, // the trailing count right after the data
    ODD_PAD,  // one filler byte before it
};

namespace {

constexpr std::size_t PAGE = 4096;
constexpr std::size_t HEAD = 4 * PAGE;       // room for the rest of a record of up to RECSIZ bytes
constexpr std::size_t BLKSIZ = HEAD + IOSIZ; // the buffer
constexpr int TRAIL_OTHER = -2; // trailat: the count lies only where this image's do not have it

// The descriptor that the image's bytes are read from: its own, or the copy read in its place.
int srcfd(const tape &t)
{
    return t.cpfd >= 0 ? t.cpfd : fileno(t.tapfp);
}

// Reading on past damage in a stream, which cannot be read twice: the bytes from the place the
// reader may go back to (keepmark) on, where they no longer lie in the buffer, are kept, in
// pieces: the first KEEPMEM of them in memory, the rest in an unlinked temporary file.  Going
// back, the reader is served from them, then from the stream again where they end.  No record
// that is read through is longer than a count's 24 bits of length, so a few pieces more than
// that hold all that is ever wanted; an intact image keeps nothing, as its records lie whole in
// the buffer.
constexpr std::size_t KEEPBLK = std::size_t{1} << 20U; // bytes of a piece
constexpr std::size_t KEEPMEM = TAPKEEPMEM;            // pieces in memory
constexpr std::size_t KEEPMAX = 32;                    // pieces in all

// The last record's bytes, if they lie where the next bytes of the image are to go, move to
// recbuf first.
void keeprec(tape &t, const unsigned char *from, std::size_t n)
{
    if (t.recdat >= from && t.recdat < from + n) {
        std::memcpy(t.recbuf, t.recdat, std::min<std::uint32_t>(t.reclen, RECSIZ));
        t.recdat = t.recbuf;
    }
}

void unmap(tape &t)
{
    if (t.winlen != 0)
        munmap(t.win, t.winlen);
    t.win = nullptr;
    t.winlen = 0;
    t.tapbuf = t.tapblk;
}

// Maps the window that holds the next need bytes of a mapped image, from the page of the next
// byte on; false when the image ends or fails before.
bool mapwin(tape &t, std::size_t need)
{
    keeprec(t, t.tapbuf, t.tapend);
    std::uint64_t at = t.winat + t.tapbeg; // the next byte's place in the file
    std::uint64_t from = at & ~std::uint64_t{PAGE - 1};
    std::size_t len = std::min<std::uint64_t>(TAPWIN, t.tapsiz - from);
    unmap(t);
    void *w = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fileno(t.tapfp),
                   static_cast<off_t>(from));
    if (w == MAP_FAILED) {
        t.taperr = errno;
        t.tapeof = true;
        t.tapbeg = t.tapend = 0;
        return false;
    }
    t.win = w;
    t.tapbuf = static_cast<const unsigned char *>(w);
    t.winat = from;
    t.winlen = len;
    t.tapbeg = at - from;
    t.tapend = len;
    t.histbeg = 0;
    t.tapeof = from + len == t.tapsiz; // the last window
    return t.tapend - t.tapbeg >= need;
}

// The place the reader may go back to, for reading on past damage: where the entry being read
// began, or while the scan looks for a place to read again, the scan's place.
std::uint64_t keepmark(tape &t)
{
    return std::max<std::uint64_t>(t.recpos, t.kfloor);
}

// Where byte at of the image lies in tapbuf, held to the bytes there: from histbeg to tapbeg.
std::size_t bufidx(tape &t, std::uint64_t at)
{
    std::uint64_t held = t.tappos - (t.tapbeg - t.histbeg); // the first byte still there
    if (at <= held)
        return t.histbeg;
    return at >= t.tappos ? t.tapbeg : t.tapbeg - static_cast<std::size_t>(t.tappos - at);
}

void keepclear(tape &t)
{
    t.kfirst = t.kn = 0;
    t.klen = 0;
}

// Forgets the pieces that lie wholly before byte at, which going back never wants.
void keepdrop(tape &t, std::uint64_t at)
{
    if (at >= t.kbase + t.klen) {
        keepclear(t);
        t.kbase = at;
        return;
    }
    for (; t.kbase + KEEPBLK <= at; --t.kn) {
        t.kbase += KEEPBLK;
        t.klen -= KEEPBLK;
        t.kfirst = (t.kfirst + 1) % KEEPMAX;
    }
}

// The n bytes at p, after those kept; false where they cannot be kept.
bool keepput(tape &t, const unsigned char *p, std::size_t n)
{
    while (n > 0) {
        std::size_t j = t.klen / KEEPBLK;
        std::size_t off = t.klen % KEEPBLK;
        if (j == KEEPMAX)
            return false;
        std::size_t slot = (t.kfirst + j) % KEEPMAX;
        std::size_t k = std::min(n, KEEPBLK - off);
        if (slot < KEEPMEM) {
            if (t.kmem[slot] == nullptr)
                t.kmem[slot] = static_cast<unsigned char *>(std::malloc(KEEPBLK));
            if (t.kmem[slot] == nullptr)
                return false;
            std::memcpy(t.kmem[slot] + off, p, k);
        } else {
            const char *dir = nullptr;
            if (t.kfd < 0)
                t.kfd = tmpopen(&dir);
            if (t.kfd < 0 ||
                !writeall(t.kfd, p, k, static_cast<off_t>((slot - KEEPMEM) * KEEPBLK + off)))
                return false;
        }
        t.kn = j + 1;
        t.klen += k;
        p += k;
        n -= k;
    }
    return true;
}

// The bytes tapbuf[from, to), before tapbeg, are about to leave the buffer: those of them that
// going back may want, and that are not kept yet, are kept.  Where they cannot be, the reader
// goes back no further than its buffer from here on.
void keepsave(tape &t, std::size_t from, std::size_t to)
{
    std::uint64_t at = t.tappos - (t.tapbeg - from); // where they lie in the image
    std::uint64_t end = t.tappos - (t.tapbeg - to);
    std::uint64_t mark = keepmark(t);
    keepdrop(t, mark);
    if (t.klen != 0 && at > t.kbase + t.klen) // what lies between is not wanted
        keepclear(t);
    if (t.klen == 0)
        t.kbase = std::max(at, mark);
    std::uint64_t next = t.kbase + t.klen; // the first byte not kept yet
    if (t.keepfail || end <= next)
        return;
    if (!keepput(t, t.tapbuf + from + (next - at), end - next)) {
        t.keepfail = true;
        keepclear(t);
    }
}

// The next block of the bytes kept, from rpos, for the walk to go through as it goes through
// libarchive's: in place where they are in memory, else read into kread.  False where they end:
// the replay is over, and the stream goes on after them (or a read of the file failed).
bool keepgive(tape &t, const unsigned char **p, std::size_t *n)
{
    if (t.rpos < t.kbase || t.rpos >= t.kbase + t.klen) {
        t.replay = false;
        t.tapeof = t.liveeof;
        return false;
    }
    std::uint64_t off = t.rpos - t.kbase;
    std::size_t slot = (t.kfirst + off / KEEPBLK) % KEEPMAX;
    std::size_t in = off % KEEPBLK;
    std::size_t k = std::min<std::uint64_t>(KEEPBLK - in, t.kbase + t.klen - t.rpos);
    if (slot < KEEPMEM) {
        *p = t.kmem[slot] + in;
    } else {
        k = std::min(k, IOSIZ);
        auto at = static_cast<off_t>((slot - KEEPMEM) * KEEPBLK + in);
        if (t.kread == nullptr)
            t.kread = static_cast<unsigned char *>(std::aligned_alloc(PAGE, IOSIZ));
        if (t.kread == nullptr || readall(t.kfd, t.kread, k, at) != static_cast<ssize_t>(k)) {
            t.taperr = errno != 0 ? errno : EIO;
            t.replay = false;
            t.tapeof = true;
            return false;
        }
        *p = t.kread;
    }
    *n = k;
    t.rpos += k;
    return true;
}

// Goes back to byte at, before what the buffer holds, where it is kept: all that the reader
// holds of the stream goes to the bytes kept first, so that they end where the stream goes on,
// and the reader is served from them from at on.  False where they do not reach back there.
bool keepback(tape &t, std::uint64_t at)
{
    if (!t.keepok || t.keepfail || t.klen == 0 || at < t.kbase)
        return false;
    if (!t.replay) {
        std::uint64_t held =
            t.tappos - (t.tapbeg - t.histbeg); // the first byte still in the buffer
        std::uint64_t end = t.kbase + t.klen;
        if (end < held)
            return false;
        std::size_t from = t.histbeg + static_cast<std::size_t>(end - held);
        if ((from < t.tapend && !keepput(t, t.tapbuf + from, t.tapend - from)) ||
            (t.tapsrc == SRC_PACK && t.pkleft > 0 && !keepput(t, t.pkrest, t.pkleft))) {
            t.keepfail = true;
            keepclear(t);
            return false;
        }
        t.liveeof = t.tapeof;
    }
    t.replay = true;
    t.rpos = at;
    t.tapeof = false;
    t.tapbuf = t.tapblk;
    t.tapbeg = t.tapend = t.histbeg = 0;
    t.pkblk = t.pkrest = nullptr;
    t.pklen = t.pkleft = 0;
    return true;
}

// The bytes left in tapbuf go to the room before the block in tapblk, where more can follow
// them (up to IOSIZ in all); with them, where bytes are kept, those from the place that the
// reader may go back to, where they fit, else they are kept.
void tohead(tape &t)
{
    std::size_t from = t.tapbeg;
    if (t.keepok) {
        std::size_t m = bufidx(t, keepmark(t));
        if (t.tapend - m <= HEAD)
            from = m;
        else
            keepsave(t, m, t.tapbeg);
    }
    std::size_t left = t.tapend - from;
    std::size_t to = left <= HEAD ? HEAD - left : 0;
    keeprec(t, t.tapblk, BLKSIZ);
    std::memmove(t.tapblk + to, t.tapbuf + from, left);
    t.tapbuf = t.tapblk;
    t.histbeg = to;
    t.tapbeg = to + (t.tapbeg - from);
    t.tapend = to + left;
}

// Asks libarchive for its next block, or takes the next of the bytes kept where the reader is
// served from them; false at the end of the image or where it failed.
bool pknext(tape &t)
{
    keeprec(t, t.pkblk, t.pklen); // the last block is gone
    t.pkblk = t.pkrest = nullptr;
    t.pklen = t.pkleft = 0;
    if (t.replay) {
        if (!keepgive(t, &t.pkblk, &t.pklen))
            return false;
        t.pkrest = t.pkblk;
        t.pkleft = t.pklen;
        return true;
    }
    int got = unpnext(t, &t.pkblk, &t.pklen);
    if (got <= 0) {
        t.pkbad = got < 0;
        t.tapeof = true;
        return false;
    }
    t.pkrest = t.pkblk;
    t.pkleft = t.pklen;
    return true;
}

// Makes the next need bytes of a packed image lie whole: where they lie in libarchive's block,
// there; where they cross its end, the rest of the block and as much of the next as they need
// are copied into tapblk, and the walk goes back into the block after them.
bool pkfill(tape &t, std::size_t need)
{
    for (;;) {
        std::size_t left = t.tapend - t.tapbeg;
        if (left >= need)
            return true;
        if (t.tapbuf != t.tapblk) { // the end of libarchive's block: its rest before what follows
            tohead(t);
        } else if (t.pkleft == 0) {
            if (!pknext(t))
                return false;
        } else if (left <= static_cast<std::size_t>(t.pkrest - t.pkblk) &&
                   !(t.keepok && bufidx(t, keepmark(t)) < t.tapbeg)) { // back into the block,
            // where the bytes left lie too (copied from it): else a scan that keeps a few
            // bytes left would go on copying them from it a byte at a time
            t.tapbuf = t.pkrest - left;
            t.tapbeg = t.histbeg = 0;
            t.tapend = left + t.pkleft;
            t.pkleft = 0;
        } else {
            if (t.tapbeg + need > BLKSIZ)
                tohead(t);
            std::size_t k = std::min(need - left, t.pkleft);
            std::memcpy(t.tapblk + t.tapend, t.pkrest, k);
            t.pkrest += k;
            t.pkleft -= k;
            t.tapend += k;
        }
    }
}

// Makes the next need bytes of the image (need at most IOSIZ) lie whole in the buffer, reading
// as many blocks as that takes; false when the image ends or fails before.  The last record's
// bytes, if they lie in the buffer, move to recbuf before it is reused.
bool fill(tape &t, std::size_t need)
{
    std::size_t left = t.tapend - t.tapbeg;
    if (left >= need)
        return true;
    if (t.replay && pkfill(t, need)) // where the bytes kept end, the stream's own follow
        return true;
    if (t.tapeof || t.tapblk == nullptr) // (none where it could not be obtained: taperr)
        return false;
    if (t.tapsrc == SRC_MAP)
        return mapwin(t, need);
    if (t.tapsrc == SRC_PACK)
        return pkfill(t, need);
    tohead(t);
    while (t.tapend - t.tapbeg < need) {
        ssize_t k = read(srcfd(t), t.tapblk + t.tapend, BLKSIZ - t.tapend);
        if (k > 0) {
            t.tapend += static_cast<std::size_t>(k);
        } else if (k < 0 && errno == EINTR) {
            continue;
        } else {
            t.taperr = k < 0 ? errno : 0;
            t.tapeof = true;
            return false;
        }
    }
    return true;
}

// The count whose 4 bytes begin at b, least significant first.
std::uint32_t cntval(const unsigned char *b)
{
    return b[0] | b[1] << 8U | b[2] << 16U | static_cast<std::uint32_t>(b[3]) << 24U;
}

// The TPC count whose 2 bytes begin at b.
std::uint32_t tpcval(const unsigned char *b)
{
    return b[0] | static_cast<std::uint32_t>(b[1]) << 8U;
}

void putcnt(unsigned char *p, std::uint32_t n, int size = CNTSIZ)
{
    for (int i = 0; i < size; ++i, n >>= 8U)
        p[i] = static_cast<unsigned char>(n & 0xFFU);
}

// A TPC count is traced as the 4-byte count of the same value: its two bytes, then two zeros.
void trcnt(tape &t, const unsigned char *b, int size = CNTSIZ)
{
    std::fprintf(t.trace, "getcnt(): byt1=%d, byt2=%d, byt3=%d, byt4=%d\r\n", b[0], b[1],
                 size > 2 ? b[2] : 0, size > 3 ? b[3] : 0);
}

// The gaps that the look-ahead for a tape mark stepped over where the buffer could not hold them
// all.  Gaps are no entries, but their counts are traced all the same, by the next read, where
// reading them would have traced them: gaprun[i] whole gaps, then a half gap, for each run but
// the last, which ends without one.  A pattern of gaps that needs more runs than there are is
// traced at once.  Owed only where counts are traced.
constexpr int GAPRUNS = TAPGAPRUNS;

// Traces the gaps owed.
void paygaps(tape &t)
{
    unsigned char gap[CNTSIZ];
    unsigned char half[CNTSIZ];
    putcnt(gap, CNT_GAP);
    putcnt(half, CNT_FHGAP);
    for (int i = 0; i < t.gapruns; ++i) {
        for (std::uint64_t k = 0; k < t.gaprun[i]; ++k)
            trcnt(t, gap);
        if (i + 1 < t.gapruns)
            trcnt(t, half);
    }
    t.gapruns = 0;
}

// Steps over the first n bytes of the buffer, gaps that the look-ahead went through.
void passgaps(tape &t, std::size_t n)
{
    for (std::size_t at = 0; (t.dbglvl & DBG_GETCNT) != 0 && at < n;) {
        if (t.gapruns == 0)
            t.gaprun[t.gapruns++] = 0;
        if (cntval(t.tapbuf + t.tapbeg + at) == CNT_GAP) {
            ++t.gaprun[t.gapruns - 1];
            at += CNTSIZ;
        } else {
            if (t.gapruns == GAPRUNS) {
                paygaps(t);
                t.gaprun[t.gapruns++] = 0;
            }
            t.gaprun[t.gapruns++] = 0;
            at += CNTSIZ / 2;
        }
    }
    t.tapbeg += n;
    t.tappos += n;
}

// Takes the next n bytes of the image as the record's bytes, where they lie; returns how many
// the image held.
std::size_t take(tape &t, std::size_t n)
{
    if (!fill(t, n))
        n = t.tapend - t.tapbeg;
    t.recdat = t.tapbuf + t.tapbeg;
    t.recoff = t.tappos;
    t.tapbeg += n;
    t.tappos += n;
    return n;
}

// Steps over the next n bytes of the image; returns how many it held.
std::uint64_t skip(tape &t, std::uint64_t n)
{
    std::uint64_t got = 0;
    while (got < n && fill(t, 1)) {
        std::size_t k = std::min<std::uint64_t>(n - got, t.tapend - t.tapbeg);
        t.tapbeg += k;
        t.tappos += k; // with tapbeg: where each byte of the buffer lies is known at every fill
        got += k;
    }
    return got;
}

// Says what a short read lost: the reason where the image failed, else eoftxt; an end of the
// image where eoftxt is none lost nothing.
void lost(tape &t, const char *eoftxt)
{
    if (t.pkbad)
        std::snprintf(t.tfrmsg, TFRMSGSIZ, "cannot decompress: %s", unperr(t));
    else if (t.taperr != 0)
        std::snprintf(t.tfrmsg, TFRMSGSIZ, "read error: %s", std::strerror(t.taperr));
    else if (t.tapcut != nullptr && t.tapeof)
        std::snprintf(t.tfrmsg, TFRMSGSIZ, "%s", t.tapcut);
    else if (eoftxt != nullptr)
        std::snprintf(t.tfrmsg, TFRMSGSIZ, "%s", eoftxt);
}

// Where the trailing count of a record of n bytes lies, given the bytes that follow its data (at
// least a count's worth, avail in all): right after the data, 0; after a filler byte, 1, for an
// odd length whose count is not repeated at once but one byte later; -1 where neither holds it.
// Where both places hold it, the layout without a filler wins, unless this image's records of
// odd length have shown a filler; and where only the place that they have not shown holds it,
// TRAIL_OTHER.
int trailat(const tape &t, const unsigned char *b, std::size_t avail, std::uint32_t lead,
            std::uint32_t n)
{
    bool bare = cntval(b) == lead;
    if ((n & 1U) == 0)
        return bare ? 0 : -1;
    bool pad = avail > CNTSIZ && cntval(b + 1) == lead;
    if (pad && (!bare || t.oddseen == ODD_PAD))
        return t.oddseen == ODD_BARE ? TRAIL_OTHER : 1;
    if (bare)
        return t.oddseen == ODD_PAD ? TRAIL_OTHER : 0;
    return -1;
}

// The record of n bytes whose data begin after its count of cnt bytes, and which takes step
// bytes of the image in all, lies whole in the buffer: taken where it lies.
inline void inplace(tape &t, std::size_t cnt, std::uint32_t n, std::size_t step, tfrstat &stat,
                    int &len)
{
    t.tfrmsg[0] = '\0';
    t.recpos = t.tappos;
    t.recoff = t.tappos + cnt;
    t.reclen = n;
    t.recdat = t.tapbuf + t.tapbeg + cnt;
    t.tapbeg += step;
    t.tappos += step;
    stat = TFR_OK;
    len = static_cast<int>(n);
}

// Most entries are a record of at most RECSIZ bytes that lies whole in the buffer, its counts
// included: takes one at once, unless its counts are to be traced; false for any other entry,
// which the slow path reads.  One for each layout.
inline bool inblk(tape &t, tfrstat &stat, int &len)
{
    std::size_t avail = t.tapend - t.tapbeg;
    if (avail < RECOVH || (t.dbglvl & DBG_GETCNT) != 0)
        return false;
    const unsigned char *b = t.tapbuf + t.tapbeg;
    std::uint32_t n = cntval(b);
    if (n - 1 >= RECSIZ || avail < n + RECOVH || ((n & 1U) != 0 && t.oddseen == ODD_ANY))
        return false; // the first records of odd length show the layout, the slow way
    int pad = trailat(t, b + CNTSIZ + n, avail - CNTSIZ - n, n, n);
    if (pad < 0)
        return false;
    inplace(t, CNTSIZ, n, n + RECOVH + pad, stat, len);
    return true;
}

inline bool tpcblk(tape &t, tfrstat &stat, int &len)
{
    std::size_t avail = t.tapend - t.tapbeg;
    if (avail < TPCSIZ || (t.dbglvl & DBG_GETCNT) != 0)
        return false;
    const unsigned char *b = t.tapbuf + t.tapbeg;
    std::uint32_t n = tpcval(b);
    std::size_t step = TPCSIZ + n + (n & 1U);
    if (n - 1 >= RECSIZ || avail < step)
        return false;
    inplace(t, TPCSIZ, n, step, stat, len);
    return true;
}

// Takes the data of a record of reclen bytes, of which the first RECSIZ are kept; false, with
// the status and the length to return, where the image ends inside them.
bool rddata(tape &t, tfrstat &stat, int &len)
{
    std::size_t keep = std::min<std::uint32_t>(t.reclen, RECSIZ);
    std::uint64_t got = take(t, keep);
    if (got == keep && t.reclen > keep)
        got += skip(t, t.reclen - keep);
    stat = t.reclen > keep ? TFR_TOBIG : TFR_OK;
    len = static_cast<int>(keep);
    if (got == t.reclen)
        return true;
    char txt[TFRMSGSIZ];
    std::snprintf(txt, sizeof txt, "tape image ends inside the record's data (%llu of %lu bytes)",
                  static_cast<unsigned long long>(got), static_cast<unsigned long>(t.reclen));
    lost(t, txt);
    t.bad = t.reclen <= CUTMAX ? BAD_CUT : BAD_ENTRY; // a length no record has is a broken count
    stat = TFR_EOT;
    len = static_cast<int>(std::min<std::uint64_t>(got, keep));
    return false;
}

// Reads one entry of the 4-byte layout.
// The leading count of the next entry, past any gaps; where the image ends first, status
// TFR_EOT.  One to three stray bytes at the end are padding, not a lost record, but with
// --salvage they are told as a count cut off.
std::uint32_t rdlead(tape &t, tfrstat &stat)
{
    std::uint32_t lead = 0;
    do {
        t.recpos = t.tappos;
        lead = getcnt(t, stat);
        if (stat == TFR_EOT) {
            lost(t, nullptr);
            if (t.tapsalv && t.pkbad) // a hole in the packing, which may go on after it
                t.bad = BAD_ENTRY;
            if (t.tapsalv && t.tappos > t.recpos && t.tfrmsg[0] == '\0' && t.recpos != t.mrkend) {
                std::snprintf(t.tfrmsg, TFRMSGSIZ,
                              "tape image ends inside a count (%llu of %d bytes)",
                              t.tappos - t.recpos, CNTSIZ);
                t.bad = BAD_CUT;
            }
            return 0;
        }
        if (lead == CNT_FHGAP) { // its 4 bytes lie whole in the buffer: step back over 2
            t.tapbeg -= CNTSIZ / 2;
            t.tappos -= CNTSIZ / 2;
        }
        if ((lead == CNT_GAP || lead == CNT_FHGAP) && t.recpos == t.mrkend)
            t.mrkend = t.tappos; // gaps after a tape mark are no entries
    } while (lead == CNT_GAP || lead == CNT_FHGAP);
    return lead;
}

// The entry whose count is lead is no record: a tape mark, a marker, or (with --salvage) a
// length that no writer makes, which read on through would take the rest of the image.  True,
// with its status, where it is one of them.
bool norec(tape &t, std::uint32_t lead, tfrstat &stat)
{
    if (lead == CNT_TMK) {
        t.mrkend = t.tappos;
        stat = TFR_EOF;
        return true;
    }
    if (lead >= CNT_MRK) {
        t.eomseen = lead == CNT_EOM;
        t.eomat = t.recpos;
        if (lead != CNT_EOM) {
            std::snprintf(t.tfrmsg, TFRMSGSIZ, "unknown tape image marker 0x%08lX",
                          static_cast<unsigned long>(lead));
            t.bad = BAD_ENTRY;
        }
        stat = TFR_EOT;
        return true;
    }
    if (t.tapsalv && (lead & CNT_ODD) != 0) {
        std::snprintf(t.tfrmsg, TFRMSGSIZ,
                      "a record length of %lu bytes, which no writer makes: a broken count",
                      static_cast<unsigned long>(lead & CNT_LEN));
        t.bad = BAD_ENTRY;
        stat = TFR_INV;
        return true;
    }
    return false;
}

int oddfirst(tape &t, tapodd saw, int pad);
void lookpast(tape &t, std::uint32_t lead);

int rdrec(tape &t, tfrstat &stat)
{
    paygaps(t);
    std::uint32_t lead = rdlead(t, stat);
    if (stat == TFR_EOT || norec(t, lead, stat))
        return 0;
    if ((lead & CNT_ERR) != 0)
        std::snprintf(t.tfrmsg, TFRMSGSIZ, "marked as read with an error on the original tape");

    t.reclen = lead & CNT_LEN;
    lookpast(t, lead);
    int len = 0;
    tfrstat kept = TFR_OK;
    if (!rddata(t, kept, len)) {
        stat = kept;
        return len;
    }

    // An odd length may be followed by a filler byte: where the count is repeated only after it,
    // the filler is stepped over, and the count after it is the one taken (and traced).
    const unsigned long long at = t.tappos;                  // where the trailing count is due
    bool late = (t.reclen & 1U) != 0 && fill(t, CNTSIZ + 1); // a count one byte later was there too
    std::uint32_t later = late ? cntval(t.tapbuf + t.tapbeg + 1) : 0;
    int pad =
        fill(t, CNTSIZ) ? trailat(t, t.tapbuf + t.tapbeg, t.tapend - t.tapbeg, lead, t.reclen) : -1;
    if (pad == 1) {
        ++t.tapbeg;
        ++t.tappos;
    }
    std::uint32_t trail = getcnt(t, stat);
    if (stat == TFR_EOT) {
        lost(t, "tape image ends before the trailing count");
        t.bad = BAD_CUT;
        stat = TFR_INV;
        return 0;
    }
    if ((t.reclen & 1U) != 0 && t.oddseen == ODD_ANY && trail == lead)
        pad = oddfirst(t, pad == 1 ? ODD_PAD : !late || later != lead ? ODD_BARE : ODD_ANY, pad);
    if (pad == TRAIL_OTHER) { // a byte of the record lost, or one put in
        t.bad = BAD_ENTRY;
        std::snprintf(t.tfrmsg, TFRMSGSIZ,
                      t.oddseen == ODD_PAD
                          ? "trailing count %lu right after the data, where this "
                            "image's records of odd length have a filler byte first"
                          : "trailing count %lu after a filler byte, where this "
                            "image's records of odd length have none",
                      static_cast<unsigned long>(lead));
        stat = TFR_INV;
        return 0;
    }
    if (trail != lead) {
        t.bad = BAD_ENTRY;
        if (late)
            std::snprintf(t.tfrmsg, TFRMSGSIZ,
                          "trailing count differs from leading count %lu: %lu at byte %llu, %lu "
                          "at byte %llu after a filler byte",
                          static_cast<unsigned long>(lead), static_cast<unsigned long>(trail), at,
                          static_cast<unsigned long>(later), at + 1);
        else
            std::snprintf(t.tfrmsg, TFRMSGSIZ, "trailing count %lu differs from leading count %lu",
                          static_cast<unsigned long>(trail), static_cast<unsigned long>(lead));
        stat = TFR_INV;
        return 0;
    }
    stat = kept;
    return len;
}

// Reads one entry of the TPC layout.  With no trailing count, a broken record cannot be told;
// only one that runs past the end of the image.
int rdtpc(tape &t, tfrstat &stat)
{
    t.recpos = t.tappos;
    std::uint32_t n = getcnt(t, stat);
    if (stat == TFR_EOT) {
        lost(t, nullptr); // a stray byte is padding, not a lost record
        return 0;
    }
    if (n == CNT_TMK) {
        t.mrkend = t.tappos;
        stat = TFR_EOF;
        return 0;
    }
    if (n == TPC_EOM) {
        t.eomseen = true;
        t.eomat = t.recpos;
        stat = TFR_EOT;
        return 0;
    }
    t.reclen = n;
    int len = 0;
    if (rddata(t, stat, len))
        skip(t, n & 1U); // the filler; an image that ends without it lost nothing
    return len;
}

// How an image is laid out is decided from its first bytes, which only the first IOSIZ bytes
// (of the image as decompressed) decide: a pipe cannot be read twice.
constexpr std::size_t PEEKSIZ = 262;                  // bytes that show every packing known
constexpr std::size_t TPCWIN = std::size_t{1} << 16U; // the entries that must all be valid TPC

// The first entry of the image (past any gaps) is valid in the 4-byte layout: a record whose
// trailing count matches, right after its data or after a filler byte, or a marker that is
// known.  An image of no entry at all (empty, or 1 to 3 stray bytes) is an empty tape.  A record
// whose trailing count lies beyond the first IOSIZ bytes is not taken as valid here.
bool simhok(tape &t)
{
    std::size_t at = 0;
    std::uint32_t lead = 0;
    for (;;) {
        if (at + CNTSIZ > IOSIZ || !fill(t, at + CNTSIZ))
            return true; // nothing but gaps
        lead = cntval(t.tapbuf + t.tapbeg + at);
        if (lead == CNT_GAP)
            at += CNTSIZ;
        else if (lead == CNT_FHGAP)
            at += CNTSIZ / 2;
        else
            break;
    }
    if (lead == CNT_TMK || lead == CNT_EOM)
        return true;
    if (lead >= CNT_MRK)
        return false;
    std::uint64_t trail = at + CNTSIZ + std::uint64_t{lead & CNT_LEN}; // where its count is due
    if (trail + CNTSIZ > IOSIZ)
        return false;
    fill(t, std::min<std::uint64_t>(trail + CNTSIZ + 1, IOSIZ));
    std::size_t avail = t.tapend - t.tapbeg;
    return avail >= trail + CNTSIZ &&
           trailat(t, t.tapbuf + t.tapbeg + trail, avail - trail, lead, lead & CNT_LEN) >= 0;
}

// Every entry that begins in the first TPCWIN bytes is valid in TPC, up to an end of the medium
// (0xFFFF, whatever follows it: what an append that was stopped had written after it): it fits
// in the image; and the first is a record of HDRSIZ bytes.  Or the end of the medium comes first,
// and stands for that record's count: an append to an empty image stopped before it wrote it.
bool tpcok(tape &t)
{
    if (!fill(t, TPCSIZ))
        return false;
    bool held = tpcval(t.tapbuf + t.tapbeg) == TPC_EOM;
    if (!held && tpcval(t.tapbuf + t.tapbeg) != HDRSIZ)
        return false;
    for (std::size_t at = 0; at < TPCWIN && fill(t, at + TPCSIZ);) {
        std::uint32_t n = at == 0 && held ? HDRSIZ : tpcval(t.tapbuf + t.tapbeg + at);
        if (n == TPC_EOM)
            return true;
        at += TPCSIZ;
        if (n != CNT_TMK && !fill(t, at + n))
            return false;
        at += n + (n & 1U);
    }
    return true; // the image ended, or a stray byte was left
}

// The 4-byte layout from the second entry on, where the first is broken in it (below).
enum { ON_NONE, ON_SOME, ON_ALL };
int simhon(tape &t);

// A compressed image, or an archive, is read on through libarchive, which is handed the bytes
// taken already; where the image comes from a file, libarchive reads it again from its start.
// Returns why the image cannot be read so, or null.
const char *unpack(tape &t)
{
    struct stat st = {};
    int fd = fileno(t.tapfp);
    bool seekable = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // The image begins where the descriptor stood (standard input may be a file read in part).
    off_t at = t.tapsrc == SRC_MAP ? 0 : lseek(fd, 0, SEEK_CUR);
    off_t base = at - static_cast<off_t>(t.tapend - t.tapbeg);
    seekable = seekable && at >= 0 && base >= 0;
    const char *why =
        unpopen(t, fd, seekable ? base : -1, t.tapbuf + t.tapbeg, t.tapend - t.tapbeg);
    unmap(t);
    t.tapsrc = SRC_PACK;
    t.tapbeg = t.tapend = 0;
    t.tapeof = why != nullptr;
    return why;
}

// Looks at the start of the image, once, before its first read: what it is packed in, to be
// read through from here on.  False where it cannot be read so, tfrmsg saying why.
bool unwrap(tape &t)
{
    t.tapgo = true;
    if (t.tapsrc == SRC_PACK) // the next file of an archive, unpacked as the first was
        return true;
    fill(t, PEEKSIZ);
    bool can = false;
    t.packnm = t.tapraw ? nullptr : packof(t.tapbuf + t.tapbeg, t.tapend - t.tapbeg, &can);
    // A tape whose first record happens to hold a packing's mark (a tar's "ustar" at byte 257
    // lies in the first data record) is a tape: no packed image begins with a valid entry.  (One
    // of fewer bytes than a count holds no entry, and stays what its mark says.)
    if (t.packnm != nullptr && fill(t, CNTSIZ) && (simhok(t) || tpcok(t)))
        t.packnm = nullptr;
    t.packno = t.packnm != nullptr && !can;
    if (t.packnm != nullptr && can) {
        if (const char *why = unpack(t))
            std::snprintf(t.tfrmsg, TFRMSGSIZ, "%s", why);
    } else if (t.tapmbr != nullptr) {
        std::snprintf(t.tfrmsg, TFRMSGSIZ, "--member=%s: the image is not an archive", t.tapmbr);
    }
    t.nonetape = t.tfrmsg[0] != '\0';
    return !t.nonetape;
}

// Then, how its records lie.  False where it cannot be read as a tape at all.
bool tapstart(tape &t)
{
    if (!unwrap(t))
        return false;
    fill(t, sizeof t.first);
    t.nfirst = std::min(sizeof t.first, t.tapend - t.tapbeg);
    std::memcpy(t.first, t.tapbuf + t.tapbeg, t.nfirst);
    if (t.tapfmt != LAY_AUTO) {
        t.taptpc = t.tapfmt == LAY_TPC;
    } else if (!simhok(t)) {
        t.taptpc = tpcok(t);
        int on = t.taptpc ? simhon(t) : ON_NONE;
        if (on == ON_ALL)
            t.howlaid = "the first entry is broken in the 4-byte layout, and valid in TPC, but the "
                        "entries after it are valid in the 4-byte layout: read in it (--format=tpc "
                        "reads it as TPC)";
        else if (on == ON_SOME)
            t.howlaid = "the first entry is broken in the 4-byte layout, and the first 64 KiB are "
                        "valid TPC: read as TPC (--format=simh reads it in the 4-byte layout)";
        t.taptpc = t.taptpc && on != ON_ALL;
        t.guess = !t.taptpc && on != ON_ALL;
    }
    // A stream is not read twice: what reading on past damage may go back to is kept.  (In TPC it
    // never goes back: no place can be told to read again.)
    t.keepok =
        t.tapsalv && !t.taptpc && (t.tapsrc == SRC_PACK || (t.tapsrc == SRC_READ && t.fdbase < 0));
    return true;
}

// The first read of an image read in the 4-byte layout for want of another lost its first
// entry: the image is no tape, and that is what is told.
void noimage(tape &t)
{
    if (t.packno) {
        std::snprintf(t.tfrmsg, TFRMSGSIZ,
                      "compressed with %s, which this build of kelmor cannot read", t.packnm);
    } else {
        char hex[3 * sizeof t.first] = "";
        for (std::size_t i = 0; i < t.nfirst; ++i)
            std::snprintf(hex + 3 * i, sizeof hex - 3 * i, "%02x ", t.first[i]);
        hex[t.nfirst > 0 ? 3 * t.nfirst - 1 : 0] = '\0';
        std::snprintf(t.tfrmsg, TFRMSGSIZ,
                      "not a tape image in a layout kelmor reads (4-byte counts, padded or not, "
                      "or TPC): first bytes %s",
                      hex);
    }
    t.nonetape = true;
}

bool readson(tape &t);

// Reads one entry, the slow way; getrec traces whichever way this ends.
int rdent(tape &t, tfrstat &stat)
{
    if (t.startno) { // its start was looked at before, and cannot be read: tfrmsg says why
        t.startno = false;
        t.recdat = nullptr;
        t.reclen = 0;
        t.recpos = t.tappos;
        stat = TFR_EOT;
        return 0;
    }
    t.tfrmsg[0] = '\0';
    t.recdat = nullptr; // the last record's bytes are no longer wanted
    t.reclen = 0;
    t.bad = BAD_NONE;
    t.eomseen = false;
    if (!t.tapgo && !tapstart(t)) {
        t.recpos = t.tappos;
        stat = TFR_EOT;
        return 0;
    }
    int len = t.taptpc ? rdtpc(t, stat) : rdrec(t, stat);
    if (t.guess && (stat == TFR_EOT || stat == TFR_INV) && t.tfrmsg[0] != '\0' && t.taperr == 0 &&
        !t.pkbad && !t.tapsalv) {           // where the rest may read, it is looked for first
        t.noneon = !t.packno && readson(t); // a tape that junk at its start hides
        noimage(t);
    }
    t.guess = false;
    return len;
}

// Reading on past damage.  A place where the image reads again is a valid entry followed by two
// more, or by the end of the image: a record whose trailing count matches (right after its data
// or after a filler byte, as this image's records of odd length have it), a tape mark, a gap or
// the end of the medium.  Three of them without a record among them are not enough, nor are tape
// marks alone up to the image's end, unless the medium ends after them: any run of zero bytes,
// as the fill at the end of a file's last record, reads as tape marks.  The records
// looked at for it are those of a plausible length, up to CUTMAX bytes, which lie whole in the next
// IOSIZ bytes.  Every place that could be one has a count whose last byte is 0, 0x80 (a record read
// with an error) or 0xFF (a marker): only there is the full check made.
enum { ENT_BAD, ENT_OK, ENT_END };
constexpr std::size_t ENT_EOM = ~std::size_t{0}; // after the end of the medium: no more

// The entry at byte at past the reader's place, and where the one after it begins.
int entat(tape &t, std::size_t at, std::size_t *next)
{
    if (at + CNTSIZ > IOSIZ)
        return ENT_BAD;
    if (!fill(t, at + CNTSIZ))
        return ENT_END;
    std::uint32_t c = cntval(t.tapbuf + t.tapbeg + at);
    *next = at + CNTSIZ;
    if (c == CNT_TMK || c == CNT_GAP)
        return ENT_OK;
    if (c == CNT_FHGAP) {
        *next = at + CNTSIZ / 2;
        return ENT_OK;
    }
    if (c == CNT_EOM) {
        *next = ENT_EOM;
        return ENT_OK;
    }
    std::uint32_t n = c & CNT_LEN;
    if (c >= CNT_MRK || (c & CNT_ODD) != 0 || n == 0 || n > CUTMAX)
        return ENT_BAD;
    std::size_t trail = at + CNTSIZ + n;
    if (trail + CNTSIZ + 1 > IOSIZ || !fill(t, trail + CNTSIZ))
        return ENT_BAD;
    fill(t, trail + CNTSIZ + 1); // a filler byte's place, where the image holds it
    int pad = trailat(t, t.tapbuf + t.tapbeg + trail, t.tapend - t.tapbeg - trail, c, n);
    *next = trail + CNTSIZ + static_cast<std::size_t>(pad);
    return pad >= 0 ? ENT_OK : ENT_BAD;
}

// How the records of odd length after the reader's place lie, where the next ODDLOOK of them
// that show it (in the next IOSIZ bytes, read on as far as they read) all show one way; else
// ODD_ANY.
tapodd oddahead(tape &t)
{
    constexpr int ODDLOOK = 2;
    tapodd how = ODD_ANY;
    std::size_t at = 0;
    for (int seen = 0; seen < ODDLOOK;) {
        std::size_t next = 0;
        if (entat(t, at, &next) != ENT_OK || next == ENT_EOM)
            return ODD_ANY;
        std::uint32_t n = cntval(t.tapbuf + t.tapbeg + at) & CNT_LEN;
        if (next - at > CNTSIZ && (n & 1U) != 0) {
            tapodd h = next - at == n + RECOVH ? ODD_BARE : ODD_PAD;
            if (how != ODD_ANY && h != how)
                return ODD_ANY;
            how = h;
            ++seen;
        }
        at = next;
    }
    return how;
}

// The first record of odd length to show how this image's lie (saw; ODD_ANY where it reads both
// ways), its trailing count where pad says: unless the records after it show the other way, it
// decides, else it is the one that lost a byte or gained one (TRAIL_OTHER).
int oddfirst(tape &t, tapodd saw, int pad)
{
    tapodd other = saw == ODD_PAD ? ODD_BARE : ODD_PAD;
    bool lone = saw != ODD_ANY && oddahead(t) == other;
    t.oddseen = lone ? other : saw;
    return lone ? TRAIL_OTHER : pad;
}

// The image reads again at byte from past the reader's place.
bool readsat(tape &t, std::size_t from = 0)
{
    std::size_t at = from;
    bool rec = false; // a record among them
    for (int i = 0; i < 3; ++i) {
        std::size_t next = 0;
        int e = entat(t, at, &next);
        if (e != ENT_OK)
            return e == ENT_END && rec;
        if (next == ENT_EOM)
            return true;
        rec = rec || next - at > CNTSIZ;
        at = next;
    }
    return rec;
}

// Without --salvage, a stream cannot be gone back in to look past damage once its bytes are
// gone: a record whose count the reader has just taken, and which does not lie whole in the next
// IOSIZ bytes, its trailing count where this image's records have it, is looked past before its
// bytes are read, from the byte after its count's first, for readson.
void lookpast(tape &t, std::uint32_t lead)
{
    if (t.tapsalv || !(t.tapsrc == SRC_PACK || (t.tapsrc == SRC_READ && t.fdbase < 0)))
        return;
    std::size_t n = t.reclen;
    if (n + CNTSIZ + 1 <= IOSIZ && fill(t, n + CNTSIZ)) {
        fill(t, n + CNTSIZ + 1);
        int pad = trailat(t, t.tapbuf + t.tapbeg + n, t.tapend - t.tapbeg - n, lead, n);
        if (pad == 0 || pad == 1)
            return;
    }
    std::size_t back = std::min<std::size_t>(CNTSIZ - 1, t.tapbeg - t.histbeg);
    t.tapbeg -= back; // (the buffer keeps what lies from tapbeg on, wherever it moves it)
    t.tappos -= back;
    bool found = false;
    for (std::size_t at = 0; !found && at + CNTSIZ <= IOSIZ && fill(t, at + CNTSIZ); ++at) {
        unsigned char last = t.tapbuf[t.tapbeg + at + CNTSIZ - 1]; // as tapfind looks
        found = (last == 0 || last == 0x80 || last == 0xFF) && readsat(t, at);
    }
    t.tapbeg += back;
    t.tappos += back;
    t.lookat = t.recpos;
    t.lookon = found;
}

// Where the first entry is broken in the 4-byte layout and valid in TPC, the same bytes begin a
// record of HDRSIZ bytes in both: how the 4-byte layout reads on from the entry after it, up to
// TPCWIN.  Valid to there (or to the image's end, or an end of the medium), the image is a
// damaged 4-byte one; valid for a few records before it fails, the first entry alone cannot
// tell.  Either way only with a few records among the entries: TPC data read so may hold one.
int simhon(tape &t)
{
    constexpr int RECSON = 3; // records that must read in the 4-byte layout
    std::size_t at = CNTSIZ + HDRSIZ + CNTSIZ;
    int recs = 0;
    for (;;) {
        std::size_t next = 0;
        int e = at < TPCWIN ? entat(t, at, &next) : ENT_END;
        if (e != ENT_OK || next == ENT_EOM)
            return recs < RECSON ? ON_NONE : e == ENT_BAD ? ON_SOME : ON_ALL;
        recs += next - at > CNTSIZ ? 1 : 0;
        at = next;
    }
}

// Steps on from the reader's place to the first place where the image reads again; false where
// the image ends first, all of it taken, or where the place would lie at limit or beyond.
bool tapfind(tape &t, std::uint64_t limit = ~std::uint64_t{0})
{
    for (;;) {
        t.kfloor = t.tappos; // no going back behind the scan
        if (t.tappos >= limit)
            return false;
        if (!fill(t, CNTSIZ)) {
            t.tappos += t.tapend - t.tapbeg;
            t.tapbeg = t.tapend;
            return false;
        }
        const unsigned char *b = t.tapbuf + t.tapbeg + CNTSIZ - 1; // the last byte of each count
        std::size_t n = t.tapend - t.tapbeg - (CNTSIZ - 1);
        std::size_t i = 0;
        while (i < n && b[i] != 0 && b[i] != 0x80 && b[i] != 0xFF)
            ++i;
        t.tapbeg += i;
        t.tappos += i;
        t.kfloor = t.tappos;
        if (i < n && readsat(t))
            return true;
        if (i < n) {
            ++t.tapbeg;
            ++t.tappos;
        }
    }
}

// Goes back to byte at of the image, not ahead of the reader: in the buffer, where the bytes are
// still there, else where the image can be sought in (a mapped image always can), else where a
// stream's bytes were kept.  False where it can do none of them: the reader stays.
bool tapback(tape &t, unsigned long long at)
{
    std::uint64_t back = t.tappos - at;
    if (back <= t.tapbeg - t.histbeg) {
        t.tapbeg -= back;
    } else if (t.tapsrc == SRC_MAP) {
        unmap(t);
        t.winat = at;
        t.tapbeg = t.tapend = t.histbeg = 0;
        t.tapeof = false;
    } else if (t.tapsrc == SRC_READ && t.fdbase >= 0 &&
               lseek(srcfd(t), t.fdbase + static_cast<off_t>(at), SEEK_SET) >= 0) {
        t.tapbeg = t.tapend = t.histbeg = 0;
        t.tapeof = false;
    } else if (!keepback(t, at)) {
        return false;
    }
    t.tappos = at;
    return true;
}

// Without --salvage, after a read that found damage: whether --salvage would read on past it, as
// far as a look ahead over the bytes the reader has, and TAPWIN more, can tell.  Reading is over
// then: the reader is left where the look ended, but for the count of the bytes read.
bool readson(tape &t)
{
    unsigned long long was = t.tappos;
    std::uint64_t limit = std::max<std::uint64_t>(t.tappos, t.recpos + 1) + TAPWIN;
    if (!tapback(t, t.recpos + 1) && t.lookat == t.recpos) // a stream: as looked at before
        return t.lookon;
    bool found = !t.taptpc && tapfind(t, limit);
    t.tappos = was;
    return found;
}

} // namespace

tapbad tapdamage(const tape &t)
{
    return t.bad;
}

int tapcutlen(const tape &t, tfrstat stat, int len)
{
    if (t.bad != BAD_CUT)
        return -1;
    return stat == TFR_INV ? static_cast<int>(std::min<std::uint32_t>(t.reclen, RECSIZ)) : len;
}

bool tapresume(tape &t, unsigned long long *to)
{
    // A hole in the decompressed bytes, read on past where the packing goes on after it.
    if (t.tapsrc == SRC_PACK && t.pkbad && unpagain(t)) {
        t.pkbad = false;
        t.tapeof = false;
    }
    t.recdat = nullptr;
    t.gapruns = 0; // traces owed for gaps behind the place read on from are not owed
    tapback(t, t.recpos + 1);
    bool found = !t.taptpc && tapfind(t);
    if (t.taptpc) // its records carry no trailing count: no place can be told to read again
        skip(t, ~std::uint64_t{0});
    *to = t.tappos;
    return found;
}

bool tapnextmember(tape &t, char *why, std::size_t size)
{
    if (t.cpfd >= 0) { // the last file was read from its copy: the next from the archive again
        close(t.cpfd);
        t.cpfd = -1;
        t.tapsrc = SRC_PACK;
    }
    if (t.tapsrc != SRC_PACK || !unpnextmember(t, why, size))
        return false;
    // The reader starts again, on the file's first byte; the packing stays as it was found.
    t.tappos = t.recpos = t.recoff = 0;
    t.reclen = 0;
    t.tapbuf = t.tapblk;
    t.tapbeg = t.tapend = t.histbeg = 0;
    t.tapeof = false;
    t.taperr = 0;
    t.recdat = nullptr;
    t.gapruns = 0;
    t.bad = BAD_NONE;
    t.pkblk = t.pkrest = nullptr;
    t.pklen = t.pkleft = 0;
    t.pkbad = false;
    t.tapgo = t.taptpc = t.guess = t.nonetape = t.startno = false;
    t.nfirst = 0;
    t.lookat = ~0ULL;
    return true;
}

void tapnotape(tape &t)
{
    noimage(t);
}

bool tapreads(tape &t)
{
    return t.nonetape ? t.noneon : readson(t);
}

const char *tapguess(const tape &t)
{
    return t.howlaid;
}

bool tapbare(const tape &t)
{
    return !t.taptpc && t.oddseen == ODD_BARE;
}

bool tappast(tape &t, unsigned long long *at, unsigned long long *n)
{
    if (!t.eomseen)
        return false;
    struct stat st = {};
    std::uint64_t after = 0;
    t.keepok = false; // nothing after it is read as the tape
    if (t.tapsrc == SRC_MAP) {
        after = t.tapsiz > t.tappos ? t.tapsiz - t.tappos : 0;
    } else if (t.tapsrc == SRC_READ && t.fdbase >= 0 && !t.replay && fstat(srcfd(t), &st) == 0 &&
               S_ISREG(st.st_mode)) {
        auto end = static_cast<std::uint64_t>(std::max<off_t>(st.st_size - t.fdbase, 0));
        after = end > t.tappos ? end - t.tappos : 0;
    } else { // a stream: counted to its end
        unsigned long long was = t.tappos;
        after = skip(t, ~std::uint64_t{0});
        t.tappos = was;
    }
    *at = t.eomat;
    *n = after;
    return after > 0;
}

bool tapmarks(tape &t, unsigned long long *to)
{
    t.recdat = nullptr;
    std::size_t size = t.taptpc ? TPCSIZ : CNTSIZ;
    bool more = fill(t, size);
    for (; more; more = fill(t, size)) {
        const unsigned char *b = t.tapbuf + t.tapbeg;
        std::uint32_t c = t.taptpc ? tpcval(b) : cntval(b);
        std::size_t step = c == CNT_TMK || (!t.taptpc && c == CNT_GAP) ? size
                           : !t.taptpc && c == CNT_FHGAP               ? CNTSIZ / 2
                                                                       : 0;
        if (step == 0)
            break;
        t.tapbeg += step;
        t.tappos += step;
        t.kfloor = t.tappos; // nothing behind is gone back to
    }
    t.mrkend = t.tappos;
    *to = t.tappos;
    return more;
}

void tapinit(tape &t, FILE *fp)
{
    unmap(t);
    unpclose(t);
    t.tapsrc = SRC_READ;
    t.pkblk = t.pkrest = nullptr;
    t.pklen = t.pkleft = 0;
    t.pkbad = false;
    t.winat = 0;
    t.tapfp = fp;
    t.tappos = t.recpos = t.recoff = 0;
    t.reclen = 0;
    t.tapbeg = t.tapend = t.histbeg = 0;
    t.tapeof = fp == nullptr;
    t.taperr = 0;
    t.recdat = nullptr;
    t.gapruns = 0;
    t.bad = BAD_NONE;
    t.fdbase = fp != nullptr ? lseek(fileno(fp), 0, SEEK_CUR) : -1;
    t.tapgo = t.taptpc = t.guess = t.nonetape = t.noneon = t.packno = t.startno = false;
    t.packnm = t.howlaid = nullptr;
    if (t.cpfd >= 0)
        close(t.cpfd);
    t.cpfd = -1;
    t.oddseen = ODD_ANY;
    t.eomseen = false;
    t.eomat = t.mrkend = 0;
    t.lookat = ~0ULL;
    t.keepok = t.keepfail = t.replay = t.liveeof = false;
    keepclear(t);
    t.kbase = t.kfloor = t.rpos = 0;
    for (unsigned char *&m : t.kmem) // what was obtained for keeping bytes goes back
        m = (std::free(m), nullptr);
    t.kread = (std::free(t.kread), nullptr);
    if (t.kfd >= 0)
        close(t.kfd);
    t.kfd = -1;
    t.nfirst = 0;
    // The buffer is obtained for an image, and given back with it.
    if (fp == nullptr)
        t.tapblk = (std::free(t.tapblk), nullptr);
    else if (t.tapblk == nullptr)
        t.tapblk = static_cast<unsigned char *>(std::aligned_alloc(PAGE, BLKSIZ));
    t.tapbuf = t.tapblk != nullptr ? t.tapblk : t.recbuf;
    if (fp != nullptr && t.tapblk == nullptr) {
        t.taperr = ENOMEM;
        t.tapeof = true;
    }
}

tape::~tape()
{
    tapclose(*this);
}

const char *const laynames[] = {"auto", "simh", "tpc"};

const char *layname(taplay lay)
{
    return laynames[lay];
}

bool laynamed(const char *name, taplay *lay)
{
    for (int i = LAY_AUTO; i <= LAY_TPC; ++i) {
        if (std::strcmp(name, laynames[i]) == 0) {
            *lay = static_cast<taplay>(i);
            return true;
        }
    }
    return false;
}

int tapbytes(tape &t, const unsigned char **p, std::size_t *n)
{
    t.tfrmsg[0] = '\0';
    if (!t.tapgo && !unwrap(t))
        return -1;
    if (t.packno) { // its bytes as they lie are not the tape's
        noimage(t);
        return -1;
    }
    if (!fill(t, 1)) {
        lost(t, nullptr);
        return t.tfrmsg[0] != '\0' ? -1 : 0;
    }
    *p = t.tapbuf + t.tapbeg;
    *n = t.tapend - t.tapbeg;
    t.tappos += *n;
    t.tapbeg = t.tapend;
    return 1;
}

tapfirst taprule(tape &t)
{
    if (!t.tapgo)
        t.tfrmsg[0] = '\0';         // as the first read has it
    if (!t.tapgo && !tapstart(t)) { // nothing of it is read: the first read tells why
        t.startno = true;
        t.tapbeg = t.tapend;
        t.tapeof = true;
        return TF_TAPE;
    }
    if (t.tapfmt != LAY_AUTO || t.packno || t.taptpc)
        return TF_TAPE;
    if (t.guess)
        return TF_NONE;
    for (std::size_t at = 0; at + CNTSIZ <= IOSIZ && fill(t, at + CNTSIZ);) { // past any gaps
        std::uint32_t c = cntval(t.tapbuf + t.tapbeg + at);
        if (c == CNT_GAP)
            at += CNTSIZ;
        else if (c == CNT_FHGAP)
            at += CNTSIZ / 2;
        else
            return c == CNT_TMK ? TF_MARK : TF_TAPE;
    }
    return TF_TAPE;
}

std::size_t tapahead(tape &t, const unsigned char **p)
{
    fill(t, IOSIZ);
    *p = t.tapbuf + t.tapbeg;
    return t.tapend - t.tapbeg;
}

bool tapplain(const tape &t, int *fd, unsigned long long *size)
{
    struct stat st = {};
    if (t.tapfp == nullptr || t.packnm != nullptr || t.tapsrc == SRC_PACK || t.cpfd >= 0 ||
        t.fdbase != 0 || fstat(fileno(t.tapfp), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    *fd = fileno(t.tapfp);
    *size = static_cast<unsigned long long>(st.st_size);
    return true;
}

void tapagain(tape &t, int fd)
{
    if (t.cpfd >= 0)
        close(t.cpfd);
    unmap(t);
    t.cpfd = fd;
    t.tapsrc = SRC_READ;
    t.fdbase = lseek(fd, 0, SEEK_SET) == 0 ? 0 : -1;
    t.tapbuf = t.tapblk != nullptr ? t.tapblk : t.recbuf;
    t.tapbeg = t.tapend = t.histbeg = 0;
    t.tappos = t.recpos = t.recoff = 0;
    t.recdat = nullptr;
    t.reclen = 0;
    t.pkblk = t.pkrest = nullptr;
    t.pklen = t.pkleft = 0;
    t.tapeof = t.tapblk == nullptr;
    t.taperr = t.tapblk == nullptr ? ENOMEM : 0;
    t.keepok = t.replay = t.liveeof = false; // the copy can be sought in: nothing is kept
    keepclear(t);
}

bool tapopen(tape &t, const char *name)
{
    tapclose(t);
    FILE *fp = std::fopen(name, "rb");
    tapinit(t, fp);
    return fp != nullptr;
}

bool tapmap(tape &t, const char *name)
{
    struct stat st = {};
    if (!tapopen(t, name))
        return false;
    if (t.tapblk != nullptr && fstat(fileno(t.tapfp), &st) == 0 && S_ISREG(st.st_mode)) {
        t.tapsrc = SRC_MAP;
        t.tapsiz = static_cast<std::uint64_t>(st.st_size);
        t.tapeof = t.tapsiz == 0;
    }
    return true;
}

int tapfail(const tape &t)
{
    return t.taperr;
}

bool tapnone(const tape &t)
{
    return t.nonetape;
}

taplay taplayout(const tape &t)
{
    return t.taptpc ? LAY_TPC : LAY_SIMH;
}

const char *tappack(const tape &t)
{
    return t.packnm;
}

void tapclose(tape &t)
{
    if (t.tapfp != nullptr)
        std::fclose(t.tapfp);
    tapinit(t, nullptr);
}

std::uint32_t getcnt(tape &t, tfrstat &stat)
{
    int size = t.taptpc ? TPCSIZ : CNTSIZ;
    stat = TFR_OK;
    if (!fill(t, static_cast<std::size_t>(size))) {
        t.tappos += t.tapend - t.tapbeg; // the stray bytes at the end are taken too
        t.tapbeg = t.tapend;
        stat = TFR_EOT;
        return 0;
    }
    const unsigned char *b = t.tapbuf + t.tapbeg;
    t.tapbeg += static_cast<std::size_t>(size);
    t.tappos += static_cast<std::size_t>(size);
    if ((t.dbglvl & DBG_GETCNT) != 0)
        trcnt(t, b, size);
    return t.taptpc ? tpcval(b) : cntval(b);
}

bool nxtmrk(tape &t)
{
    if (t.taptpc)
        return fill(t, TPCSIZ) && tpcval(t.tapbuf + t.tapbeg) == CNT_TMK;
    // Gaps are no entries: look through them all, taking nothing, so that the next read traces
    // them.  Those that the buffer cannot hold are stepped over, their traces owed.
    for (std::size_t at = 0;;) {
        if (at + CNTSIZ > IOSIZ) {
            passgaps(t, at);
            at = 0;
        }
        if (!fill(t, at + CNTSIZ))
            return false; // the end of the image
        std::uint32_t cnt = cntval(t.tapbuf + t.tapbeg + at);
        if (cnt == CNT_GAP)
            at += CNTSIZ;
        else if (cnt == CNT_FHGAP)
            at += CNTSIZ / 2;
        else
            return cnt == CNT_TMK;
    }
}

bool getdat(tape &t, int &len)
{
    tfrstat stat = TFR_OK;
    if ((t.dbglvl & (DBG_GETCNT | DBG_GETREC)) != 0 ||
        !(t.taptpc ? tpcblk(t, stat, len) : inblk(t, stat, len)))
        return false;
    t.bad = BAD_NONE;
    return true;
}

int getrun(tape &t, int len, int max, std::size_t *stride)
{
    auto n = static_cast<std::uint32_t>(len);
    std::size_t step = static_cast<std::size_t>(t.taptpc ? TPCSIZ : RECOVH) + n;
    *stride = step;
    if (len == HDRSIZ || (n & 1U) != 0 || max <= 0)
        return 0;
    const unsigned char *b = t.tapbuf + t.tapbeg;
    std::size_t room = std::min<std::size_t>((t.tapend - t.tapbeg) / step, max);
    std::size_t k = 0;
    if (t.taptpc)
        while (k < room && tpcval(b + k * step) == n)
            ++k;
    else
        while (k < room && cntval(b + k * step) == n && cntval(b + k * step + CNTSIZ + n) == n)
            ++k;
    t.tapbeg += k * step;
    t.tappos += k * step;
    return static_cast<int>(k);
}

int getrec(tape &t, tfrstat &stat)
{
    int len = 0;
    t.bad = BAD_NONE;
    if (!(t.taptpc ? tpcblk(t, stat, len) : inblk(t, stat, len)))
        len = rdent(t, stat);
    if ((t.dbglvl & DBG_GETREC) != 0)
        std::fprintf(t.trace, "getrec(): %-12s%5.5d\r\n", tfrnam[stat], len);
    return len;
}

// Writing: an entry laid out in memory, for the writer to write in large blocks.  A record of
// odd length is followed by a zero filler byte, in both layouts, as SIMH writes it; but not in
// the 4-byte layout where fill is not set, as another writer's records of odd length are.

std::size_t mkrec(unsigned char *p, const unsigned char *data, std::uint32_t n, taplay lay,
                  bool fill)
{
    unsigned char *at = p;
    putcnt(at, n, lay == LAY_TPC ? TPCSIZ : CNTSIZ);
    at += lay == LAY_TPC ? TPCSIZ : CNTSIZ;
    std::memcpy(at, data, n);
    at += n;
    if ((n & 1U) != 0 && (fill || lay == LAY_TPC))
        *at++ = 0;
    if (lay != LAY_TPC) {
        putcnt(at, n);
        at += CNTSIZ;
    }
    return static_cast<std::size_t>(at - p);
}

std::size_t mkeom(unsigned char *p, taplay lay)
{
    int size = lay == LAY_TPC ? TPCSIZ : CNTSIZ;
    putcnt(p, lay == LAY_TPC ? TPC_EOM : CNT_EOM, size);
    return static_cast<std::size_t>(size);
}

std::size_t mkmrk(unsigned char *p, taplay lay)
{
    int size = lay == LAY_TPC ? TPCSIZ : CNTSIZ;
    putcnt(p, CNT_TMK, size);
    return static_cast<std::size_t>(size);
}
