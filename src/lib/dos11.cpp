// DOS-11 files: RADIX-50 names and file headers, both ways, their dates and owners.
//
// Every file on a DOS-11 tape begins with a 14-byte header: the name in two RADIX-50 words, the
// type in one, the owner's UIC as programmer and project bytes, the protection code, the date,
// and, from some writers, the 7th to 9th characters of a longer name.  The records up to the
// next header are the file's data (walk.cpp); what is done with them on the host is host.cpp's.
#include "core.h"

#include <cstdlib>
#include <cstring>

namespace {

// RADIX-50 packs three characters of a 40-character set into one 16-bit word.  Codes 28 and 29
// decode to blanks here, and so do the codes 40 and 41 of words above the valid range.
constexpr char r50tab[] = " abcdefghijklmnopqrstuvwxyz$  0123456789  ";
constexpr unsigned R50WID = 40;
constexpr unsigned R50MAX = R50WID * R50WID * R50WID; // the first word that is no RADIX-50

// Where the fields of a file header lie.
constexpr int HDR_NAME = 0;  // two words, six characters
constexpr int HDR_TYPE = 4;  // one word, three characters
constexpr int HDR_PROG = 6;  // programmer number of the UIC
constexpr int HDR_PROJ = 7;  // project number
constexpr int HDR_PROT = 8;  // protection code, a word
constexpr int HDR_DATE = 10; // creation date, a word
constexpr int HDR_LONG = 12; // characters 7 to 9 of a longer name, a word, or 0
constexpr int NAMLEN = 6;    // characters of a name
constexpr int TYPLEN = 3;    // and of a type

constexpr int EPOCH = 1970;      // DOS-11 counts the years of its dates from here
constexpr unsigned YEARW = 1000; // a date is (year - EPOCH) * YEARW + the day of the year

unsigned word(const unsigned char *b)
{
    return b[0] | static_cast<unsigned>(b[1]) << 8U;
}

bool isleap(long long y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The weekday of 1 January of year y, 0 for Sunday.
int jan1(long long y)
{
    long long p = y - 1;
    return static_cast<int>((1 + 5 * (p % 4) + 4 * (p % 100) + 6 * (p % 400)) % 7);
}

const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Removes every blank, closing up what is left.
void unblank(char *s)
{
    char *d = s;
    for (; *s != '\0'; ++s)
        if (*s != ' ')
            *d++ = *s;
    *d = '\0';
}

} // namespace

void numtxt(char *buf, std::size_t size, long long v, int base)
{
    if (base != 8)
        std::snprintf(buf, size, "%lld", v);
    else // with its sign, as the number was written
        std::snprintf(buf, size, "%s%llo", v < 0 ? "-" : "",
                      v < 0 ? 0ULL - static_cast<unsigned long long>(v)
                            : static_cast<unsigned long long>(v));
}

const char *uictxt(char *buf, long long proj, long long prog, int base, bool brackets)
{
    char a[UICNUMSIZ];
    char b[UICNUMSIZ];
    numtxt(a, sizeof a, proj, base);
    numtxt(b, sizeof b, prog, base);
    std::snprintf(buf, UICSIZ, brackets ? "[%s,%s]" : "%s,%s", a, b);
    return buf;
}

bool ator50(unsigned char *words, const char *text, int count)
{
    std::size_t end = std::strlen(text);
    for (int i = 0; i < count; ++i, words += 2) {
        unsigned w = 0;
        for (std::size_t j = 3 * static_cast<std::size_t>(i);
             j < 3 * static_cast<std::size_t>(i) + 3; ++j) {
            char c = j < end ? text[j] : ' ';
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            const char *code = std::strchr(r50tab, c);
            if (c == '\0' || code == nullptr)
                return false;
            w = w * R50WID + static_cast<unsigned>(code - r50tab);
        }
        words[0] = static_cast<unsigned char>(w & 0xFFU);
        words[1] = static_cast<unsigned char>(w >> 8U);
    }
    return true;
}

namespace {

// A header's owner, protection and date, after its name.
void hdrrest(unsigned char *hdr, int proj, int prog, unsigned prot, unsigned date)
{
    hdr[HDR_PROG] = static_cast<unsigned char>(prog);
    hdr[HDR_PROJ] = static_cast<unsigned char>(proj);
    hdr[HDR_PROT] = static_cast<unsigned char>(prot & 0xFFU);
    hdr[HDR_PROT + 1] = static_cast<unsigned char>(prot >> 8U & 0xFFU);
    hdr[HDR_DATE] = static_cast<unsigned char>(date & 0xFFU);
    hdr[HDR_DATE + 1] = static_cast<unsigned char>(date >> 8U & 0xFFU);
}

} // namespace

bool mkhdr(unsigned char *hdr, const char *nametyp, int proj, int prog, unsigned prot,
           unsigned date, bool nine)
{
    // 1 to 6 (or 9) letters, digits or $, then optionally a period and up to 3 more.
    const char *dot = std::strchr(nametyp, '.');
    std::size_t n = dot != nullptr ? static_cast<std::size_t>(dot - nametyp) : std::strlen(nametyp);
    std::size_t t = dot != nullptr ? std::strlen(dot + 1) : 0;
    if (n == 0 || n > static_cast<std::size_t>(nine ? LNAMLEN : NAMLEN) || t > TYPLEN)
        return false;
    for (std::size_t i = 0; i < n + (dot != nullptr ? 1 + t : 0); ++i) {
        char c = nametyp[i];
        if (i != n && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '$'))
            return false;
    }

    char name[LNAMLEN + 1] = {};
    char type[TYPLEN + 1] = {};
    std::snprintf(name, sizeof name, "%.*s", static_cast<int>(n), nametyp);
    std::snprintf(type, sizeof type, "%.*s", static_cast<int>(t), t > 0 ? nametyp + n + 1 : "");
    std::memset(hdr, 0, HDRSIZ);
    ator50(hdr + HDR_NAME, name, NAMLEN / 3);
    ator50(hdr + HDR_TYPE, type, TYPLEN / 3);
    if (n > NAMLEN)
        ator50(hdr + HDR_LONG, name + NAMLEN, 1);
    hdrrest(hdr, proj, prog, prot, date);
    return true;
}

void dirhdr(unsigned char *hdr, const unsigned char *words, int proj, int prog, unsigned prot,
            unsigned date)
{
    std::memset(hdr, 0, HDRSIZ);
    std::memcpy(hdr + HDR_NAME, words, HDR_TYPE + 2 - HDR_NAME);
    hdrrest(hdr, proj, prog, prot, date);
}

int dosdate(long long year, int month, int day)
{
    constexpr int LAST = 1999;   // DOS-11 shows no year beyond
    constexpr int CYCLE = 28;    // years after which weekdays and leap years repeat,
    constexpr int CYCEND = 2099; // up to here: 2100 is no leap year

    bool leap = isleap(year);
    if (month < 1 || month > 12 || day < 1 || day > mdays[month - 1] + (leap && month == 2 ? 1 : 0))
        return -1;
    if (year < EPOCH)
        return 0;
    int yday = day + (leap && month > 2 ? 1 : 0);
    for (int m = 1; m < month; ++m)
        yday += mdays[m - 1];
    if (year > CYCEND) { // the latest year that DOS-11 shows with the same calendar
        long long like = LAST;
        while (isleap(like) != leap || jan1(like) != jan1(year))
            --like;
        year = like;
    }
    while (year > LAST)
        year -= CYCLE;
    return static_cast<int>(year - EPOCH) * static_cast<int>(YEARW) + yday;
}

bool dosymd(unsigned date, int *year, int *month, int *day)
{
    int y = EPOCH + static_cast<int>(date / YEARW);
    int yday = static_cast<int>(date % YEARW);
    bool leap = isleap(y);
    if (yday < 1 || yday > (leap ? 366 : 365))
        return false;
    int m = 0;
    for (; yday > mdays[m] + (leap && m == 1 ? 1 : 0); ++m)
        yday -= mdays[m] + (leap && m == 1 ? 1 : 0);
    *year = y;
    *month = m + 1;
    *day = yday;
    return true;
}

void r50toa(char *text, const unsigned char *words, int count, FILE *trace)
{
    char *t = text;
    for (int i = 0; i < count; ++i, words += 2) {
        unsigned w = words[0] | static_cast<unsigned>(words[1]) << 8U;
        *t++ = r50tab[w / (R50WID * R50WID)];
        *t++ = r50tab[w / R50WID % R50WID];
        *t++ = r50tab[w % R50WID];
    }
    *t = '\0';
    if (trace != nullptr)
        std::fprintf(trace, "r50toa(): [%s]\r\n", text);
}

void gethdr(const unsigned char *rec, dhdr &h, bool nine, FILE *trace)
{
    h.more = word(rec + HDR_LONG);
    h.bad = 0;
    const int words[] = {HDR_NAME, HDR_NAME + 2, HDR_TYPE, HDR_LONG}; // the last one if nine
    for (int i = 0; i < (nine ? 4 : 3) && h.bad == 0; ++i)
        if (word(rec + words[i]) >= R50MAX)
            h.bad = word(rec + words[i]);
    r50toa(h.filnam, rec + HDR_NAME, NAMLEN / 3, trace);
    if (nine && h.more != 0)
        r50toa(h.filnam + NAMLEN, rec + HDR_LONG, 1, trace);
    unblank(h.filnam);
    r50toa(h.extnam, rec + HDR_TYPE, TYPLEN / 3, trace);
    unblank(h.extnam);
    h.uicmin = rec[HDR_PROG];
    h.uicmaj = rec[HDR_PROJ];
    h.prot = word(rec + HDR_PROT);
    h.date = word(rec + HDR_DATE);
}

namespace {

// The count words at w, as RADIX-50, hold letters, digits and $, blanks only after them, and
// one of them at least unless empty is allowed: as a name or a type does.
bool r50fits(const unsigned char *w, int count, bool empty)
{
    constexpr unsigned R50DOT = 28; // the codes that no name holds
    constexpr unsigned R50ODD = 29;
    bool end = false; // a blank came
    int chars = 0;
    for (int i = 0; i < count; ++i, w += 2) {
        unsigned v = word(w);
        if (v >= R50MAX)
            return false;
        for (unsigned div = R50WID * R50WID; div != 0; div /= R50WID) {
            unsigned c = v / div % R50WID;
            if (c == 0)
                end = true;
            else if (end || c == R50DOT || c == R50ODD)
                return false;
            else
                ++chars;
        }
    }
    return empty || chars > 0;
}

} // namespace

// A record of HDRSIZ bytes that decodes as a header would: a name, a type, an owner of numbers
// that UICs have, a protection code of one byte and a date that is none or a day.
bool hdrlike(const unsigned char *rec)
{
    constexpr int UICTOP = 255; // no owner's number
    int y = 0;
    int m = 0;
    int d = 0;
    unsigned date = word(rec + HDR_DATE);
    return r50fits(rec + HDR_NAME, NAMLEN / 3, false) &&
           r50fits(rec + HDR_TYPE, TYPLEN / 3, true) && rec[HDR_PROG] != 0 &&
           rec[HDR_PROG] != UICTOP && rec[HDR_PROJ] != 0 && rec[HDR_PROJ] != UICTOP &&
           rec[HDR_PROT + 1] == 0 && (date == 0 || dosymd(date, &y, &m, &d)) &&
           word(rec + HDR_LONG) < R50MAX;
}

bool cvtuic(const char *w, long long *maj, long long *min, int base)
{
    constexpr long long BIG = 999999999999999999; // far beyond any UIC: held there
    auto isdig = [base](char c) { return c >= '0' && c < '0' + base; };
    bool open = *w == '[';
    w += open ? 1 : 0;
    long long *num[] = {maj, min};
    for (int i = 0; i < 2; ++i) {
        while (*w == ' ')
            ++w;
        if (!isdig(*w))
            return false;
        long long v = 0;
        for (; isdig(*w); ++w)
            v = v > (BIG - (*w - '0')) / base ? BIG : v * base + (*w - '0');
        *num[i] = v;
        while (*w == ' ')
            ++w;
        if (i == 0 && *w++ != ',')
            return false;
    }
    if (open && *w++ != ']')
        return false;
    return *w == '\0';
}
