// kelmor-mktape: writes a DOS-11 tape image from host files, as DOS-11 writes a tape: for each
// file a header record, the file's bytes in records of 512 and a tape mark, and a second tape
// mark after the last file.  kelmor reads it back.
//
// This is the walk over the files: every one is checked before anything is written (its name
// on the tape, that it can be read, that no two get one name), then each is copied onto the
// tape, its bytes laid out as records in whole blocks of the image.  A failure leaves no half
// tape and an existing image as it was.
#include "mktape.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::size_t INSIZ = std::size_t{128} * 1024;  // bytes read from a file at a time
constexpr std::size_t OUTSIZ = std::size_t{128} * 1024; // bytes written to the image at a time

// A file's bytes, and the records laid out for the image: fixed buffers, whatever the sizes.
unsigned char rawbuf[INSIZ];
unsigned char inbuf[2 * INSIZ + BLKSIZ];            // a text file's bytes grow by the CRs put in
unsigned char outbuf[OUTSIZ + RECOVH + BLKSIZ + 1]; // whole blocks go out, the rest waits
std::size_t outlen;
// The first date after 1999 met, moved back to DOS-11's years: told once the run writes.
long long lateyear;
int latemonth;
int lateday;
int latedos;
names seennames; // the names of the tape and of the files written, by owner: see seen()

// The names that --rename keeps clear of, beside the names of the tape in the table of names.
constexpr int TAKEN = 1 << 17;

// Checks that one file can be read and is not the image; completes its header with its date.
// A FIFO is not opened here but when its turn to be copied comes, as cat does: the program that
// writes it may write another first.
bool checkfile(Item &it)
{
    struct stat sb = {};
    bool fifo = stat(it.path, &sb) == 0 && S_ISFIFO(sb.st_mode);
    int fd = fifo ? -1 : open(it.path, O_RDONLY | O_CLOEXEC);
    bool ok = false;
    if (fifo ? access(it.path, R_OK) != 0 : fd < 0 || fstat(fd, &sb) != 0)
        mkwarn("%s: cannot open: %s", it.path, std::strerror(errno));
    else if (S_ISDIR(sb.st_mode))
        mkwarn("%s: is a directory", it.path);
    else if (!S_ISREG(sb.st_mode) && !S_ISFIFO(sb.st_mode) && !S_ISCHR(sb.st_mode))
        mkwarn("%s: not a regular file, FIFO or character device", it.path);
    else if (haveimg && sb.st_dev == img.st_dev && sb.st_ino == img.st_ino)
        mkwarn("%s: is the tape image being written", it.path);
    else
        ok = true;
    if (ok && it.sets.date == DATE_OWN) {
        it.sets.date = tapedate(sb.st_mtime);
        std::tm tm = {};
        if (it.sets.date > 0 && localtime_r(&sb.st_mtime, &tm) != nullptr)
            latedate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, it.sets.date);
        if (it.sets.date < 0)
            mkwarn("%s: its modification time is beyond the calendar: written with no date",
                   it.path);
        else if (it.sets.date == 0)
            mkwarn("%s: its modification time lies before 1970, which a header's date cannot "
                   "hold: written with no date",
                   it.path);
        it.sets.date = std::max(it.sets.date, 0);
    }
    if (ok)
        mkhdr(it.hdr, it.name, it.sets.proj, it.sets.prog, it.sets.prot,
              static_cast<unsigned>(it.sets.date), lnames);
    if (ok && fd >= 0 && !S_ISREG(sb.st_mode)) // a device reads once: open until it is copied
        it.fd = std::exchange(fd, -1);
    if (fd >= 0)
        close(fd);
    return ok;
}

// The DOS-11 name that --rename maps the host name name to, into buf of NAMESIZ bytes: the
// letters, digits and $ of the name before its last period (but a first one) and of the type
// after it, cut to 6 (or 9) and 3, a tape's letters having no case; the n-th choice of it (from
// 1) ends in n, for a name that another has taken.  False where it keeps nothing of the name.
bool mapname(const char *name, int n, char *buf)
{
    const char *dot = std::strrchr(name, '.');
    dot = dot == name ? nullptr : dot;
    std::string base;
    std::string type;
    for (const char *c = name; *c != '\0'; ++c) {
        char l = *c >= 'A' && *c <= 'Z' ? static_cast<char>(*c - 'A' + 'a') : *c;
        bool keep = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '$';
        std::string &to = dot != nullptr && c > dot ? type : base;
        to += keep ? std::string(1, l) : std::string();
    }
    std::string tail = n > 0 ? std::to_string(n) : "";
    std::size_t max = lnames ? LNAMLEN : 6;
    if (base.empty() || tail.size() >= max)
        return false;
    base.resize(std::min(base.size(), max - tail.size()));
    base += tail;
    type.resize(std::min<std::size_t>(type.size(), 3));
    std::snprintf(buf, NAMESIZ, "%s%s%s", base.c_str(), type.empty() ? "" : ".", type.c_str());
    return true;
}

// With --rename, every host name that is no DOS-11 name gets one, clear of the names that
// stand already and of each other under the same owner, each told.  The exit status of a
// refusal, or ST_OK.
int renames()
{
    for (std::size_t i = 0; i < nitems; ++i) {
        const Item &it = items[i];
        long long *e = mkhdr(items[i].hdr, it.name, it.sets.proj, it.sets.prog, 0, 0, lnames)
                           ? seen(it.hdr, true, false, nullptr, TAKEN)
                           : nullptr;
        if (e != nullptr)
            *e = 1;
    }
    int st = ST_OK;
    for (std::size_t i = 0; i < nitems; ++i) {
        Item &it = items[i];
        if (it.named || mkhdr(it.hdr, it.name, it.sets.proj, it.sets.prog, 0, 0, lnames))
            continue;
        long long *e = nullptr;
        for (int n = 0; mapname(it.name, n, it.renamed); ++n) {
            mkhdr(it.hdr, it.renamed, it.sets.proj, it.sets.prog, 0, 0, lnames);
            if ((e = seen(it.hdr, true, false, nullptr, TAKEN)) == nullptr || *e == 0)
                break;
        }
        if (e == nullptr || *e != 0) {
            mkwarn("%s: no DOS-11 name can be made of its name; give one with FILE=NAME.TYP",
                   it.arg);
            st = ST_USAGE;
            continue;
        }
        *e = 1;
        mkwarn("%s as %s", it.name, it.renamed);
        it.name = it.renamed;
    }
    return st;
}

// Checks every file before anything is written; the exit status of a refusal, or ST_OK.
int check()
{
    int st = imgcheck();
    if (st == ST_OK && remap)
        st = renames();
    if (st != ST_OK)
        return st;
    for (std::size_t i = 0; i < nitems; ++i) {
        const Item &it = items[i];
        if (!mkhdr(items[i].hdr, it.name, it.sets.proj, it.sets.prog, 0, 0, lnames)) {
            mkwarn("%s: not a DOS-11 name: 1 to %d letters, digits or $, then optionally a period "
                   "and up to 3 more; give one with FILE=NAME.TYP",
                   it.arg, lnames ? LNAMLEN : 6);
            st = ST_USAGE;
        }
    }
    if (st != ST_OK)
        return st;
    // Each name goes into the table, whole and as its first six characters and type.
    for (std::size_t i = 0; i < nitems; ++i) {
        Item &it = items[i];
        auto self = static_cast<long long>(i) + 1;
        long long *e = seen(it.hdr, true, false);
        bool again = e != nullptr && *e != 0;
        if (again) {
            mkwarn("%s: %s is on the tape already, from %s: kelmor would extract one over the "
                   "other; give one another name with FILE=NAME.TYP",
                   it.arg, it.name, items[*e - 1].arg);
            st = ST_USAGE;
        } else if (e != nullptr) {
            *e = self;
            e = seen(it.hdr, false, false);
        }
        if (e == nullptr) {
            mkwarn("cannot obtain memory for the names of %zu files", nitems);
            return ST_FAIL;
        }
        if (!again && *e == 0) {
            *e = self;
            it.last6 = i;
        } else if (!again) {
            Item &first = items[*e - 1];
            mkwarn("%s: agrees with %s in its first six characters and its type: a reader of "
                   "six-character names sees one name for both; written all the same",
                   it.arg, first.arg);
            items[first.last6].next6 = i;
            first.last6 = i;
        }
        if (!checkfile(it))
            st = ST_USAGE;
    }
    return st;
}

// Writes the first n bytes laid out, and moves the rest to the front.
bool flush(std::size_t n)
{
    // The first bytes of entries added in place are written last.
    std::size_t done = inplace ? addhold(outbuf, n) : 0;
    if (!writeall(outfd, outbuf + done, n - done)) {
        mkwarn("%s: cannot write: %s", outnm, std::strerror(errno));
        return false;
    }
    std::memmove(outbuf, outbuf + n, outlen - n);
    outlen -= n;
    return true;
}

// Adds a record of n bytes (at most BLKSIZ), or a tape mark where data is none, to the image; the
// image goes out in whole blocks of OUTSIZ bytes.
bool put(const unsigned char *data, std::size_t n)
{
    outlen += data != nullptr
                  ? mkrec(outbuf + outlen, data, static_cast<std::uint32_t>(n), layout, oddfill)
                  : mkmrk(outbuf + outlen, layout);
    return outlen < OUTSIZ || flush(OUTSIZ);
}

// Adds n bytes of a text at raw to inbuf at *have, each LF not after a CR as CR LF.
void totext(const unsigned char *raw, std::size_t n, std::size_t *have, bool *aftercr)
{
    for (std::size_t i = 0; i < n; ++i) {
        if (raw[i] == '\n' && !*aftercr)
            inbuf[(*have)++] = '\r';
        inbuf[(*have)++] = raw[i];
        *aftercr = raw[i] == '\r';
    }
}

// Copies one file onto the tape: its header, its bytes in records of BLKSIZ, a tape mark.  The
// last record is filled up to BLKSIZ with zero bytes, which DOS-11 ignores in a text; with
// --exact-size, a binary file's last record holds its last bytes alone, as the emulator's
// writer stores it, so that the file comes back at its length.
bool copy(Item &it)
{
    int fd = it.fd >= 0 ? std::exchange(it.fd, -1) : open(it.path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        mkwarn("%s: cannot open: %s", it.path, std::strerror(errno));
        return false;
    }
    bool ok = put(it.hdr, HDRSIZ);
    std::size_t have = 0; // bytes in inbuf, less than a record between reads
    bool aftercr = false;
    for (ssize_t k = 1; ok && k != 0;) {
        k = read(fd, it.sets.text ? rawbuf : inbuf + have, INSIZ);
        if (k < 0 && errno != EINTR) {
            mkwarn("%s: read error: %s", it.path, std::strerror(errno));
            ok = false;
        } else if (k > 0 && it.sets.text) {
            totext(rawbuf, static_cast<std::size_t>(k), &have, &aftercr);
        } else if (k > 0) {
            have += static_cast<std::size_t>(k);
        }
        std::size_t done = 0;
        for (; ok && have - done >= BLKSIZ; done += BLKSIZ)
            ok = put(inbuf + done, BLKSIZ);
        std::memmove(inbuf, inbuf + done, have - done);
        have -= done;
    }
    if (ok && have > 0) {
        std::memset(inbuf + have, 0, BLKSIZ - have);
        ok = put(inbuf, exact && !it.sets.text ? have : BLKSIZ);
    }
    close(fd);
    return ok && put(nullptr, 0);
}

// Checks everything, then writes the image.
int run(int argc, char **argv)
{
    int st = getargs(argc, argv);
    if (st == ST_OK)
        st = check();
    if (st != ST_OK)
        return st == ST_INFO ? ST_OK : st;

    bool ok = false;
    if (tgtfd >= 0 && append) { // the old files, to the tape mark after the last one's data, stay
        st = addopen();
        ok = st == ST_OK;
    } else {
        st = imgopen();
        ok = st == ST_OK;
    }
    int y = 0;
    int m = 0;
    int d = 0;
    if (ok && lateyear != 0 && dosymd(static_cast<unsigned>(latedos), &y, &m, &d))
        mkwarn("dates after 1999 are written %lld years earlier, as DOS-11 shows none later: "
               "%04lld-%02d-%02d as %04d-%02d-%02d",
               lateyear - y, lateyear, latemonth, lateday, y, m, d);
    for (std::size_t i = 0; ok && i < nitems; ++i)
        ok = copy(items[i]);
    ok = ok && put(nullptr, 0) && flush(outlen); // the second tape mark ends the recorded tape
    ok = imgclose(ok);
    return ok ? ST_OK : st != ST_OK ? st : ST_FAIL;
}

} // namespace

long long *seen(const unsigned char *hdr, bool nine, bool find, char *name, int space)
{
    // Names as a reader of six-character names sees them stand beside the whole names, each
    // owner's apart, as owners of a bit more than any header can hold.
    constexpr int SIX = 1 << 16;
    dhdr h = {};
    char buf[NAMESIZ];
    char *nm = name != nullptr ? name : buf;
    gethdr(hdr, h, nine);
    std::snprintf(nm, NAMESIZ, "%s.%s", h.filnam, h.extnam);
    int owner = (nine ? 0 : SIX) | space | h.uicmaj << 8 | h.uicmin;
    return find ? seenfind(seennames, nm, owner) : seenrec(seennames, nm, owner);
}

void latedate(long long year, int month, int day, int date)
{
    constexpr int LAST = 1999; // the last year that DOS-11 shows
    if (year > LAST && lateyear == 0) {
        lateyear = year;
        latemonth = month;
        lateday = day;
        latedos = date;
    }
}

void mkwarn(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    say(PROG, fmt, ap);
    va_end(ap);
}

int mktape(int argc, char **argv)
{
    stdfill();
    catchsigs();
    int st = run(argc, argv);
    restoresigs();
    argsend();
    imginit();
    addinit();
    namesfree(seennames);
    outlen = 0;
    lateyear = 0;
    return st;
}
