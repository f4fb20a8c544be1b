// kelmor-mktape's command line and its fixed texts.
//
// Options as getopt_long takes them, short and long.  The words that are no options are the
// files, taken in their order with the options (getopt's "-"), so that -u, -p, -d, -a and -b
// set what the files after them get; every other option holds for the whole run.  A word that
// is refused is named, with what it should be, and the way to --help.  A directory given as a
// file is a tree, as kelmor --all-owners makes one: its files are taken in its place.
#include "mktape.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <getopt.h>
#include <unistd.h>

Item *items;
std::size_t nitems;
const char *image;
bool lnames;
bool append;
bool exact;
taplay layout = LAY_SIMH;
bool laygiven;
bool octown;
bool remap;

namespace {

constexpr unsigned PROTMAX = 0377; // the highest protection code
constexpr int UICMAX = 255;        // the highest project or programmer
std::size_t itemcap;               // items that there is room for

// What --help shows: every option, short and long.
const char *const usetxt[] = {
    "Usage: kelmor-mktape [OPTION]... -o IMAGE [-u PROJ,PROG] [-p PROT] [-d DATE]",
    "       [-a | -b] FILE[=NAME.TYP]|DIR...",
    "Write a DOS-11 tape image from host files: for each file a file header, its",
    "bytes in records of 512 (the last filled with zero bytes) and a tape mark.",
    "",
    "  -o, --output=IMAGE      the tape image to write; - for standard output",
    "  -u, --uic=PROJ,PROG     the owner of the files that follow, two numbers 0 to",
    "                          255, in brackets or not (1,1 until given)",
    "  -p, --protection=PROT   their protection code, octal 0 to 377 (233 until",
    "                          given)",
    "  -d, --date=DATE         their creation date, YYYY-MM-DD or none (until given,",
    "                          each file's own modification date)",
    "  -a, --ascii             they are text: each LF not after a CR becomes CR LF",
    "  -b, --binary            they are bytes, copied unchanged (the default)",
    "      --long-names        names of up to 9 characters: the 7th to 9th in header",
    "                          bytes 12 and 13",
    "      --append            add the files after the last file of IMAGE",
    "      --exact-size        a binary file's last record holds its last bytes",
    "                          alone, not filled up to 512 with zero bytes",
    "      --format=LAYOUT     simh (4-byte counts, the default) or tpc (2-byte",
    "                          counts); with --append, the image's, found from it",
    "      --octal             owners in octal: -u's numbers and a DIR's PROJ,PROG",
    "      --rename            a host name that is no DOS-11 name is mapped to one",
    "      --help              show this help and exit",
    "      --version           show the version and the licence, and exit",
    "",
    "-u, -p, -d, -a and -b apply to the files that follow them.  A file's name on the",
    "tape is its base name, or NAME.TYP: 1 to 6 letters, digits or $ (9 with",
    "--long-names), then optionally a period and up to 3 more.  A DIR gives the files",
    "of its PROJ,PROG/ subdirectories under their owners, as kelmor --all-owners",
    "makes them, and its own files under -u's owner, in the order of their names.",
    nullptr,
};

// A usage error, told with the way to the help; its exit status.
int usage(const char *fmt, const char *what)
{
    char line[256];
    std::snprintf(line, sizeof line, "%s (see %%s --help)", fmt);
    mkwarn(line, what, PROG);
    return ST_USAGE;
}

// A UIC as kelmor shows it and takes it, with its brackets or without: [1,2] or 1,2; in octal
// with --octal.
bool getuic(const char *s, int *proj, int *prog)
{
    long long a = 0;
    long long b = 0;
    if (!cvtuic(s, &a, &b, octown ? 8 : 10) || a > UICMAX || b > UICMAX)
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
    latedate(y, static_cast<int>(m), static_cast<int>(d), dd);
    *date = dd;
    return nullptr;
}

// Room for one more item, or none where no memory is left (told).
Item *newitem()
{
    if (nitems == itemcap) {
        std::size_t cap = std::max<std::size_t>(2 * itemcap, 16);
        auto *more = static_cast<Item *>(std::realloc(items, cap * sizeof(Item)));
        if (more == nullptr) {
            mkwarn("cannot obtain memory for %zu files", cap);
            return nullptr;
        }
        items = more;
        itemcap = cap;
    }
    return &items[nitems++];
}

// A file of a tree, at dir/name, under the owner of sets; false where no memory is left.
bool addpath(const std::string &dir, const char *name, const Sets &sets)
{
    std::string path = dir + "/" + name;
    Item *it = newitem();
    if (it == nullptr)
        return false;
    *it = {nullptr, nullptr, nullptr, strdup(path.c_str()), false, {}, sets, -1, {}, 0, 0};
    if (it->mem == nullptr) {
        --nitems;
        mkwarn("cannot obtain memory for the name %s", path.c_str());
        return false;
    }
    it->arg = it->path = it->mem;
    it->name = it->mem + dir.size() + 1;
    return true;
}

// The names in directory dir but . and .., in the order of their bytes, as ls shows them in
// the C locale; false, told, where it cannot be read.
bool dirnames(const std::string &dir, std::vector<std::string> *names)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        mkwarn("%s: cannot read the directory: %s", dir.c_str(), std::strerror(errno));
        return false;
    }
    errno = 0;
    for (const dirent *e = readdir(d); e != nullptr; e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names->emplace_back(e->d_name);
    int err = errno;
    closedir(d);
    if (err != 0) {
        mkwarn("%s: cannot read the directory: %s", dir.c_str(), std::strerror(err));
        return false;
    }
    std::sort(names->begin(), names->end());
    return true;
}

// An owner's directory of a tree, PROJ,PROG as kelmor --all-owners names it.
struct Owner {
    int proj;
    int prog;
    std::string path;
};

// The entries of the directory dir of a tree: its files added under the owner of sets, in the
// order of their names, its owners' directories into owners, anything else refused, so that no
// file is left out unsaid.  The exit status of a refusal or failure, or ST_OK.
int treetop(const char *dir, const Sets &sets, std::vector<Owner> *owners)
{
    std::vector<std::string> names;
    if (!dirnames(dir, &names))
        return ST_USAGE;
    int st = ST_OK;
    for (const std::string &n : names) {
        std::string path = std::string(dir) + "/" + n;
        struct stat sb = {};
        Owner o = {0, 0, path};
        if (stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode) &&
            !getuic(n.c_str(), &o.proj, &o.prog)) {
            mkwarn("%s: a directory that is no owner's: its name is PROJ,PROG, two %s 0 to %s, "
                   "as kelmor --all-owners%s makes them",
                   path.c_str(), octown ? "octal numbers" : "numbers", octown ? "377" : "255",
                   octown ? " --octal" : "");
            st = ST_USAGE;
        } else if (S_ISDIR(sb.st_mode)) {
            owners->push_back(o);
        } else if (!addpath(dir, n.c_str(), sets)) { // checked with the other files
            return ST_FAIL;
        }
    }
    return st;
}

// A directory given as a FILE: its own files under the owner of sets, then the files of each of
// its owners' directories under that owner, in the order of the owners, each directory's in the
// order of their names.  The exit status of a refusal, or ST_OK.
int addtree(const char *dir, const Sets &sets)
{
    std::vector<Owner> owners;
    std::size_t before = nitems;
    int st = treetop(dir, sets, &owners);
    if (st == ST_FAIL)
        return st;
    std::sort(owners.begin(), owners.end(), [](const Owner &a, const Owner &b) {
        return a.proj != b.proj ? a.proj < b.proj : a.prog < b.prog;
    });
    for (const Owner &o : owners) {
        Sets own = sets;
        own.proj = o.proj;
        own.prog = o.prog;
        std::vector<std::string> files;
        if (!dirnames(o.path, &files))
            st = ST_USAGE;
        for (const std::string &f : files)
            if (!addpath(o.path, f.c_str(), own))
                return ST_FAIL;
    }
    if (st == ST_OK && nitems == before) {
        mkwarn("%s: a directory that holds no file, nor do its owners' directories", dir);
        st = ST_USAGE;
    }
    return st;
}

// A FILE of the command line: its name on the tape is what follows the last "=", or else its
// base name; a directory, without "=", is a tree.  The exit status of a refusal, or ST_OK.
int additem(const char *arg, const Sets &sets)
{
    const char *eq = std::strrchr(arg, '=');
    const char *slash = std::strrchr(arg, '/');
    struct stat sb = {};
    if (eq == nullptr && stat(arg, &sb) == 0 && S_ISDIR(sb.st_mode))
        return addtree(arg, sets);
    Item *it = newitem();
    if (it == nullptr)
        return ST_FAIL;
    *it = {arg, arg, nullptr, nullptr, eq != nullptr, {}, sets, -1, {}, 0, 0};
    if (eq != nullptr)
        it->path = it->mem = strndup(arg, static_cast<std::size_t>(eq - arg));
    it->name = eq != nullptr ? eq + 1 : slash != nullptr ? slash + 1 : arg;
    return ST_OK;
}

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
        msgname(val);
        return ST_OK;
    case 'u':
        if (!getuic(val, &sets.proj, &sets.prog))
            return usage(octown
                             ? "-u %s: not a UIC: PROJ,PROG or [PROJ,PROG], two octal numbers "
                               "0 to 377"
                             : "-u %s: not a UIC: PROJ,PROG or [PROJ,PROG], two numbers 0 to 255",
                         val);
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

} // namespace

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

namespace {

enum {
    OPT_HELP = 256,
    OPT_VERSION,
    OPT_LONG,
    OPT_APPEND,
    OPT_EXACT,
    OPT_FORMAT,
    OPT_OCTAL,
    OPT_RENAME
};
const option longopts[] = {
    {"output", required_argument, nullptr, 'o'},
    {"uic", required_argument, nullptr, 'u'},
    {"protection", required_argument, nullptr, 'p'},
    {"date", required_argument, nullptr, 'd'},
    {"ascii", no_argument, nullptr, 'a'},
    {"binary", no_argument, nullptr, 'b'},
    {"long-names", no_argument, nullptr, OPT_LONG},
    {"append", no_argument, nullptr, OPT_APPEND},
    {"exact-size", no_argument, nullptr, OPT_EXACT},
    {"format", required_argument, nullptr, OPT_FORMAT},
    {"octal", no_argument, nullptr, OPT_OCTAL},
    {"rename", no_argument, nullptr, OPT_RENAME},
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
    {nullptr, 0, nullptr, 0},
};

// Takes an option that holds for the whole run and takes no value; false where c is none.
bool runflag(int c)
{
    bool *flag = c == OPT_LONG     ? &lnames
                 : c == OPT_APPEND ? &append
                 : c == OPT_EXACT  ? &exact
                 : c == OPT_OCTAL  ? &octown
                 : c == OPT_RENAME ? &remap
                                   : nullptr;
    if (flag != nullptr)
        *flag = true;
    return flag != nullptr;
}

constexpr const char *LETTERS = "-:o:u:p:d:ab";

// --octal changes how every owner is read, wherever it stands: the words are looked over for it
// first.
void octscan(int argc, char **argv)
{
    opterr = 0; // the messages are ours
    optind = 0; // and the scan begins anew, in-process too
    for (int c = 0; (c = getopt_long(argc, argv, LETTERS, longopts, nullptr)) != -1;)
        octown = octown || c == OPT_OCTAL;
    optind = 0;
}

} // namespace

int getargs(int argc, char **argv)
{
    Sets sets;
    octscan(argc, argv);
    int c = 0;
    while ((c = getopt_long(argc, argv, LETTERS, longopts, nullptr)) != -1) {
        if (c == 1) {
            if (int st = additem(optarg, sets); st != ST_OK)
                return st;
        } else if (c == OPT_HELP) {
            for (const char *const *l = usetxt; *l != nullptr; ++l)
                std::printf("%s\n", *l);
            return infodone();
        } else if (c == OPT_VERSION) {
            version(PROG);
            return infodone();
        } else if (runflag(c)) {
            continue;
        } else if (c == OPT_FORMAT) {
            laygiven = true;
            if (!laynamed(optarg, &layout) || layout == LAY_AUTO) // a writer decides nothing
                return usage("--format=%s: not a layout: simh or tpc", optarg);
        } else if (int st = setopt(c, optarg, argv[std::min(optind, argc) - 1], sets);
                   st != ST_OK) {
            return st;
        }
    }
    for (; optind < argc; ++optind) // after "--"
        if (int st = additem(argv[optind], sets); st != ST_OK)
            return st;
    if (image == nullptr)
        return usage("%s", "no tape image to write: name one with -o IMAGE");
    if (*image == '\0')
        return usage("%s", "-o '': an empty name names no tape image");
    if (nitems == 0)
        return usage("%s", "no files to write: name at least one FILE");
    return ST_OK;
}

void argsend()
{
    for (std::size_t i = 0; i < nitems; ++i) {
        if (items[i].fd >= 0)
            close(items[i].fd);
        std::free(items[i].mem);
    }
    std::free(items);
    items = nullptr;
    nitems = itemcap = 0;
    image = nullptr;
    msgname(nullptr);
    lnames = append = exact = laygiven = octown = remap = false;
    layout = LAY_SIMH;
}
