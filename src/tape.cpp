// The tape image: the one place that knows how records lie in it, for reading and writing.
//
// Every entry of the image is a record (a 4-byte count, least significant byte first, the data
// and the same count again) or a tape mark (a count of 0).  Most writers put the trailing count
// right after the data; the emulators' own layout puts one filler byte, of any value, after the
// data of an odd length, and both are read, record by record.  The emulators' format adds
// markers: erase gaps, which are no entry at all and are stepped over, the end of the medium,
// and records flagged as read with an error.  The end of the file is the end of the tape.
// Callers see records, tape marks and statuses.
#include "kelmor.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t IOSIZ = TAPBLK;

const char *const tfrnam[] = {"TFR_OK", "TFR_INV", "TFR_TOBIG", "TFR_EOF", "TFR_EOT"};

// The image is read in blocks of IOSIZ bytes into one static buffer, and records and counts are
// taken from it where they lie: no stdio call and no copy per record, and nothing obtained per
// record.  The bytes [tapbeg, tapend) of the buffer are the next bytes of tapfp.  What is left
// of a block when the next one is wanted (a record cut at its end) moves into the room before
// the block, so that every block is read whole to the same page-aligned place.
constexpr std::size_t PAGE = 4096;
constexpr std::size_t HEAD = 4 * PAGE; // room for the rest of a record of up to RECSIZ bytes
alignas(PAGE) unsigned char tapblk[HEAD + IOSIZ];
unsigned char *tapbuf = tapblk; // the block, or the window of a mapped image
std::size_t tapbeg;
std::size_t tapend;
bool tapeof; // the image has ended: nothing more is read from it
int taperr;  // the reason a read of the image failed, or 0

// A regular file can be looked at instead through windows of it mapped into memory, for a walk
// that only needs its counts and headers: no byte is copied, and memory holds one window.
bool tapmapd;         // the image is mapped, not read
std::uint64_t tapsiz; // its size
std::uint64_t winat;  // where the window mapped begins in it
std::size_t winlen;   // and its length; 0 where none is mapped

// The last record's bytes, if they lie where the next bytes of the image are to go, move to
// recbuf first.
void keeprec(const unsigned char *from, std::size_t n)
{
    if (recdat >= from && recdat < from + n) {
        std::memcpy(recbuf, recdat, std::min<std::uint32_t>(reclen, RECSIZ));
        recdat = recbuf;
    }
}

// Maps the window that holds the next need bytes of a mapped image, from the page of the next
// byte on; false when the image ends or fails before.
bool mapwin(std::size_t need)
{
    keeprec(tapbuf, tapend);
    std::uint64_t at = winat + tapbeg; // the next byte's place in the file
    std::uint64_t from = at & ~std::uint64_t{PAGE - 1};
    std::size_t len = std::min<std::uint64_t>(TAPWIN, tapsiz - from);
    if (winlen != 0)
        munmap(tapbuf, winlen);
    void *win = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fileno(tapfp),
                     static_cast<off_t>(from));
    if (win == MAP_FAILED) {
        taperr = errno;
        tapeof = true;
        tapbuf = tapblk;
        tapbeg = tapend = winlen = 0;
        return false;
    }
    tapbuf = static_cast<unsigned char *>(win);
    winat = from;
    winlen = len;
    tapbeg = at - from;
    tapend = len;
    tapeof = from + len == tapsiz; // the last window
    return tapend - tapbeg >= need;
}

// Makes the next need bytes of the image (need at most IOSIZ) lie whole in the buffer, reading
// as many blocks as that takes; false when the image ends or fails before.  The last record's
// bytes, if they lie in the buffer, move to recbuf before it is reused.
bool fill(std::size_t need)
{
    std::size_t left = tapend - tapbeg;
    if (left >= need)
        return true;
    if (tapeof)
        return false;
    if (tapmapd)
        return mapwin(need);
    keeprec(tapbuf, sizeof tapblk);
    std::size_t to = left <= HEAD ? HEAD - left : 0;
    std::memmove(tapbuf + to, tapbuf + tapbeg, left);
    tapbeg = to;
    tapend = to + left;
    while (tapend - tapbeg < need) {
        ssize_t k = read(fileno(tapfp), tapbuf + tapend, sizeof tapblk - tapend);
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

void putcnt(unsigned char *p, std::uint32_t n)
{
    for (int i = 0; i < CNTSIZ; ++i, n >>= 8U)
        p[i] = static_cast<unsigned char>(n & 0xFFU);
}

void trcnt(const unsigned char *b)
{
    std::printf("getcnt(): byt1=%d, byt2=%d, byt3=%d, byt4=%d\r\n", b[0], b[1], b[2], b[3]);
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
        got += k;
    }
    tappos += got;
    return got;
}

// Says what a short read lost: the OS reason where the image failed, else eoftxt; an end of the
// image where eoftxt is none lost nothing.
void lost(const char *eoftxt)
{
    if (taperr != 0)
        std::snprintf(tfrmsg, TFRMSGSIZ, "read error: %s", std::strerror(taperr));
    else if (eoftxt != nullptr)
        std::snprintf(tfrmsg, TFRMSGSIZ, "%s", eoftxt);
}

// Where the trailing count of a record of n bytes lies, given the bytes that follow its data (at
// least a count's worth, avail in all): right after the data, 0; after a filler byte, 1, for an
// odd length whose count is not repeated at once but one byte later; -1 where neither holds it.
// Where both places hold it, the layout without a filler wins.
int trailat(const unsigned char *b, std::size_t avail, std::uint32_t lead, std::uint32_t n)
{
    if (cntval(b) == lead)
        return 0;
    if ((n & 1U) != 0 && avail > CNTSIZ && cntval(b + 1) == lead)
        return 1;
    return -1;
}

// Most entries are a record of at most RECSIZ bytes that lies whole in the buffer, both counts
// included: takes one at once, unless its counts are to be traced; false for any other entry,
// which rdrec reads.
inline bool inblk(tfrstat &stat, int &len)
{
    std::size_t avail = tapend - tapbeg;
    if (avail < RECOVH || (dbglvl & DBG_GETCNT) != 0)
        return false;
    const unsigned char *b = tapbuf + tapbeg;
    std::uint32_t n = cntval(b);
    if (n - 1 >= RECSIZ || avail < n + RECOVH)
        return false;
    int pad = trailat(b + CNTSIZ + n, avail - CNTSIZ - n, n, n);
    if (pad < 0)
        return false;
    tfrmsg[0] = '\0';
    recpos = tappos;
    recoff = tappos + CNTSIZ;
    reclen = n;
    recdat = b + CNTSIZ;
    tapbeg += n + RECOVH + pad;
    tappos += n + RECOVH + pad;
    stat = TFR_OK;
    len = static_cast<int>(n);
    return true;
}

// Reads one entry; getrec traces whichever way this ends.
int rdrec(tfrstat &stat)
{
    tfrmsg[0] = '\0';
    recdat = nullptr; // the last record's bytes are no longer wanted
    reclen = 0;
    paygaps();

    std::uint32_t lead = 0;
    do {
        recpos = tappos;
        lead = getcnt(stat);
        if (stat == TFR_EOT) {
            lost(nullptr); // one to three stray bytes are padding, not a lost record
            return 0;
        }
        if (lead == CNT_FHGAP) { // its 4 bytes lie whole in the buffer: step back over 2
            tapbeg -= CNTSIZ / 2;
            tappos -= CNTSIZ / 2;
        }
    } while (lead == CNT_GAP || lead == CNT_FHGAP);

    if (lead == CNT_TMK) {
        stat = TFR_EOF;
        return 0;
    }
    if (lead >= CNT_MRK) {
        if (lead != CNT_EOM)
            std::snprintf(tfrmsg, TFRMSGSIZ, "unknown tape image marker 0x%08lX",
                          static_cast<unsigned long>(lead));
        stat = TFR_EOT;
        return 0;
    }
    if ((lead & CNT_ERR) != 0)
        std::snprintf(tfrmsg, TFRMSGSIZ, "marked as read with an error on the original tape");

    reclen = lead & CNT_LEN;
    std::size_t keep = std::min<std::uint32_t>(reclen, RECSIZ);
    recoff = tappos;
    std::uint64_t got = take(keep);
    if (got == keep && reclen > keep)
        got += skip(reclen - keep);
    if (got < reclen) {
        char txt[TFRMSGSIZ];
        std::snprintf(txt, sizeof txt,
                      "tape image ends inside the record's data (%llu of %lu bytes)",
                      static_cast<unsigned long long>(got), static_cast<unsigned long>(reclen));
        lost(txt);
        stat = TFR_EOT;
        return static_cast<int>(std::min<std::uint64_t>(got, keep));
    }

    // An odd length may be followed by a filler byte: where the count is repeated only after it,
    // the filler is stepped over, and the count after it is the one taken (and traced).
    const unsigned long long at = tappos;               // where the trailing count is due
    bool late = (reclen & 1U) != 0 && fill(CNTSIZ + 1); // a count one byte later was there too
    std::uint32_t later = late ? cntval(tapbuf + tapbeg + 1) : 0;
    if (late && trailat(tapbuf + tapbeg, tapend - tapbeg, lead, reclen) == 1) {
        ++tapbeg;
        ++tappos;
    }
    std::uint32_t trail = getcnt(stat);
    if (stat == TFR_EOT) {
        lost("tape image ends before the trailing count");
        stat = TFR_INV;
        return 0;
    }
    if (trail != lead) {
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
    stat = reclen > keep ? TFR_TOBIG : TFR_OK;
    return static_cast<int>(keep);
}

} // namespace

void tapinit(FILE *fp)
{
    if (winlen != 0)
        munmap(tapbuf, winlen);
    tapbuf = tapblk;
    tapmapd = false;
    winat = winlen = 0;
    tapfp = fp;
    tappos = recpos = 0;
    reclen = 0;
    tapbeg = tapend = 0;
    tapeof = fp == nullptr;
    taperr = 0;
    recdat = nullptr;
    gapruns = 0;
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
        tapmapd = true;
        tapsiz = static_cast<std::uint64_t>(st.st_size);
        tapeof = tapsiz == 0;
    }
    return true;
}

int tapfail()
{
    return taperr;
}

void tapclose()
{
    if (tapfp != nullptr)
        std::fclose(tapfp);
    tapinit(nullptr);
}

std::uint32_t getcnt(tfrstat &stat)
{
    stat = TFR_OK;
    if (!fill(CNTSIZ)) {
        tappos += tapend - tapbeg; // the stray bytes at the end are taken too
        tapbeg = tapend;
        stat = TFR_EOT;
        return 0;
    }
    const unsigned char *b = tapbuf + tapbeg;
    tapbeg += CNTSIZ;
    tappos += CNTSIZ;
    if ((dbglvl & DBG_GETCNT) != 0)
        trcnt(b);
    return cntval(b);
}

bool nxtmrk()
{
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
    if (!inblk(stat, len))
        len = rdrec(stat);
    if ((dbglvl & DBG_GETREC) != 0)
        std::printf("getrec(): %-12s%5.5d\r\n", tfrnam[stat], len);
    return len;
}

// Writing: an entry laid out in memory, for the writer to write in large blocks.

std::size_t mkrec(unsigned char *p, const unsigned char *data, std::uint32_t n)
{
    putcnt(p, n);
    std::memcpy(p + CNTSIZ, data, n);
    putcnt(p + CNTSIZ + n, n);
    return RECOVH + n;
}

std::size_t mkmrk(unsigned char *p)
{
    putcnt(p, CNT_TMK);
    return CNTSIZ;
}
