// DOS-11 files on the tape: RADIX-50 names, file headers and the data records that follow them.
//
// Every file on a DOS-11 tape begins with a 14-byte header: the name in two RADIX-50 words, the
// type in one, then the owner's UIC as programmer and project bytes.  The records up to the next
// header are the file's data.
#include "kelmor.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// RADIX-50 packs three characters of a 40-character set into one 16-bit word.  Codes 28 and 29
// decode to blanks here, and so do the codes 40 and 41 of words above the valid range.
constexpr char r50tab[] = " abcdefghijklmnopqrstuvwxyz$  0123456789  ";
constexpr unsigned R50WID = 40;

// Where the fields of a file header lie.
constexpr int HDR_NAME = 0;  // two words, six characters
constexpr int HDR_TYPE = 4;  // one word, three characters
constexpr int HDR_PROG = 6;  // programmer number of the UIC
constexpr int HDR_PROJ = 7;  // project number
constexpr int HDR_PROT = 8;  // protection code, a word
constexpr int HDR_DATE = 10; // creation date, a word
constexpr int NAMLEN = 6;    // characters of a name
constexpr int TYPLEN = 3;    // and of a type

dhdr hdr;        // the last file header: name, type, owner
char outnam[11]; // name.type, the file it is extracted into

// The files extracted so far in this run, by name, with the record of their header: a later
// file of the same name replaces one, and its data are lost.  An open-addressed table, grown
// when three quarters full; a name of up to 10 characters of RADIX-50 and the period packs into
// 60 bits, so that a slot takes 16 bytes.
struct Outrec {
    std::uint64_t key; // the packed name; 0 in a free slot
    long long rec;
};
Outrec *outrecs;
std::size_t outcap; // slots, a power of 2
std::size_t outnum; // slots in use

// Six bits a character, from 1 up, so that no name packs to 0.
std::uint64_t outkey(const char *name)
{
    static constexpr char set[] = "abcdefghijklmnopqrstuvwxyz$.0123456789";
    std::uint64_t k = 0;
    for (const char *c = name; *c != '\0'; ++c)
        k = k << 6U | static_cast<std::uint64_t>(std::strchr(set, *c) - set + 1);
    return k;
}

// The slot of key in a table of cap slots: its own, or the free one where it would go.
Outrec *outslot(Outrec *tab, std::size_t cap, std::uint64_t key)
{
    std::size_t h = (key * 0x9E3779B97F4A7C15ULL) >> 20U; // Fibonacci hashing
    for (h &= cap - 1; tab[h].key != 0 && tab[h].key != key;)
        h = (h + 1) & (cap - 1);
    return &tab[h];
}

// The entry of name, made with record 0 when it is new; none when no memory is left for it.
Outrec *outseen(const char *name)
{
    if (4 * (outnum + 1) > 3 * outcap) {
        std::size_t cap = outcap == 0 ? 64 : 2 * outcap;
        auto *tab = static_cast<Outrec *>(std::calloc(cap, sizeof(Outrec)));
        if (tab == nullptr)
            return nullptr;
        for (std::size_t i = 0; i < outcap; ++i)
            if (outrecs[i].key != 0)
                *outslot(tab, cap, outrecs[i].key) = outrecs[i];
        std::free(outrecs);
        outrecs = tab;
        outcap = cap;
    }
    std::uint64_t key = outkey(name);
    Outrec *e = outslot(outrecs, outcap, key);
    if (e->key == 0) {
        e->key = key;
        e->rec = 0;
        ++outnum;
    }
    return e;
}

// The bytes of the file being extracted, gathered from its records and written in whole blocks:
// one copy in memory costs less than handing the kernel a piece per record, and blocks that
// begin and end at page boundaries cost the file system least.
constexpr std::size_t OUTSIZ = TAPBLK;
unsigned char outbuf[OUTSIZ];
std::size_t outlen;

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

// Removes every blank, closing up what is left.
void unblank(char *s)
{
    char *d = s;
    for (; *s != '\0'; ++s)
        if (*s != ' ')
            *d++ = *s;
    *d = '\0';
}

// True when name is the tape image itself, which opening it for writing would empty.
bool istape(const char *name)
{
    struct stat out = {};
    struct stat tap = {};
    return stat(name, &out) == 0 && fstat(fileno(tapfp), &tap) == 0 && out.st_dev == tap.st_dev &&
           out.st_ino == tap.st_ino;
}

// Creates outnam as a new regular file.  Exclusive creation (fopen's "x", O_EXCL) never follows
// a link, and costs one system call where the name is free; what stands under the name (a file,
// a link, a FIFO) is removed first, as archive extractors do, but not a directory, and not the
// tape image (*tape is then set).  Returns the stream, or none with errno set.
FILE *outcreat(bool *tape)
{
    constexpr const char *mode = "wbxe"; // O_CREAT | O_EXCL | O_CLOEXEC, 0666 under the umask

    FILE *fp = std::fopen(outnam, mode);
    if (fp != nullptr || errno != EEXIST)
        return fp;
    struct stat st = {};
    *tape = istape(outnam);
    if (*tape)
        return nullptr;
    if (lstat(outnam, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return nullptr;
    }
    if (unlink(outnam) != 0 && errno != ENOENT)
        return nullptr;
    return std::fopen(outnam, mode);
}

void outopen()
{
    bool tape = false;
    outfp = outcreat(&tape);
    if (outfp == nullptr) {
        if (tape)
            diag("%s: is the tape image being read; not extracted", outnam);
        else
            diag("%s: cannot create: %s", outnam, std::strerror(errno));
        rval = ST_LOST;
        return;
    }
    Outrec *was = outseen(outnam);
    if (was == nullptr) {
        diag("%s: cannot obtain the memory to remember it: a later file of the same name may "
             "replace it unseen",
             outnam);
        rval = ST_LOST;
    } else if (was->rec != 0) {
        diag("%s: record %lld replaces the file of the same name extracted from record %lld; its "
             "data are lost",
             outnam, nrecs, was->rec);
        rval = ST_LOST;
    }
    if (was != nullptr)
        was->rec = nrecs;
}

// Writes the bytes gathered; on a failure the file is short from here on: say so once, close it
// and write no more of it.
void outwrite()
{
    for (std::size_t done = 0; done < outlen;) {
        ssize_t k = write(fileno(outfp), outbuf + done, outlen - done);
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0) {
            diag("%s: cannot write: %s", outnam, std::strerror(errno));
            rval = ST_LOST;
            std::fclose(outfp);
            outfp = nullptr;
            break;
        }
        done += static_cast<std::size_t>(k);
    }
    outlen = 0;
}

} // namespace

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

bool mkhdr(unsigned char *hdr, const char *nametyp, int proj, int prog, unsigned prot,
           unsigned date)
{
    // 1 to 6 letters, digits or $, then optionally a period and up to 3 more.
    const char *dot = std::strchr(nametyp, '.');
    std::size_t n = dot != nullptr ? static_cast<std::size_t>(dot - nametyp) : std::strlen(nametyp);
    std::size_t t = dot != nullptr ? std::strlen(dot + 1) : 0;
    if (n == 0 || n > NAMLEN || t > TYPLEN)
        return false;
    for (std::size_t i = 0; i < n + (dot != nullptr ? 1 + t : 0); ++i) {
        char c = nametyp[i];
        if (i != n && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '$'))
            return false;
    }

    char name[NAMLEN + 1] = {};
    char type[TYPLEN + 1] = {};
    std::snprintf(name, sizeof name, "%.*s", static_cast<int>(n), nametyp);
    std::snprintf(type, sizeof type, "%.*s", static_cast<int>(t), t > 0 ? nametyp + n + 1 : "");
    std::memset(hdr, 0, HDRSIZ);
    ator50(hdr + HDR_NAME, name, NAMLEN / 3);
    ator50(hdr + HDR_TYPE, type, TYPLEN / 3);
    hdr[HDR_PROG] = static_cast<unsigned char>(prog);
    hdr[HDR_PROJ] = static_cast<unsigned char>(proj);
    hdr[HDR_PROT] = static_cast<unsigned char>(prot & 0xFFU);
    hdr[HDR_PROT + 1] = static_cast<unsigned char>(prot >> 8U & 0xFFU);
    hdr[HDR_DATE] = static_cast<unsigned char>(date & 0xFFU);
    hdr[HDR_DATE + 1] = static_cast<unsigned char>(date >> 8U & 0xFFU);
    return true;
}

int dosdate(long long year, int month, int day)
{
    constexpr int EPOCH = 1970;  // DOS-11 counts years from here
    constexpr int LAST = 1999;   // and shows no year beyond
    constexpr int CYCLE = 28;    // years after which weekdays and leap years repeat,
    constexpr int CYCEND = 2099; // up to here: 2100 is no leap year
    static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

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
    return static_cast<int>(year - EPOCH) * 1000 + yday;
}

void r50toa(char *text, const unsigned char *words, int count)
{
    char *t = text;
    for (int i = 0; i < count; ++i, words += 2) {
        unsigned w = words[0] | static_cast<unsigned>(words[1]) << 8U;
        *t++ = r50tab[w / (R50WID * R50WID)];
        *t++ = r50tab[w / R50WID % R50WID];
        *t++ = r50tab[w % R50WID];
    }
    *t = '\0';
    if ((dbglvl & DBG_R50TOA) != 0)
        std::printf("r50toa(): [%s]\r\n", text);
}

void gethdr(const unsigned char *rec, dhdr &h)
{
    r50toa(h.filnam, rec + HDR_NAME, NAMLEN / 3);
    unblank(h.filnam);
    r50toa(h.extnam, rec + HDR_TYPE, TYPLEN / 3);
    unblank(h.extnam);
    h.uicmin = rec[HDR_PROG];
    h.uicmaj = rec[HDR_PROJ];
    h.prot = rec[HDR_PROT] | static_cast<unsigned>(rec[HDR_PROT + 1]) << 8U;
    h.date = rec[HDR_DATE] | static_cast<unsigned>(rec[HDR_DATE + 1]) << 8U;
}

void outinit()
{
    std::free(outrecs);
    outrecs = nullptr;
    outcap = outnum = 0;
    outlen = 0;
}

void outclose()
{
    if (outfp == nullptr)
        return;
    outwrite();
    if (outfp == nullptr)
        return;
    if (std::fclose(outfp) != 0) {
        diag("%s: cannot close: %s", outnam, std::strerror(errno));
        rval = ST_LOST;
    }
    outfp = nullptr;
}

void dohdr()
{
    ++nhdrs;
    gethdr(recdat, hdr);

    // A header ends the file before it, selected or not.
    outclose();
    std::snprintf(outnam, sizeof outnam, "%.6s.%.3s", hdr.filnam, hdr.extnam);

    if (loguic == 1 && (hdr.uicmaj != lastmaj || hdr.uicmin != lastmin)) {
        lastmaj = hdr.uicmaj;
        lastmin = hdr.uicmin;
        std::printf("UIC = [%d,%d]\r\n", hdr.uicmaj, hdr.uicmin);
    }
    if (verbose == 1)
        std::printf("Tape = %s,  File = %s,  UIC = [%d,%d]\r\n", tapnam, outnam, hdr.uicmaj,
                    hdr.uicmin);
    if (extract == 1 && selmaj == hdr.uicmaj && selmin == hdr.uicmin) {
        ++nsel;
        outopen();
    }
    if ((dbglvl & DBG_HDR) != 0)
        std::printf("Tape File =  %s\r\n", outnam);
}

void dodat(int len)
{
    if (outfp == nullptr)
        return;
    if (reclen > static_cast<std::uint32_t>(len)) {
        diag("%s: record %lld is %lu bytes long; only its first %d are extracted", outnam, nrecs,
             static_cast<unsigned long>(reclen), len);
        rval = ST_LOST;
    }
    // The file goes out in whole blocks of OUTSIZ bytes, whatever the length of its records.
    const unsigned char *p = recdat;
    for (auto left = static_cast<std::size_t>(len); left > 0 && outfp != nullptr;) {
        std::size_t n = std::min(left, OUTSIZ - outlen);
        std::memcpy(outbuf + outlen, p, n);
        outlen += n;
        p += n;
        left -= n;
        if (outlen == OUTSIZ)
            outwrite();
    }
}
