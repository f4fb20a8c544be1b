// The run driver of kelmor: the command line taken, the tape read record by record, the summary.
#include "kelmor.h"
#include "grow.h"
#include "walk.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

walk wk;
tape &tap = wk.tap;
long long nsel;
int rval;
int lastmaj;
int lastmin;

int datafd = -1;
const char *mbrname;
const char *mbrdir;
FILE *mfp;
long long nfiles;
xtract xt;

namespace {

constexpr int RUNS = 4096; // data records of one length in a row that one event may tell
int stdkeep = -1;          // the standard output the run was given, while descriptor 1 is elsewhere
bool reading;              // the tape is being read: messages have a place on it

} // namespace

// One line on standard error; what went before it on standard output is shown first.  With
// --json, it is also a line of its own there.
void diag(const char *fmt, ...)
{
    char line[MSGSIZ];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    msgline(line, sizeof line);
    std::fflush(stdout);
    std::fprintf(stderr, "kelmor: %s\n", line);
    if (json != 0 && mfp != nullptr) {
        std::fputs(R"({"type":"message","image":)", mfp);
        jsonstr(mfp, tapnam);
        if (reading)
            std::fprintf(mfp, R"(,"offset":%llu,"text":)", tap.recpos);
        else
            std::fputs(R"(,"offset":null,"text":)", mfp);
        jsonstr(mfp, line);
        std::fputs("}\n", mfp);
    }
}

void jsonstr(FILE *fp, const char *s)
{
    if (s == nullptr) {
        std::fputs("null", fp);
        return;
    }
    std::fputc('"', fp);
    for (const auto *p = reinterpret_cast<const unsigned char *>(s); *p != '\0';) {
        // A whole UTF-8 sequence as it is; any other byte as the character of its value.
        int n = utf8len(p);
        if (n == 1 && (*p == '"' || *p == '\\'))
            std::fprintf(fp, "\\%c", *p);
        else if (n == 1 && *p == '\n')
            std::fputs("\\n", fp);
        else if (n == 1 && *p == '\t')
            std::fputs("\\t", fp);
        else if (n == 0 || *p < ' ')
            std::fprintf(fp, "\\u%04x", *p);
        else
            std::fwrite(p, 1, static_cast<std::size_t>(n), fp);
        p += n == 0 ? 1 : n;
    }
    std::fputc('"', fp);
}

bool stdaside(bool data)
{
    std::fflush(stdout);
    if (stdkeep < 0 && (stdkeep = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3)) < 0) {
        diag("standard output: %s", std::strerror(errno));
        rval = ST_NOREAD;
        return false;
    }
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        diag("standard output: cannot set it aside: %s", std::strerror(errno));
        rval = ST_NOREAD;
        return false;
    }
    if (data)
        datafd = stdkeep;
    else if (mfp == nullptr)
        mfp = fdopen(fcntl(stdkeep, F_DUPFD_CLOEXEC, 3), "w");
    return data || mfp != nullptr;
}

const char *oldtext(const char *s)
{
    static char shown[MSGSIZ];
    return stdkeep >= 0 ? showname(shown, sizeof shown, s) : s;
}

const char *oldname()
{
    return oldtext(tapnam);
}

namespace {

// A file of an archive that holds several, told so that one can be chosen.
void saymbr(void * /*unused*/, const char *name)
{
    diag("%s: holds %s", tapnam, name);
}

// What the packing says beside the image's bytes.
void saynote(void * /*unused*/, const char *line, bool lost)
{
    diag("%s: %s", tapnam, line);
    if (lost)
        rval = ST_LOST;
}

// What the extraction tells, told as kelmor's own.
void xtsay(void * /*ctx*/, const char *line)
{
    diag("%s", line);
}

// Back to the state of a process that has just started, so that runs can follow one another.
void reset()
{
    optinit();
    msgname(nullptr);
    tapinit(tap, nullptr);
    tap.tapsay = saymbr;
    tap.tapnote = saynote;
    outinit(xt);
    xt = {};
    xt.say = xtsay;
    lstinit();
    walkinit(wk);
    wk.longnm = false;
    nsel = nfiles = 0;
    mfp = nullptr;
    stdkeep = datafd = -1;
    reading = false;
    rval = ST_OK;
    lastmaj = lastmin = 0;
    tap.tfrmsg[0] = '\0';
    std::clearerr(stdout);
}

bool mbrbase(const char *name);

// After the first read: the checks of a packed image are followed (*packed), and with
// --all-members the file of the archive gets its directory; false where it cannot.
bool begun(bool *packed)
{
    *packed = tappack(tap) != nullptr;
    const char *m = tap.unpall && mbrdir == nullptr ? unpmember(tap) : nullptr;
    return m == nullptr || mbrbase(m);
}

// A message of the walk, as kelmor tells it: about the image, or about a file, whose name it
// begins with; a file of an archive that is no tape is passed over.
void tellmsg(const wev &e)
{
    if (e.notape && mbrdir != nullptr) {
        diag("%s: %s: %s; passed over", tapnam, mbrname, e.text);
        return;
    }
    if (e.onfile)
        diag("%s", e.text);
    else
        diag("%s: %s%s%s", tapnam, e.text, e.hint ? SALVHINT : "",
             e.stops == WS_MARKS ? "; reading stops" : "");
    rval = std::max(rval, e.status);
}

// The record loop: every record to its handler, up to the end of the tape or a broken record,
// as the walk tells them.
void rdloop()
{
    bool packed = false; // the image is packed: its checks are followed
    wev e;
    while (walknext(wk, e)) {
        if (e.kind == WE_START) {
            if (e.guess != nullptr)
                diag("%s: %s", tapnam, e.guess);
            if (!begun(&packed))
                break;
        }
        if (e.fresh && packed)
            chkpoll(false);
        switch (e.kind) {
        case WE_MSG:
            tellmsg(e);
            break;
        case WE_HDR:
            dohdr();
            break;
        case WE_DATA:
            dodat(e);
            break;
        case WE_LOST:
            lost(e);
            break;
        case WE_FEND:
            fileend(e);
            break;
        case WE_START:
        case WE_MARK: // (a file's lines come at its end, which is where its data end)
        case WE_NULL:
        case WE_EOT:
            break;
        }
    }
    chkpoll(!tap.unpall); // (with --all-members, once all are read)
    if (!tap.unpall)
        sumflush(); // the digests held to the end, once the checks have let them go
}

// The JSON line of a tape read: the image's, or with --all-members each file's of the archive;
// of a volume, its medium and owners.
void puttape()
{
    rval = std::max(rval, xt.status);
    if (mfp == nullptr || json == 0)
        return;
    const volinfo *vi = walkvol(wk);
    std::fputs(vi != nullptr ? R"({"type":"volume","image":)" : R"({"type":"tape","image":)", mfp);
    jsonstr(mfp, tapnam);
    if (mbrdir != nullptr) {
        std::fputs(R"(,"member":)", mfp);
        jsonstr(mfp, mbrname);
    }
    if (vi != nullptr) {
        std::fprintf(mfp, R"(,"medium":"%s","packed":)", medtab[vi->geo.med].name);
        jsonstr(mfp, tappack(tap));
        std::fprintf(mfp,
                     R"(,"files":%lld,"owners":%u,"entries":%lld,"blocks":%lld,"damaged":%s,)"
                     R"("status":%d})"
                     "\n",
                     nfiles, vi->owners, wk.nhdrs, wk.nrecs,
                     wk.damage || chkbad() ? "true" : "false", rval);
        return;
    }
    std::fprintf(mfp, R"(,"format":"%s","packed":)", layname(taplayout(tap)));
    jsonstr(mfp, tappack(tap));
    std::fprintf(mfp,
                 R"(,"files":%lld,"headers":%lld,"records":%lld,"bytes":%llu,"damaged":%s,)"
                 R"("status":%d})"
                 "\n",
                 nfiles, wk.nhdrs, wk.nrecs, tap.tappos, wk.damage || chkbad() ? "true" : "false",
                 rval);
}

// Ends the run: closes what is open and makes sure standard output got every byte.
int finish()
{
    if (mbrdir == nullptr) // (each file of an archive has had its own)
        puttape();
    tapclose(tap);
    outclose(xt);
    outinit(xt);
    rval = std::max(rval, xt.status);
    reading = false;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        int err = errno;
        diag("standard output: %s", std::strerror(err));
        if (rval == ST_OK)
            rval = ST_LOST;
    }
    optend();
    if (mfp != nullptr && (std::fflush(mfp) != 0 || std::ferror(mfp) != 0)) {
        int err = errno;
        mfp = (std::fclose(mfp), nullptr);
        diag("standard output: %s", std::strerror(err));
        if (rval == ST_OK)
            rval = ST_LOST;
    }
    if (mfp != nullptr)
        mfp = (std::fclose(mfp), nullptr);
    if (stdkeep >= 0) { // back as the run was given it, for a caller in the same process
        std::fflush(stdout);
        dup2(stdkeep, STDOUT_FILENO);
        close(stdkeep);
        stdkeep = datafd = -1;
    }
    return rval;
}

void summary()
{
    if (quiet == 0) {
        std::printf("Tape Record Summary:\r\n");
        std::printf("File Headers  = %lld\r\n", wk.nhdrs);
        std::printf("Records Read = %lld\r\n", wk.nrecs);
    }
}

// --all-members: the directory of the archive's file name, without its directories: made
// where files are extracted, NAME;2 and so on where a file before had that name.
grow<char *> mbrdirs; // the directories made so far (strdup)
char mbrbuf[NAME_MAX + 16];
grow<char> mbrshown;

bool mbrbase(const char *name)
{
    const char *slash = std::strrchr(name, '/');
    const char *base = slash != nullptr && slash[1] != '\0' ? slash + 1 : name;
    if (*base == '\0' || std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0)
        base = "member";
    std::snprintf(mbrbuf, sizeof mbrbuf, "%.*s", NAME_MAX, base);
    auto made = [] {
        for (char *d : mbrdirs)
            if (std::strcmp(d, mbrbuf) == 0)
                return true;
        return false;
    };
    for (int n = 2; made(); ++n)
        std::snprintf(mbrbuf, sizeof mbrbuf, "%.*s;%d", NAME_MAX, base, n);
    char *dir = strdup(mbrbuf);
    if (dir == nullptr || !mbrdirs.push(dir)) {
        std::free(dir);
        diag("%s: no memory to extract it", name);
        rval = ST_LOST;
        return false;
    }
    mbrdir = mbrbuf;
    mbrshown.clear();
    append(mbrshown, name);
    mbrname = mbrshown.v;
    if ((extract == 0 && allown == 0) || tapnone(tap)) // no tape: no directory
        return true;
    char path[PATH_MAX];
    std::snprintf(path, sizeof path, "%s%s%s", xdir != nullptr ? xdir : "",
                  xdir != nullptr ? "/" : "", mbrbuf);
    struct stat st = {};
    if (mkdir(path, 0777) != 0 &&
        (errno != EEXIST || lstat(path, &st) != 0 || !S_ISDIR(st.st_mode))) {
        diag("%s: cannot extract into it: %s", path,
             errno == EEXIST ? "not a directory" : std::strerror(errno));
        rval = ST_LOST;
        return false;
    }
    if (!outbase(xt, path)) { // told: this tape's files are not extracted
        rval = ST_LOST;
        return false;
    }
    return true;
}

// With --all-members, each file of the archive that is chosen is read in turn, as a tape of its
// own: its files under a directory of its own, its summary, its JSON line.  One that is no tape
// is named and passed over.
void members()
{
    for (char *d : mbrdirs)
        std::free(d);
    mbrdirs.drop();
    bool anytape = false;
    for (int k = 0;; ++k) {
        char why[TFRMSGSIZ] = "";
        if (k > 0 && !walkmember(wk, why, sizeof why))
            break;
        if (*why != '\0') {
            diag("%s: %s", tapnam, why);
            rval = ST_LOST;
            continue;
        }
        nsel = nfiles = 0;
        lastmaj = lastmin = 0;
        outinit(xt);
        chkmember(k);
        mbrdir = nullptr;
        rdloop();
        if (mbrdir == nullptr) // the archive could not be read
            break;
        unpfinish(tap); // its own checks, all of them
        chkpoll(false);
        if (!tapnone(tap)) {
            anytape = true;
            summary();
            puttape();
        }
    }
    // None was a tape: the archive is none, as where it is read without --all-members.
    if (!anytape && mbrdir != nullptr) {
        diag("%s: no file of the archive is a tape image", tapnam);
        rval = std::max(rval, static_cast<int>(ST_NOREAD));
        mbrdir = nullptr; // the summary and the JSON line are the image's
    }
    chkpoll(true);
    sumflush();
    for (char *d : mbrdirs)
        std::free(d);
    mbrdirs.drop();
    mbrshown.drop();
}

// What stands in for a closed standard input: an empty file of its own, so that it is known by
// what it is, under whatever name it is opened again (/dev/stdin, /dev/fd//0, ...).
dev_t indev;
ino_t inino;
bool ingone;

// Gives each of the standard descriptors that is closed a stand-in (see stdfill), and keeps
// which were, and what stands in for standard input.
void stdfds()
{
    stdgone = stdfill();
    ingone = false;
    struct stat st = {};
    if ((stdgone & 1) != 0 && fstat(STDIN_FILENO, &st) == 0) {
        indev = st.st_dev;
        inino = st.st_ino;
        ingone = true;
    }
}

} // namespace

bool standin(const struct stat &st)
{
    return ingone && st.st_dev == indev && st.st_ino == inino;
}

namespace {

// The extraction's settings, from the run's, before its first file.
void xtset()
{
    xt.what = allown != 0 ? XT_OWNERS : extract != 0 ? XT_OWNER : XT_SUMS;
    xt.keepold = keepold != 0;
    xt.touch = touch != 0;
    xt.text = texttyp;
    xt.base = uicbase();
    xt.longnm = longnm != 0;
    xt.tofd = tostdout != 0 ? datafd : -1;
    xt.sha256 = sha256 != 0;
    xt.imgfd = fileno(tap.tapfp);
}

// The whole run, from the command line to the summary.
int run(int argc, char **argv)
{
    stdfds();
    reset();
    if (!getopts(argc, argv))
        return finish();
    if (tap.tapfp == nullptr) {
        puttxt(hlptxt);
        diag("no tape image to read: name one with -f filename");
        imghint();
        rval = ST_NOREAD;
        return finish();
    }
    if (allown != 0 && (extract != 0 || xfail != 0)) {
        diag("--all-owners and -x do not go together: choose the files of every owner or of one");
        rval = ST_NOREAD;
        return finish();
    }
    if (tostdout != 0 && (json != 0 || sha256 != 0)) {
        diag("--to-stdout gives standard output the files' bytes: --json and --sha256 cannot "
             "share it");
        rval = ST_NOREAD;
        return finish();
    }
    xtset();
    if (sha256 != 0 && !sumload(xt)) {
        rval = ST_NOREAD;
        return finish();
    }
    if (tostdout != 0 && allown == 0 && extract == 0 && xfail == 0) {
        diag("--to-stdout: no files chosen; give -x PROJ,PROG or --all-owners");
        rval = ST_NOREAD;
        return finish();
    }
    if (!outbase(xt, xdir)) {
        rval = ST_NOREAD;
        return finish();
    }
    if (xfail != 0) // told where the words were taken; nothing is extracted
        rval = ST_LOST;

    tap.dbglvl = dbglvl; // the reader's traces, on standard output
    tap.trace = stdout;
    wk.longnm = longnm != 0;
    wk.volbase = uicbase();
    wk.runs = RUNS;
    reading = true;
    if (tap.unpall)
        members();
    else
        rdloop();
    reading = false;

    if (!tapnone(tap)) {
        typeend(xt);
        if (!patend(pats, xtsay, nullptr))
            rval = ST_LOST;
    }
    if (extract == 1 && nsel == 0 && !tapnone(tap)) {
        char uic[UICSIZ];
        diag("no file of %s on the %s; nothing extracted", uictxt(uic, selmaj, selmin, uicbase()),
             wk.vp != nullptr ? "volume" : "tape");
        rval = ST_LOST;
    }
    if (mbrdir == nullptr)
        summary();
    return finish();
}

} // namespace

int kelmor(int argc, char **argv)
{
    // A file-size limit makes a write fail with EFBIG, told like a full disk, instead of ending
    // the run unannounced.
    struct sigaction ign = {};
    struct sigaction xfsz = {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ign, &xfsz);
    int st = run(argc, argv);
    sigaction(SIGXFSZ, &xfsz, nullptr);
    return st;
}
