// kelmor-mount: a DOS-11 tape image shown as a read-only file system, through FUSE.
//
// One walk of the image, kelmor's own (its reader, its rule for headers, its header decoding),
// builds an index: each file's name, owner, date and size, and where its data lie in the image,
// as runs of records of one length at one stride.  The kernel then asks for names, attributes
// and bytes, and every answer comes from the index and from the bytes of the records a read
// covers; a file shown as host text is turned back from a checkpoint near the bytes asked for.
// The tape never changes while it is mounted, so the kernel may keep every answer that long.
#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include "core.h"
#include "mount.h"
#include "walk.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

std::vector<Node> nodes;

namespace {

constexpr const char *PROG = "kelmor-mount";
constexpr int ST_NOMNT = 2;                                 // nothing was mounted
constexpr std::uint64_t CHKOUT = std::uint64_t{64} * 1024;  // text resumes from a place this often
constexpr std::size_t WIN = std::size_t{256} * 1024;        // bytes of the image read at a time
constexpr double FOREVER = 1e9;                             // seconds the kernel may keep an answer
constexpr std::uint64_t PUSHNEXT = std::uint64_t{4} << 20U; // bytes of the next files, and
constexpr std::uint64_t PUSHFILE = std::uint64_t{1} << 20U; // of no larger file, handed ahead
constexpr std::size_t PUSHSIZ = std::size_t{256} * 1024;    // at a time
constexpr int NHINTS = 16;                                  // files whose next ones are due
constexpr std::uint32_t NONE = UINT32_MAX;

// Settings, from the command line only.
const char *image;    // the tape image as named, "-" for standard input
const char *mntpt;    // the mount point as named
bool fg;              // stays in the foreground
bool lnames;          // names of up to 9 characters, from header bytes 12 and 13
bool octdirs;         // the owners' directories named in octal, as DOS-11 writes UICs
const char *types;    // files shown as host text: "" all, a list "mac,txt", or none
namepats pats;        // only the files whose names match one of these are shown
std::string fuseopts; // -o, for FUSE
walk mw;              // the walk of the image: its settings are the options' too
tape &mtap = mw.tap;  // and its reader

// The index: the nodes (mount.h) and these.  A file's data are its
// runs, in tape order: n records of len bytes, the first at byte at of the image, each step
// bytes after the one before it, at byte off of the file (before any turning into text).
struct Run {
    std::uint64_t at;
    std::uint64_t off;
    std::uint32_t len;
    std::uint32_t n;
    std::uint32_t step;
};

// Where the text of a file resumes: at byte out of the text, from record rec of run run, with
// a CR from the record before waiting or not.
struct Chk {
    std::uint64_t out;
    std::uint32_t run;
    std::uint32_t rec;
    bool cr;
};

std::vector<Run> runs;
std::vector<Chk> chks;
std::vector<std::uint32_t> kids; // the entries of each directory, by name
fuse_session *sess;
std::unique_ptr<std::atomic<bool>[]> given; // files the kernel was given, or asked for, whole

int imgfd = -1;       // the image, or the copy of it, read by every read of a file
std::string cutwhy;   // why the copy ends where it does, where the image's stream broke off
std::string copynote; // what was copied, told once the copy is known to hold a tape
// The checks of the packing that failed, found while it was copied: the stretch of the copy
// each covers, and the files with bytes in it, told before the tape is served.
struct failure {
    std::uint64_t from;
    std::uint64_t to;
    std::string why;
    std::string names;
    int img; // the file of an archive it lies in, or -1: any before the last
};
std::vector<failure> fails;
// An archive of several tapes: each of its files copied, a directory of its own for each.
struct copy {
    int fd;
    std::string cutwhy;
    std::string note;
    std::string name; // as the archive names it
    // A volume whose files' bytes do not all lie in its image as they are (a floppy's sectors
    // interleaved, an 18-bit DECtape's words in cells, blocks past the end of a short image):
    // its files' bytes, copied one after another into an unlinked temporary file as the walk
    // gives them, which its runs point into; or -1, where they point into the image itself.
    int datfd = -1;
    std::uint64_t datlen = 0;
};
std::vector<copy> copies;
std::uint32_t curimg; // the image being walked
std::uint32_t topdir; // and the directory its tree goes into
bool multi;           // the tree holds a directory for each file of an archive
std::string label;    // the file of the archive being walked, in messages
time_t mnttime;
uid_t myuid;
gid_t mygid;
std::uint64_t allbytes; // of every file shown

// The walk: where the data records go, what the current file has had, how it went.
std::uint32_t cur = NONE;           // the file that takes the data records, or none
bool anyhdr;                        // a file header was read: no data are orphans after it
std::uint64_t curraw;               // the bytes of its data records so far
std::uint64_t curbeg;               // where its bytes lie in the image: from its header
std::uint64_t curend;               // to the end of its last record
bool curcr;                         // a CR at the end of its text waits for the next byte
bool curauto;                       // it is text where its bytes turn out to be text
txtscan curscan;                    // and what they have been so far
std::vector<std::uint32_t> owndirs; // each owner's directory, by UIC
names seen;                         // the files shown, by owner and name: how many so far
std::uint32_t orphdir = NONE;       // the directory of data that no header owns
unsigned lastdate;                  // files mostly share their date: the last one, and its time
time_t lasttime;
int rval; // exit status

__attribute__((format(printf, 1, 2))) void warn(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    say(PROG, fmt, ap);
    va_end(ap);
}

// What the host side tells, as a line of kelmor-mount's.
void warnline(void * /*ctx*/, const char *line)
{
    warn("%s", line);
}

int usage(const char *fmt, const char *what)
{
    char line[256];
    std::snprintf(line, sizeof line, "%s (see %%s --help)", fmt);
    warn(line, what, PROG);
    return ST_NOMNT;
}

void help()
{
    std::printf("Usage: %s [OPTION]... IMAGE MOUNTPOINT\n"
                "Show the files of a DOS-11 tape image, or of a DOS-11 volume (disk, floppy,\n"
                "TU58, DECtape), as a read-only file system: each owner's files in a directory\n"
                "PROJ,PROG, as kelmor --all-owners extracts them.  Unmount it with\n"
                "fusermount3 -u MOUNTPOINT.\n"
                "\n"
                "  -f, --foreground       stay in the foreground; an interrupt unmounts\n"
                "  -o OPTION[,OPTION]...  mount options for FUSE (allow_other, ...); always\n"
                "                         read-only\n"
                "      --long-names       names of up to 9 characters, from header bytes 12, 13\n"
                "      --name=PATTERN     only the files whose NAME.TYP matches; again for more\n"
                "      --text[=TYPE,...]  files shown as host text (CR LF to LF, no fill): every\n"
                "                         one, those of the types listed, or with auto those\n"
                "                         whose bytes are text\n"
                "      --format=KIND      auto (found from the image); a tape's layout: simh,\n"
                "                         tpc; a volume's medium: rf11, rk05, rp03, rk06,\n"
                "                         rk07, rl01, rl02, rx01, rx02, tu58, dectape\n"
                "      --octal            the owners' directories in octal, as kelmor --octal\n"
                "                         names them\n"
                "      --member=PATTERN   the tape images of a zip, tar or 7z archive to mount:\n"
                "                         a name or a shell pattern; without it, every one\n"
                "      --salvage          read on past damage, as kelmor --salvage does\n"
                "      --help             show this help and exit\n"
                "      --version          show the version and exit\n"
                "\n"
                "IMAGE - is standard input.  A compressed image, a file of an archive and a pipe\n"
                "are first copied, decompressed, into an unlinked temporary file in $TMPDIR or\n"
                "/tmp.\n"
                "Exit status: 0 mounted, 1 mounted but some of the tape could not be shown, 2 not\n"
                "mounted.\n",
                PROG);
}

// The status after --help or --version: what standard output made of them.
int infodone()
{
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? ST_OK : ST_LOST;
}

// Takes the command line into the settings; ST_GO, or the exit status of the run.
int getargs(int argc, char **argv)
{
    enum {
        OPT_LONG = 256,
        OPT_NAME,
        OPT_TEXT,
        OPT_FORMAT,
        OPT_MEMBER,
        OPT_SALVAGE,
        OPT_OCTAL,
        OPT_HELP,
        OPT_VERSION
    };
    static const option longopts[] = {
        {"foreground", no_argument, nullptr, 'f'},
        {"long-names", no_argument, nullptr, OPT_LONG},
        {"name", required_argument, nullptr, OPT_NAME},
        {"text", optional_argument, nullptr, OPT_TEXT},
        {"format", required_argument, nullptr, OPT_FORMAT},
        {"member", required_argument, nullptr, OPT_MEMBER},
        {"salvage", no_argument, nullptr, OPT_SALVAGE},
        {"octal", no_argument, nullptr, OPT_OCTAL},
        {"help", no_argument, nullptr, OPT_HELP},
        {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0; // the messages are ours
    optind = 0;
    for (int c = 0; (c = getopt_long(argc, argv, ":fo:", longopts, nullptr)) != -1;) {
        const char *word = argv[std::min(optind, argc) - 1];
        switch (c) {
        case 'f':
            fg = true;
            break;
        case 'o':
            if (!fuseopts.empty())
                fuseopts += ',';
            fuseopts += optarg;
            break;
        case OPT_LONG:
            lnames = true;
            break;
        case OPT_NAME:
            if (!patadd(pats, optarg)) {
                warn("cannot obtain memory for the patterns of --name");
                return ST_NOMNT;
            }
            break;
        case OPT_TEXT:
            if (optarg != nullptr && *optarg == '\0')
                return usage("%s: an empty list of types", word);
            types = optarg != nullptr ? optarg : "";
            break;
        case OPT_FORMAT:
            if (!walkformat(mw, optarg)) {
                std::string why =
                    std::string("--format: '%s' is not a layout or a medium: ") + walkformats();
                return usage(why.c_str(), optarg);
            }
            break;
        case OPT_MEMBER:
            mtap.tapmbr = optarg;
            break;
        case OPT_SALVAGE:
            mtap.tapsalv = true;
            break;
        case OPT_OCTAL:
            octdirs = true;
            break;
        case OPT_HELP:
            help();
            return infodone();
        case OPT_VERSION:
            version(PROG);
            return infodone();
        case ':':
            return usage("%s: needs a value", word);
        default:
            return usage("%s: unknown option", word);
        }
    }
    if (argc - optind != 2)
        return usage("%s", argc - optind < 2 ? "name a tape image and a mount point"
                                             : "too many words: name a tape image and a mount "
                                               "point");
    image = argv[optind];
    mntpt = argv[optind + 1];
    msgname(image);
    return ST_GO;
}

// The image as messages name it, and the file of an archive being walked.
const char *imgname()
{
    if (!label.empty())
        return label.c_str();
    return std::strcmp(image, "-") == 0 ? "standard input" : image;
}

// A file of an archive that holds several, told so that one can be chosen.
void saymbr(void * /*unused*/, const char *name)
{
    warn("%s: holds %s", imgname(), name);
}

// What the packing says beside the image's bytes.
void saynote(void * /*unused*/, const char *line, bool lost)
{
    warn("%s: %s", imgname(), line);
    if (lost)
        rval = ST_LOST;
}

// Copies the image's bytes, as the reader gives them, the first n at p, into an unlinked
// temporary file, which becomes the image; at is where the image began in a regular file, or
// -1.  Where they break off, what came before is kept.  False, told, where it cannot be made.
// The checks of the packing that failed, of the file of an archive img (-1: any).
void takebad(int img)
{
    unsigned long long from = 0;
    unsigned long long upto = 0;
    char why[TFRMSGSIZ];
    bool any = false;
    while (unpbad(mtap, &from, &upto, why, sizeof why, &any))
        fails.push_back({from, upto, why, "", any ? -1 : img});
}

std::string copied(const char *dir, std::uint64_t total, off_t at);

bool copyin(const char *what, const unsigned char *p, std::size_t n, off_t at)
{
    const char *dir = nullptr;
    int got = 1;
    int to = -1;
    for (int k = 0;; ++k) { // each file of an archive that is chosen, or the one image
        to = tmpopen(&dir);
        if (to < 0)
            warn("%s: cannot make a temporary file in %s to copy it into: %s", what, dir,
                 std::strerror(errno));
        std::uint64_t total = 0;
        for (; to >= 0 && got > 0; got = tapbytes(mtap, &p, &n)) {
            if (!writeall(to, p, n)) {
                warn("%s: cannot copy it into a temporary file in %s: %s", what, dir,
                     std::strerror(errno));
                close(to);
                to = -1;
            }
            total += n;
        }
        if (to < 0)
            break;
        copy c = {to, got < 0 ? mtap.tfrmsg : "", "",
                  unpmember(mtap) != nullptr ? unpmember(mtap) : ""};
        unpfinish(mtap);
        takebad(k);
        c.note = copied(dir, total, at);
        copies.push_back(c);
        char why[TFRMSGSIZ];
        if (!tapnextmember(mtap, why, sizeof why))
            break;
        if (*why != '\0') {
            warn("%s: %s", what, why);
            rval = ST_LOST;
        }
        got = 1;
        n = 0;
    }
    takebad(-1);
    tapclose(mtap);
    if (to < 0) {
        for (const copy &c : copies)
            close(c.fd);
        copies.clear();
        return false;
    }
    multi = copies.size() > 1;
    return true;
}

// What was copied, as it is told once the copy is known to hold a tape.
std::string copied(const char *dir, std::uint64_t total, off_t at)
{
    const char *pack = tappack(mtap);
    char how[64];
    if (pack != nullptr)
        std::snprintf(how, sizeof how, "in %s: unpacked", pack);
    else if (at > 0)
        std::snprintf(how, sizeof how, "read from byte %lld on: copied",
                      static_cast<long long>(at));
    else
        std::snprintf(how, sizeof how, "not a regular file: copied");
    char line[PATH_MAX + 128];
    std::snprintf(line, sizeof line, "%s into an unlinked temporary file in %s (%llu bytes)", how,
                  dir, static_cast<unsigned long long>(total));
    return line;
}

// Opens the image into imgfd.  A regular file that is no compression or archive is read where
// it lies.  Anything else is a stream, read once (a pipe, a compressed image, a file of an
// archive, standard input read in part), and a mount reads at any place: so it is copied, by
// the reader, decompressed.  False, told, where nothing can be mounted.
bool openimg()
{
    bool piped = std::strcmp(image, "-") == 0;
    const char *what = imgname();
    int fd = piped ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0) : open(image, O_RDONLY | O_CLOEXEC);
    struct stat st = {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        warn("%s: %s", what, std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return false;
    }
    if (S_ISDIR(st.st_mode) || isatty(fd) != 0) {
        warn("%s: %s", what, S_ISDIR(st.st_mode) ? "is a directory" : "is a terminal");
        close(fd);
        return false;
    }
    off_t at = S_ISREG(st.st_mode) ? lseek(fd, 0, SEEK_CUR) : -1; // where the image begins
    int rd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    FILE *fp = rd >= 0 ? fdopen(rd, "rb") : nullptr;
    if (fp == nullptr) {
        warn("%s: cannot read: %s", what, std::strerror(errno));
        if (rd >= 0)
            close(rd);
        close(fd);
        return false;
    }
    tapinit(mtap, fp);
    const unsigned char *p = nullptr;
    std::size_t n = 0;
    int got = tapbytes(mtap, &p, &n);
    if (got >= 0 && at == 0 && tappack(mtap) == nullptr) { // a tape image as it lies
        tapclose(mtap);
        copies.push_back({fd, "", "", ""});
        return true;
    }
    close(fd);
    if (got < 0) {
        warn("%s: %s", what, mtap.tfrmsg);
        tapclose(mtap);
        return false;
    }
    return copyin(what, p, got > 0 ? n : 0, at);
}

std::uint32_t mknode(const char *name, std::uint32_t parent, bool dir, time_t t)
{
    Node n = {};
    std::snprintf(n.name, sizeof n.name, "%s", name);
    n.parent = parent;
    n.dir = dir;
    n.mtime = t;
    n.img = curimg;
    n.first = static_cast<std::uint32_t>(runs.size());
    n.chk = static_cast<std::uint32_t>(chks.size());
    nodes.push_back(n);
    return static_cast<std::uint32_t>(nodes.size() - 1);
}

// The path of file i below the mount point, for messages: its directory's name and its own.
std::string path(std::uint32_t i)
{
    return std::string(nodes[nodes[i].parent].name) + "/" + nodes[i].name;
}

std::uint32_t ownerdir(const dhdr &h)
{
    std::uint32_t &d = owndirs[static_cast<std::size_t>(h.uicmaj) << 8U | h.uicmin];
    if (d == NONE) {
        char name[UICSIZ];
        d = mknode(uictxt(name, h.uicmaj, h.uicmin, octdirs ? 8 : 10, false), topdir, true,
                   mnttime);
    }
    return d;
}

// The data of the current file have ended.  Under --text=auto, a file whose bytes were not all
// text is shown as it is, and the places to turn it back from go.  Where a failed check of the
// packing covers its bytes, it is named.
void fend()
{
    for (failure &x : fails) {
        bool mine = x.img < 0 || static_cast<std::uint32_t>(x.img) == curimg;
        if (cur != NONE && mine && (x.img < 0 || (curbeg < x.to && x.from < curend))) {
            x.names += x.names.empty() ? "" : ", ";
            x.names += multi ? std::string(nodes[topdir].name) + "/" + path(cur) : path(cur);
        }
    }
    if (cur != NONE && curauto && !istext(curscan)) {
        Node &n = nodes[cur];
        n.text = false;
        n.size = curraw;
        chks.resize(n.chk);
        n.nchk = 0;
    }
    if (cur != NONE && nodes[cur].text && curcr) // a CR at the very end is the file's own
        ++nodes[cur].size;
    curcr = curauto = false;
    curraw = 0;
    cur = NONE;
}

// A file header, in recdat: the file it begins, if it is shown.  Two files of an owner with one
// name are both shown, the later as NAME.TYP;2, then ;3, in tape order; "." is the directory's
// own name, so a file of that name is ".;2".
void fhdr()
{
    fend();
    anyhdr = true;
    const dhdr &h = mw.hdr;
    const char *name = mw.outnam;
    if (!namesel(pats, name))
        return;
    std::uint32_t dir = ownerdir(h);
    long long one = 0; // where no memory is left to tell clashes, all are first
    long long *k = seenrec(seen, name, h.uicmaj << 8U | h.uicmin);
    k = k != nullptr ? k : &one;
    *k += *k == 0 && std::strcmp(name, ".") == 0 ? 2 : 1;
    char full[NAMSIZ + 24]; // a count beyond 9 digits, which no tape reaches, would be cut
    if (*k > 1)
        std::snprintf(full, sizeof full, "%s;%lld", name, *k);
    else
        std::snprintf(full, sizeof full, "%s", name);
    if (h.date != lastdate) {
        lastdate = h.date;
        if (!hosttime(h.date, &lasttime))
            lasttime = mnttime;
    }
    cur = mknode(full, dir, false, lasttime);
    curbeg = mtap.recpos;
    curend = mtap.tappos;
    int how = textual(types, h.extnam);
    nodes[cur].text = how != TXT_BYTES; // under --text=auto, until its bytes say otherwise
    curauto = how == TXT_AUTO;
    curscan = {};
}

// Adds a record of len bytes at byte at of the image to the data of node n: to its last run,
// where it lies at that run's stride.
void addrun(Node &n, std::uint64_t at, std::uint32_t len)
{
    if (n.count != 0) {
        Run &r = runs.back();
        if (r.len == len && r.n == 1 && at - r.at <= UINT32_MAX) {
            r.step = static_cast<std::uint32_t>(at - r.at);
            ++r.n;
            curraw += len;
            return;
        }
        if (r.len == len && r.n > 1 && r.n < UINT32_MAX &&
            at == r.at + std::uint64_t{r.n} * r.step) {
            ++r.n;
            curraw += len;
            return;
        }
    }
    runs.push_back({at, curraw, len, 1, 0});
    ++n.count;
    curraw += len;
}

// A data record of len bytes, in recdat: to the current file, or, before the first header, to
// an orphan named by where its run of records begins (not where only some files are shown).
void fdata(int len)
{
    if (!anyhdr && cur == NONE && pats.n == 0) {
        if (orphdir == NONE)
            orphdir = mknode("orphans", topdir, true, mnttime);
        char name[24];
        std::snprintf(name, sizeof name, "%llu", mtap.recpos);
        cur = mknode(name, orphdir, false, mnttime);
        curbeg = mtap.recpos;
    }
    if (cur == NONE)
        return;
    Node &n = nodes[cur];
    // An orphan is all of its records; a file is what kelmor extracts, RECSIZ bytes of each.
    std::uint32_t keep = n.parent == orphdir ? mtap.reclen : static_cast<std::uint32_t>(len);
    if (mtap.reclen > keep) {
        warn("%s: record %lld is %lu bytes long; only its first %d are shown", path(cur).c_str(),
             mw.nrecs, static_cast<unsigned long>(mtap.reclen), len);
        rval = ST_LOST;
    }
    copy &c = copies[curimg];
    if (c.datfd >= 0) { // a volume's bytes that do not lie as they are: from the copy
        if (!writeall(c.datfd, mtap.recdat, keep)) {
            warn("%s: cannot copy its bytes into a temporary file: %s", path(cur).c_str(),
                 std::strerror(errno));
            rval = ST_LOST;
            return;
        }
        addrun(n, c.datlen, keep);
        c.datlen += keep;
    } else {
        addrun(n, mtap.recoff, keep);
    }
    curend = mtap.tappos;
    if (!n.text) {
        n.size += keep;
        return;
    }
    if (n.nchk == 0 || n.size - chks.back().out >= CHKOUT) {
        chks.push_back(
            {n.size, static_cast<std::uint32_t>(runs.size() - 1), runs.back().n - 1, curcr});
        ++n.nchk;
    }
    static unsigned char txt[RECSIZ + 128];
    n.size += untext(txt, mtap.recdat, static_cast<std::size_t>(len), &curcr);
    if (curauto)
        textscan(curscan, mtap.recdat, static_cast<std::size_t>(len));
}

// Starts the reader on imgfd from its first byte, as it lies: a copy is decompressed already,
// and ends where its stream broke off.  False, told, where it cannot.
bool rdstart()
{
    int fd = lseek(imgfd, 0, SEEK_SET) == 0 ? fcntl(imgfd, F_DUPFD_CLOEXEC, 0) : -1;
    FILE *fp = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (fp == nullptr) {
        warn("%s: cannot read: %s", imgname(), std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return false;
    }
    mtap.tapraw = true;
    mtap.tapmbr = nullptr;
    mtap.tapcut = cutwhy.empty() ? nullptr : cutwhy.c_str();
    tapinit(mtap, fp);
    walkinit(mw);
    mw.longnm = lnames;
    mw.prog = PROG;
    return true;
}

// A message of the walk, as kelmor-mount tells it: as kelmor does, and where the reading ends at
// it, that nothing after it is shown.
void tellmsg(const wev &e)
{
    if (e.notape) { // no tape, told as kelmor tells it
        warn("%s: %s%s%s", imgname(), e.text, e.hint ? SALVHINT : "", multi ? "; passed over" : "");
        return;
    }
    if (e.onfile)
        warn("%s", e.text);
    else
        warn("%s: %s%s", imgname(), e.text,
             e.stops == WS_RECORD  ? "; nothing after it is shown"
             : e.stops == WS_MARKS ? "; nothing after them is shown"
                                   : "");
    if (e.status != ST_OK)
        rval = ST_LOST;
}

// The walk's end: the last file ends, and the patterns that chose no file are told.
void walkend()
{
    fend();
    tapclose(mtap);
    namesfree(seen);
    owndirs = {};
}

// After every walk: the patterns that chose no file, and the checks of the packing that failed,
// with the files they name.
void tellall()
{
    if (!patend(pats, warnline, nullptr))
        rval = ST_LOST;
    for (const failure &x : fails) {
        if (x.from >= x.to) // a hole before any byte of it: told as the read's failure alone
            continue;
        if (!x.names.empty())
            warn("%s: %s: the bytes of %s may be wrong", imgname(), x.why.c_str(), x.names.c_str());
        else
            warn("%s: %s: bytes %llu to %llu of the image, which hold no file's data, may be "
                 "wrong",
                 imgname(), x.why.c_str(), static_cast<unsigned long long>(x.from),
                 static_cast<unsigned long long>(std::min(x.to, allbytes)));
        rval = ST_LOST;
    }
}

// A volume whose files' bytes do not all lie in the image as they are gets the copy that they
// are read from (copy::datfd): these media are small, a floppy or a DECtape, and their bytes
// lie scattered over sectors or cells, which runs of the image would split up finely.  False,
// told, where it cannot be made.
bool volcopy()
{
    if (walkinplace(mw))
        return true;
    const char *dir = nullptr;
    copy &c = copies[curimg];
    c.datfd = tmpopen(&dir);
    if (c.datfd < 0) {
        warn("%s: cannot make a temporary file in %s to copy the volume's files into: %s",
             imgname(), dir, std::strerror(errno));
        return false;
    }
    return true;
}

// The walk of the image, kelmor's own, and every record to the file it belongs to: each file
// shown, the orphans before the first header in runs between tape marks.  False, told, where
// it cannot be read or holds no tape.
bool mwalk()
{
    if (!rdstart())
        return false;
    owndirs.assign(std::size_t{1} << 16U, NONE);
    bool none = false; // the image holds no tape
    wev e;
    while (walknext(mw, e)) {
        switch (e.kind) {
        case WE_START: // how it was copied and how its layout was guessed, where they were
            if (!volcopy())
                return false;
            if (tapnone(mtap))
                break;
            if (!copynote.empty())
                warn("%s", copynote.c_str());
            if (e.guess != nullptr)
                warn("%s: %s", imgname(), e.guess);
            break;
        case WE_MSG:
            none = none || e.notape;
            tellmsg(e);
            break;
        case WE_HDR:
            fhdr();
            break;
        case WE_DATA:
            fdata(e.len);
            break;
        case WE_MARK:
            if (!anyhdr) // a tape mark ends a run of orphans
                fend();
            break;
        case WE_FEND:
            fend();
            break;
        case WE_LOST:
        case WE_NULL:
        case WE_EOT:
            break;
        }
    }
    if (none) {
        tapclose(mtap);
        return false;
    }
    walkend();
    return true;
}

// Lays out the directories: every node but the root in kids, under its directory, by name.
void mktree()
{
    kids.resize(nodes.size() - 1);
    for (std::size_t i = 0; i < kids.size(); ++i)
        kids[i] = static_cast<std::uint32_t>(i + 1);
    std::sort(kids.begin(), kids.end(), [](std::uint32_t a, std::uint32_t b) {
        const Node &x = nodes[a];
        const Node &y = nodes[b];
        return x.parent != y.parent ? x.parent < y.parent : std::strcmp(x.name, y.name) < 0;
    });
    for (Node &n : nodes)
        if (n.dir)
            n.count = 0;
    for (std::size_t i = 0; i < kids.size(); ++i) {
        Node &d = nodes[nodes[kids[i]].parent];
        if (d.count++ == 0)
            d.first = static_cast<std::uint32_t>(i);
        nodes[kids[i]].at = static_cast<std::uint32_t>(i);
    }
    given = std::make_unique<std::atomic<bool>[]>(nodes.size());
    allbytes = std::accumulate(nodes.begin(), nodes.end(), std::uint64_t{0},
                               [](std::uint64_t sum, const Node &n) { return sum + n.size; });
}

// Reading: each of the two threads that read (the one that answers the kernel, the one that
// reads ahead) keeps the window of the image it read last, the bytes it hands over, and a
// record turned into text.
struct Tbuf {
    unsigned char *win = nullptr;
    int fd = -1; // the image of the window
    std::uint64_t at = 0;
    std::size_t len = 0;
    unsigned char *out = nullptr;
    std::size_t cap = 0;
    unsigned char txt[RECSIZ + 128] = {}; // untext writes up to 65 bytes beyond a record's text
    Tbuf() = default;
    Tbuf(const Tbuf &) = delete;
    Tbuf &operator=(const Tbuf &) = delete;
    ~Tbuf()
    {
        std::free(win);
        std::free(out);
    }
};
thread_local Tbuf tb;

// The m bytes of the image at byte a (m at most WIN), in the window; where they are not there,
// the window is read anew from a on, up to byte b where the bytes wanted next end.  Null on a
// read error.
const unsigned char *look(int fd, std::uint64_t a, std::size_t m, std::uint64_t b)
{
    if (fd == tb.fd && a >= tb.at && a + m <= tb.at + tb.len)
        return tb.win + (a - tb.at);
    if (tb.win == nullptr)
        tb.win = static_cast<unsigned char *>(std::malloc(WIN));
    if (tb.win == nullptr)
        return nullptr;
    std::size_t want = std::clamp<std::uint64_t>(b > a ? b - a : 0, m, WIN);
    ssize_t k = readall(fd, tb.win, want, static_cast<off_t>(a));
    if (k < static_cast<ssize_t>(m)) {
        tb.len = 0;
        return nullptr;
    }
    tb.fd = fd;
    tb.at = a;
    tb.len = static_cast<std::size_t>(k);
    return tb.win;
}

// Where the runs of file n point: into its image, or into the copy of its volume's files.
int datafd(const Node &n)
{
    const copy &c = copies[n.img];
    return c.datfd >= 0 ? c.datfd : c.fd;
}

// Calls put(a, m, stop) for each piece of the image that bytes [off, off + size) of the data of
// file n lie in, in their order: m bytes at byte a, where the bytes wanted of its run end at byte
// stop.  False where put is, or where the runs end before the bytes.
template <class F>
bool pieces(const Node &n, std::uint64_t off, std::size_t size, F put)
{
    const Run *beg = &runs[n.first];
    const Run *end = beg + n.count;
    const Run *r =
        std::upper_bound(beg, end, off, [](std::uint64_t v, const Run &x) { return v < x.off; }) -
        1;
    for (std::size_t done = 0; done < size; ++r) {
        if (r == end)
            return false;
        std::uint64_t in = off + done - r->off;
        std::uint64_t k = in / r->len;
        std::uint64_t w = in % r->len;
        std::uint64_t last = std::min<std::uint64_t>(r->n - 1, (in + (size - done) - 1) / r->len);
        std::uint64_t stop = r->at + last * r->step + r->len;
        for (; k < r->n && done < size; ++k, w = 0) {
            std::size_t m = std::min<std::uint64_t>(r->len - w, size - done);
            if (!put(r->at + k * r->step + w, m, stop))
                return false;
            done += m;
        }
    }
    return true;
}

// Bytes [off, off + size) of the data of file n, all within them, to out; false on a read
// error of the image.
bool rdraw(const Node &n, std::uint64_t off, std::size_t size, unsigned char *out)
{
    unsigned char *to = out;
    int fd = datafd(n);
    return pieces(n, off, size, [&to, fd](std::uint64_t a, std::size_t m, std::uint64_t stop) {
        if (m > WIN / 2) {
            if (readall(fd, to, m, static_cast<off_t>(a)) != static_cast<ssize_t>(m))
                return false;
        } else {
            const unsigned char *p = look(fd, a, m, stop);
            if (p == nullptr)
                return false;
            std::memcpy(to, p, m);
        }
        to += m;
        return true;
    });
}

// Bytes [off, off + size) of the text of file n, all within it, to out: turned back from the
// last checkpoint before off; false on a read error of the image.
bool rdtext(const Node &n, std::uint64_t off, std::size_t size, unsigned char *out)
{
    const Chk *beg = &chks[n.chk];
    const Chk *c = std::upper_bound(beg, beg + n.nchk, off,
                                    [](std::uint64_t v, const Chk &x) { return v < x.out; }) -
                   1;
    std::uint64_t pos = c->out; // the byte of the text that the next record gives first
    bool cr = c->cr;
    std::size_t done = 0;
    std::uint32_t k = c->rec;
    for (std::uint32_t i = c->run; i < n.first + n.count && done < size; ++i, k = 0) {
        const Run &r = runs[i];
        std::uint64_t end = r.at + std::uint64_t{r.n - 1} * r.step + r.len;
        for (; k < r.n && done < size; ++k) {
            const unsigned char *p = look(datafd(n), r.at + std::uint64_t{k} * r.step, r.len, end);
            if (p == nullptr)
                return false;
            std::size_t got = untext(tb.txt, p, r.len, &cr);
            if (pos + got > off + done) {
                std::size_t from = off + done - pos;
                std::size_t m = std::min(got - from, size - done);
                std::memcpy(out + done, tb.txt + from, m);
                done += m;
            }
            pos += got;
        }
    }
    if (done < size && cr) // a CR at the very end of the data is the file's own
        out[done++] = '\r';
    return done == size;
}

const Node *node(fuse_ino_t ino)
{
    return ino >= 1 && ino <= nodes.size() ? &nodes[ino - 1] : nullptr;
}

void attrof(std::uint32_t i, struct stat *st)
{
    const Node &n = nodes[i];
    *st = {};
    st->st_ino = i + 1;
    st->st_mode = n.dir ? S_IFDIR | 0555 : S_IFREG | 0444;
    // The root holds directories only, and so does the directory of a file of an archive.
    st->st_nlink = n.dir ? 2 + (i == 0 || (multi && n.parent == 0) ? n.count : 0) : 1;
    st->st_uid = myuid;
    st->st_gid = mygid;
    st->st_size = static_cast<off_t>(n.size);
    st->st_blksize = 4096;
    st->st_blocks = static_cast<blkcnt_t>((n.size + 511) / 512);
    st->st_atim = st->st_mtim = st->st_ctim = {n.mtime, 0};
}

void entry(std::uint32_t i, fuse_entry_param *e)
{
    *e = {};
    e->ino = i + 1;
    e->attr_timeout = e->entry_timeout = FOREVER;
    attrof(i, &e->attr);
}

void oplookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    const Node *d = node(parent);
    if (d == nullptr || !d->dir) {
        fuse_reply_err(req, d == nullptr ? ENOENT : ENOTDIR);
        return;
    }
    const std::uint32_t *beg = kids.data() + d->first;
    const std::uint32_t *end = beg + d->count;
    const std::uint32_t *k = std::lower_bound(beg, end, name, [](std::uint32_t i, const char *s) {
        return std::strcmp(nodes[i].name, s) < 0;
    });
    fuse_entry_param e = {};
    if (k != end && std::strcmp(nodes[*k].name, name) == 0) {
        entry(*k, &e);
    } else {
        e.entry_timeout = FOREVER; // no such name, and there never will be
    }
    fuse_reply_entry(req, &e);
}

void opgetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info * /*fi*/)
{
    if (node(ino) == nullptr) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st = {};
    attrof(static_cast<std::uint32_t>(ino - 1), &st);
    fuse_reply_attr(req, &st, FOREVER);
}

// Opening a file or a directory takes nothing of the index, and the first answer tells the
// kernel so: it then opens them itself, keeping what it read of them cached across opens, and
// asks for no open and no release again.  (The mount is read-only: the kernel refuses an open
// for writing before it comes here.)
void opopen(fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info * /*fi*/)
{
    fuse_reply_err(req, ENOSYS);
}

unsigned char *outbuf(std::size_t size)
{
    if (size > tb.cap) {
        auto *p = static_cast<unsigned char *>(std::realloc(tb.out, size));
        if (p == nullptr)
            return nullptr;
        tb.out = p;
        tb.cap = size;
    }
    return tb.out;
}

} // namespace

bool rdfile(const Node &n, std::uint64_t off, std::size_t size, unsigned char *out)
{
    return n.text ? rdtext(n, off, size, out) : rdraw(n, off, size, out);
}

namespace {

// Reading ahead, across files.  The kernel asks for a file's bytes a round trip at a time, and a
// reader that goes through the files of a directory one after the other (cat, grep -r, cp -r,
// diff -r) waits for a round trip for each.  So when a file is read from its start, the files
// after it in its directory are handed to the kernel's cache unasked, whole, up to PUSHNEXT
// bytes of them.  (Within a file, the kernel's own read-ahead keeps up.)  A thread of its own
// hands them over, as the kernel may be reading some of their pages itself: it waits for those
// until the thread that answers the kernel is done.
std::mutex pushmx;
std::condition_variable pushcv;
std::uint32_t hints[NHINTS]; // files read from their start, the latest last
int nhints;
bool pushstop;             // the pusher is to end
std::atomic<bool> pushing; // it is handing bytes over

// Hands file i, whole, to the kernel's cache, unless it was given or asked for before; false
// where that fails (the kernel knows nothing of the file yet, say).
bool push(std::uint32_t i)
{
    const Node &n = nodes[i];
    if (given[i].exchange(true))
        return true;
    for (std::uint64_t from = 0; from < n.size;) {
        std::size_t k = std::min<std::uint64_t>(PUSHSIZ, n.size - from);
        unsigned char *out = outbuf(k);
        if (out == nullptr || !rdfile(n, from, k, out))
            return false;
        fuse_bufvec bv = FUSE_BUFVEC_INIT(k);
        bv.buf[0].mem = out;
        if (fuse_lowlevel_notify_store(sess, i + 1, static_cast<off_t>(from), &bv,
                                       FUSE_BUF_NO_SPLICE) != 0)
            return false;
        from += k;
    }
    return true;
}

// The files after file i in its directory.
void pushnext(std::uint32_t i)
{
    const Node &d = nodes[nodes[i].parent];
    std::uint64_t left = PUSHNEXT;
    for (std::uint32_t k = nodes[i].at + 1; k < d.first + d.count; ++k) {
        const Node &n = nodes[kids[k]];
        if (n.dir || n.size > std::min(left, PUSHFILE) || !push(kids[k]))
            break;
        left -= n.size;
        std::lock_guard<std::mutex> lk(pushmx);
        if (pushstop)
            break;
    }
}

void pusher()
{
    std::unique_lock<std::mutex> lk(pushmx);
    for (;;) {
        pushcv.wait(lk, [] { return pushstop || nhints > 0; });
        if (pushstop)
            break;
        std::uint32_t i = hints[--nhints];
        pushing = true;
        lk.unlock();
        pushnext(i);
        lk.lock();
        pushing = false;
    }
    pushing = false;
}

// The kernel read file i from at on: where that is its start, its next files are due.
void hint(std::uint32_t i, std::uint64_t at)
{
    if (at != 0 || given[i].exchange(true))
        return;
    std::lock_guard<std::mutex> lk(pushmx);
    if (nhints == NHINTS) { // the oldest is dropped
        std::memmove(hints, hints + 1, sizeof hints - sizeof hints[0]);
        --nhints;
    }
    hints[nhints++] = i;
    pushcv.notify_one();
}

void opread(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info * /*fi*/)
{
    const Node *n = node(ino);
    if (n == nullptr || n->dir) {
        fuse_reply_err(req, n == nullptr ? ENOENT : EISDIR);
        return;
    }
    auto at = static_cast<std::uint64_t>(off);
    if (off < 0 || at >= n->size) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    size = std::min<std::uint64_t>(size, n->size - at);
    unsigned char *out = outbuf(size);
    if (out == nullptr) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    if (!rdfile(*n, at, size, out)) {
        fuse_reply_err(req, EIO);
        return;
    }
    fuse_reply_buf(req, reinterpret_cast<const char *>(out), size);
    hint(static_cast<std::uint32_t>(ino - 1), at);
}

// The entries of directory ino from entry off on, with their attributes where plus is set:
// ".", "..", then the directory's own.
void lsdir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, bool plus)
{
    const Node *d = node(ino);
    if (d == nullptr || !d->dir) {
        fuse_reply_err(req, d == nullptr ? ENOENT : ENOTDIR);
        return;
    }
    auto *buf = reinterpret_cast<char *>(outbuf(size));
    if (buf == nullptr) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    std::size_t used = 0;
    for (auto i = static_cast<std::uint64_t>(std::max<off_t>(off, 0)); i < d->count + 2ULL; ++i) {
        std::uint32_t at = i == 0   ? static_cast<std::uint32_t>(ino - 1)
                           : i == 1 ? d->parent
                                    : kids[d->first + i - 2];
        const char *name = i == 0 ? "." : i == 1 ? ".." : nodes[at].name;
        fuse_entry_param e = {};
        entry(at, &e);
        auto next = static_cast<off_t>(i + 1);
        std::size_t k = plus ? fuse_add_direntry_plus(req, buf + used, size - used, name, &e, next)
                             : fuse_add_direntry(req, buf + used, size - used, name, &e.attr, next);
        if (k > size - used)
            break;
        used += k;
    }
    fuse_reply_buf(req, buf, used);
}

void opreaddir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info * /*fi*/)
{
    lsdir(req, ino, size, off, false);
}

void opreaddirplus(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off,
                   fuse_file_info * /*fi*/)
{
    lsdir(req, ino, size, off, true);
}

void opstatfs(fuse_req_t req, fuse_ino_t /*ino*/)
{
    struct statvfs sv = {};
    sv.f_bsize = sv.f_frsize = 512;
    sv.f_blocks = (allbytes + 511) / 512;
    sv.f_files = nodes.size();
    sv.f_namemax = NAMSIZ - 1;
    sv.f_flag = ST_RDONLY;
    fuse_reply_statfs(req, &sv);
}

// Every listing of a directory gives the attributes of its entries too, so that the kernel
// knows them all at once: a walk over the tree then asks for no name one by one.
void opinit(void * /*data*/, fuse_conn_info *conn)
{
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
}

// Leaves the process that called it, with status st: the mount is in place, and a child of
// it, in a session of its own, serves it from here on.  False where it cannot.
bool daemonize(int st)
{
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        warn("cannot go into the background: %s", std::strerror(errno));
        return false;
    }
    if (pid > 0)
        _exit(st); // the child serves: nothing here is to be freed or unmounted
    setsid();
    if (chdir("/") != 0)
        return false;
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int i = 0; fd >= 0 && i <= 2; ++i)
        dup2(fd, i);
    if (fd > 2)
        close(fd);
    return true;
}

// Ends the pusher.  It may be waiting for pages that the kernel has asked for and that only an
// answer frees: requests are answered until it is done.
void endpush(fuse_session *se)
{
    {
        std::lock_guard<std::mutex> lk(pushmx);
        pushstop = true;
        pushcv.notify_one();
    }
    fuse_buf buf = {};
    while (pushing) {
        pollfd pfd = {fuse_session_fd(se), POLLIN, 0};
        if (poll(&pfd, 1, 10) == 1 && (pfd.revents & POLLIN) != 0 &&
            fuse_session_receive_buf(se, &buf) > 0)
            fuse_session_process_buf(se, &buf);
    }
    std::free(buf.mem);
}

// The signals that end the mount, which their handler tells through a pipe that the loop
// watches beside the kernel's requests: whichever thread takes one, the loop learns of it.
constexpr int ENDSIGS[] = {SIGHUP, SIGINT, SIGTERM};
int sigfds[2] = {-1, -1};
struct sigaction endwas[std::size(ENDSIGS)];
struct sigaction pipewas;

void onsig(int /*sig*/)
{
    int err = errno;
    char c = 1;
    ssize_t k = write(sigfds[1], &c, 1); // a full pipe has been told already
    (void)k;
    errno = err;
}

// Takes the signals that end the mount; false, told, where it cannot.
bool catchsigs()
{
    if (pipe2(sigfds, O_CLOEXEC | O_NONBLOCK) != 0) {
        warn("cannot make a pipe for the signals that end the mount: %s", std::strerror(errno));
        return false;
    }
    struct sigaction sa = {};
    sa.sa_handler = onsig;
    for (std::size_t i = 0; i < std::size(ENDSIGS); ++i)
        sigaction(ENDSIGS[i], &sa, &endwas[i]);
    sa.sa_handler = SIG_IGN; // a reader gone is told by the kernel's answer, not a signal
    sigaction(SIGPIPE, &sa, &pipewas);
    return true;
}

void restoresigs()
{
    for (std::size_t i = 0; i < std::size(ENDSIGS); ++i)
        sigaction(ENDSIGS[i], &endwas[i], nullptr);
    sigaction(SIGPIPE, &pipewas, nullptr);
    for (int &fd : sigfds)
        fd = fd >= 0 ? (close(fd), -1) : -1;
}

// Takes the mount point mnt out of the tree at once, as umount -l does: files open in it read on
// until they are closed, and then the kernel ends the session.  As root by itself, else through
// fusermount3, as libfuse unmounts.  False, told, where it cannot.
bool detach(const char *mnt)
{
    if (umount2(mnt, MNT_DETACH) == 0)
        return true;
    pid_t pid = 0;
    char prog[] = "fusermount3";
    char u[] = "-u";
    char q[] = "-q";
    char z[] = "-z";
    char end[] = "--";
    std::string at = mnt;
    char *words[] = {prog, u, q, z, end, at.data(), nullptr};
    int ws = 0;
    int err = posix_spawnp(&pid, prog, nullptr, nullptr, words, environ);
    if (err == 0 && waitpid(pid, &ws, 0) == pid && WIFEXITED(ws) && WEXITSTATUS(ws) == 0)
        return true;
    warn("%s: cannot unmount: %s", mntpt, err != 0 ? std::strerror(err) : "fusermount3 failed");
    return false;
}

// Answers the kernel until the session ends: at the unmounting, or once an ending signal has
// detached the mount point and the files that were open in it are closed; a second signal ends
// it at once.  False where the kernel's requests could not be read.
bool loop(fuse_session *se, const char *mnt)
{
    fuse_buf buf = {};
    bool ok = true;
    bool detached = false;
    while (fuse_session_exited(se) == 0) {
        pollfd pfd[] = {{fuse_session_fd(se), POLLIN, 0}, {sigfds[0], POLLIN, 0}};
        if (poll(pfd, std::size(pfd), -1) < 0) {
            ok = errno == EINTR;
            if (!ok)
                break;
            continue;
        }
        if ((pfd[1].revents & POLLIN) != 0) {
            char c[16];
            while (read(sigfds[0], c, sizeof c) > 0) {
            }
            if (detached || !detach(mnt))
                break;
            detached = true;
        }
        if ((pfd[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0)
            continue;
        int k = fuse_session_receive_buf(se, &buf);
        if (k == -EINTR || k == -EAGAIN)
            continue;
        if (k <= 0) { // 0: the session has ended
            ok = k == 0;
            break;
        }
        fuse_session_process_buf(se, &buf);
    }
    std::free(buf.mem);
    return ok;
}

// Mounts the index at the mount point and serves it until it is unmounted; the exit status.
int serve(const char *mnt)
{
    char *opts = nullptr;
    char real[PATH_MAX];
    bool named = std::strcmp(image, "-") != 0 && realpath(image, real) != nullptr;
    std::string fsname = std::string("fsname=") + (named ? real : image);
    fuse_opt_add_opt(&opts, "subtype=kelmor");
    fuse_opt_add_opt_escaped(&opts, fsname.c_str());
    if (!fuseopts.empty())
        fuse_opt_add_opt(&opts, fuseopts.c_str());
    fuse_opt_add_opt(&opts, "ro"); // last, so that no -o makes it writable
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    fuse_opt_add_arg(&args, PROG);
    fuse_opt_add_arg(&args, "-o");
    fuse_opt_add_arg(&args, opts);
    std::free(opts);
    fuse_lowlevel_ops ops = {};
    ops.init = opinit;
    ops.lookup = oplookup;
    ops.getattr = opgetattr;
    ops.open = opopen;
    ops.read = opread;
    ops.opendir = opopen;
    ops.readdir = opreaddir;
    ops.readdirplus = opreaddirplus;
    ops.statfs = opstatfs;
    fuse_session *se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    sess = se;
    fuse_opt_free_args(&args);
    if (se == nullptr) // it has said why
        return ST_NOMNT;
    int st = ST_NOMNT;
    if (catchsigs()) {
        if (fuse_session_mount(se, mnt) == 0) {
            st = rval;
            if (fg)
                warn("%s: mounted on %s; serving it in the foreground until interrupted or "
                     "unmounted (fusermount3 -u %s)",
                     imgname(), mntpt, mntpt);
            if (fg || daemonize(st)) {
                // One thread answers the kernel: the answers come from memory, and on a
                // machine of many processors several would mostly wait for each other.
                std::thread th(pusher);
                if (!loop(se, mnt))
                    st = ST_LOST;
                endpush(se);
                th.join();
            }
            fuse_session_unmount(se);
        }
        restoresigs();
    }
    fuse_session_destroy(se);
    return st;
}

// Back to the state of a process that has just started.
void reset()
{
    image = mntpt = types = nullptr;
    msgname(nullptr);
    fg = lnames = octdirs = false;
    patfree(pats);
    fuseopts.clear();
    nodes.clear();
    runs.clear();
    chks.clear();
    kids.clear();
    imgfd = -1;
    tb.len = 0; // the window read last is of the image before
    for (const copy &c : copies) {
        if (c.fd >= 0)
            close(c.fd);
        if (c.datfd >= 0)
            close(c.datfd);
    }
    copies.clear();
    curimg = topdir = 0;
    multi = false;
    label.clear();
    mtap.unpall = false;
    cur = orphdir = NONE;
    anyhdr = curcr = curauto = false;
    curraw = allbytes = 0;
    lastdate = 0;
    walkinit(mw);
    rval = ST_OK;
    cutwhy.clear();
    copynote.clear();
    fails.clear();
    mtap.tapfmt = LAY_AUTO;
    mw.volfmt = MED_NONE;
    mtap.tapmbr = mtap.tapcut = nullptr;
    mtap.tapraw = false;
    mtap.tapsalv = false;
    mtap.tapsay = saymbr;
    mtap.tapnote = saynote;
}

} // namespace

int mntindex(int argc, char **argv, char *mnt)
{
    reset();
    if (int st = getargs(argc, argv); st != ST_GO)
        return st;
    struct stat st = {};
    if (realpath(mntpt, mnt) == nullptr || stat(mnt, &st) != 0) {
        warn("%s: %s", mntpt, std::strerror(errno));
        return ST_NOMNT;
    }
    if (!S_ISDIR(st.st_mode)) {
        warn("%s: not a directory: nothing can be mounted on it", mntpt);
        return ST_NOMNT;
    }
    mtap.unpall = true; // an archive of several tapes shows each in a directory of its own
    if (!openimg())
        return ST_NOMNT;
    mnttime = lasttime = time(nullptr);
    myuid = getuid();
    mygid = getgid();
    mknode("", 0, true, mnttime);
    for (std::uint32_t k = 0; k < copies.size(); ++k) {
        curimg = k;
        imgfd = copies[k].fd;
        cutwhy = copies[k].cutwhy;
        topdir = 0;
        if (multi) { // the file's name, without the archive's directories; a clash as NAME;2
            const std::string &name = copies[k].name;
            std::string base = name.substr(name.rfind('/') + 1);
            base = base.empty() || base == "." || base == ".." ? "member" : base;
            std::string dir = base;
            for (int i = 2; std::any_of(
                     nodes.begin(), nodes.end(),
                     [&](const Node &x) { return x.parent == 0 && x.dir && dir == x.name; });
                 ++i)
                dir = base + ";" + std::to_string(i);
            topdir = mknode(dir.c_str(), 0, true, mnttime);
            label.clear();
            label = std::string(imgname()) + ": " + name;
        }
        copynote = copies[k].note.empty() ? "" : std::string(imgname()) + ": " + copies[k].note;
        cur = orphdir = NONE;
        anyhdr = curcr = curauto = false;
        curraw = 0;
        walkinit(mw);
        if (!mwalk() && !multi)
            return ST_NOMNT;
        if (multi && nodes.size() == topdir + 1U) // no tape in it: passed over
            nodes.pop_back();
    }
    label.clear();
    tellall();
    mktree();
    return ST_GO;
}

void mntend()
{
    reset(); // which closes the image and its copies
}

namespace {

int run(int argc, char **argv)
{
    char mnt[PATH_MAX];
    int st = mntindex(argc, argv, mnt);
    return st != ST_GO ? st : serve(mnt);
}

} // namespace

int mnttape(int argc, char **argv)
{
    int st = run(argc, argv);
    mntend();
    return st;
}
