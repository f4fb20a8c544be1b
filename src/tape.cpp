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

// One tape image is open at a time, so its stdio buffer and the block that the unkept part of a
// long record is read into and dropped can be static: nothing is obtained per record.
char tapbuf[IOSIZ];
unsigned char skipbuf[IOSIZ];

const char *const tfrnam[] = {"TFR_OK", "TFR_INV", "TFR_TOBIG", "TFR_EOF", "TFR_EOT"};

std::size_t rdtape(void *buf, std::size_t n)
{
    std::size_t got = std::fread(buf, 1, n, tapfp);
    tappos += got;
    return got;
}

// Says what a short read lost: the OS reason where the stream failed, else the given text.
void lost(const char *eoftxt)
{
    if (std::ferror(tapfp) != 0)
        std::snprintf(tfrmsg, TFRMSGSIZ, "read error: %s", std::strerror(errno));
    else
        std::snprintf(tfrmsg, TFRMSGSIZ, "%s", eoftxt);
}

// Drops n bytes of the record; returns how many the image held.
std::uint64_t skip(std::uint64_t n)
{
    std::uint64_t done = 0;
    while (done < n) {
        std::size_t want = std::min<std::uint64_t>(n - done, IOSIZ);
        std::size_t got = rdtape(skipbuf, want);
        done += got;
        if (got < want)
            break;
    }
    return done;
}

// Reads one entry; getrec traces whichever way this ends.
int rdrec(tfrstat &stat)
{
    tfrmsg[0] = '\0';
    recpos = tappos;
    stat = TFR_OK;

    std::uint32_t lead = getcnt(stat);
    if (stat == TFR_EOT) {
        // One to three stray bytes are padding, not a lost record.
        if (std::ferror(tapfp) != 0)
            lost("");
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
        got += skip(lead - keep);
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

FILE *tapopen(const char *name)
{
    FILE *fp = std::fopen(name, "rb");
    if (fp != nullptr)
        std::setvbuf(fp, tapbuf, _IOFBF, sizeof tapbuf);
    return fp;
}

std::uint32_t getcnt(tfrstat &stat)
{
    unsigned char b[4];

    stat = TFR_OK;
    if (rdtape(b, sizeof b) < sizeof b) {
        stat = TFR_EOT;
        return 0;
    }
    if ((dbglvl & DBG_GETCNT) != 0)
        std::printf("getcnt(): byt1=%d, byt2=%d, byt3=%d, byt4=%d\r\n", b[0], b[1], b[2], b[3]);
    std::uint32_t cnt = 0;
    for (int i = 3; i >= 0; --i)
        cnt = cnt << 8U | b[i];
    return cnt;
}

int getrec(tfrstat &stat)
{
    int len = rdrec(stat);
    if ((dbglvl & DBG_GETREC) != 0)
        std::printf("getrec(): %-12s%5.5d\r\n", tfrnam[stat], len);
    return len;
}
