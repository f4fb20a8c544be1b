// kelmor-mktape: writes a DOS-11 tape image from host files, as DOS-11 writes a tape: for each
// file a header record, the file's bytes in records of 512 and a tape mark, and a second tape
// mark after the last file.  kelmor reads it back.
//
// Nothing is written before every file has been checked, and the image is written to a
// temporary file beside it and renamed over it only once it is whole: a failure leaves no half
// tape and an existing image as it was.
#include "kelmor.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <utility>

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *PROG = "kelmor-mktape";
constexpr std::size_t BLKSIZ = 512;                     // bytes of a data record
constexpr unsigned PROTDEF = 0233;                      // the DOS-11 default protection
constexpr unsigned PROTMAX = 0377;                      // the highest protection code
constexpr int UICMAX = 255;                             // the highest project or programmer
constexpr std::size_t INSIZ = std::size_t{128} * 1024;  // bytes read from a file at a time
constexpr std::size_t OUTSIZ = std::size_t{128} * 1024; // bytes written to the image at a time
constexpr int DATE_OWN = -1;                            // a file's own modification date

constexpr int ST_FAIL = 1;  // reading a file or writing the image failed; nothing written
constexpr int ST_USAGE = 2; // a usage error or a refused file; nothing written

// What -u, -p, -d, -a and -b set for the files that follow them.
struct Sets {
    int proj = 1;
    int prog = 1;
    unsigned prot = PROTDEF;
    int date = DATE_OWN; // a DOS-11 date, or DATE_OWN
    bool text = false;
};

// One FILE of the command line, with the settings that stood before it.
struct Item {
    const char *arg;  // as given
    const char *path; // the host file
    const char *name; // its NAME.TYP on the tape
    Sets sets;
    int fd; // a FIFO or device stays open from its check to its copy, as it reads only once
    unsigned char hdr[HDRSIZ];
    std::size_t same; // the index of the first item of the same name on the tape, or its own
    std::size_t six;  // and of the same first six characters of the name and the same type
    dhdr nine;        // its name as a reader of 9-character names sees it, to compare with the
    dhdr first6;      // names on an image it is added to; and as one of 6-character names
};

Item *items; // as many as there are words, at most
std::size_t nitems;
const char *image; // the tape image to write, "-" for standard output
const char *outnm; // its name in messages
int outfd = -1;    // where the image is being written
char tmpnm[4096];  // the temporary file, until it is renamed over the image; else empty
char *dest;        // the file that the temporary file replaces: the image, or where its links
                   // lead
bool direct;       // the image is written in place: standard output, a FIFO or a device
bool lnames;       // names of 7 to 9 characters are written, their end in header bytes 12, 13
bool append;       // the files are added to those on the image

// A file's bytes, and the records laid out for the image: fixed buffers, whatever the sizes.
unsigned char rawbuf[INSIZ];
unsigned char inbuf[2 * INSIZ + BLKSIZ];        // a text file's bytes grow by the CRs put in
unsigned char outbuf[OUTSIZ + RECOVH + BLKSIZ]; // whole blocks go out, the rest waits
std::size_t outlen;

// One line on standard error: "kelmor-mktape: what: why".
__attribute__((format(printf, 1, 2))) void warn(const char *fmt, ...)
{
    va_list ap;
    std::fprintf(stderr, "%s: ", PROG);
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

int usage(const char *fmt, const char *what)
{
    char line[256];
    std::snprintf(line, sizeof line, "%s (see %%s --help)", fmt);
    warn(line, what, PROG);
    return ST_USAGE;
}

void help()
{
    std::printf(
        "Usage: %s [--append] [--long-names] -o IMAGE [-u PROJ,PROG] [-p PROT] [-d DATE]\n"
        "       [-a | -b] FILE[=NAME.TYP]...\n"
        "Write a DOS-11 tape image from host files: for each file a file header, its bytes\n"
        "in records of 512 (the last filled with zero bytes) and a tape mark.\n"
        "\n"
        "  -o, --output=IMAGE      the tape image to write; - for standard output\n"
        "  -u, --uic=PROJ,PROG     the owner of the files that follow, two numbers 0 to 255\n"
        "                          (1,1 until given)\n"
        "  -p, --protection=PROT   their protection code, octal 0 to 377 (233 until given)\n"
        "  -d, --date=DATE         their creation date, YYYY-MM-DD or none (until given,\n"
        "                          each file's own modification date)\n"
        "  -a, --ascii             they are text: each LF not after a CR becomes CR LF\n"
        "  -b, --binary            they are bytes, copied unchanged (the default)\n"
        "      --long-names        names of up to 9 characters: the 7th to 9th in header\n"
        "                          bytes 12 and 13\n"
        "      --append            add the files after the last file of IMAGE\n"
        "      --help              show this help and exit\n"
        "      --version           show the version and exit\n"
        "\n"
        "Options apply to the files that follow them.  A file's name on the tape is its\n"
        "base name, or NAME.TYP: 1 to 6 letters, digits or $ (9 with --long-names), then\n"
        "optionally a period and up to 3 more.\n",
        PROG);
}

// A decimal or octal number, all digits, no sign, at most max; -1 when it is none.
long number(const char *s, const char *end, int base, long max)
{
    long v = 0;
    if (s == end)
        return -1;
    for (; s < end; ++s) {
        if (*s < '0' || *s >= '0' + std::min(base, 10))
            return -1;
        v = v * base + (*s - '0');
        if (v > max)
            return -1;
    }
    return v;
}

bool getuic(const char *s, int *proj, int *prog)
{
    const char *comma = std::strchr(s, ',');
    if (comma == nullptr)
        return false;
    long a = number(s, comma, 10, UICMAX);
    long b = number(comma + 1, comma + std::strlen(comma), 10, UICMAX);
    if (a < 0 || b < 0)
        return false;
    *proj = static_cast<int>(a);
    *prog = static_cast<int>(b);
    return true;
}

// YYYY-MM-DD, a day of the calendar, or none.
bool getdate(const char *s, int *date)
{
    if (std::strcmp(s, "none") == 0) {
        *date = 0;
        return true;
    }
    if (std::strlen(s) != 10 || s[4] != '-' || s[7] != '-')
        return false;
    long y = number(s, s + 4, 10, 9999);
    long m = number(s + 5, s + 7, 10, 12);
    long d = number(s + 8, s + 10, 10, 31);
    int dd = y < 0 || m < 0 || d < 0
                 ? -1
                 : dosdate(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d));
    if (dd < 0)
        return false;
    *date = dd;
    return true;
}

// A FILE of the command line: its name on the tape is what follows the last "=", or else its
// base name.
void additem(const char *arg, const Sets &sets)
{
    Item &it = items[nitems];
    const char *eq = std::strrchr(arg, '=');
    const char *slash = std::strrchr(arg, '/');
    it = {arg, arg, nullptr, sets, -1, {}, nitems, nitems, {}, {}};
    ++nitems;
    if (eq != nullptr)
        it.path = strndup(arg, static_cast<std::size_t>(eq - arg));
    it.name = eq != nullptr ? eq + 1 : slash != nullptr ? slash + 1 : arg;
}

constexpr int ST_INFO = -1; // --help or --version was shown: nothing more is done

// The status after --help or --version: what standard output made of them.
int infodone()
{
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? ST_INFO : ST_FAIL;
}

// The option that getopt_long could not take, as it was typed: a long one as its word (without
// a value), a letter on its own, wherever in a word of letters it stood.
const char *badopt(const char *word, char *buf, std::size_t size)
{
    if (std::strncmp(word, "--", 2) == 0)
        std::snprintf(buf, size, "%.*s", static_cast<int>(std::strcspn(word, "=")), word);
    else
        std::snprintf(buf, size, "-%c", optopt);
    return buf;
}

// Takes one option into sets; the exit status of a usage error, or ST_OK.
int setopt(int c, const char *val, const char *word, Sets &sets)
{
    char opt[64];
    long v = 0;
    switch (c) {
    case 'o':
        image = val;
        return ST_OK;
    case 'u':
        if (!getuic(val, &sets.proj, &sets.prog))
            return usage("-u %s: not a UIC: PROJ,PROG, two numbers 0 to 255", val);
        return ST_OK;
    case 'p':
        v = number(val, val + std::strlen(val), 8, PROTMAX);
        if (v < 0)
            return usage("-p %s: not a protection code: an octal number 0 to 377", val);
        sets.prot = static_cast<unsigned>(v);
        return ST_OK;
    case 'd':
        if (!getdate(val, &sets.date))
            return usage("-d %s: not a date: YYYY-MM-DD or none", val);
        return ST_OK;
    case 'a':
    case 'b':
        sets.text = c == 'a';
        return ST_OK;
    case ':':
        return usage("%s: needs a value", badopt(word, opt, sizeof opt));
    default:
        return usage("%s: unknown option", badopt(word, opt, sizeof opt));
    }
}

// Takes the command line into items; the exit status of a usage error, or ST_OK.
int getargs(int argc, char **argv)
{
    enum { OPT_HELP = 256, OPT_VERSION, OPT_LONG, OPT_APPEND };
    static const option longopts[] = {
        {"output", required_argument, nullptr, 'o'},
        {"uic", required_argument, nullptr, 'u'},
        {"protection", required_argument, nullptr, 'p'},
        {"date", required_argument, nullptr, 'd'},
        {"ascii", no_argument, nullptr, 'a'},
        {"binary", no_argument, nullptr, 'b'},
        {"long-names", no_argument, nullptr, OPT_LONG},
        {"append", no_argument, nullptr, OPT_APPEND},
        {"help", no_argument, nullptr, OPT_HELP},
        {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    Sets sets;
    items = static_cast<Item *>(std::calloc(static_cast<std::size_t>(argc), sizeof(Item)));
    if (items == nullptr) {
        warn("cannot obtain memory for %d words", argc);
        return ST_FAIL;
    }
    opterr = 0; // the messages are ours
    optind = 0; // and the scan begins anew, in-process too
    int c = 0;
    // "-": the words that are no options come in their order, so that options apply to the
    // files after them.
    while ((c = getopt_long(argc, argv, "-:o:u:p:d:ab", longopts, nullptr)) != -1) {
        if (c == 1) {
            additem(optarg, sets);
        } else if (c == OPT_HELP) {
            help();
            return infodone();
        } else if (c == OPT_VERSION) {
            std::printf("%s %s\n", PROG, KELMOR_VERSION);
            return infodone();
        } else if (c == OPT_LONG) {
            lnames = true;
        } else if (c == OPT_APPEND) {
            append = true;
        } else if (int st = setopt(c, optarg, argv[std::min(optind, argc) - 1], sets);
                   st != ST_OK) {
            return st;
        }
    }
    for (; optind < argc; ++optind) // after "--"
        additem(argv[optind], sets);
    if (image == nullptr)
        return usage("%s", "no tape image to write: name one with -o IMAGE");
    if (*image == '\0')
        return usage("%s", "-o '': an empty name names no tape image");
    if (nitems == 0)
        return usage("%s", "no files to write: name at least one FILE");
    return ST_OK;
}

// What stands at the image's name, if anything: img is filled where have is set.
struct stat img;
bool haveimg;

// Checks where the image goes; the exit status of a refusal, or ST_OK.  Its name is followed
// through its links: a FIFO, a device, a terminal or a socket at their end is written in place,
// a regular file replaced by the new image, and the links left as they are.
int checkimage()
{
    struct stat lst = {};
    outnm = image;
    if (std::strcmp(image, "-") == 0) {
        outnm = "standard output";
        if (isatty(STDOUT_FILENO) != 0) {
            warn("standard output is a terminal: name a file with -o IMAGE");
            return ST_USAGE;
        }
        haveimg = fstat(STDOUT_FILENO, &img) == 0;
        direct = true;
    } else if (lstat(image, &lst) != 0) {
        return ST_OK; // a new image; where it cannot be created, the attempt says why
    } else if (stat(image, &img) != 0) {
        warn("%s: a link that leads to nothing (%s): not written through", image,
             std::strerror(errno));
        return ST_USAGE;
    } else {
        haveimg = true;
        if (S_ISDIR(img.st_mode)) {
            warn("%s: is a directory", image);
            return ST_USAGE;
        }
        direct = !S_ISREG(img.st_mode);
        if (!direct && S_ISLNK(lst.st_mode) && (dest = realpath(image, nullptr)) == nullptr) {
            warn("%s: cannot follow its links: %s", image, std::strerror(errno));
            return ST_FAIL;
        }
    }
    if (append && direct) {
        warn("%s: not a file: --append adds to a tape image file", outnm);
        return ST_USAGE;
    }
    return ST_OK;
}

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
        warn("%s: cannot open: %s", it.path, std::strerror(errno));
    else if (S_ISDIR(sb.st_mode))
        warn("%s: is a directory", it.path);
    else if (!S_ISREG(sb.st_mode) && !S_ISFIFO(sb.st_mode) && !S_ISCHR(sb.st_mode))
        warn("%s: not a regular file, FIFO or character device", it.path);
    else if (haveimg && sb.st_dev == img.st_dev && sb.st_ino == img.st_ino)
        warn("%s: is the tape image being written", it.path);
    else
        ok = true;
    if (ok && it.sets.date == DATE_OWN) {
        std::tm tm = {};
        if (localtime_r(&sb.st_mtime, &tm) == nullptr) {
            warn("%s: its modification time is beyond the calendar: written with no date", it.path);
            it.sets.date = 0;
        } else {
            it.sets.date = dosdate(tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday);
        }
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

// Orders items by their name on the tape, then by their place on the command line.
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
    int st = checkimage();
    if (st != ST_OK)
        return st;
    for (std::size_t i = 0; i < nitems; ++i) {
        if (!mkhdr(items[i].hdr, items[i].name, 0, 0, 0, 0, lnames)) {
            warn("%s: not a DOS-11 name: 1 to %d letters, digits or $, then optionally a period "
                 "and up to 3 more; give one with FILE=NAME.TYP",
                 items[i].arg, lnames ? LNAMLEN : 6);
            st = ST_USAGE;
        }
    }
    if (st != ST_OK)
        return st;
    if (!samenames()) {
        warn("cannot obtain memory for %zu files", nitems);
        return ST_FAIL;
    }
    for (std::size_t i = 0; i < nitems; ++i) {
        Item &it = items[i];
        if (it.same != i) {
            warn("%s: %s is on the tape already, from %s: kelmor would extract one over the "
                 "other; give one another name with FILE=NAME.TYP",
                 it.arg, it.name, items[it.same].arg);
            st = ST_USAGE;
        } else if (it.six != i) {
            warn("%s: agrees with %s in its first six characters and its type: a reader of "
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
    for (std::size_t done = 0; done < n;) {
        ssize_t k = write(outfd, outbuf + done, n - done);
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0) {
            warn("%s: cannot write: %s", outnm, std::strerror(errno));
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
    outlen += data != nullptr ? mkrec(outbuf + outlen, data, static_cast<std::uint32_t>(n))
                              : mkmrk(outbuf + outlen);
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
        warn("%s: cannot open: %s", it.path, std::strerror(errno));
        return false;
    }
    bool ok = put(it.hdr, HDRSIZ);
    std::size_t have = 0; // bytes in inbuf, less than a record between reads
    bool aftercr = false;
    for (ssize_t k = 1; ok && k != 0;) {
        k = read(fd, it.sets.text ? rawbuf : inbuf + have, INSIZ);
        if (k < 0 && errno != EINTR) {
            warn("%s: read error: %s", it.path, std::strerror(errno));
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

// Removes the temporary file when the writer is stopped before it is renamed, then dies of the
// signal.
void stopped(int sig)
{
    if (tmpnm[0] != '\0')
        unlink(tmpnm);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// The signals that stop the writer, and what they did before it took them.
constexpr int STOPSIGS[] = {SIGHUP,  SIGINT, SIGQUIT, SIGTERM,
                            SIGPIPE, SIGBUS}; // an image mapped to be added to, cut short meanwhile
struct sigaction stopwas[std::size(STOPSIGS)];
struct sigaction xfszwas;

// A file-size limit makes a write fail with EFBIG, and the failure is told and cleaned up.
void catchsigs()
{
    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &sa, &xfszwas);
    sa.sa_handler = stopped;
    for (std::size_t i = 0; i < std::size(STOPSIGS); ++i)
        sigaction(STOPSIGS[i], &sa, &stopwas[i]);
}

void restoresigs()
{
    sigaction(SIGXFSZ, &xfszwas, nullptr);
    for (std::size_t i = 0; i < std::size(STOPSIGS); ++i)
        sigaction(STOPSIGS[i], &stopwas[i], nullptr);
}

// The descriptor that a name of the form /dev/stdout, /dev/fd/N or /proc/self/fd/N stands for,
// or -1: written through it, a pipe or a socket behind the name is written as it is.
int fdname(const char *name)
{
    if (std::strcmp(name, "/dev/stdout") == 0)
        return STDOUT_FILENO;
    if (std::strcmp(name, "/dev/stderr") == 0)
        return STDERR_FILENO;
    for (const char *dir : {"/dev/fd/", "/proc/self/fd/"}) {
        std::size_t n = std::strlen(dir);
        if (std::strncmp(name, dir, n) == 0) {
            long fd = number(name + n, name + std::strlen(name), 10, 1L << 30U);
            return static_cast<int>(fd);
        }
    }
    return -1;
}

// Opens where the image is written: in place, or a temporary file beside the file it replaces.
bool outopen()
{
    if (std::strcmp(image, "-") == 0) {
        outfd = STDOUT_FILENO;
        return true;
    }
    if (direct) {
        int fd = fdname(image);
        outfd = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : open(image, O_WRONLY | O_CLOEXEC);
        if (outfd < 0)
            warn("%s: cannot open: %s", image, std::strerror(errno));
        return outfd >= 0;
    }
    const char *to = dest != nullptr ? dest : image;
    const char *slash = std::strrchr(to, '/');
    const char *base = slash == nullptr ? to : slash + 1;
    int dirlen = slash == nullptr ? 1 : slash == to ? 1 : static_cast<int>(slash - to);
    const char *dir = slash == nullptr ? "." : to;
    // "." + base + ".XXXXXX" must be a name the directory can hold: the base is cut to fit.
    constexpr std::size_t TMPMAX = NAME_MAX - std::size(".XXXXXX");
    int baselen = static_cast<int>(std::min(std::strlen(base), TMPMAX));
    if (std::snprintf(tmpnm, sizeof tmpnm, "%.*s/.%.*s.XXXXXX", dirlen, dir, baselen, base) >=
        static_cast<int>(sizeof tmpnm)) {
        warn("%s: name too long", image);
        tmpnm[0] = '\0';
        return false;
    }
    outfd = mkostemp(tmpnm, O_CLOEXEC);
    if (outfd < 0) {
        warn("%s: cannot create a temporary file beside it: %s", image, std::strerror(errno));
        tmpnm[0] = '\0';
        return false;
    }
    // The image keeps the mode it had; a new one gets what the umask leaves of 0666.
    struct stat st = {};
    mode_t mode = 0;
    if (stat(to, &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    if (fchmod(outfd, mode) != 0) {
        warn("%s: cannot set the mode of its temporary file: %s", image, std::strerror(errno));
        return false;
    }
    return true;
}

// Ends the image: the file is closed and put in place, or on failure removed.
bool outend(bool ok)
{
    if (outfd >= 0 && outfd != STDOUT_FILENO && close(outfd) != 0 && ok) {
        warn("%s: cannot write: %s", outnm, std::strerror(errno));
        ok = false;
    }
    if (tmpnm[0] != '\0') {
        if (ok && rename(tmpnm, dest != nullptr ? dest : image) != 0) {
            warn("%s: cannot replace: %s", image, std::strerror(errno));
            ok = false;
        }
        if (!ok)
            unlink(tmpnm);
        tmpnm[0] = '\0';
    }
    outfd = -1;
    return ok;
}

// Tells where a name on the image that the files are added to is given again: the same name is
// refused, the same first six characters and type are warned of.  Returns the exit status of a
// refusal, or ST_OK.
int oldname(const unsigned char *rec)
{
    int st = ST_OK;
    dhdr old = {};
    dhdr old6 = {};
    gethdr(rec, old, true);
    gethdr(rec, old6, false);
    for (std::size_t i = 0; i < nitems; ++i) {
        const Item &it = items[i];
        bool type = std::strcmp(it.nine.extnam, old.extnam) == 0;
        if (type && std::strcmp(it.nine.filnam, old.filnam) == 0) {
            warn("%s: %s is on the tape already: kelmor would extract one over the other; give "
                 "it another name with FILE=NAME.TYP",
                 it.arg, it.name);
            st = ST_USAGE;
        } else if (type && std::strcmp(it.first6.filnam, old6.filnam) == 0) {
            warn("%s: agrees with %s.%s on the tape in its first six characters and its type: a "
                 "reader of six-character names sees one name for both; written all the same",
                 it.arg, old.filnam, old.extnam);
        }
    }
    return st;
}

// Tells what makes the n-th entry of the image that the files are added to one that cannot be
// kept: a broken record, one longer than a record can be, an unknown marker, an end inside a
// record, a read error.  Returns the exit status of the refusal, or ST_OK.
int oldbad(tfrstat stat, long long n)
{
    if (stat == TFR_TOBIG)
        std::snprintf(tfrmsg, TFRMSGSIZ, "a record of %lu bytes, longer than %d",
                      static_cast<unsigned long>(reclen), RECSIZ);
    else if (stat != TFR_INV && (stat != TFR_EOT || tfrmsg[0] == '\0'))
        return ST_OK; // a record flagged as read with an error is kept as it is
    warn("%s: record %lld at byte %llu: %s: not added to", image, n, recpos, tfrmsg);
    return tapfail() != 0 ? ST_FAIL : ST_USAGE;
}

// Reads the image that the files are added to.  Every entry must be sound (gaps and records
// flagged as read with an error are kept as they are), and no name on it may be given again.
// *cut gets where its files end: after the tape mark that follows the last file's data.
// Returns the exit status of a refusal or a failure, or ST_OK.
int oldtape(std::uint64_t *cut)
{
    static unsigned char buf[RECSIZ];
    *cut = 0;
    if (!tapmap(dest != nullptr ? dest : image)) {
        warn("%s: cannot open: %s", image, std::strerror(errno));
        return ST_FAIL;
    }
    recbuf = buf;
    int st = ST_OK;
    bool owed = false;  // records since the last tape mark
    bool atfile = true; // a file may begin here
    for (long long n = 1;; ++n) {
        tfrstat stat = TFR_OK;
        int len = getrec(stat);
        if (int bad = oldbad(stat, n); bad != ST_OK) {
            st = bad;
            break;
        }
        if (stat == TFR_EOT)
            break;
        if (stat == TFR_EOF && owed)
            *cut = tappos;
        if (stat != TFR_EOF && len == HDRSIZ && (atfile || !nxtmrk()))
            st = std::max(st, oldname(recdat));
        owed = stat != TFR_EOF;
        atfile = stat == TFR_EOF;
    }
    if (st == ST_OK && owed) {
        warn("%s: no tape mark after its last file: not added to", image);
        st = ST_USAGE;
    }
    tapclose();
    recbuf = nullptr;
    return st;
}

// Copies the first n bytes of the image that the files are added to into the new one: inside
// the kernel where it can (a file system that shares blocks between files copies none), else
// through the buffer of the image.
bool oldcopy(std::uint64_t n)
{
    int fd = open(dest != nullptr ? dest : image, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        warn("%s: cannot open: %s", image, std::strerror(errno));
        return false;
    }
    std::uint64_t done = 0;
    while (done < n) {
        ssize_t k = copy_file_range(fd, nullptr, outfd, nullptr, n - done, 0);
        if (k <= 0)
            break;
        done += static_cast<std::uint64_t>(k);
    }
    while (done < n) {
        ssize_t k =
            pread(fd, outbuf, std::min<std::uint64_t>(n - done, OUTSIZ), static_cast<off_t>(done));
        if (k <= 0) {
            warn("%s: read error: %s", image, k < 0 ? std::strerror(errno) : "it has shrunk");
            close(fd);
            return false;
        }
        if (pwrite(outfd, outbuf, static_cast<std::size_t>(k), static_cast<off_t>(done)) != k) {
            warn("%s: cannot write: %s", outnm, std::strerror(errno));
            close(fd);
            return false;
        }
        done += static_cast<std::uint64_t>(k);
    }
    close(fd);
    return lseek(outfd, static_cast<off_t>(n), SEEK_SET) >= 0;
}

// Back to the state of a process that has just started, so that runs can follow one another.
void reset()
{
    items = nullptr;
    nitems = 0;
    image = outnm = nullptr;
    outfd = -1;
    tmpnm[0] = '\0';
    dest = nullptr;
    direct = haveimg = lnames = append = false;
    outlen = 0;
}

// Gives back what the run holds.
void release()
{
    for (std::size_t i = 0; i < nitems; ++i) {
        if (items[i].fd >= 0)
            close(items[i].fd);
        if (items[i].path != items[i].arg)
            std::free(const_cast<char *>(items[i].path));
    }
    std::free(items);
    std::free(dest);
    reset();
}

// Checks everything, then writes the image.
int mkimage(int argc, char **argv)
{
    int st = getargs(argc, argv);
    if (st == ST_OK)
        st = check();
    if (st != ST_OK)
        return st == ST_INFO ? ST_OK : st;

    bool ok = outopen();
    if (ok && append && haveimg) {
        // The old image's files, to the tape mark after the last one's data, stay as they are.
        std::uint64_t cut = 0;
        st = oldtape(&cut);
        ok = st == ST_OK && oldcopy(cut);
    }
    for (std::size_t i = 0; ok && i < nitems; ++i)
        ok = copy(items[i]);
    ok = ok && put(nullptr, 0) && flush(outlen); // the second tape mark ends the recorded tape
    ok = outend(ok);
    return ok ? ST_OK : st != ST_OK ? st : ST_FAIL;
}

} // namespace

int mktape(int argc, char **argv)
{
    reset();
    catchsigs();
    int st = mkimage(argc, argv);
    restoresigs();
    release();
    return st;
}
