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
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::size_t INSIZ = std::size_t{128} * 1024;  // bytes read from a file at a time
constexpr std::size_t OUTSIZ = std::size_t{128} * 1024; // bytes written to the image at a time

// A file's bytes, and the records laid out for the image: fixed buffers, whatever the sizes.
unsigned char rawbuf[INSIZ];
unsigned char inbuf[2 * INSIZ + BLKSIZ];        // a text file's bytes grow by the CRs put in
unsigned char outbuf[OUTSIZ + RECOVH + BLKSIZ]; // whole blocks go out, the rest waits
std::size_t outlen;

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
        std::tm tm = {};
        bool cal = localtime_r(&sb.st_mtime, &tm) != nullptr;
        it.sets.date = cal ? dosdate(tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday) : 0;
        if (!cal)
            mkwarn("%s: its modification time is beyond the calendar: written with no date",
                   it.path);
        else if (it.sets.date == 0)
            mkwarn("%s: its modification time lies before 1970, which a header's date cannot "
                   "hold: written with no date",
                   it.path);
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

// Compares the names that two headers give: the six characters of the name and the type, then
// the 7th to 9th characters (0 where there are none).
constexpr std::size_t SIXTYP = 6; // bytes of the name's first six characters and of the type
constexpr std::size_t LONGAT = 12;
int namecmp(const unsigned char *a, const unsigned char *b, bool six)
{
    int c = std::memcmp(a, b, SIXTYP);
    return c != 0 || six ? c : std::memcmp(a + LONGAT, b + LONGAT, 2);
}

// Orders items by their name on the tape, then by their place on the command line.
int byname(const void *a, const void *b)
{
    const Item &x = items[*static_cast<const std::size_t *>(a)];
    const Item &y = items[*static_cast<const std::size_t *>(b)];
    int c = namecmp(x.hdr, y.hdr, false);
    return c != 0 ? c : x.same < y.same ? -1 : x.same > y.same ? 1 : 0;
}

// Sets each item's same to the first item of its name, and its six to the first item whose name
// has the same first six characters and type; the names must be good.
bool samenames()
{
    auto *order = static_cast<std::size_t *>(std::malloc(nitems * sizeof(std::size_t)));
    if (order == nullptr)
        return false;
    for (std::size_t i = 0; i < nitems; ++i)
        order[i] = i;
    std::qsort(order, nitems, sizeof *order, byname);
    for (std::size_t k = 1; k < nitems; ++k)
        if (namecmp(items[order[k]].hdr, items[order[k - 1]].hdr, false) == 0)
            items[order[k]].same = items[order[k - 1]].same;
    // The names of the same first six characters and type stand together, in the order of their
    // 7th to 9th characters.
    for (std::size_t g = 0, e = 0; g < nitems; g = e) {
        std::size_t first = order[g];
        for (e = g + 1; e < nitems && namecmp(items[order[e]].hdr, items[order[g]].hdr, true) == 0;
             ++e)
            first = std::min(first, order[e]);
        for (std::size_t k = g; k < e; ++k)
            items[order[k]].six = first;
    }
    std::free(order);
    return true;
}

// Checks every file before anything is written; the exit status of a refusal, or ST_OK.
int check()
{
    int st = imgcheck();
    if (st != ST_OK)
        return st;
    for (std::size_t i = 0; i < nitems; ++i) {
        if (!mkhdr(items[i].hdr, items[i].name, 0, 0, 0, 0, lnames)) {
            mkwarn("%s: not a DOS-11 name: 1 to %d letters, digits or $, then optionally a period "
                   "and up to 3 more; give one with FILE=NAME.TYP",
                   items[i].arg, lnames ? LNAMLEN : 6);
            st = ST_USAGE;
        }
    }
    if (st != ST_OK)
        return st;
    if (!samenames()) {
        mkwarn("cannot obtain memory for %zu files", nitems);
        return ST_FAIL;
    }
    for (std::size_t i = 0; i < nitems; ++i) {
        Item &it = items[i];
        if (it.same != i) {
            mkwarn("%s: %s is on the tape already, from %s: kelmor would extract one over the "
                   "other; give one another name with FILE=NAME.TYP",
                   it.arg, it.name, items[it.same].arg);
            st = ST_USAGE;
        } else if (it.six != i) {
            mkwarn("%s: agrees with %s in its first six characters and its type: a reader of "
                   "six-character names sees one name for both; written all the same",
                   it.arg, items[it.six].arg);
        }
        if (!checkfile(it))
            st = ST_USAGE;
        gethdr(it.hdr, it.nine, true);
        gethdr(it.hdr, it.first6, false);
    }
    return st;
}

// Writes the first n bytes laid out, and moves the rest to the front.
bool flush(std::size_t n)
{
    // The first bytes of entries added in place are written last.
    std::size_t done = inplace ? addhold(outbuf, n) : 0;
    while (done < n) {
        ssize_t k = write(outfd, outbuf + done, n - done);
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0) {
            mkwarn("%s: cannot write: %s", outnm, std::strerror(errno));
            return false;
        }
        done += static_cast<std::size_t>(k);
    }
    std::memmove(outbuf, outbuf + n, outlen - n);
    outlen -= n;
    return true;
}

// Adds a record of n bytes (at most BLKSIZ), or a tape mark where data is none, to the image; the
// image goes out in whole blocks of OUTSIZ bytes.
bool put(const unsigned char *data, std::size_t n)
{
    outlen += data != nullptr ? mkrec(outbuf + outlen, data, static_cast<std::uint32_t>(n), layout)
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

// Copies one file onto the tape: its header, its bytes in records of BLKSIZ, a tape mark.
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
    if (ok && have > 0) { // DOS-11 ignores the zero bytes that fill a text's last record
        std::memset(inbuf + have, 0, BLKSIZ - have);
        ok = put(inbuf, BLKSIZ);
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
        ok = imgopen();
    }
    for (std::size_t i = 0; ok && i < nitems; ++i)
        ok = copy(items[i]);
    ok = ok && put(nullptr, 0) && flush(outlen); // the second tape mark ends the recorded tape
    ok = imgclose(ok);
    return ok ? ST_OK : st != ST_OK ? st : ST_FAIL;
}

} // namespace

void mkwarn(const char *fmt, ...)
{
    va_list ap;
    std::fprintf(stderr, "%s: ", PROG);
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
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
    outlen = 0;
    return st;
}
