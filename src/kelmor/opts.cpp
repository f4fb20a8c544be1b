// kelmor's command line and its fixed texts.
//
// Single letters after one dash, as kelmor has always taken them: several in a word, in either
// case, each taking its values from the words that follow.  A word that begins with two dashes
// and has more after them is a long option, as getopt_long takes it.  A letter and the long
// option of the same setting lead to one handler.
#include "kelmor.h"
#include "walk.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

std::int16_t dbglvl;
int loguic;
int verbose;
int extract;
long long selmaj;
long long selmin;
const char *tapnam;
int quiet;
int xfail;
int stdgone;
int lstmode;
int touch;
int keepold;
int octal;
int json;
int sha256;
int tostdout;
int longnm;
const char *texttyp;
int allown;
const char *xdir;
namepats pats;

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

// What --help shows: every option, short and long, one line each.
const char *const usetxt[] = {
    "Usage: kelmor [?] [-d level] [-f filename] [-uvx] [OPTION]...",
    "List, log and extract the files of a DOS-11 magtape image.",
    "",
    "  ?                        show the banner and the help text and exit",
    "  -d, --debug=MASK         trace: 2 counts, 4 records, 8 RADIX-50, 16 file names",
    "  -f, --file=IMAGE         the tape image to read; - reads standard input",
    "  -u, --log-uics           log each change of owner (UIC)",
    "  -v, --verbose            list every file on the tape",
    "  -x, --extract=PROJ,PROG  extract the files of UIC [PROJ,PROG]; -x PROJ PROG",
    "      --quiet              no tape record summary",
    "      --list               a table of contents: a line for each file, its owner,",
    "                           date, protection, records and bytes",
    "      --long-names         names of up to 9 characters, from header bytes 12, 13",
    "      --name=PATTERN       only the files whose NAME.TYP matches; again for more",
    "      --all-owners         extract every owner's files, each into PROJ,PROG/",
    "      --directory=DIR      extract into DIR instead of the current directory",
    "      --text[=TYPE,...]    turn DOS-11 text (CR LF, fill) back into host text;",
    "                           =auto: the files whose bytes are text",
    "      --touch              extracted files keep their time of extraction",
    "      --keep-old-files     never replace a file that exists; tell each one",
    "      --octal              owners in octal, as DOS-11 writes them, both ways",
    "      --json               the listing and the messages as JSON lines",
    "      --sha256             each file's SHA-256 digest, as sha256sum writes it",
    "      --to-stdout          the chosen files' bytes to standard output, in turn",
    "      --format=KIND        auto (found from the image); a tape's layout: simh,",
    "                           tpc; a volume's medium: rf11, rk05, rp03, rk06, rk07,",
    "                           rl01, rl02, rx01, rx02, tu58, dectape",
    "      --member=PATTERN     the tape image of a zip, tar or 7z archive to read,",
    "                           by name or shell pattern; NAME;N the N-th so named",
    "      --all-members        read every tape image of the archive in turn",
    "      --salvage            read on past damage, to every file that survived",
    "      --help               show this help and exit",
    "      --version            show the version and exit",
    "",
    "Letters may be combined (-uv) and given in upper case; each takes its values",
    "from the words that follow it.  Wherever --json, --sha256 or --to-stdout stands,",
    "standard output holds only what it writes.  Exit status: 0 all read, 1 data lost",
    "or not written, or a word not understood, 2 nothing read.",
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

namespace {

// How much of a word a number took.
enum Num {
    NUM_NONE,  // no digit: the word is no number
    NUM_PART,  // digits, then other characters, which are ignored
    NUM_WHOLE, // the whole word, after its blanks and sign
};

constexpr long long NUMMAX = 999999999999999999; // far beyond any UIC or debug mask

bool misread;      // a word was not understood: the run ends with status 1 at least
const char *stray; // the first word that is no option and names a file: the image, mistyped?

// True when c is a digit of base (10, or 8 for owners with --octal).
bool isdig(char c, int base)
{
    return c >= '0' && c < '0' + base;
}

// Converts a word as the C library's atol reads it: leading white space, a sign, digits of base
// up to the first other character.  *full gets the value, held at +-NUMMAX where it is larger;
// *low gets it modulo 65536 as a signed 16-bit number.  Where no digit follows the sign, both
// are left as they were.
Num cvtnum(const char *w, long long *full, std::int16_t *low, int base = 10)
{
    while (*w == ' ' || (*w >= '\t' && *w <= '\r'))
        ++w;
    bool neg = *w == '-';
    if (*w == '+' || *w == '-')
        ++w;
    if (!isdig(*w, base))
        return NUM_NONE;
    long long v = 0;
    std::uint16_t v16 = 0;
    for (; isdig(*w, base); ++w) {
        int d = *w - '0';
        v = v > (NUMMAX - d) / base ? NUMMAX : v * base + d;
        v16 = static_cast<std::uint16_t>(v16 * static_cast<unsigned>(base) +
                                         static_cast<unsigned>(d));
    }
    *full = neg ? -v : v;
    *low = static_cast<std::int16_t>(neg ? static_cast<std::uint16_t>(0U - v16) : v16);
    return *w == '\0' ? NUM_WHOLE : NUM_PART;
}

// Takes the number of option opt from word w, telling what was not a number in it; false when
// it gave none.
bool getnum(const char *opt, const char *w, long long *full, std::int16_t *low, bool wide,
            int base = 10)
{
    Num n = cvtnum(w, full, low, base);
    char num[UICNUMSIZ];
    if (wide)
        numtxt(num, sizeof num, *full, base);
    else
        std::snprintf(num, sizeof num, "%d", *low);
    const char *in = base == 8 ? " in octal" : "";
    if (n == NUM_NONE)
        diag("%s: '%s' is not a number%s", opt, w, in);
    else if (n == NUM_PART)
        diag("%s: '%s' read as %s%s", opt, w, num, in);
    misread = misread || n != NUM_WHOLE;
    return n != NUM_NONE;
}

// Why the image just opened as tapfp is none that kelmor reads, or 0: a directory, or what
// stands in for a closed standard input (under whatever name it was reached).
int notape()
{
    struct stat st = {};
    if (fstat(fileno(tap.tapfp), &st) != 0)
        return errno;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    if (standin(st))
        return EBADF;
    return 0;
}

// Opens the image named tapnam; false, told, when it cannot be opened.  "-" is standard input.
// No image may be a terminal: kelmor never waits for a user.
bool opentap()
{
    bool pipe = std::strcmp(tapnam, "-") == 0;
    int err = 0;
    if (pipe && (stdgone & 1) != 0) {
        err = EBADF;
    } else if (pipe) {
        int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
        FILE *fp = fd >= 0 ? fdopen(fd, "rb") : nullptr;
        err = fp == nullptr ? errno : 0;
        if (fp == nullptr && fd >= 0)
            close(fd);
        if (fp != nullptr) {
            tapclose(tap);
            tapinit(tap, fp);
        }
    } else if (!tapopen(tap, tapnam)) {
        err = errno;
    }
    if (err == 0 && isatty(fileno(tap.tapfp)) != 0) {
        if (pipe)
            diag("standard input is a terminal; pipe a tape image into it");
        else
            diag("%s: is a terminal; name a tape image, or pipe one into standard input", tapnam);
        tapclose(tap);
        rval = ST_NOREAD;
        return false;
    }
    if (err == 0 && (err = notape()) != 0)
        tapclose(tap);
    if (err == 0)
        return true;
    std::printf("Could not open data file: %s\r\n", oldname());
    diag("%s: %s", tapnam, std::strerror(err));
    rval = ST_NOREAD;
    return false;
}

// The handlers, one per setting, whichever spelling set it; opt is the option as typed, for
// messages.  Each is false when the run must end here.

bool setlvl(const char *opt, const char *w)
{
    long long full = 0;
    if (!getnum(opt, w, &full, &dbglvl, false))
        dbglvl = 1;
    return true;
}

// The image named before is never read: a later one replaces it.
bool setfile(const char *w)
{
    tapnam = w;
    msgname(w);
    return *tapnam == '\0' || opentap();
}

// A long option that is wrong as typed: said on standard error, and the run ends with nothing
// read.
bool badlong(const char *fmt = nullptr, const char *what = nullptr)
{
    if (fmt != nullptr)
        diag(fmt, what);
    std::fflush(stdout);
    std::fputs("Try 'kelmor --help' for more information.\n", stderr);
    rval = ST_NOREAD;
    return false;
}

// The selections of a UIC, as their words were given: converted once every word is taken, in
// octal where --octal is among them, wherever it stands; each is told what was wrong in it, and
// the last one decides.
struct Xsel {
    char opt[16];    // the option as typed, for messages
    const char *one; // a UIC in one word ("1,2"), or none
    const char *maj; // else its two numbers, each none where the words ran out
    const char *min;
};
Xsel *xsels; // room for one in every letter
int nxsels;

void setx(const char *opt, const char *one, const char *maj, const char *min)
{
    Xsel &x = xsels[nxsels++];
    std::snprintf(x.opt, sizeof x.opt, "%s", opt);
    x.one = one;
    x.maj = maj;
    x.min = min;
}

// Converts each selection: both numbers, so that only the selection decides; a missing one,
// none, converts to nothing.  False where a long option gave no UIC, and the run ends.
bool selend()
{
    int base = octal != 0 ? 8 : 10;
    std::int16_t low = 0;
    for (int i = 0; i < nxsels; ++i) {
        const Xsel &x = xsels[i];
        extract = 1;
        if (x.one != nullptr && !cvtuic(x.one, &selmaj, &selmin, base)) { // 8 or 9 in octal
            if (x.opt[1] == '-')
                return badlong("--extract: '%s' is not a UIC in octal: PROJ,PROG", x.one);
            diag("%s: '%s' is not a UIC in octal", x.opt, x.one);
            misread = true;
            extract = 0;
        }
        if (x.one == nullptr &&
            (x.maj == nullptr || !getnum(x.opt, x.maj, &selmaj, &low, true, base)))
            extract = 0;
        if (x.one == nullptr &&
            (x.min == nullptr || !getnum(x.opt, x.min, &selmin, &low, true, base)))
            extract = 0;
        xfail = extract == 0 ? 1 : 0;
    }
    return true;
}

// The next word that no option has taken yet; none where the words have run out, which is told.
const char *getwrd(int argc, char **argv, int &nxt, char ch)
{
    if (nxt < argc)
        return argv[nxt++];
    diag("-%c: missing value", ch);
    misread = true;
    return nullptr;
}

// The letter ch in lower case, as it is looked up.
char lower(char ch)
{
    return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
}

// The words that letter lc takes, the next of them argv[nxt]: one for d and f, for x one where
// it is a UIC in one word and else two.
int nvalues(char lc, int argc, char **argv, int nxt)
{
    long long maj = 0;
    long long min = 0;
    if (lc == 'x')
        return nxt < argc && cvtuic(argv[nxt], &maj, &min, 10) ? 1 : 2;
    return lc == 'd' || lc == 'f' ? 1 : 0;
}

// Handles one option letter; false when the run must end here.
bool doopt(char ch, int argc, char **argv, int &nxt)
{
    char lc = lower(ch);
    char opt[] = {'-', ch, '\0'};
    int nval = nvalues(lc, argc, argv, nxt);
    bool oneword = lc == 'x' && nval == 1;

    if (argc - nxt < nval)
        std::printf("Missing value for option -%c\r\n", ch);
    switch (lc) {
    case 'd': {
        const char *w = getwrd(argc, argv, nxt, ch);
        if (w == nullptr) // as for a value that is no number
            dbglvl = 1;
        return w == nullptr || setlvl(opt, w);
    }
    case 'f': {
        const char *w = getwrd(argc, argv, nxt, ch);
        return setfile(w != nullptr ? w : "");
    }
    case 'u':
        loguic = 1;
        break;
    case 'v':
        verbose = 1;
        break;
    case 'x':
        if (oneword) {
            setx(opt, argv[nxt++], nullptr, nullptr);
        } else {
            const char *a = getwrd(argc, argv, nxt, ch);
            setx(opt, nullptr, a, a != nullptr ? getwrd(argc, argv, nxt, ch) : nullptr);
        }
        break;
    default: {
        const char one[2] = {ch, '\0'};
        std::printf("Unrecognized option -%s ignored\r\n", oldtext(one));
        char shown[16];
        diag("-%s: unknown option, ignored", showname(shown, sizeof shown, one));
        misread = true;
        break;
    }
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

// --format: a layout of tapes (auto, simh, tpc) or a medium of DOS-11 volumes.
bool setfmt(const char *w)
{
    if (walkformat(wk, w))
        return true;
    diag("--format: '%s' is not a layout or a medium: %s", w, walkformats());
    return badlong();
}

enum {
    OPT_QUIET = 256,
    OPT_LIST,
    OPT_LONG,
    OPT_NAME,
    OPT_ALL,
    OPT_DIR,
    OPT_TEXT,
    OPT_TOUCH,
    OPT_KEEP,
    OPT_OCTAL,
    OPT_JSON,
    OPT_SHA256,
    OPT_STDOUT,
    OPT_FORMAT,
    OPT_MEMBER,
    OPT_MEMBERS,
    OPT_SALVAGE,
    OPT_HELP,
    OPT_VERSION,
};

const option longopts[] = {
    {"file", required_argument, nullptr, 'f'},
    {"log-uics", no_argument, nullptr, 'u'},
    {"verbose", no_argument, nullptr, 'v'},
    {"extract", required_argument, nullptr, 'x'},
    {"debug", required_argument, nullptr, 'd'},
    {"quiet", no_argument, nullptr, OPT_QUIET},
    {"list", no_argument, nullptr, OPT_LIST},
    {"long-names", no_argument, nullptr, OPT_LONG},
    {"name", required_argument, nullptr, OPT_NAME},
    {"all-owners", no_argument, nullptr, OPT_ALL},
    {"directory", required_argument, nullptr, OPT_DIR},
    {"text", optional_argument, nullptr, OPT_TEXT},
    {"touch", no_argument, nullptr, OPT_TOUCH},
    {"keep-old-files", no_argument, nullptr, OPT_KEEP},
    {"octal", no_argument, nullptr, OPT_OCTAL},
    {"json", no_argument, nullptr, OPT_JSON},
    {"sha256", no_argument, nullptr, OPT_SHA256},
    {"to-stdout", no_argument, nullptr, OPT_STDOUT},
    {"format", required_argument, nullptr, OPT_FORMAT},
    {"member", required_argument, nullptr, OPT_MEMBER},
    {"all-members", no_argument, nullptr, OPT_MEMBERS},
    {"salvage", no_argument, nullptr, OPT_SALVAGE},
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
    {nullptr, 0, nullptr, 0},
};

// The long option of word argv[i], as getopt_long parses it, with the word after it for a value
// where it needs one; *nxt is set past what it took.  getopt says what is wrong where tell is set.
int longopt(int argc, char **argv, int i, int *nxt, bool tell)
{
    char prog[] = "kelmor";
    char *words[] = {prog, argv[i], i + 1 < argc ? argv[i + 1] : nullptr, nullptr};
    int nword = i + 1 < argc ? 3 : 2;

    std::fflush(stdout); // getopt says what is wrong on standard error
    optind = 0;          // a scan of its own, from the start
    opterr = tell ? 1 : 0;
    int c = getopt_long(nword, words, "", longopts, nullptr);
    *nxt = i + optind - 1;
    return c;
}

// Handles the long option of word argv[i]; *nxt is set past what it took.  False when the run
// must end here.
bool dolong(int argc, char **argv, int i, int *nxt)
{
    switch (longopt(argc, argv, i, nxt, true)) {
    case 'f':
        return setfile(optarg);
    case 'u':
        loguic = 1;
        return true;
    case 'v':
        verbose = 1;
        return true;
    case 'x': {
        long long maj = 0;
        long long min = 0;
        if (!cvtuic(optarg, &maj, &min, 10))
            return badlong("--extract: '%s' is not a UIC: PROJ,PROG", optarg);
        setx("--extract", optarg, nullptr, nullptr);
        return true;
    }
    case 'd':
        return setlvl("--debug", optarg);
    case OPT_QUIET:
        quiet = 1;
        return true;
    case OPT_LIST:
        lstmode = 1;
        return true;
    case OPT_LONG:
        longnm = 1;
        return true;
    case OPT_NAME:
        if (patadd(pats, optarg))
            return true;
        diag("cannot obtain memory for %d words", argc);
        rval = ST_NOREAD;
        return false;
    case OPT_ALL:
        allown = 1;
        return true;
    case OPT_DIR:
        xdir = optarg;
        return true;
    case OPT_TEXT:
        if (optarg != nullptr && *optarg == '\0') // a script's empty $TYPES: not every file
            return badlong("%s", "--text=: no types in the list; --text alone turns every file "
                                 "back into host text");
        texttyp = optarg != nullptr ? optarg : "";
        return true;
    case OPT_TOUCH:
        touch = 1;
        return true;
    case OPT_KEEP:
        keepold = 1;
        return true;
    case OPT_OCTAL:
        octal = 1;
        return true;
    case OPT_JSON: // standard output was set aside for them before any word was taken
    case OPT_SHA256:
    case OPT_STDOUT:
        return true;
    case OPT_FORMAT:
        return setfmt(optarg);
    case OPT_MEMBER:
        tap.tapmbr = optarg;
        return true;
    case OPT_MEMBERS:
        tap.unpall = true;
        return true;
    case OPT_SALVAGE:
        tap.tapsalv = true;
        return true;
    case OPT_HELP:
        for (const char *const *l = usetxt; *l != nullptr; ++l)
            std::printf("%s\n", *l);
        return false;
    case OPT_VERSION:
        version("kelmor");
        return false;
    default: // getopt has said why
        return badlong();
    }
}

// The words taken as kelmor takes them, with nothing done: each option letter and each long
// option that is one, past the values they take.  Only the options that give standard output a
// use of its own are set, so that it is set aside before any word can print there.
void prescan(int argc, char **argv)
{
    for (int i = 1; i < argc;) {
        const char *w = argv[i];
        int nxt = i + 1;
        int c =
            w[0] == '-' && w[1] == '-' && w[2] != '\0' ? longopt(argc, argv, i, &nxt, false) : 0;
        if (c == OPT_JSON)
            json = 1;
        else if (c == OPT_SHA256)
            sha256 = 1;
        else if (c == OPT_STDOUT)
            tostdout = 1;
        for (const char *l = w + 1; w[0] == '-' && w[1] != '-' && *l != '\0'; ++l)
            nxt += nvalues(lower(*l), argc, argv, nxt);
        i = nxt;
    }
}

// What kelmor prints for a person goes to standard error wherever --json, --sha256 or
// --to-stdout stands among the words; false, told, where it cannot.
bool setaside(int argc, char **argv)
{
    prescan(argc, argv);
    if (tostdout != 0 && !stdaside(true))
        return false;
    return (json == 0 && sha256 == 0) || stdaside(false);
}

} // namespace

void optinit()
{
    dbglvl = 0;
    loguic = verbose = extract = xfail = quiet = 0;
    lstmode = touch = keepold = octal = json = sha256 = tostdout = longnm = allown = 0;
    xsels = nullptr;
    nxsels = 0;
    selmaj = selmin = 0;
    tapnam = texttyp = xdir = tap.tapmbr = nullptr;
    tap.tapfmt = LAY_AUTO;
    wk.volfmt = MED_NONE;
    tap.tapsalv = false;
    tap.unpall = false;
    pats = {};
    misread = false;
    stray = nullptr;
}

void optend()
{
    patfree(pats);
    std::free(xsels);
    xsels = nullptr;
    nxsels = 0;
}

namespace {

// A word that is no option: told, and kept where it names a file, which may be the image.
void noopt(const char *w)
{
    std::printf("Unrecognized argument -%s ignored\r\n", oldtext(w));
    char shown[PATH_MAX];
    diag("%s: not an option, ignored (name the tape image with -f)",
         showname(shown, sizeof shown, w));
    misread = true;
    struct stat st = {};
    if (stray == nullptr && stat(w, &st) == 0 && !S_ISDIR(st.st_mode))
        stray = w;
}

bool getwords(int argc, char **argv)
{
    std::size_t letters = 1; // room for a selection in every letter of every word
    for (int i = 0; i < argc; ++i)
        letters += std::strlen(argv[i]);
    xsels = static_cast<Xsel *>(std::calloc(letters, sizeof *xsels));
    if (xsels == nullptr) {
        diag("cannot obtain memory for %d words", argc);
        rval = ST_NOREAD;
        return false;
    }
    if (argc < 2)
        return help();
    if (!setaside(argc, argv))
        return false;
    for (int i = 1; i < argc;) {
        const char *w = argv[i];
        int nxt = i + 1;

        if (w[0] == '?')
            return selend() && help();
        if (w[0] == '-' && w[1] == '-' && w[2] != '\0') {
            if (!dolong(argc, argv, i, &nxt))
                return false;
        } else if (w[0] != '-') {
            noopt(w);
        } else {
            for (const char *c = w + 1; *c != '\0'; ++c)
                if (!doopt(*c, argc, argv, nxt))
                    return false;
        }
        i = nxt;
    }
    return selend();
}

} // namespace

bool getopts(int argc, char **argv)
{
    bool go = getwords(argc, argv);
    if (misread && rval < ST_LOST) // told as it was met; the run went on as before
        rval = ST_LOST;
    return go;
}

void imghint()
{
    char buf[PATH_MAX];
    const char *w = stray != nullptr ? showname(buf, sizeof buf, stray) : nullptr;
    if (w != nullptr)
        diag("%s: the image is named with -f: kelmor -f %s", w, w);
}
