// The tape image reader: the one place that knows how records lie in the image.
//
// Every entry of the image is a record (a 4-byte count, least significant byte first, the data
// and the same count again, with no filler after an odd length) or a tape mark (a count of 0).
// The end of the file is the end of the tape.  Callers see records, tape marks and statuses.
#include "kelmor.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr std::uint32_t CNT_TMK = 0;                   // a tape mark
constexpr std::uint32_t CNT_EOM = 0xFFFFFFFF;          // end of medium, written by tape emulators
constexpr std::size_t IOSIZ = std::size_t{128} * 1024; // bytes asked of the OS per read

const char *const tfrnam[] = {"TFR_OK", "TFR_INV", "TFR_TOBIG", "TFR_EOF", "TFR_EOT"};

// The image is read in blocks of IOSIZ bytes into one static buffer, and records and counts are
// taken from it: no stdio call per record, and nothing obtained per record.  The bytes
// [tapbeg, tapend) of the buffer are the next bytes of tapfp.
unsigned char tapbuf[IOSIZ];
std::size_t tapbeg;
std::size_t tapend;

// Makes sure unread bytes are in the buffer; false at the end of the image or a read error.
bool fill()
{
    if (tapbeg < tapend)
        return true;
    tapbeg = 0;
    tapend = std::fread(tapbuf, 1, IOSIZ, tapfp);
    return tapend > 0;
}

// Takes up to n bytes of the image into buf, or drops them where buf is none; returns how many
// the image held.
std::uint64_t rdtape(unsigned char *buf, std::uint64_t n)
{
    std::uint64_t got = 0;
    while (got < n && fill()) {
        std::size_t k = std::min<std::uint64_t>(n - got, tapend - tapbeg);
        if (buf != nullptr)
            std::memcpy(buf + got, tapbuf + tapbeg, k);
        tapbeg += k;
        got += k;
    }
    tappos += got;
    return got;
}

// Says what a short read lost: the OS reason where the stream failed, else eoftxt; an end of the
// image where eoftxt is none lost nothing.
void lost(const char *eoftxt)
{
    if (std::ferror(tapfp) != 0)
        std::snprintf(tfrmsg, TFRMSGSIZ, "read error: %s", std::strerror(errno));
    else if (eoftxt != nullptr)
        std::snprintf(tfrmsg, TFRMSGSIZ, "%s", eoftxt);
}

// Reads one entry; getrec traces whichever way this ends.
int rdrec(tfrstat &stat)
{
    tfrmsg[0] = '\0';
    recpos = tappos;
    stat = TFR_OK;

    std::uint32_t lead = getcnt(stat);
    if (stat == TFR_EOT) {
        lost(nullptr); // one to three stray bytes are padding, not a lost record
        return 0;
    }
    if (lead == CNT_TMK) {
        stat = TFR_EOF;
        return 0;
    }
    if (lead == CNT_EOM) {
        stat = TFR_EOT;
        return 0;
    }

    std::size_t keep = std::min<std::uint32_t>(lead, RECSIZ);
    std::uint64_t got = rdtape(recbuf, keep);
    if (got == keep && lead > keep)
        got += rdtape(nullptr, lead - keep);
    if (got < lead) {
        char txt[TFRMSGSIZ];
        std::snprintf(txt, sizeof txt,
                      "tape image ends inside the record's data (%llu of %lu bytes)",
                      static_cast<unsigned long long>(got), static_cast<unsigned long>(lead));
        lost(txt);
        stat = TFR_EOT;
        return static_cast<int>(std::min<std::uint64_t>(got, keep));
    }

    std::uint32_t trail = getcnt(stat);
    if (stat == TFR_EOT) {
        lost("tape image ends before the trailing count");
        stat = TFR_INV;
        return 0;
    }
    if (trail != lead) {
        std::snprintf(tfrmsg, TFRMSGSIZ, "trailing count %lu differs from leading count %lu",
                      static_cast<unsigned long>(trail), static_cast<unsigned long>(lead));
        stat = TFR_INV;
        return 0;
    }
    stat = lead > keep ? TFR_TOBIG : TFR_OK;
    return static_cast<int>(keep);
}

} // namespace

void tapinit(FILE *fp)
{
    tapfp = fp;
    tappos = recpos = 0;
    tapbeg = tapend = 0;
}

bool tapopen(const char *name)
{
    tapclose();
    FILE *fp = std::fopen(name, "rb");
    if (fp != nullptr)
        std::setvbuf(fp, nullptr, _IONBF, 0); // the reader buffers whole blocks itself
    tapinit(fp);
    return fp != nullptr;
}

void tapclose()
{
    if (tapfp != nullptr)
        std::fclose(tapfp);
    tapinit(nullptr);
}

std::uint32_t getcnt(tfrstat &stat)
{
    constexpr std::size_t CNTSIZ = 4;
    unsigned char cnt[CNTSIZ];
    const unsigned char *b = cnt;

    stat = TFR_OK;
    if (tapend - tapbeg >= CNTSIZ) {
        // Two counts a record: read where they lie in the buffer when they lie whole in it.
        b = tapbuf + tapbeg;
        tapbeg += CNTSIZ;
        tappos += CNTSIZ;
    } else if (rdtape(cnt, CNTSIZ) < CNTSIZ) {
        stat = TFR_EOT;
        return 0;
    }
    if ((dbglvl & DBG_GETCNT) != 0)
        std::printf("getcnt(): byt1=%d, byt2=%d, byt3=%d, byt4=%d\r\n", b[0], b[1], b[2], b[3]);
    return b[0] | b[1] << 8U | b[2] << 16U | static_cast<std::uint32_t>(b[3]) << 24U;
}

int getrec(tfrstat &stat)
{
    int len = rdrec(stat);
    if ((dbglvl & DBG_GETREC) != 0)
        std::printf("getrec(): %-12s%5.5d\r\n", tfrnam[stat], len);
    return len;
}
