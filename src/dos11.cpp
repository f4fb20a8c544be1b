// DOS-11 files on the tape: RADIX-50 names and file headers, both ways, and kelmor's handling of
// the headers and the data records that follow them.
//
// Every file on a DOS-11 tape begins with a 14-byte header: the name in two RADIX-50 words, the
// type in one, the owner's UIC as programmer and project bytes, the protection code, the date,
// and, from some writers, the 7th to 9th characters of a longer name.  The records up to the
// next header are the file's data.  What is done with them on the host is host.cpp's.
#include "grow.h"
#include "kelmor.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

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

dhdr hdr;                              // the last file header
char outnam[LNAMLEN + 1 + TYPLEN + 1]; // name.type, the file it is extracted into

// The file whose line --list owes, until its data end: what its data held.  Its header and
// name are still hdr and outnam then, as the line is printed before the next header is read.
bool lstdue;
long long lstrecs;
unsigned long long lstbytes;

// The parts of the --list and JSON lines that were laid out for the last file, to be laid out
// anew in a new run, whose settings (--octal) may differ.
bool lststale;
bool filstale;

// The file whose line --json or --sha256 owes, until it ends at the next header or the end of
// the tape (a tape mark does not end it: data after one still go into its file): its place on
// the tape, and what its data held.
bool fildue;
bool filseen; // its header came, and it has not ended
bool filon;   // a header began it, and the tape has not ended since: damage now may be its own
bool filtm;   // a tape mark has come since its header: what follows may be another's
bool fildmg;  // data of it were lost where the image was damaged
long long filidx;
unsigned long long filpos;
unsigned long long filend; // the end of its last record in the image
long long filrecs;
unsigned long long filbytes;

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

// The --list line of the file whose header is h: protection, owner, date, data records, their
// bytes, name.  The files of a tape mostly share the first three, which are laid out once.
void putlst(const dhdr &h, const char *name, long long recs, unsigned long long bytes,
            bool dmg = false)
{
    static char head[UICSIZ + 64];
    static unsigned prot = ~0U;
    static int uicmaj = -1;
    static int uicmin = -1;
    static unsigned date = ~0U;
    if (lststale || h.prot != prot || h.uicmaj != uicmaj || h.uicmin != uicmin || h.date != date) {
        lststale = false;
        prot = h.prot;
        uicmaj = h.uicmaj;
        uicmin = h.uicmin;
        date = h.date;
        char uic[UICSIZ];
        char day[16] = "-";
        int y = 0;
        int m = 0;
        int d = 0;
        uictxt(uic, h.uicmaj, h.uicmin, uicbase());
        if (dosymd(h.date, &y, &m, &d))
            std::snprintf(day, sizeof day, "%04d-%02d-%02d", y, m, d);
        else if (h.date != 0)
            std::snprintf(day, sizeof day, "[%u]", h.date);
        std::snprintf(head, sizeof head, "<%03o> %-8s %-10s", h.prot, uic, day);
    }
    if (dmg) { // a ! after the protection's > marks a file that lost data on the tape
        char *gt = std::strchr(head, '>');
        gt[1] = '!';
        std::printf("%s %6lld %7llu  %s\n", head, recs, bytes, name);
        gt[1] = ' ';
        return;
    }
    std::printf("%s %6lld %7llu  %s\n", head, recs, bytes, name);
}

// What a header shows that an option reads better: each told once in a run.
bool hint9;   // names of 9 characters, read without --long-names
bool hintr50; // a word that is no RADIX-50

void hints()
{
    if (!hint9 && longnm == 0 && hdr.more != 0 && hdr.more < R50MAX) {
        hint9 = true;
        diag("%s: names on this tape have up to 9 characters; --long-names reads them", tapnam);
    }
    if (!hintr50 && hdr.bad != 0) {
        hintr50 = true;
        diag("%s: header at byte %llu: the name holds a word that is not RADIX-50 (0x%04X)", tapnam,
             tap.recpos, hdr.bad);
    }
}

// The image's name as a JSON string, made once for the run's lines.
char *imgjson;

// Text and numbers put one after another at *at, which moves past them: the JSON line of a file
// is put together so, and written at once.
void put(char *&at, const char *s)
{
    at = stpcpy(at, s);
}

void put(char *&at, unsigned long long v)
{
    at = std::to_chars(at, at + 24, v).ptr;
}

// The digests of the files extracted, held to the end of the run: a later file of the same name
// replaces one on the disk, and only the digest of what stays there is given, where the file
// that stays came on the tape.  (Without extraction, each is given as its file ends.)
std::vector<std::string> sums;
std::unordered_map<std::string, std::size_t> sumat; // the line of each path in sums

void sumline(const char *sum, const char *path)
{
    if (extract == 0 && allown == 0) {
        std::fprintf(mfp, "%s  %s\n", sum, path);
        return;
    }
    auto [at, isnew] = sumat.try_emplace(path, sums.size());
    if (!isnew) {
        sums[at->second].clear();
        at->second = sums.size();
    }
    sums.push_back(std::string(sum) + "  " + path + "\n");
}

// What the lines of a file say, taken when its data have ended: printed then, or, where a
// check of the image's packing that covers its bytes is not yet known, held until it is.
constexpr std::size_t SUMLEN = 64; // hex digits of a SHA-256 digest
struct fline {
    dhdr h;
    char nam[sizeof outnam];
    bool lst; // its --list line is owed
    long long lrecs;
    unsigned long long lbytes;
    bool fil; // its JSON or digest line is owed
    long long idx;
    unsigned long long pos; // where its bytes lie in the image: from its header
    unsigned long long end; // to the end of its last record
    long long recs;
    unsigned long long bytes;
    bool dmg;            // data of it were lost
    bool unsure;         // a check of its bytes failed: they may be wrong
    bool whole;          // it was given back whole
    bool hassum;         // and its digest
    char dir[64];        // --all-members: the directory of its file of the archive
    const char *mbrname; // and that file's name, as shown
    bool part;           // its --list line alone, printed at a tape mark: its file is named later
    int mbr;             // --all-members: the file of the archive it is on, whose offsets these are
    char sum[SUMLEN + 1];
};

// The digest of a file as sha256sum writes it, DIGEST and two blanks before the path it is
// extracted under; where its bytes may be wrong, that is told first.
void putsum(const fline &f)
{
    char name[LNAMLEN + 1 + UICSIZ + 8];
    char path[sizeof name + sizeof f.dir];
    outname(xt, name, sizeof name, f.h, f.nam);
    std::snprintf(path, sizeof path, "%s%s%s", f.dir, *f.dir != '\0' ? "/" : "", name);
    if (f.hassum && f.unsure)
        diag("%s: its digest is of bytes that may be wrong", path);
    if (f.hassum)
        sumline(f.sum, path);
}

// The line of a file whose data have ended: a JSON object, or its digest.
void putfile(const fline &f)
{
    const dhdr &h = f.h;
    const char *sum = f.hassum ? f.sum : nullptr;
    if (json == 0) {
        putsum(f);
        return;
    }
    if (imgjson == nullptr) {
        std::size_t n = 0;
        FILE *fp = open_memstream(&imgjson, &n);
        if (fp != nullptr) {
            jsonstr(fp, tapnam);
            std::fclose(fp);
        }
        if (imgjson == nullptr)
            return; // no memory: no line
    }
    ++nfiles;
    // The files of a tape mostly share their owner, date and protection, which are laid out once.
    static int uicmaj = -1;
    static int uicmin = -1;
    static unsigned date = ~0U;
    static unsigned prot = ~0U;
    static char uic[UICSIZ];
    static char dir[UICSIZ];
    static char day[16];
    static char code[8];
    if (filstale || h.uicmaj != uicmaj || h.uicmin != uicmin) {
        uicmaj = h.uicmaj;
        uicmin = h.uicmin;
        uictxt(uic, uicmaj, uicmin, uicbase());
        uictxt(dir, uicmaj, uicmin, uicbase(), false);
    }
    if (filstale || h.date != date) {
        int y = 0;
        int m = 0;
        int d = 0;
        date = h.date;
        if (dosymd(date, &y, &m, &d))
            std::snprintf(day, sizeof day, "\"%04d-%02d-%02d\"", y, m, d);
        else
            std::snprintf(day, sizeof day, "null");
    }
    if (filstale || h.prot != prot) {
        prot = h.prot;
        std::snprintf(code, sizeof code, "%03o", prot);
    }
    filstale = false;
    char line[512];
    char *at = line;
    put(at, R"({"type":"file","image":)");
    std::fputs(line, mfp); // the image's name may be long
    std::fputs(imgjson, mfp);
    if (*f.dir != '\0') {
        std::fputs(R"(,"member":)", mfp);
        jsonstr(mfp, f.mbrname);
    }
    at = line;
    put(at, R"(,"index":)");
    put(at, static_cast<unsigned long long>(f.idx));
    put(at, R"(,"offset":)");
    put(at, f.pos);
    put(at, R"(,"owner":[)");
    put(at, static_cast<unsigned long long>(h.uicmaj));
    put(at, ",");
    put(at, static_cast<unsigned long long>(h.uicmin));
    put(at, R"(],"uic":")");
    put(at, uic);
    put(at, R"(","name":")");
    put(at, h.filnam);
    put(at, R"(","ext":")");
    put(at, h.extnam);
    put(at, R"(","file":")");
    if (allown != 0) {
        put(at, dir);
        put(at, "/");
    }
    put(at, f.nam);
    put(at, R"(","date":)");
    put(at, day);
    put(at, R"(,"dateword":)");
    put(at, h.date);
    put(at, R"(,"protection":")");
    put(at, code);
    put(at, R"(","records":)");
    put(at, static_cast<unsigned long long>(f.recs));
    put(at, R"(,"bytes":)");
    put(at, f.bytes);
    put(at, f.dmg || f.unsure ? R"(,"damaged":true)" : R"(,"damaged":false)");
    if (extract != 0 || allown != 0 || xfail != 0)
        put(at, f.whole ? R"(,"extracted":true)" : R"(,"extracted":false)");
    if (sum != nullptr) {
        put(at, R"(,"sha256":")");
        put(at, sum);
        put(at, "\"");
    }
    put(at, "}\n");
    std::fwrite(line, 1, static_cast<std::size_t>(at - line), mfp);
}

// Checks of the packing that failed, each told once the files with bytes in its stretch are
// known, and the lines held meanwhile.
struct failure {
    unsigned long long from;
    unsigned long long to;
    char why[TFRMSGSIZ];
    grow<char> names; // of the files with bytes in it, so far
    bool told;
    int mbr; // the file of the archive it covers, or -1: any that was read
};
int curmbr; // the file of the archive being read
grow<failure> fails;
grow<fline> held;
bool chkfail; // a check failed

void putline(const fline &f)
{
    if (f.lst)
        putlst(f.h, f.nam, f.lrecs, f.lbytes, f.dmg || f.unsure);
    if (f.fil)
        putfile(f);
}

// The file of line f, where a failed check covers its bytes: marked, and named in the failure.
void judge(fline &f, failure &x)
{
    if ((x.mbr >= 0 && x.mbr != f.mbr) || (x.mbr >= 0 && (f.pos >= x.to || x.from >= f.end)))
        return;
    f.unsure = true;
    if (f.part)
        return;
    char uic[UICSIZ];
    append(x.names, x.names.empty() ? "" : ", ");
    if (mbrdir != nullptr) {
        append(x.names, f.dir);
        append(x.names, "/");
    }
    append(x.names, uictxt(uic, f.h.uicmaj, f.h.uicmin, uicbase(), false));
    append(x.names, "/");
    append(x.names, f.nam);
}

void tellfail(failure &x)
{
    x.told = true;
    if (x.from >= x.to) // a hole before any byte of it: told as the read's failure alone
        return;
    if (!x.names.empty())
        diag("%s: %s: the bytes of %s may be wrong", tapnam, x.why, x.names.v);
    else if (x.to == ~0ULL)
        diag("%s: %s: the bytes from byte %llu of the image on, which hold no file's data, may "
             "be wrong",
             tapnam, x.why, x.from);
    else
        diag("%s: %s: bytes %llu to %llu of the image, which hold no file's data, may be wrong",
             tapnam, x.why, x.from, x.to);
}

// The file whose data have ended: its lines printed, or held where a check of the packing that
// covers its bytes is still to come, or where lines before it are held.  A file without lines
// is held too, to be named where such a check fails.
void emit(fline &f)
{
    for (failure &x : fails)
        judge(f, x);
    if (held.empty() && unpsure(tap) >= f.end)
        putline(f);
    else
        held.push(f);
}

} // namespace

void chkpoll(bool end)
{
    unsigned long long from = 0;
    unsigned long long to = 0;
    char why[TFRMSGSIZ];
    if (end)
        unpfinish(tap);
    bool any = false;
    while (unpbad(tap, &from, &to, why, sizeof why, &any)) {
        failure x = {from, to, "", {}, false, any ? -1 : curmbr};
        std::snprintf(x.why, sizeof x.why, "%s", why);
        fails.push(x);
        for (fline &f : held)
            judge(f, fails[fails.n - 1]);
        chkfail = true;
        rval = ST_LOST;
    }
    for (failure &x : fails) // told once no file with bytes in it is still to end
        if (!x.told &&
            (end || x.mbr != curmbr || (tap.tappos >= x.to && !(filseen && filpos < x.to))))
            tellfail(x);
    // The lines of an earlier file of the archive wait for all of its checks.
    unsigned long long sure = end ? ~0ULL : unpsure(tap);
    std::size_t n = 0;
    while (n < held.n && (held[n].mbr == curmbr ? held[n].end <= sure : sure == ~0ULL))
        putline(held[n++]);
    held.erase(0, n);
}

bool chkbad()
{
    return chkfail;
}

void chkmember(int k)
{
    curmbr = k;
}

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
    hdr[HDR_PROG] = static_cast<unsigned char>(prog);
    hdr[HDR_PROJ] = static_cast<unsigned char>(proj);
    hdr[HDR_PROT] = static_cast<unsigned char>(prot & 0xFFU);
    hdr[HDR_PROT + 1] = static_cast<unsigned char>(prot >> 8U & 0xFFU);
    hdr[HDR_DATE] = static_cast<unsigned char>(date & 0xFFU);
    hdr[HDR_DATE + 1] = static_cast<unsigned char>(date >> 8U & 0xFFU);
    return true;
}

void dirhdr(unsigned char *hdr, const unsigned char *words, int proj, int prog, unsigned prot,
            unsigned date)
{
    std::memset(hdr, 0, HDRSIZ);
    std::memcpy(hdr + HDR_NAME, words, HDR_TYPE + 2 - HDR_NAME);
    hdr[HDR_PROG] = static_cast<unsigned char>(prog);
    hdr[HDR_PROJ] = static_cast<unsigned char>(proj);
    hdr[HDR_PROT] = static_cast<unsigned char>(prot & 0xFFU);
    hdr[HDR_PROT + 1] = static_cast<unsigned char>(prot >> 8U & 0xFFU);
    hdr[HDR_DATE] = static_cast<unsigned char>(date & 0xFFU);
    hdr[HDR_DATE + 1] = static_cast<unsigned char>(date >> 8U & 0xFFU);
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

void gethdr(const unsigned char *rec, dhdr &h, bool nine)
{
    h.more = word(rec + HDR_LONG);
    h.bad = 0;
    const int words[] = {HDR_NAME, HDR_NAME + 2, HDR_TYPE, HDR_LONG}; // the last one if nine
    for (int i = 0; i < (nine ? 4 : 3) && h.bad == 0; ++i)
        if (word(rec + words[i]) >= R50MAX)
            h.bad = word(rec + words[i]);
    r50toa(h.filnam, rec + HDR_NAME, NAMLEN / 3);
    if (nine && h.more != 0)
        r50toa(h.filnam + NAMLEN, rec + HDR_LONG, 1);
    unblank(h.filnam);
    r50toa(h.extnam, rec + HDR_TYPE, TYPLEN / 3);
    unblank(h.extnam);
    h.uicmin = rec[HDR_PROG];
    h.uicmaj = rec[HDR_PROJ];
    h.prot = word(rec + HDR_PROT);
    h.date = word(rec + HDR_DATE);
}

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

// A file begins at the beginning of the tape or after a tape mark, and its last record stands
// right before a tape mark; writers store that record short.  So a 14-byte record that stands
// where no file begins, right before a tape mark, is the last record of its file's data.  Every
// other 14-byte record is a file header, also one inside data, where a tape mark was lost.  But
// after damage, where the tape mark before it may be what was lost, one that decodes as a header
// is an empty file's.
bool ishdr(tape &t, int len, bool atfile, bool afterbad)
{
    return len == HDRSIZ && (atfile || !nxtmrk(t) || (afterbad && hdrlike(t.recdat)));
}

// No tape holds a million tape marks in a row: an endless source of zeros (/dev/zero) would be
// read as tape marks forever, so reading stops there.
bool toomany(const tape &t, tfrstat stat, long long *n, unsigned long long *at)
{
    if (*n == 0)
        *at = t.recpos;
    *n = stat == TFR_EOF ? *n + 1 : 0;
    return *n > TMKMAX;
}

void dohdr()
{
    char uic[UICSIZ];
    ++nhdrs;
    fileend(); // a header ends the file before it, selected or not
    gethdr(tap.recdat, hdr, longnm != 0);
    hints();
    std::snprintf(outnam, sizeof outnam, "%.9s.%.3s", hdr.filnam, hdr.extnam);

    if (loguic == 1 && (hdr.uicmaj != lastmaj || hdr.uicmin != lastmin)) {
        lastmaj = hdr.uicmaj;
        lastmin = hdr.uicmin;
        std::printf("UIC = %s\r\n", uictxt(uic, hdr.uicmaj, hdr.uicmin, uicbase()));
    }
    if (verbose == 1)
        std::printf("Tape = %s,  File = %s,  UIC = %s\r\n", tapnam, outnam,
                    uictxt(uic, hdr.uicmaj, hdr.uicmin, uicbase()));
    bool sel = extract == 1 && selmaj == hdr.uicmaj && selmin == hdr.uicmin;
    nsel += sel ? 1 : 0;
    bool named = namesel(pats, outnam);
    typeseen(xt, hdr.extnam);
    // With --sha256 alone, every file chosen by name is given back, into its digest only.
    bool sums = sha256 != 0 && extract == 0 && xfail == 0 && allown == 0;
    if ((sel || allown != 0 || sums) && named)
        outopen(xt, hdr, outnam, nrecs);
    if (lstmode != 0 && named) {
        lstdue = true;
        lstrecs = 0;
        lstbytes = 0;
    }
    fildue = named && mfp != nullptr;
    filseen = filon = true;
    filtm = fildmg = false;
    filidx = nhdrs;
    filpos = tap.recpos;
    filend = tap.tappos;
    filrecs = 0;
    filbytes = 0;
    if ((dbglvl & DBG_HDR) != 0)
        std::printf("Tape File =  %s\r\n", outnam);
}

void dodat(int len)
{
    ++lstrecs;
    lstbytes += tap.reclen;
    ++filrecs;
    filbytes += tap.reclen;
    filend = tap.tappos;
    if (!outbusy(xt))
        return;
    if (tap.reclen > static_cast<std::uint32_t>(len)) {
        diag("%s: record %lld is %lu bytes long; only its first %d are extracted", outpath(xt),
             nrecs, static_cast<unsigned long>(tap.reclen), len);
        rval = ST_LOST;
    }
    outdata(xt, tap.recdat, static_cast<std::size_t>(len));
}

void dolst()
{
    // A file that lost data is known at its end, and so is one whose bytes a check of the
    // packing covers: their line waits.
    if ((tap.tapsalv || unpsure(tap) != ~0ULL) && filon)
        return;
    if (lstdue) {
        fline f = {};
        f.h = hdr;
        std::memcpy(f.nam, outnam, sizeof outnam);
        f.lst = true;
        f.lrecs = lstrecs;
        f.lbytes = lstbytes;
        f.dmg = fildmg;
        f.pos = filpos;
        f.end = filend;
        f.part = true;
        f.mbr = curmbr;
        emit(f);
    }
    lstdue = false;
}

void fileend()
{
    filon = false;
    fline f = {};
    f.h = hdr;
    std::memcpy(f.nam, outnam, sizeof outnam);
    f.lst = lstdue;
    f.lrecs = lstrecs;
    f.lbytes = lstbytes;
    lstdue = false;
    outclose(xt);
    f.fil = fildue;
    f.idx = filidx;
    f.pos = filpos;
    f.end = filend;
    f.recs = filrecs;
    f.bytes = filbytes;
    f.dmg = fildmg;
    f.whole = outwhole(xt);
    f.mbr = curmbr;
    std::snprintf(f.dir, sizeof f.dir, "%s", mbrdir != nullptr ? mbrdir : "");
    f.mbrname = mbrname;
    if (const char *sum = outsum(xt); sum != nullptr && fildue) {
        f.hassum = true;
        std::snprintf(f.sum, sizeof f.sum, "%s", sum);
    }
    if (filseen)
        emit(f);
    filseen = fildue = filon = filtm = fildmg = false;
}

bool endcut()
{
    if (!filon || filtm)
        return false;
    diag("%s: the tape image ends in its data, before the tape mark that ends a file; what "
         "followed is lost",
         outnam);
    rval = ST_LOST;
    fildmg = true;
    return true;
}

bool aftermrk()
{
    return filtm;
}

void domrk()
{
    dolst();    // a tape mark ends a file's data
    if (fildmg) // and a damaged file, whose records after it may be another's
        fileend();
    filon = !filtm; // two in a row end the tape
    filtm = true;
}

void stopped()
{
    if (!filon)
        return;
    fildmg = true;
    if (outbusy(xt))
        diag("%s: data lost at byte %llu of the file: reading ends at the damage", outpath(xt),
             outsize(xt));
}

void sumflush()
{
    for (const std::string &line : sums)
        if (mfp != nullptr)
            std::fputs(line.c_str(), mfp);
    sums.clear();
    sumat.clear();
}

void damaged(unsigned long long skipped)
{
    // After a tape mark the damage may be the file's own (a count broken into one) or the next
    // file's header: the file is taken as damaged, and ends, as the records after may be another
    // file's.  After two, the tape had ended.
    if (!filon)
        return;
    fildmg = true;
    if (outbusy(xt))
        diag("%s: data lost at byte %llu of the file (%llu bytes of the image skipped)",
             outpath(xt), outsize(xt), skipped);
    if (filtm)
        fileend();
}

void lstinit()
{
    lstdue = fildue = filseen = filon = filtm = fildmg = false;
    std::free(imgjson);
    imgjson = nullptr;
    lststale = filstale = true;
    hint9 = hintr50 = false;
    sums.clear();
    sumat.clear();
    for (failure &x : fails)
        x.names.drop();
    fails.drop();
    held.drop();
    chkfail = false;
    curmbr = 0;
}
