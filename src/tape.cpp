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
#include "kelmor.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

taplay tapfmt = LAY_AUTO;
bool tapsalv;
const char *tapmbr;
void (*tapsay)(const char *member);
void (*tapnote)(const char *line, bool lost);
bool tapraw;
const char *tapcut;

namespace {

constexpr std::size_t IOSIZ = TAPBLK;

const char *const tfrnam[] = {"TFR_OK", "TFR_INV", "TFR_TOBIG", "TFR_EOF", "TFR_EOT"};

// Where the bytes come from.  The image is read in blocks of IOSIZ bytes into one static
// buffer, and records and counts are taken from it where they lie: no stdio call and no copy per
// record, and nothing obtained per record.  The bytes [tapbeg, tapend) of the buffer are the
// next bytes of the image.  What is left of a block when the next one is wanted (a record cut at
// its end) moves into the room before the block, so that every block is read whole to the same
// page-aligned place.  A regular file may instead be looked at through mapped windows, and a
// compressed image is taken in the blocks that libarchive decompresses into; both are walked
// where they lie, as the buffer is.
enum source {
    SRC_READ, // a file or a pipe, read into tapblk
    SRC_MAP,  // a regular file, looked at through windows mapped into memory
    SRC_PACK, // a compressed image, or a file of an archive, in libarchive's blocks
};

constexpr std::size_t PAGE = 4096;
constexpr std::size_t HEAD = 4 * PAGE; // room for the rest of a record of up to RECSIZ bytes
alignas(PAGE) unsigned char tapblk[HEAD + IOSIZ];
const unsigned char *tapbuf = tapblk; // the block, a mapped window, or libarchive's block
std::size_t tapbeg;
std::size_t tapend;
std::size_t histbeg; // bytes from here up to tapbeg were taken, and are still there to go back to
off_t fdbase;        // where the image begins in its file, where it can be sought in; else -1
bool tapeof;         // the image has ended: nothing more is read from it
int taperr;          // the reason a read of the image failed, or 0
source tapsrc;

// The mapped image: no byte is copied, and memory holds one window.
std::uint64_t tapsiz; // its size
void *win;            // the window mapped, or none
std::uint64_t winat;  // where it begins in the image
std::size_t winlen;   // and its length; 0 where none is mapped

// The packed image: libarchive's last block, and the part of it not yet in tapbuf.
const unsigned char *pkblk;
std::size_t pklen;
const unsigned char *pkrest;
std::size_t pkleft;
bool pkbad; // libarchive failed: unperr says why

// What the last read found broken, for reading on past it (--salvage).
tapbad bad;

// How this image's records of odd length lie: an image is written by one writer in one layout,
// so once one of them has shown whether a filler byte follows its data, a later one that reads
// only the other way lost a byte or gained one.
enum oddlay {
    ODD_ANY,  // none has shown it yet
    ODD_BARE, // the trailing count right after the data
    ODD_PAD,  // one filler byte before it
};
oddlay oddseen;
constexpr int TRAIL_OTHER = -2; // trailat: the count lies only where this image's do not have it

// The end of the medium that the last read found, and what stands after the last tape mark.
bool eomseen;
unsigned long long eomat;
unsigned long long mrkend; // where the last tape mark ended: stray bytes there are padding

// Reading on past damage in a stream, which cannot be read twice: the bytes from the place the
// reader may go back to (keepmark) on, where they no longer lie in the buffer, are kept, in
// pieces: the first KEEPMEM of them in memory, the rest in an unlinked temporary file.  Going
// back, the reader is served from them, then from the stream again where they end.  No record
// that is read through is longer than a count's 24 bits of length, so a few pieces more than
// that hold all that is ever wanted; an intact image keeps nothing, as its records lie whole in
// the buffer.
constexpr std::size_t KEEPBLK = std::size_t{1} << 20U; // bytes of a piece
constexpr std::size_t KEEPMEM = 8;                     // pieces in memory
constexpr std::size_t KEEPMAX = 32;                    // pieces in all
bool keepok;                  // the source is a stream, read with --salvage: bytes are kept
bool keepfail;                // they could not be: the reader goes back no further than its buffer
unsigned char *kmem[KEEPMEM]; // the pieces in memory, obtained as they are first wanted
int kfd = -1;                 // the temporary file, made as it is first wanted
std::size_t kfirst;           // the slot of the first piece: slot i is kmem[i] or in the file
std::size_t kn;               // pieces in use
std::uint64_t kbase;          // the image's byte where the first piece begins
std::uint64_t klen;           // bytes kept from there
std::uint64_t kfloor;         // while the scan looks for a place to read again, its place
bool replay;                  // the reader is served from the pieces kept, from byte rpos
std::uint64_t rpos;
bool liveeof;                             // the stream had ended where the pieces kept end
alignas(PAGE) unsigned char kread[IOSIZ]; // bytes of a piece in the file, as they are served

// What the first read found.
bool tapgo;             // the image's start was looked at: its packing and its layout
bool taptpc;            // the records lie in the TPC layout
bool guess;             // read in the 4-byte layout for want of another: the first read tells
                        // whether the image is a tape at all
bool nonetape;          // the image holds no tape that kelmor reads
bool noneon;            // but reading on past its start, --salvage finds one
const char *howlaid;    // where the layout was guessed from a broken first entry: which, and
                        // how to read it in the other; else null
const char *packnm;     // the compression or archive the image came in, or null
bool packno;            // one that this build cannot read
unsigned char first[8]; // the image's first bytes, for the message that it is no tape
std::size_t nfirst;

// The last record's bytes, if they lie where the next bytes of the image are to go, move to
// recbuf first.
void keeprec(const unsigned char *from, std::size_t n)
{
    if (recdat >= from && recdat < from + n) {
        std::memcpy(recbuf, recdat, std::min<std::uint32_t>(reclen, RECSIZ));
        recdat = recbuf;
    }
}

void unmap()
{
    if (winlen != 0)
        munmap(win, winlen);
    win = nullptr;
    winlen = 0;
    tapbuf = tapblk;
}

// Maps the window that holds the next need bytes of a mapped image, from the page of the next
// byte on; false when the image ends or fails before.
bool mapwin(std::size_t need)
{
    keeprec(tapbuf, tapend);
    std::uint64_t at = winat + tapbeg; // the next byte's place in the file
    std::uint64_t from = at & ~std::uint64_t{PAGE - 1};
    std::size_t len = std::min<std::uint64_t>(TAPWIN, tapsiz - from);
    unmap();
    void *w = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fileno(tapfp),
                   static_cast<off_t>(from));
    if (w == MAP_FAILED) {
        taperr = errno;
        tapeof = true;
        tapbeg = tapend = 0;
        return false;
    }
    win = w;
    tapbuf = static_cast<const unsigned char *>(w);
    winat = from;
    winlen = len;
    tapbeg = at - from;
    tapend = len;
    histbeg = 0;
    tapeof = from + len == tapsiz; // the last window
    return tapend - tapbeg >= need;
}

// The place the reader may go back to, for reading on past damage: where the entry being read
// began, or while the scan looks for a place to read again, the scan's place.
std::uint64_t keepmark()
{
    return std::max<std::uint64_t>(recpos, kfloor);
}

// Where byte at of the image lies in tapbuf, held to the bytes there: from histbeg to tapbeg.
std::size_t bufidx(std::uint64_t at)
{
    std::uint64_t held = tappos - (tapbeg - histbeg); // the first byte still there
    if (at <= held)
        return histbeg;
    return at >= tappos ? tapbeg : tapbeg - static_cast<std::size_t>(tappos - at);
}

void keepclear()
{
    kfirst = kn = 0;
    klen = 0;
}

// Forgets the pieces that lie wholly before byte at, which going back never wants.
void keepdrop(std::uint64_t at)
{
    if (at >= kbase + klen) {
        keepclear();
        kbase = at;
        return;
    }
    for (; kbase + KEEPBLK <= at; --kn) {
        kbase += KEEPBLK;
        klen -= KEEPBLK;
        kfirst = (kfirst + 1) % KEEPMAX;
    }
}

// The n bytes at p, after those kept; false where they cannot be kept.
bool keepput(const unsigned char *p, std::size_t n)
{
    while (n > 0) {
        std::size_t j = klen / KEEPBLK;
        std::size_t off = klen % KEEPBLK;
        if (j == KEEPMAX)
            return false;
        std::size_t slot = (kfirst + j) % KEEPMAX;
        std::size_t k = std::min(n, KEEPBLK - off);
        if (slot < KEEPMEM) {
            if (kmem[slot] == nullptr)
                kmem[slot] = static_cast<unsigned char *>(std::malloc(KEEPBLK));
            if (kmem[slot] == nullptr)
                return false;
            std::memcpy(kmem[slot] + off, p, k);
        } else {
            const char *dir = nullptr;
            if (kfd < 0)
                kfd = tmpopen(&dir);
            if (kfd < 0 ||
                !writeall(kfd, p, k, static_cast<off_t>((slot - KEEPMEM) * KEEPBLK + off)))
                return false;
        }
        kn = j + 1;
        klen += k;
        p += k;
        n -= k;
    }
    return true;
}

// The bytes tapbuf[from, to), before tapbeg, are about to leave the buffer: those of them that
// going back may want, and that are not kept yet, are kept.  Where they cannot be, the reader
// goes back no further than its buffer from here on.
void keepsave(std::size_t from, std::size_t to)
{
    std::uint64_t at = tappos - (tapbeg - from); // where they lie in the image
    std::uint64_t end = tappos - (tapbeg - to);
    std::uint64_t mark = keepmark();
    keepdrop(mark);
    if (klen != 0 && at > kbase + klen) // what lies between is not wanted
        keepclear();
    if (klen == 0)
        kbase = std::max(at, mark);
    std::uint64_t next = kbase + klen; // the first byte not kept yet
    if (keepfail || end <= next)
        return;
    if (!keepput(tapbuf + from + (next - at), end - next)) {
        keepfail = true;
        keepclear();
    }
}

// The next block of the bytes kept, from rpos, for the walk to go through as it goes through
// libarchive's: in place where they are in memory, else read into kread.  False where they end:
// the replay is over, and the stream goes on after them (or a read of the file failed).
bool keepgive(const unsigned char **p, std::size_t *n)
{
    if (rpos < kbase || rpos >= kbase + klen) {
        replay = false;
        tapeof = liveeof;
        return false;
    }
    std::uint64_t off = rpos - kbase;
    std::size_t slot = (kfirst + off / KEEPBLK) % KEEPMAX;
    std::size_t in = off % KEEPBLK;
    std::size_t k = std::min<std::uint64_t>(KEEPBLK - in, kbase + klen - rpos);
    if (slot < KEEPMEM) {
        *p = kmem[slot] + in;
    } else {
        k = std::min(k, sizeof kread);
        auto at = static_cast<off_t>((slot - KEEPMEM) * KEEPBLK + in);
        if (readall(kfd, kread, k, at) != static_cast<ssize_t>(k)) {
            taperr = errno != 0 ? errno : EIO;
            replay = false;
            tapeof = true;
            return false;
        }
        *p = kread;
    }
    *n = k;
    rpos += k;
    return true;
}

// Goes back to byte at, before what the buffer holds, where it is kept: all that the reader
// holds of the stream goes to the bytes kept first, so that they end where the stream goes on,
// and the reader is served from them from at on.  False where they do not reach back there.
bool keepback(std::uint64_t at)
{
    if (!keepok || keepfail || klen == 0 || at < kbase)
        return false;
    if (!replay) {
        std::uint64_t held = tappos - (tapbeg - histbeg); // the first byte still in the buffer
        std::uint64_t end = kbase + klen;
        if (end < held)
            return false;
        std::size_t from = histbeg + static_cast<std::size_t>(end - held);
        if ((from < tapend && !keepput(tapbuf + from, tapend - from)) ||
            (tapsrc == SRC_PACK && pkleft > 0 && !keepput(pkrest, pkleft))) {
            keepfail = true;
            keepclear();
            return false;
        }
        liveeof = tapeof;
    }
    replay = true;
    rpos = at;
    tapeof = false;
    tapbuf = tapblk;
    tapbeg = tapend = histbeg = 0;
    pkblk = pkrest = nullptr;
    pklen = pkleft = 0;
    return true;
}

// The bytes left in tapbuf go to the room before the block in tapblk, where more can follow
// them (up to IOSIZ in all); with them, where bytes are kept, those from the place that the
// reader may go back to, where they fit, else they are kept.
void tohead()
{
    std::size_t from = tapbeg;
    if (keepok) {
        std::size_t m = bufidx(keepmark());
        if (tapend - m <= HEAD)
            from = m;
        else
            keepsave(m, tapbeg);
    }
    std::size_t left = tapend - from;
    std::size_t to = left <= HEAD ? HEAD - left : 0;
    keeprec(tapblk, sizeof tapblk);
    std::memmove(tapblk + to, tapbuf + from, left);
    tapbuf = tapblk;
    histbeg = to;
    tapbeg = to + (tapbeg - from);
    tapend = to + left;
}

// Asks libarchive for its next block, or takes the next of the bytes kept where the reader is
// served from them; false at the end of the image or where it failed.
bool pknext()
{
    keeprec(pkblk, pklen); // the last block is gone
    pkblk = pkrest = nullptr;
    pklen = pkleft = 0;
    if (replay) {
        if (!keepgive(&pkblk, &pklen))
            return false;
        pkrest = pkblk;
        pkleft = pklen;
        return true;
    }
    int got = unpnext(&pkblk, &pklen);
    if (got <= 0) {
        pkbad = got < 0;
        tapeof = true;
        return false;
    }
    pkrest = pkblk;
    pkleft = pklen;
    return true;
}

// Makes the next need bytes of a packed image lie whole: where they lie in libarchive's block,
// there; where they cross its end, the rest of the block and as much of the next as they need
// are copied into tapblk, and the walk goes back into the block after them.
bool pkfill(std::size_t need)
{
    for (;;) {
        std::size_t left = tapend - tapbeg;
        if (left >= need)
            return true;
        if (tapbuf != tapblk) { // the end of libarchive's block: its rest before what follows
            tohead();
        } else if (pkleft == 0) {
            if (!pknext())
                return false;
        } else if (left == 0 && !(keepok && bufidx(keepmark()) < tapbeg)) { // back into the block
            tapbuf = pkrest;
            tapbeg = histbeg = 0;
            tapend = pkleft;
            pkleft = 0;
        } else {
            if (tapbeg + need > sizeof tapblk)
                tohead();
            std::size_t k = std::min(need - left, pkleft);
            std::memcpy(tapblk + tapend, pkrest, k);
            pkrest += k;
            pkleft -= k;
            tapend += k;
        }
    }
}

// Makes the next need bytes of the image (need at most IOSIZ) lie whole in the buffer, reading
// as many blocks as that takes; false when the image ends or fails before.  The last record's
// bytes, if they lie in the buffer, move to recbuf before it is reused.
bool fill(std::size_t need)
{
    std::size_t left = tapend - tapbeg;
    if (left >= need)
        return true;
    if (replay && pkfill(need)) // where the bytes kept end, the stream's own follow
        return true;
    if (tapeof)
        return false;
    if (tapsrc == SRC_MAP)
        return mapwin(need);
    if (tapsrc == SRC_PACK)
        return pkfill(need);
    tohead();
    while (tapend - tapbeg < need) {
        ssize_t k = read(fileno(tapfp), tapblk + tapend, sizeof tapblk - tapend);
        if (k > 0) {
            tapend += static_cast<std::size_t>(k);
        } else if (k < 0 && errno == EINTR) {
            continue;
        } else {
            taperr = k < 0 ? errno : 0;
            tapeof = true;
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
void trcnt(const unsigned char *b, int size = CNTSIZ)
{
    std::printf("getcnt(): byt1=%d, byt2=%d, byt3=%d, byt4=%d\r\n", b[0], b[1], size > 2 ? b[2] : 0,
                size > 3 ? b[3] : 0);
}

// The gaps that the look-ahead for a tape mark stepped over where the buffer could not hold them
// all.  Gaps are no entries, but their counts are traced all the same, by the next read, where
// reading them would have traced them: gaprun[i] whole gaps, then a half gap, for each run but
// the last, which ends without one.  A pattern of gaps that needs more runs than there are is
// traced at once.  Owed only where counts are traced.
constexpr int GAPRUNS = 64;
std::uint64_t gaprun[GAPRUNS];
int gapruns; // 0 when nothing is owed

// Traces the gaps owed.
void paygaps()
{
    unsigned char gap[CNTSIZ];
    unsigned char half[CNTSIZ];
    putcnt(gap, CNT_GAP);
    putcnt(half, CNT_FHGAP);
    for (int i = 0; i < gapruns; ++i) {
        for (std::uint64_t k = 0; k < gaprun[i]; ++k)
            trcnt(gap);
        if (i + 1 < gapruns)
            trcnt(half);
    }
    gapruns = 0;
}

// Steps over the first n bytes of the buffer, gaps that the look-ahead went through.
void passgaps(std::size_t n)
{
    for (std::size_t at = 0; (dbglvl & DBG_GETCNT) != 0 && at < n;) {
        if (gapruns == 0)
            gaprun[gapruns++] = 0;
        if (cntval(tapbuf + tapbeg + at) == CNT_GAP) {
            ++gaprun[gapruns - 1];
            at += CNTSIZ;
        } else {
            if (gapruns == GAPRUNS) {
                paygaps();
                gaprun[gapruns++] = 0;
            }
            gaprun[gapruns++] = 0;
            at += CNTSIZ / 2;
        }
    }
    tapbeg += n;
    tappos += n;
}

// Takes the next n bytes of the image as the record's bytes, where they lie; returns how many
// the image held.
std::size_t take(std::size_t n)
{
    if (!fill(n))
        n = tapend - tapbeg;
    recdat = tapbuf + tapbeg;
    recoff = tappos;
    tapbeg += n;
    tappos += n;
    return n;
}

// Steps over the next n bytes of the image; returns how many it held.
std::uint64_t skip(std::uint64_t n)
{
    std::uint64_t got = 0;
    while (got < n && fill(1)) {
        std::size_t k = std::min<std::uint64_t>(n - got, tapend - tapbeg);
        tapbeg += k;
        tappos += k; // with tapbeg: where each byte of the buffer lies is known at every fill
        got += k;
    }
    return got;
}

// Says what a short read lost: the reason where the image failed, else eoftxt; an end of the
// image where eoftxt is none lost nothing.
void lost(const char *eoftxt)
{
    if (pkbad)
        std::snprintf(tfrmsg, TFRMSGSIZ, "cannot decompress: %s", unperr());
    else if (taperr != 0)
        std::snprintf(tfrmsg, TFRMSGSIZ, "read error: %s", std::strerror(taperr));
    else if (tapcut != nullptr && tapeof)
        std::snprintf(tfrmsg, TFRMSGSIZ, "%s", tapcut);
    else if (eoftxt != nullptr)
        std::snprintf(tfrmsg, TFRMSGSIZ, "%s", eoftxt);
}

// Where the trailing count of a record of n bytes lies, given the bytes that follow its data (at
// least a count's worth, avail in all): right after the data, 0; after a filler byte, 1, for an
// odd length whose count is not repeated at once but one byte later; -1 where neither holds it.
// Where both places hold it, the layout without a filler wins, unless this image's records of
// odd length have shown a filler; and where only the place that they have not shown holds it,
// TRAIL_OTHER.
int trailat(const unsigned char *b, std::size_t avail, std::uint32_t lead, std::uint32_t n)
{
    bool bare = cntval(b) == lead;
    if ((n & 1U) == 0)
        return bare ? 0 : -1;
    bool pad = avail > CNTSIZ && cntval(b + 1) == lead;
    if (pad && (!bare || oddseen == ODD_PAD))
        return oddseen == ODD_BARE ? TRAIL_OTHER : 1;
    if (bare)
        return oddseen == ODD_PAD ? TRAIL_OTHER : 0;
    return -1;
}

// The record of n bytes whose data begin after its count of cnt bytes, and which takes step
// bytes of the image in all, lies whole in the buffer: taken where it lies.
inline void inplace(std::size_t cnt, std::uint32_t n, std::size_t step, tfrstat &stat, int &len)
{
    tfrmsg[0] = '\0';
    recpos = tappos;
    recoff = tappos + cnt;
    reclen = n;
    recdat = tapbuf + tapbeg + cnt;
    tapbeg += step;
    tappos += step;
    stat = TFR_OK;
    len = static_cast<int>(n);
}

// Most entries are a record of at most RECSIZ bytes that lies whole in the buffer, its counts
// included: takes one at once, unless its counts are to be traced; false for any other entry,
// which the slow path reads.  One for each layout.
inline bool inblk(tfrstat &stat, int &len)
{
    std::size_t avail = tapend - tapbeg;
    if (avail < RECOVH || (dbglvl & DBG_GETCNT) != 0)
        return false;
    const unsigned char *b = tapbuf + tapbeg;
    std::uint32_t n = cntval(b);
    if (n - 1 >= RECSIZ || avail < n + RECOVH || ((n & 1U) != 0 && oddseen == ODD_ANY))
        return false; // the first records of odd length show the layout, the slow way
    int pad = trailat(b + CNTSIZ + n, avail - CNTSIZ - n, n, n);
    if (pad < 0)
        return false;
    inplace(CNTSIZ, n, n + RECOVH + pad, stat, len);
    return true;
}

inline bool tpcblk(tfrstat &stat, int &len)
{
    std::size_t avail = tapend - tapbeg;
    if (avail < TPCSIZ || (dbglvl & DBG_GETCNT) != 0)
        return false;
    const unsigned char *b = tapbuf + tapbeg;
    std::uint32_t n = tpcval(b);
    std::size_t step = TPCSIZ + n + (n & 1U);
    if (n - 1 >= RECSIZ || avail < step)
        return false;
    inplace(TPCSIZ, n, step, stat, len);
    return true;
}

// Takes the data of a record of reclen bytes, of which the first RECSIZ are kept; false, with
// the status and the length to return, where the image ends inside them.
bool rddata(tfrstat &stat, int &len)
{
    std::size_t keep = std::min<std::uint32_t>(reclen, RECSIZ);
    std::uint64_t got = take(keep);
    if (got == keep && reclen > keep)
        got += skip(reclen - keep);
    stat = reclen > keep ? TFR_TOBIG : TFR_OK;
    len = static_cast<int>(keep);
    if (got == reclen)
        return true;
    char txt[TFRMSGSIZ];
    std::snprintf(txt, sizeof txt, "tape image ends inside the record's data (%llu of %lu bytes)",
                  static_cast<unsigned long long>(got), static_cast<unsigned long>(reclen));
    lost(txt);
    bad = reclen <= CUTMAX ? BAD_CUT : BAD_ENTRY; // a length no record has is a broken count
    stat = TFR_EOT;
    len = static_cast<int>(std::min<std::uint64_t>(got, keep));
    return false;
}

// Reads one entry of the 4-byte layout.
// The leading count of the next entry, past any gaps; where the image ends first, status
// TFR_EOT.  One to three stray bytes at the end are padding, not a lost record, but with
// --salvage they are told as a count cut off.
std::uint32_t rdlead(tfrstat &stat)
{
    std::uint32_t lead = 0;
    do {
        recpos = tappos;
        lead = getcnt(stat);
        if (stat == TFR_EOT) {
            lost(nullptr);
            if (tapsalv && pkbad) // a hole in the packing, which may go on after it
                bad = BAD_ENTRY;
            if (tapsalv && tappos > recpos && tfrmsg[0] == '\0' && recpos != mrkend) {
                std::snprintf(tfrmsg, TFRMSGSIZ,
                              "tape image ends inside a count (%llu of %d bytes)", tappos - recpos,
                              CNTSIZ);
                bad = BAD_CUT;
            }
            return 0;
        }
        if (lead == CNT_FHGAP) { // its 4 bytes lie whole in the buffer: step back over 2
            tapbeg -= CNTSIZ / 2;
            tappos -= CNTSIZ / 2;
        }
        if ((lead == CNT_GAP || lead == CNT_FHGAP) && recpos == mrkend)
            mrkend = tappos; // gaps after a tape mark are no entries
    } while (lead == CNT_GAP || lead == CNT_FHGAP);
    return lead;
}

// The entry whose count is lead is no record: a tape mark, a marker, or (with --salvage) a
// length that no writer makes, which read on through would take the rest of the image.  True,
// with its status, where it is one of them.
bool norec(std::uint32_t lead, tfrstat &stat)
{
    if (lead == CNT_TMK) {
        mrkend = tappos;
        stat = TFR_EOF;
        return true;
    }
    if (lead >= CNT_MRK) {
        eomseen = lead == CNT_EOM;
        eomat = recpos;
        if (lead != CNT_EOM) {
            std::snprintf(tfrmsg, TFRMSGSIZ, "unknown tape image marker 0x%08lX",
                          static_cast<unsigned long>(lead));
            bad = BAD_ENTRY;
        }
        stat = TFR_EOT;
        return true;
    }
    if (tapsalv && (lead & CNT_ODD) != 0) {
        std::snprintf(tfrmsg, TFRMSGSIZ,
                      "a record length of %lu bytes, which no writer makes: a broken count",
                      static_cast<unsigned long>(lead & CNT_LEN));
        bad = BAD_ENTRY;
        stat = TFR_INV;
        return true;
    }
    return false;
}

int rdrec(tfrstat &stat)
{
    paygaps();
    std::uint32_t lead = rdlead(stat);
    if (stat == TFR_EOT || norec(lead, stat))
        return 0;
    if ((lead & CNT_ERR) != 0)
        std::snprintf(tfrmsg, TFRMSGSIZ, "marked as read with an error on the original tape");

    reclen = lead & CNT_LEN;
    int len = 0;
    tfrstat kept = TFR_OK;
    if (!rddata(kept, len)) {
        stat = kept;
        return len;
    }

    // An odd length may be followed by a filler byte: where the count is repeated only after it,
    // the filler is stepped over, and the count after it is the one taken (and traced).
    const unsigned long long at = tappos;               // where the trailing count is due
    bool late = (reclen & 1U) != 0 && fill(CNTSIZ + 1); // a count one byte later was there too
    std::uint32_t later = late ? cntval(tapbuf + tapbeg + 1) : 0;
    int pad = fill(CNTSIZ) ? trailat(tapbuf + tapbeg, tapend - tapbeg, lead, reclen) : -1;
    if (pad == 1) {
        ++tapbeg;
        ++tappos;
    }
    std::uint32_t trail = getcnt(stat);
    if (stat == TFR_EOT) {
        lost("tape image ends before the trailing count");
        bad = BAD_CUT;
        stat = TFR_INV;
        return 0;
    }
    if (pad == TRAIL_OTHER) { // a byte of the record lost, or one put in
        bad = BAD_ENTRY;
        std::snprintf(tfrmsg, TFRMSGSIZ,
                      oddseen == ODD_PAD ? "trailing count %lu right after the data, where this "
                                           "image's records of odd length have a filler byte first"
                                         : "trailing count %lu after a filler byte, where this "
                                           "image's records of odd length have none",
                      static_cast<unsigned long>(lead));
        stat = TFR_INV;
        return 0;
    }
    if ((reclen & 1U) != 0 && oddseen == ODD_ANY && trail == lead) // the first to show it does
        oddseen = pad == 1 ? ODD_PAD : !late || later != lead ? ODD_BARE : ODD_ANY;
    if (trail != lead) {
        bad = BAD_ENTRY;
        if (late)
            std::snprintf(tfrmsg, TFRMSGSIZ,
                          "trailing count differs from leading count %lu: %lu at byte %llu, %lu "
                          "at byte %llu after a filler byte",
                          static_cast<unsigned long>(lead), static_cast<unsigned long>(trail), at,
                          static_cast<unsigned long>(later), at + 1);
        else
            std::snprintf(tfrmsg, TFRMSGSIZ, "trailing count %lu differs from leading count %lu",
                          static_cast<unsigned long>(trail), static_cast<unsigned long>(lead));
        stat = TFR_INV;
        return 0;
    }
    stat = kept;
    return len;
}

// Reads one entry of the TPC layout.  With no trailing count, a broken record cannot be told;
// only one that runs past the end of the image.
int rdtpc(tfrstat &stat)
{
    recpos = tappos;
    std::uint32_t n = getcnt(stat);
    if (stat == TFR_EOT) {
        lost(nullptr); // a stray byte is padding, not a lost record
        return 0;
    }
    if (n == CNT_TMK) {
        mrkend = tappos;
        stat = TFR_EOF;
        return 0;
    }
    if (n == TPC_EOM) {
        eomseen = true;
        eomat = recpos;
        stat = TFR_EOT;
        return 0;
    }
    reclen = n;
    int len = 0;
    if (rddata(stat, len))
        skip(n & 1U); // the filler; an image that ends without it lost nothing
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
bool simhok()
{
    std::size_t at = 0;
    std::uint32_t lead = 0;
    for (;;) {
        if (at + CNTSIZ > IOSIZ || !fill(at + CNTSIZ))
            return true; // nothing but gaps
        lead = cntval(tapbuf + tapbeg + at);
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
    fill(std::min<std::uint64_t>(trail + CNTSIZ + 1, IOSIZ));
    std::size_t avail = tapend - tapbeg;
    return avail >= trail + CNTSIZ &&
           trailat(tapbuf + tapbeg + trail, avail - trail, lead, lead & CNT_LEN) >= 0;
}

// Every entry that begins in the first TPCWIN bytes is valid in TPC, up to an end of the medium
// (0xFFFF, whatever follows it: what an append that was stopped had written after it): it fits
// in the image; and the first is a record of HDRSIZ bytes.  Or the end of the medium comes first,
// and stands for that record's count: an append to an empty image stopped before it wrote it.
bool tpcok()
{
    if (!fill(TPCSIZ))
        return false;
    bool held = tpcval(tapbuf + tapbeg) == TPC_EOM;
    if (!held && tpcval(tapbuf + tapbeg) != HDRSIZ)
        return false;
    for (std::size_t at = 0; at < TPCWIN && fill(at + TPCSIZ);) {
        std::uint32_t n = at == 0 && held ? HDRSIZ : tpcval(tapbuf + tapbeg + at);
        if (n == TPC_EOM)
            return true;
        at += TPCSIZ;
        if (n != CNT_TMK && !fill(at + n))
            return false;
        at += n + (n & 1U);
    }
    return true; // the image ended, or a stray byte was left
}

// The 4-byte layout from the second entry on, where the first is broken in it (below).
enum { ON_NONE, ON_SOME, ON_ALL };
int simhon();

// A compressed image, or an archive, is read on through libarchive, which is handed the bytes
// taken already; where the image comes from a file, libarchive reads it again from its start.
// Returns why the image cannot be read so, or null.
const char *unpack()
{
    struct stat st = {};
    int fd = fileno(tapfp);
    bool seekable = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // The image begins where the descriptor stood (standard input may be a file read in part).
    off_t at = tapsrc == SRC_MAP ? 0 : lseek(fd, 0, SEEK_CUR);
    off_t base = at - static_cast<off_t>(tapend - tapbeg);
    seekable = seekable && at >= 0 && base >= 0;
    const char *why =
        unpopen(fd, seekable ? base : -1, tapbuf + tapbeg, tapend - tapbeg, tapmbr, tapsay);
    unmap();
    tapsrc = SRC_PACK;
    tapbeg = tapend = 0;
    tapeof = why != nullptr;
    return why;
}

// Looks at the start of the image, once, before its first read: what it is packed in, to be
// read through from here on.  False where it cannot be read so, tfrmsg saying why.
bool unwrap()
{
    tapgo = true;
    if (tapsrc == SRC_PACK) // the next file of an archive, unpacked as the first was
        return true;
    fill(PEEKSIZ);
    bool can = false;
    packnm = tapraw ? nullptr : packof(tapbuf + tapbeg, tapend - tapbeg, &can);
    // A tape whose first record happens to hold a packing's mark (a tar's "ustar" at byte 257
    // lies in the first data record) is a tape: no packed image begins with a valid entry.  (One
    // of fewer bytes than a count holds no entry, and stays what its mark says.)
    if (packnm != nullptr && fill(CNTSIZ) && (simhok() || tpcok()))
        packnm = nullptr;
    packno = packnm != nullptr && !can;
    if (packnm != nullptr && can) {
        if (const char *why = unpack())
            std::snprintf(tfrmsg, TFRMSGSIZ, "%s", why);
    } else if (tapmbr != nullptr) {
        std::snprintf(tfrmsg, TFRMSGSIZ, "--member=%s: the image is not an archive", tapmbr);
    }
    nonetape = tfrmsg[0] != '\0';
    return !nonetape;
}

// Then, how its records lie.  False where it cannot be read as a tape at all.
bool tapstart()
{
    if (!unwrap())
        return false;
    fill(sizeof first);
    nfirst = std::min(sizeof first, tapend - tapbeg);
    std::memcpy(first, tapbuf + tapbeg, nfirst);
    if (tapfmt != LAY_AUTO) {
        taptpc = tapfmt == LAY_TPC;
    } else if (!simhok()) {
        taptpc = tpcok();
        int on = taptpc ? simhon() : ON_NONE;
        if (on == ON_ALL)
            howlaid = "the first entry is broken in the 4-byte layout, and valid in TPC, but the "
                      "entries after it are valid in the 4-byte layout: read in it (--format=tpc "
                      "reads it as TPC)";
        else if (on == ON_SOME)
            howlaid = "the first entry is broken in the 4-byte layout, and the first 64 KiB are "
                      "valid TPC: read as TPC (--format=simh reads it in the 4-byte layout)";
        taptpc = taptpc && on != ON_ALL;
        guess = !taptpc && on != ON_ALL;
    }
    // A stream is not read twice: what reading on past damage may go back to is kept.  (In TPC it
    // never goes back: no place can be told to read again.)
    keepok = tapsalv && !taptpc && (tapsrc == SRC_PACK || (tapsrc == SRC_READ && fdbase < 0));
    return true;
}

// The first read of an image read in the 4-byte layout for want of another lost its first
// entry: the image is no tape, and that is what is told.
void noimage()
{
    if (packno) {
        std::snprintf(tfrmsg, TFRMSGSIZ,
                      "compressed with %s, which this build of kelmor cannot read", packnm);
    } else {
        char hex[3 * sizeof first] = "";
        for (std::size_t i = 0; i < nfirst; ++i)
            std::snprintf(hex + 3 * i, sizeof hex - 3 * i, "%02x ", first[i]);
        hex[nfirst > 0 ? 3 * nfirst - 1 : 0] = '\0';
        std::snprintf(tfrmsg, TFRMSGSIZ,
                      "not a tape image in a layout kelmor reads (4-byte counts, padded or not, "
                      "or TPC): first bytes %s",
                      hex);
    }
    nonetape = true;
}

bool readson();

// Reads one entry, the slow way; getrec traces whichever way this ends.
int rdent(tfrstat &stat)
{
    tfrmsg[0] = '\0';
    recdat = nullptr; // the last record's bytes are no longer wanted
    reclen = 0;
    bad = BAD_NONE;
    eomseen = false;
    if (!tapgo && !tapstart()) {
        recpos = tappos;
        stat = TFR_EOT;
        return 0;
    }
    int len = taptpc ? rdtpc(stat) : rdrec(stat);
    if (guess && (stat == TFR_EOT || stat == TFR_INV) && tfrmsg[0] != '\0' && taperr == 0 &&
        !pkbad && !tapsalv) {          // where the rest may read, it is looked for first
        noneon = !packno && readson(); // a tape that junk at its start hides
        noimage();
    }
    guess = false;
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
int entat(std::size_t at, std::size_t *next)
{
    if (at + CNTSIZ > IOSIZ)
        return ENT_BAD;
    if (!fill(at + CNTSIZ))
        return ENT_END;
    std::uint32_t c = cntval(tapbuf + tapbeg + at);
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
    if (trail + CNTSIZ + 1 > IOSIZ || !fill(trail + CNTSIZ))
        return ENT_BAD;
    fill(trail + CNTSIZ + 1); // a filler byte's place, where the image holds it
    int pad = trailat(tapbuf + tapbeg + trail, tapend - tapbeg - trail, c, n);
    *next = trail + CNTSIZ + static_cast<std::size_t>(pad);
    return pad >= 0 ? ENT_OK : ENT_BAD;
}

// The image reads again at the reader's place.
bool readsat()
{
    std::size_t at = 0;
    bool rec = false; // a record among them
    for (int i = 0; i < 3; ++i) {
        std::size_t next = 0;
        int e = entat(at, &next);
        if (e != ENT_OK)
            return e == ENT_END && rec;
        if (next == ENT_EOM)
            return true;
        rec = rec || next - at > CNTSIZ;
        at = next;
    }
    return rec;
}

// Where the first entry is broken in the 4-byte layout and valid in TPC, the same bytes begin a
// record of HDRSIZ bytes in both: how the 4-byte layout reads on from the entry after it, up to
// TPCWIN.  Valid to there (or to the image's end, or an end of the medium), the image is a
// damaged 4-byte one; valid for a few records before it fails, the first entry alone cannot
// tell.  Either way only with a few records among the entries: TPC data read so may hold one.
int simhon()
{
    constexpr int RECSON = 3; // records that must read in the 4-byte layout
    std::size_t at = CNTSIZ + HDRSIZ + CNTSIZ;
    int recs = 0;
    for (;;) {
        std::size_t next = 0;
        int e = at < TPCWIN ? entat(at, &next) : ENT_END;
        if (e != ENT_OK || next == ENT_EOM)
            return recs < RECSON ? ON_NONE : e == ENT_BAD ? ON_SOME : ON_ALL;
        recs += next - at > CNTSIZ ? 1 : 0;
        at = next;
    }
}

// Steps on from the reader's place to the first place where the image reads again; false where
// the image ends first, all of it taken, or where the place would lie at limit or beyond.
bool tapfind(std::uint64_t limit = ~std::uint64_t{0})
{
    for (;;) {
        kfloor = tappos; // no going back behind the scan
        if (tappos >= limit)
            return false;
        if (!fill(CNTSIZ)) {
            tappos += tapend - tapbeg;
            tapbeg = tapend;
            return false;
        }
        const unsigned char *b = tapbuf + tapbeg + CNTSIZ - 1; // the last byte of each count
        std::size_t n = tapend - tapbeg - (CNTSIZ - 1);
        std::size_t i = 0;
        while (i < n && b[i] != 0 && b[i] != 0x80 && b[i] != 0xFF)
            ++i;
        tapbeg += i;
        tappos += i;
        kfloor = tappos;
        if (i < n && readsat())
            return true;
        if (i < n) {
            ++tapbeg;
            ++tappos;
        }
    }
}

// Goes back to byte at of the image, not ahead of the reader: in the buffer, where the bytes are
// still there, else where the image can be sought in (a mapped image always can), else where a
// stream's bytes were kept.  False where it can do none of them: the reader stays.
bool tapback(unsigned long long at)
{
    std::uint64_t back = tappos - at;
    if (back <= tapbeg - histbeg) {
        tapbeg -= back;
    } else if (tapsrc == SRC_MAP) {
        unmap();
        winat = at;
        tapbeg = tapend = histbeg = 0;
        tapeof = false;
    } else if (tapsrc == SRC_READ && fdbase >= 0 &&
               lseek(fileno(tapfp), fdbase + static_cast<off_t>(at), SEEK_SET) >= 0) {
        tapbeg = tapend = histbeg = 0;
        tapeof = false;
    } else if (!keepback(at)) {
        return false;
    }
    tappos = at;
    return true;
}

// Without --salvage, after a read that found damage: whether --salvage would read on past it, as
// far as a look ahead over the bytes the reader has, and TAPWIN more, can tell.  Reading is over
// then: the reader is left where the look ended, but for the count of the bytes read.
bool readson()
{
    unsigned long long was = tappos;
    std::uint64_t limit = std::max<std::uint64_t>(tappos, recpos + 1) + TAPWIN;
    tapback(recpos + 1);
    bool found = !taptpc && tapfind(limit);
    tappos = was;
    return found;
}

} // namespace

tapbad tapdamage()
{
    return bad;
}

int tapcutlen(tfrstat stat, int len)
{
    if (bad != BAD_CUT)
        return -1;
    return stat == TFR_INV ? static_cast<int>(std::min<std::uint32_t>(reclen, RECSIZ)) : len;
}

bool tapresume(unsigned long long *to)
{
    // A hole in the decompressed bytes, read on past where the packing goes on after it.
    if (tapsrc == SRC_PACK && pkbad && unpagain()) {
        pkbad = false;
        tapeof = false;
    }
    recdat = nullptr;
    gapruns = 0; // traces owed for gaps behind the place read on from are not owed
    tapback(recpos + 1);
    bool found = !taptpc && tapfind();
    if (taptpc) // its records carry no trailing count: no place can be told to read again
        skip(~std::uint64_t{0});
    *to = tappos;
    return found;
}

bool tapnextmember(char *why, std::size_t size)
{
    if (tapsrc != SRC_PACK || !unpnextmember(why, size))
        return false;
    // The reader starts again, on the file's first byte; the packing stays as it was found.
    tappos = recpos = recoff = 0;
    reclen = 0;
    tapbuf = tapblk;
    tapbeg = tapend = histbeg = 0;
    tapeof = false;
    taperr = 0;
    recdat = nullptr;
    gapruns = 0;
    bad = BAD_NONE;
    pkblk = pkrest = nullptr;
    pklen = pkleft = 0;
    pkbad = false;
    tapgo = taptpc = guess = nonetape = false;
    nfirst = 0;
    return true;
}

void tapnotape()
{
    noimage();
}

bool tapreads()
{
    return nonetape ? noneon : readson();
}

const char *tapguess()
{
    return howlaid;
}

bool tapbare()
{
    return !taptpc && oddseen == ODD_BARE;
}

bool tappast(unsigned long long *at, unsigned long long *n)
{
    if (!eomseen)
        return false;
    struct stat st = {};
    std::uint64_t after = 0;
    keepok = false; // nothing after it is read as the tape
    if (tapsrc == SRC_MAP) {
        after = tapsiz > tappos ? tapsiz - tappos : 0;
    } else if (tapsrc == SRC_READ && fdbase >= 0 && !replay && fstat(fileno(tapfp), &st) == 0 &&
               S_ISREG(st.st_mode)) {
        auto end = static_cast<std::uint64_t>(std::max<off_t>(st.st_size - fdbase, 0));
        after = end > tappos ? end - tappos : 0;
    } else { // a stream: counted to its end
        unsigned long long was = tappos;
        after = skip(~std::uint64_t{0});
        tappos = was;
    }
    *at = eomat;
    *n = after;
    return after > 0;
}

bool tapmarks(unsigned long long *to)
{
    recdat = nullptr;
    std::size_t size = taptpc ? TPCSIZ : CNTSIZ;
    bool more = fill(size);
    for (; more; more = fill(size)) {
        const unsigned char *b = tapbuf + tapbeg;
        std::uint32_t c = taptpc ? tpcval(b) : cntval(b);
        std::size_t step = c == CNT_TMK || (!taptpc && c == CNT_GAP) ? size
                           : !taptpc && c == CNT_FHGAP               ? CNTSIZ / 2
                                                                     : 0;
        if (step == 0)
            break;
        tapbeg += step;
        tappos += step;
        kfloor = tappos; // nothing behind is gone back to
    }
    mrkend = tappos;
    *to = tappos;
    return more;
}

void tapinit(FILE *fp)
{
    unmap();
    unpclose();
    tapsrc = SRC_READ;
    pkblk = pkrest = nullptr;
    pklen = pkleft = 0;
    pkbad = false;
    winat = 0;
    tapfp = fp;
    tappos = recpos = recoff = 0;
    reclen = 0;
    tapbeg = tapend = histbeg = 0;
    tapeof = fp == nullptr;
    taperr = 0;
    recdat = nullptr;
    gapruns = 0;
    bad = BAD_NONE;
    fdbase = fp != nullptr ? lseek(fileno(fp), 0, SEEK_CUR) : -1;
    tapgo = taptpc = guess = nonetape = noneon = packno = false;
    packnm = howlaid = nullptr;
    oddseen = ODD_ANY;
    eomseen = false;
    eomat = mrkend = 0;
    keepok = keepfail = replay = liveeof = false;
    keepclear();
    kbase = kfloor = rpos = 0;
    for (unsigned char *&m : kmem) // what was obtained for keeping bytes goes back
        m = (std::free(m), nullptr);
    if (kfd >= 0)
        close(kfd);
    kfd = -1;
    nfirst = 0;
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

int tapbytes(const unsigned char **p, std::size_t *n)
{
    tfrmsg[0] = '\0';
    if (!tapgo && !unwrap())
        return -1;
    if (packno) { // its bytes as they lie are not the tape's
        noimage();
        return -1;
    }
    if (!fill(1)) {
        lost(nullptr);
        return tfrmsg[0] != '\0' ? -1 : 0;
    }
    *p = tapbuf + tapbeg;
    *n = tapend - tapbeg;
    tappos += *n;
    tapbeg = tapend;
    return 1;
}

bool tapopen(const char *name)
{
    tapclose();
    FILE *fp = std::fopen(name, "rb");
    tapinit(fp);
    return fp != nullptr;
}

bool tapmap(const char *name)
{
    struct stat st = {};
    if (!tapopen(name))
        return false;
    if (fstat(fileno(tapfp), &st) == 0 && S_ISREG(st.st_mode)) {
        tapsrc = SRC_MAP;
        tapsiz = static_cast<std::uint64_t>(st.st_size);
        tapeof = tapsiz == 0;
    }
    return true;
}

int tapfail()
{
    return taperr;
}

bool tapnone()
{
    return nonetape;
}

taplay taplayout()
{
    return taptpc ? LAY_TPC : LAY_SIMH;
}

const char *tappack()
{
    return packnm;
}

void tapclose()
{
    if (tapfp != nullptr)
        std::fclose(tapfp);
    tapinit(nullptr);
}

std::uint32_t getcnt(tfrstat &stat)
{
    int size = taptpc ? TPCSIZ : CNTSIZ;
    stat = TFR_OK;
    if (!fill(static_cast<std::size_t>(size))) {
        tappos += tapend - tapbeg; // the stray bytes at the end are taken too
        tapbeg = tapend;
        stat = TFR_EOT;
        return 0;
    }
    const unsigned char *b = tapbuf + tapbeg;
    tapbeg += static_cast<std::size_t>(size);
    tappos += static_cast<std::size_t>(size);
    if ((dbglvl & DBG_GETCNT) != 0)
        trcnt(b, size);
    return taptpc ? tpcval(b) : cntval(b);
}

bool nxtmrk()
{
    if (taptpc)
        return fill(TPCSIZ) && tpcval(tapbuf + tapbeg) == CNT_TMK;
    // Gaps are no entries: look through them all, taking nothing, so that the next read traces
    // them.  Those that the buffer cannot hold are stepped over, their traces owed.
    for (std::size_t at = 0;;) {
        if (at + CNTSIZ > IOSIZ) {
            passgaps(at);
            at = 0;
        }
        if (!fill(at + CNTSIZ))
            return false; // the end of the image
        std::uint32_t cnt = cntval(tapbuf + tapbeg + at);
        if (cnt == CNT_GAP)
            at += CNTSIZ;
        else if (cnt == CNT_FHGAP)
            at += CNTSIZ / 2;
        else
            return cnt == CNT_TMK;
    }
}

int getrec(tfrstat &stat)
{
    int len = 0;
    bad = BAD_NONE;
    if (!(taptpc ? tpcblk(stat, len) : inblk(stat, len)))
        len = rdent(stat);
    if ((dbglvl & DBG_GETREC) != 0)
        std::printf("getrec(): %-12s%5.5d\r\n", tfrnam[stat], len);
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
