// kelmor-mktape: writes a DOS-11 tape image from host files, as DOS-11 writes a tape: for each
// file a header record, the file's bytes in records of 512 and a tape mark, and a second tape
// mark after the last file.  kelmor reads it back.
//
// Nothing is written before every file has been checked.  A new image is written whole into an
// unnamed file beside the old one and put in its place only once it is whole; files added to an
// image are written in place after its last file, as a drive appends to a tape, in an order
// that leaves every old file readable whenever the run is stopped.  A failure leaves no half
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
#include <sys/file.h>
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
int viafd = -1;    // the run's own descriptor that the image is written through, or -1
int tgtfd = -1;    // the image there was, open to be written: added to, or replaced
char tmpnm[4096];  // the temporary file's name, while it has one; else empty
bool tmpanon;      // the temporary file has no name until it is linked in whole
char *dest;        // the file that the new image replaces: the image, or where its links lead
bool direct;       // the image is written in place: a descriptor, a FIFO or a device
bool lnames;       // names of 7 to 9 characters are written, their end in header bytes 12, 13
bool append;       // the files are added to those on the image
taplay layout;     // how the records lie: --format's, or the image's that the files are added to
bool laygiven;     // --format was given

// Files added to an image in place: the new entries go where its files end, all but the bytes
// of their first count (holdsiz) first; once those are on the disk, the count turns the tape
// mark (or the end) that ended the tape into the first new header's count.  Until the run is
// done, a failure or a signal puts back the bytes that followed the old files and the old
// length.
bool inplace;
std::uint64_t cut;                   // where the old files end
std::uint64_t oldsize;               // the image's length before
unsigned char *oldtail;              // its bytes from cut to its end
std::size_t tailsiz;                 // their number
unsigned char held[CNTSIZ];          // the first bytes of the new entries, written last
std::size_t nheld;                   // of them, taken so far
volatile std::sig_atomic_t changing; // the image is being changed in place

// The bytes of a count, and of a tape mark, in the image's layout.
std::size_t holdsiz()
{
    return layout == LAY_TPC ? TPCSIZ : CNTSIZ;
}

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
        "      --format=LAYOUT     simh (4-byte counts, the default) or tpc (2-byte\n"
        "                          counts); with --append, the image's, found from it\n"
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

// YYYY-MM-DD, a day of the calendar from 1970 on, or none.  Returns what is wrong with it, or
// null.
const char *getdate(const char *s, int *date)
{
    constexpr int YEARMAX = 9999; // four digits
    if (std::strcmp(s, "none") == 0) {
        *date = 0;
        return nullptr;
    }
    if (std::strlen(s) != 10 || s[4] != '-' || s[7] != '-')
        return "not a date: YYYY-MM-DD or none";
    long y = number(s, s + 4, 10, YEARMAX);
    long m = number(s + 5, s + 7, 10, 12);
    long d = number(s + 8, s + 10, 10, 31);
    int dd = y < 0 || m < 0 || d < 0
                 ? -1
                 : dosdate(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d));
    if (dd < 0)
        return "not a date: YYYY-MM-DD or none";
    if (dd == 0) // before the first day that a header's date can hold
        return "not a date DOS-11 can hold: 1970-01-01 to 9999-12-31";
    *date = dd;
    return nullptr;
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
        if (const char *why = getdate(val, &sets.date); why != nullptr) {
            char fmt[128];
            std::snprintf(fmt, sizeof fmt, "-d %%s: %s", why);
            return usage(fmt, val);
        }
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
    enum { OPT_HELP = 256, OPT_VERSION, OPT_LONG, OPT_APPEND, OPT_FORMAT };
    static const option longopts[] = {
        {"output", required_argument, nullptr, 'o'},
        {"uic", required_argument, nullptr, 'u'},
        {"protection", required_argument, nullptr, 'p'},
        {"date", required_argument, nullptr, 'd'},
        {"ascii", no_argument, nullptr, 'a'},
        {"binary", no_argument, nullptr, 'b'},
        {"long-names", no_argument, nullptr, OPT_LONG},
        {"append", no_argument, nullptr, OPT_APPEND},
        {"format", required_argument, nullptr, OPT_FORMAT},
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
        } else if (c == OPT_FORMAT) {
            laygiven = true;
            layout = std::strcmp(optarg, "tpc") == 0 ? LAY_TPC : LAY_SIMH;
            if (std::strcmp(optarg, "tpc") != 0 && std::strcmp(optarg, "simh") != 0)
                return usage("--format=%s: not a layout: simh or tpc", optarg);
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

// The directory in which the name base, or "." where it has no directory, lies; false when it
// does not fit.
bool dirof(const char *name, const char *slash, char *dir, std::size_t size)
{
    int len = slash == nullptr ? 1 : slash == name ? 1 : static_cast<int>(slash - name);
    return std::snprintf(dir, size, "%.*s", len, slash == nullptr ? "." : name) <
           static_cast<int>(size);
}

// The run's own descriptor that name leads to, or -1: /dev/stdout, /dev/fd/N, /proc/self/fd/N,
// or any link or spelling that ends in the directory of the run's descriptors.  Its links are
// followed one by one, since that directory's entries lead on to the files themselves.
int ownfd(const char *name)
{
    struct stat self = {};
    struct stat thread = {};
    bool haveself = stat("/proc/self/fd", &self) == 0;
    bool havethread = stat("/proc/thread-self/fd", &thread) == 0;
    char path[PATH_MAX];
    char dir[PATH_MAX];
    char to[PATH_MAX];
    if (std::snprintf(path, sizeof path, "%s", name) >= static_cast<int>(sizeof path))
        return -1;
    for (int hop = 0; hop < 40; ++hop) { // as many links as the system follows
        const char *slash = std::strrchr(path, '/');
        const char *base = slash != nullptr ? slash + 1 : path;
        long fd = number(base, base + std::strlen(base), 10, INT_MAX);
        struct stat d = {};
        if (!dirof(path, slash, dir, sizeof dir))
            return -1;
        if (fd >= 0 && stat(dir, &d) == 0 &&
            ((haveself && d.st_dev == self.st_dev && d.st_ino == self.st_ino) ||
             (havethread && d.st_dev == thread.st_dev && d.st_ino == thread.st_ino)))
            return static_cast<int>(fd);
        ssize_t k = readlink(path, to, sizeof to - 1);
        if (k < 0)
            return -1; // no link: a file of its own
        to[k] = '\0';
        int n = to[0] == '/' ? std::snprintf(path, sizeof path, "%s", to)
                             : std::snprintf(path, sizeof path, "%s/%s", dir, to);
        if (n >= static_cast<int>(sizeof path))
            return -1;
    }
    return -1;
}

// The exit status of an image that cannot be opened to be written: its protection, or that of
// its file system, refuses it; anything else is a failure.
int cannotwrite(const char *name)
{
    int err = errno;
    warn("%s: cannot open for writing: %s", name, std::strerror(err));
    return err == EACCES || err == EPERM || err == EROFS || err == ETXTBSY ? ST_USAGE : ST_FAIL;
}

// Checks where the image goes; the exit status of a refusal, or ST_OK.  Standard output, and
// any name that leads to one of the run's own descriptors, is written through that descriptor,
// wherever it leads.  Any other name is followed through its links: a FIFO, a device or a
// socket at their end is written in place, a regular file added to or replaced by the new
// image, which the run must be allowed to write, and the links left as they are.
int checkimage()
{
    struct stat lst = {};
    outnm = image;
    viafd = std::strcmp(image, "-") == 0 ? STDOUT_FILENO : ownfd(image);
    if (viafd == STDOUT_FILENO && std::strcmp(image, "-") == 0)
        outnm = "standard output";
    if (viafd >= 0) {
        if (fstat(viafd, &img) != 0) {
            warn("%s: cannot open: %s", image, std::strerror(errno));
            return ST_FAIL;
        }
        if (isatty(viafd) != 0) {
            warn("%s is a terminal: name a file with -o IMAGE", outnm);
            return ST_USAGE;
        }
        haveimg = direct = true;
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
    if (haveimg && !direct) { // as cp and tar -r, an image that may not be written is refused
        tgtfd = open(image, (append ? O_RDWR : O_WRONLY) | O_CLOEXEC | O_NOCTTY);
        if (tgtfd < 0 || fstat(tgtfd, &img) != 0)
            return cannotwrite(image);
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
        bool cal = localtime_r(&sb.st_mtime, &tm) != nullptr;
        it.sets.date = cal ? dosdate(tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday) : 0;
        if (!cal)
            warn("%s: its modification time is beyond the calendar: written with no date", it.path);
        else if (it.sets.date == 0)
            warn("%s: its modification time lies before 1970, which a header's date cannot "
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
    std::size_t done = 0;
    if (inplace && nheld < holdsiz()) { // the first bytes of the new entries are written last
        done = std::min(n, holdsiz() - nheld);
        std::memcpy(held + nheld, outbuf, done);
        nheld += done;
    }
    while (done < n) {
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

// Puts back what the image held from cut on, and its old length, where files were being added
// to it in place; false where that failed.  Safe in a signal handler.
bool putback()
{
    if (changing == 0)
        return true;
    bool ok = true;
    for (std::size_t done = 0; ok && done < tailsiz;) {
        ssize_t k = pwrite(tgtfd, oldtail + done, tailsiz - done, static_cast<off_t>(cut + done));
        ok = k > 0;
        done += ok ? static_cast<std::size_t>(k) : 0;
    }
    ok = ok && ftruncate(tgtfd, static_cast<off_t>(oldsize)) == 0 && fdatasync(tgtfd) == 0;
    changing = 0;
    return ok;
}

// Leaves the image as it was when the writer is stopped before it has finished: its old end
// put back, or the temporary file removed; then dies of the signal.
void stopped(int sig)
{
    putback();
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

// Holds the signals that stop the writer off, or where was is given lets them in again.
void holdsigs(sigset_t *was, bool hold)
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : STOPSIGS)
        sigaddset(&set, sig);
    sigprocmask(hold ? SIG_BLOCK : SIG_SETMASK, hold ? &set : was, hold ? was : nullptr);
}

// Names a temporary file beside to in tmpnm: "." + its base + "." + tail, the base cut so that
// the name fits in the directory; false where it cannot.
bool tmpname(const char *to, const char *tail)
{
    const char *slash = std::strrchr(to, '/');
    const char *base = slash == nullptr ? to : slash + 1;
    char dir[PATH_MAX];
    std::size_t max = NAME_MAX - 2 - std::strlen(tail);
    int baselen = static_cast<int>(std::min(std::strlen(base), max));
    if (!dirof(to, slash, dir, sizeof dir) ||
        std::snprintf(tmpnm, sizeof tmpnm, "%s/.%.*s.%s", dir, baselen, base, tail) >=
            static_cast<int>(sizeof tmpnm)) {
        tmpnm[0] = '\0';
        return false;
    }
    return true;
}

// Opens where the image is written: the run's own descriptor, a FIFO or a device in place, or
// else a temporary file beside the file that the new image replaces or becomes.  The temporary
// file has no name where the file system allows it, so that nothing is left of it, whatever
// stops the run; it takes the old image's mode and, where the run may, its owner and group.
bool outopen()
{
    if (direct) {
        outfd = viafd >= 0 ? fcntl(viafd, F_DUPFD_CLOEXEC, 0) : open(image, O_WRONLY | O_CLOEXEC);
        if (outfd < 0)
            warn("%s: cannot open: %s", image, std::strerror(errno));
        return outfd >= 0;
    }
    const char *to = dest != nullptr ? dest : image;
    char dir[PATH_MAX];
    if (!dirof(to, std::strrchr(to, '/'), dir, sizeof dir)) {
        warn("%s: name too long", image);
        return false;
    }
    outfd = open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666); // the umask applies
    tmpanon = outfd >= 0;
    if (outfd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        if (!tmpname(to, "XXXXXX")) {
            warn("%s: name too long", image);
            return false;
        }
        outfd = mkostemp(tmpnm, O_CLOEXEC);
        mode_t mask = umask(0);
        umask(mask);
        if (outfd >= 0 && !haveimg && fchmod(outfd, 0666 & ~mask) != 0) {
            warn("%s: cannot set the mode of its temporary file: %s", image, std::strerror(errno));
            return false;
        }
    }
    if (outfd < 0) {
        warn("%s: cannot create a temporary file beside it: %s", image, std::strerror(errno));
        tmpnm[0] = '\0';
        return false;
    }
    if (haveimg) {
        // Where the run may not give it the old owner, it gets the old group if it may.
        bool owned = fchown(outfd, img.st_uid, img.st_gid) == 0 ||
                     fchown(outfd, static_cast<uid_t>(-1), img.st_gid) == 0;
        (void)owned;
        if (fchmod(outfd, img.st_mode & 07777) != 0) {
            warn("%s: cannot set the mode of its temporary file: %s", image, std::strerror(errno));
            return false;
        }
    }
    return true;
}

// Gives the temporary file without a name the name name; false, errno set, where it cannot.
bool linkin(const char *name)
{
    if (linkat(outfd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0) // where the run may
        return true;
    if (errno == EEXIST)
        return false;
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", outfd);
    return linkat(AT_FDCWD, self, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0;
}

// Gives the temporary file without a name a temporary name beside to, in tmpnm, to be renamed
// over to; false, told, where it cannot.
bool linktmp(const char *to)
{
    constexpr int TRIES = 100;
    timespec ts = {};
    clock_gettime(CLOCK_REALTIME, &ts);
    unsigned long r = static_cast<unsigned long>(ts.tv_nsec) ^ static_cast<unsigned long>(getpid());
    for (int i = 0; i < TRIES; ++i) {
        char tail[16];
        std::snprintf(tail, sizeof tail, "%06lx", (r + static_cast<unsigned long>(i)) & 0xFFFFFFU);
        if (!tmpname(to, tail)) {
            warn("%s: name too long", image);
            return false;
        }
        if (linkin(tmpnm))
            return true;
        tmpnm[0] = '\0';
        if (errno != EEXIST)
            break;
    }
    warn("%s: cannot put the new image beside it: %s", image, std::strerror(errno));
    return false;
}

// Ends files added in place: the rest of the new entries on the disk, then the count that joins
// them to the tape, then the image cut to its new length where it was longer; on a failure
// its old end is put back.
bool addend(bool ok)
{
    off_t end = lseek(outfd, 0, SEEK_CUR);
    if (ok && (end < 0 || fdatasync(outfd) != 0 ||
               pwrite(outfd, held, holdsiz(), static_cast<off_t>(cut)) !=
                   static_cast<ssize_t>(holdsiz()) ||
               fdatasync(outfd) != 0 ||
               (static_cast<std::uint64_t>(end) < oldsize && ftruncate(outfd, end) != 0))) {
        warn("%s: cannot write: %s", outnm, std::strerror(errno));
        ok = false;
    }
    if (!ok && !putback())
        warn("%s: cannot put back what followed its last file: %s", image, std::strerror(errno));
    changing = 0;
    outfd = -1; // it is tgtfd, closed with the run
    return ok;
}

// Ends the image: added to in place, or written through and closed, or put in place; on a
// failure the temporary file is removed.  A new image replaces the old one under the old one's
// lock, so that a run adding to it finishes first, or adds to the new one.
bool outend(bool ok)
{
    if (inplace)
        return addend(ok);
    const char *to = dest != nullptr ? dest : image;
    if (ok && tgtfd >= 0)
        while (flock(tgtfd, LOCK_EX) != 0 && errno == EINTR) {
        }
    sigset_t was;
    holdsigs(&was, true); // from here the image is put in place, or nothing is left
    bool fresh = false;   // linked in under the image's name, where there was none
    if (ok && tmpanon && !haveimg) {
        fresh = linkin(to);
        if (!fresh && errno == EEXIST)
            warn("%s: made by another program meanwhile: not written; try again", image);
        else if (!fresh)
            warn("%s: cannot create: %s", image, std::strerror(errno));
        ok = fresh;
    } else if (ok && tmpanon) {
        ok = linktmp(to);
    }
    if (outfd >= 0 && close(outfd) != 0 && ok) {
        warn("%s: cannot write: %s", outnm, std::strerror(errno));
        ok = false;
    }
    outfd = -1;
    if (ok && tmpnm[0] != '\0' && rename(tmpnm, to) != 0) {
        warn("%s: cannot replace: %s", image, std::strerror(errno));
        ok = false;
    } else if (ok) {
        tmpnm[0] = '\0';
    }
    if (!ok && fresh)
        unlink(to);
    if (tmpnm[0] != '\0')
        unlink(tmpnm);
    tmpnm[0] = '\0';
    holdsigs(&was, false);
    if (ok && haveimg && !direct && img.st_nlink > 1)
        warn("%s: replaced; its other hard links keep the old image", image);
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
    if (n == 1 && tappack() != nullptr) {
        warn("%s: in %s: kelmor-mktape adds only to an image that is not compressed: not added "
             "to",
             image, tappack());
        return ST_USAGE;
    }
    if (stat == TFR_TOBIG)
        std::snprintf(tfrmsg, TFRMSGSIZ, "a record of %lu bytes, longer than %d",
                      static_cast<unsigned long>(reclen), RECSIZ);
    else if (stat != TFR_INV && (stat != TFR_EOT || tfrmsg[0] == '\0'))
        return ST_OK; // a record flagged as read with an error is kept as it is
    if (tapnone())
        warn("%s: %s: not added to", image, tfrmsg);
    else
        warn("%s: record %lld at byte %llu: %s: not added to", image, n, recpos, tfrmsg);
    return tapfail() != 0 ? ST_FAIL : ST_USAGE;
}

// Reads the image that the files are added to.  Every entry must be sound (gaps and records
// flagged as read with an error are kept as they are), and no name on it may be given again.
// cut gets where its files end: after the tape mark that follows the last file's data.
// Returns the exit status of a refusal or a failure, or ST_OK.
int oldtape()
{
    static unsigned char buf[RECSIZ];
    struct stat sb = {};
    cut = 0;
    tapfmt = LAY_AUTO; // read as kelmor reads it, the layout found from it
    tapmbr = nullptr;
    tapsay = nullptr;
    if (!tapmap(dest != nullptr ? dest : image)) {
        warn("%s: cannot open: %s", image, std::strerror(errno));
        return ST_FAIL;
    }
    if (fstat(fileno(tapfp), &sb) != 0 || sb.st_dev != img.st_dev || sb.st_ino != img.st_ino) {
        warn("%s: replaced by another program meanwhile: not added to", image);
        tapclose();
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
            cut = tappos;
        if (ishdr(len, atfile))
            st = std::max(st, oldname(recdat));
        owed = stat != TFR_EOF;
        atfile = stat == TFR_EOF;
    }
    if (st == ST_OK && owed) {
        warn("%s: no tape mark after its last file: not added to", image);
        st = ST_USAGE;
    }
    // The new files are written in the layout of the old ones, where any are kept.
    if (st == ST_OK && cut > 0 && laygiven && taplayout() != layout) {
        warn("%s: its records lie in the %s layout: not added to with --format=%s", image,
             taplayout() == LAY_TPC ? "tpc" : "simh", layout == LAY_TPC ? "tpc" : "simh");
        st = ST_USAGE;
    }
    if (cut > 0)
        layout = taplayout();
    tapclose();
    recbuf = nullptr;
    return st;
}

// A TPC record has no count after it that shows it broken: until the new files are joined, an
// end of the medium stands where they begin, so that none of their bytes can be read as data of
// the last old file.  False where it cannot be written.
bool tpcend()
{
    unsigned char eom[CNTSIZ];
    std::size_t n = mkeom(eom, layout);
    return layout != LAY_TPC ||
           (pwrite(tgtfd, eom, n, static_cast<off_t>(cut)) == static_cast<ssize_t>(n) &&
            fdatasync(tgtfd) == 0);
}

// Takes the image that the files are added to: locked for this run alone (a second run waits
// here for the first, then adds after it), walked, and its end kept to be put back.  A run that
// replaced the image meanwhile leaves the lock to a file that the name no longer leads to: then
// the image is opened anew.  Returns the exit status of a refusal or a failure, or ST_OK.
int addopen()
{
    const char *path = dest != nullptr ? dest : image;
    for (;;) {
        struct stat now = {};
        while (flock(tgtfd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                warn("%s: cannot lock: %s", image, std::strerror(errno));
                return ST_FAIL;
            }
        }
        if (fstat(tgtfd, &img) != 0) {
            warn("%s: cannot open: %s", image, std::strerror(errno));
            return ST_FAIL;
        }
        if (stat(path, &now) == 0 && now.st_dev == img.st_dev && now.st_ino == img.st_ino)
            break;
        close(tgtfd);
        tgtfd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (tgtfd < 0)
            return cannotwrite(image);
    }
    if (int st = oldtape(); st != ST_OK)
        return st;
    oldsize = static_cast<std::uint64_t>(img.st_size);
    tailsiz = static_cast<std::size_t>(oldsize - cut);
    oldtail = static_cast<unsigned char *>(std::malloc(std::max<std::size_t>(tailsiz, 1)));
    if (oldtail == nullptr) {
        warn("%s: cannot obtain memory for the %zu bytes after its last file", image, tailsiz);
        return ST_FAIL;
    }
    for (std::size_t done = 0; done < tailsiz;) {
        ssize_t k = pread(tgtfd, oldtail + done, tailsiz - done, static_cast<off_t>(cut + done));
        if (k <= 0) {
            warn("%s: read error: %s", image, k < 0 ? std::strerror(errno) : "it has shrunk");
            return ST_FAIL;
        }
        done += static_cast<std::size_t>(k);
    }
    if (lseek(tgtfd, static_cast<off_t>(cut + holdsiz()), SEEK_SET) < 0) {
        warn("%s: cannot write: %s", image, std::strerror(errno));
        return ST_FAIL;
    }
    outfd = tgtfd;
    inplace = true;
    changing = 1;
    if (!tpcend()) {
        warn("%s: cannot write: %s", image, std::strerror(errno));
        return ST_FAIL;
    }
    return ST_OK;
}

// Back to the state of a process that has just started, so that runs can follow one another.
void reset()
{
    items = nullptr;
    nitems = 0;
    image = outnm = nullptr;
    outfd = viafd = tgtfd = -1;
    tmpnm[0] = '\0';
    dest = nullptr;
    tmpanon = direct = haveimg = lnames = append = inplace = laygiven = false;
    layout = LAY_SIMH;
    outlen = 0;
    cut = oldsize = 0;
    oldtail = nullptr;
    tailsiz = nheld = 0;
    changing = 0;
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
    if (tgtfd >= 0)
        close(tgtfd);
    std::free(items);
    std::free(dest);
    std::free(oldtail);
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

    bool ok = false;
    if (tgtfd >= 0 && append) { // the old files, to the tape mark after the last one's data, stay
        st = addopen();
        ok = st == ST_OK;
    } else {
        ok = outopen();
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
    stdfill();
    reset();
    catchsigs();
    int st = mkimage(argc, argv);
    restoresigs();
    release();
    return st;
}
