// The run driver, the option parser and the fixed texts of kelmor.
#include "kelmor.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>

std::int16_t dbglvl;
int loguic;
int verbose;
int extract;
long long selmaj;
long long selmin;
const char *tapnam;

FILE *tapfp;
FILE *outfp;
unsigned char *recbuf;
const unsigned char *recdat;
long long nhdrs;
long long nrecs;
int rval;
unsigned long long tappos;
unsigned long long recpos;
std::uint32_t reclen;
int lastmaj;
int lastmin;
char tfrmsg[TFRMSGSIZ];

// A line that begins with "_" is printed without it and without a line end.
const char *const bantxt[] = {
    "", "_KELMOR", "   V01.0  18-Sep-1999", "", nullptr,
};

const char *const hlptxt[] = {
    "",
    "kelmor [?] [-d level] [-f filename] [-uvx]",
    "\t?\t\tList this Help Text and Exit kelmor",
    "\td  level\tDebug Level",
    "\t\t1 -\tgetwrd()",
    "\t\t2 -\tgetcnt()",
    "\t\t4 -\tgetrec()",
    "\t\t8 -\tr50toa()",
    "\tf  filename\tInput Data File in Encoded Tape Format",
    "\tu\t\tLog UICs",
    "\tv\t\tVerbose Mode On",
    "\tx  maj  min\tExtract Files [maj, min]",
    "",
    "\tDOS-11 File Extractor.",
    nullptr,
};

void puttxt(const char *const *txt)
{
    for (; *txt != nullptr; ++txt) {
        if (**txt == '_') {
            std::fputs(*txt + 1, stdout);
        } else {
            std::fputs(*txt, stdout);
            std::fputs("\r\n", stdout);
        }
    }
}

// One line on standard error; what went before it on standard output is shown first.
void diag(const char *fmt, ...)
{
    va_list ap;

    std::fflush(stdout);
    std::fputs("kelmor: ", stderr);
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

namespace {

int xfail;   // the last -x did not get two numbers, so nothing is extracted
int stdgone; // the standard descriptors that were closed when the run began, a bit each

// True when name opens standard input anew, which a closed descriptor 0 cannot give.
bool closedin(const char *name)
{
    return (stdgone & 1) != 0 &&
           (std::strcmp(name, "/dev/stdin") == 0 || std::strcmp(name, "/dev/fd/0") == 0 ||
            std::strcmp(name, "/proc/self/fd/0") == 0);
}

// Converts a decimal word as the C library's atol reads it: leading white space, a sign, digits
// up to the first other character.  *full gets the value, held at +-NUMMAX where it is larger;
// *low gets it modulo 65536 as a signed 16-bit number.  False when no digit follows the sign,
// and both are then left as they were.
bool cvtnum(const char *w, long long *full, std::int16_t *low)
{
    constexpr long long NUMMAX = 999999999999999999; // far beyond any UIC or debug mask

    while (*w == ' ' || (*w >= '\t' && *w <= '\r'))
        ++w;
    bool neg = *w == '-';
    if (*w == '+' || *w == '-')
        ++w;
    if (*w < '0' || *w > '9')
        return false;
    long long v = 0;
    std::uint16_t v16 = 0;
    for (; *w >= '0' && *w <= '9'; ++w) {
        int d = *w - '0';
        v = v > (NUMMAX - d) / 10 ? NUMMAX : v * 10 + d;
        v16 = static_cast<std::uint16_t>(v16 * 10U + static_cast<unsigned>(d));
    }
    *full = neg ? -v : v;
    *low = static_cast<std::int16_t>(neg ? static_cast<std::uint16_t>(0U - v16) : v16);
    return true;
}

// The debug mask keeps the low 16 bits of its value; a UIC number is kept whole.
bool cvtlvl(const char *w, std::int16_t *lvl)
{
    long long full = 0;
    return cvtnum(w, &full, lvl);
}

bool cvtuic(const char *w, long long *num)
{
    std::int16_t low = 0;
    return cvtnum(w, num, &low);
}

// The next word that no option has taken yet; a missing word reads as an empty one.
const char *getwrd(int argc, char **argv, int &nxt)
{
    return nxt < argc ? argv[nxt++] : "";
}

// Opens the image named tapnam; false, told, when it cannot be opened.
bool opentap()
{
    bool gone = closedin(tapnam);
    if (!gone && tapopen(tapnam))
        return true;
    int err = gone ? EBADF : errno;
    std::printf("Could not open data file: %s\r\n", tapnam);
    diag("%s: %s", tapnam, std::strerror(err));
    rval = ST_NOREAD;
    return false;
}

// Handles one option letter; false when the run must end here.
bool doopt(char ch, int argc, char **argv, int &nxt)
{
    char lc = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    int nval = lc == 'x' ? 2 : lc == 'd' || lc == 'f' ? 1 : 0;

    if (argc - nxt < nval)
        std::printf("Missing value for option -%c\r\n", ch);
    switch (lc) {
    case 'd':
        if (!cvtlvl(getwrd(argc, argv, nxt), &dbglvl))
            dbglvl = 1;
        break;
    case 'f':
        tapnam = getwrd(argc, argv, nxt);
        // The image named before is never read: a later -f replaces it.
        if (*tapnam != '\0' && !opentap())
            return false;
        break;
    case 'u':
        loguic = 1;
        break;
    case 'v':
        verbose = 1;
        break;
    case 'x':
        extract = 1;
        // Both words are converted, so that only this -x decides.
        if (!cvtuic(getwrd(argc, argv, nxt), &selmaj))
            extract = 0;
        if (!cvtuic(getwrd(argc, argv, nxt), &selmin))
            extract = 0;
        xfail = extract == 0 ? 1 : 0;
        break;
    default:
        std::printf("Unrecognized option -%c ignored\r\n", ch);
        break;
    }
    return true;
}

// The banner and the help text, shown on request; the run ends after them.
bool help()
{
    puttxt(bantxt);
    puttxt(hlptxt);
    return false;
}

// Takes the command-line words into the run settings; false when the run ends here, with rval
// its status.
bool getopts(int argc, char **argv)
{
    if (argc < 2)
        return help();
    for (int i = 1; i < argc;) {
        const char *w = argv[i];
        int nxt = i + 1;

        if (w[0] == '?')
            return help();
        if (w[0] != '-') {
            std::printf("Unrecognized argument -%s ignored\r\n", w);
        } else {
            for (const char *c = w + 1; *c != '\0'; ++c)
                if (!doopt(*c, argc, argv, nxt))
                    return false;
        }
        i = nxt;
    }
    return true;
}

// Back to the state of a process that has just started, so that runs can follow one another.
void reset()
{
    dbglvl = 0;
    loguic = verbose = extract = xfail = 0;
    selmaj = selmin = 0;
    tapnam = nullptr;
    tapinit(nullptr);
    outfp = nullptr;
    outinit();
    recbuf = nullptr;
    nhdrs = nrecs = 0;
    rval = ST_OK;
    lastmaj = lastmin = 0;
    tfrmsg[0] = '\0';
    std::clearerr(stdout);
}

// The record loop: every record to its handler, up to the end of the tape or a broken record.
//
// A file begins at the beginning of the tape or after a tape mark, and its last record stands
// right before a tape mark; writers store that record short.  So a 14-byte record that stands
// where no file begins, right before a tape mark, is the last record of its file's data.  Every
// other 14-byte record is a file header, also one inside data, where a tape mark was lost.
void rdloop()
{
    tfrstat stat = TFR_OK;
    bool atfile = true; // a file may begin here

    for (;;) {
        int len = getrec(stat);
        if (tfrmsg[0] != '\0') {
            diag("%s: record %lld at byte %llu: %s", tapnam, nrecs + 1, recpos, tfrmsg);
            rval = ST_LOST;
        }
        if (stat == TFR_EOT)
            break;
        ++nrecs;
        if (len == HDRSIZ && (atfile || !nxtmrk()))
            dohdr();
        else if (len != 0)
            dodat(len);
        else if (stat == TFR_INV)
            break;
        atfile = stat == TFR_EOF;
    }
}

// Ends the run: closes what is open and makes sure standard output got every byte.
int finish()
{
    tapclose();
    outclose();
    outinit();
    std::free(recbuf);
    recbuf = nullptr;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        int err = errno;
        diag("standard output: %s", std::strerror(err));
        if (rval == ST_OK)
            rval = ST_LOST;
    }
    return rval;
}

// Gives each of the standard descriptors that is closed /dev/null, read-only: no tape image or
// extracted file can then take its number and receive trace lines or messages, and what is
// written to it fails as writes to a closed descriptor do.
void stdfds()
{
    stdgone = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            stdgone |= 1 << fd;
            open("/dev/null", O_RDONLY); // takes the lowest free number: fd
        }
    }
}

// The whole run, from the command line to the summary.
int run(int argc, char **argv)
{
    stdfds();
    reset();
    if (!getopts(argc, argv))
        return finish();
    if (tapfp == nullptr) {
        puttxt(hlptxt);
        diag("no tape image to read: name one with -f filename");
        rval = ST_NOREAD;
        return finish();
    }
    if (xfail != 0) {
        diag("-x did not get two numbers (maj min): no files are extracted");
        rval = ST_LOST;
    }

    recbuf = static_cast<unsigned char *>(std::malloc(RECSIZ));
    if (recbuf == nullptr) {
        diag("cannot obtain the record buffer");
        rval = ST_NOREAD;
        return finish();
    }
    rdloop();

    std::printf("Tape Record Summary:\r\n");
    std::printf("File Headers  = %lld\r\n", nhdrs);
    std::printf("Records Read = %lld\r\n", nrecs);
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
