// kelmor as its users run it: the built binary in a directory of its own, its standard output
// compared byte for byte, its standard error and its exit status.
#include "kelmor.h"
#include "runbin.h"
#include "tapeimg.h"

#include <gtest/gtest.h>

#include <sstream>

#include <stdlib.h>

using img::badrec;
using img::cnt;
using img::gap;
using img::halfgap;
using img::header;
using img::mark;
using img::pattern;
using img::record;

namespace {

// Expected in the cases that end with no image named: status 2 and, on standard output, HELP
// without the BANNER that "?" puts before it.
const std::string NOTAPE = "kelmor: no tape image to read: name one with -f filename\n";
// Goes with status 1: the tape was read to its end and its summary printed, but the owner asked
// for has no file there. The run on t.tap gets it too, since that image holds no file at all.
const std::string NOFILE12 = "kelmor: no file of [1,2] on the tape; nothing extracted\n";
// A word that names a file, where no image is named: the image, typed without its -f.
const std::string HINT = "kelmor: t.tap: the image is named with -f: kelmor -f t.tap\n";

// t.tap holds a tape mark and a record of 3 bytes; e.tap is empty.
const std::string TTAP = mark() + record("abc");
// summary() takes the number of files, then the number of records, with tape marks counted among
// the records. In t.tap that is no file, as a 3-byte record is no header, and 1 mark + 1 record =
// 2.
const std::string SUM = summary(0, 2);
// What bit 4 of the debug level adds for t.tap: a line for the mark (TFR_EOF, length 0), one for
// the 3-byte record and one for the end of the image. Level 12 = 8 + 4 gives the same text, so bit
// 8 adds nothing here.
const std::string TR4 = "getrec(): TFR_EOF     00000\r\n"
                        "getrec(): TFR_OK      00003\r\n"
                        "getrec(): TFR_EOT     00000\r\n";
// Level 6 = 4 + 2, and bit 2 adds a line for each count read, lowest byte first. The mark is a
// single count of 0; the record has its length 3 before and after its data, hence two getcnt()
// lines before its getrec() line. At the end no count is left to read, so TFR_EOT stands alone.
const std::string TR6 = "getcnt(): byt1=0, byt2=0, byt3=0, byt4=0\r\n"
                        "getrec(): TFR_EOF     00000\r\n"
                        "getcnt(): byt1=3, byt2=0, byt3=0, byt4=0\r\n"
                        "getcnt(): byt1=3, byt2=0, byt3=0, byt4=0\r\n"
                        "getrec(): TFR_OK      00003\r\n"
                        "getrec(): TFR_EOT     00000\r\n";

// One command line and what must come of it, used by both the Options and the Words suite. The
// fields are filled by position in the tables below, so their order here matters.
struct OptCase {
    // Becomes the last part of the test's name, so it must be unique within its table and made of
    // letters and digits, or googletest refuses it.
    const char *name;
    // The words after the program's name. Image names are relative to the temporary directory the
    // run starts in, which keeps that directory's path out of the expected messages.
    std::vector<std::string> args;
    // The whole of standard output. The old texts end their lines in "\r\n", while USAGE, the
    // version text and the messages on standard error use a bare "\n".
    std::string out;
    // In these tables 0 goes with an empty err; 1 means that the tape was read or the help shown,
    // but something was complained of; 2 means that no image was read, because none was named, it
    // could not be opened or a long option was wrong.
    int status;
    // The whole of standard error, in the order the messages come: complaints about single words
    // first, then NOTAPE, then HINT.
    std::string err;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of OptCase.
// Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const OptCase &c, std::ostream *os)
{
    *os << c.name;
}

// Empty, but needed as a type of its own: the suite's name ties TEST_P to its table, so the cases
// below run against this body and not against that of Words.
class Options : public ::testing::TestWithParam<OptCase>
{
};

// Runs one row of the table in a fresh directory, so that no case sees files left by another.
TEST_P(Options, PrintExactlyAndExitTruthfully)
{
    const OptCase &c = GetParam();
    TempDir dir;
    putfile(dir / "t.tap", TTAP);
    // An empty image has the summary (0, 0), t.tap has (0, 2). That difference is how
    // LaterImageIsRead shows which of two -f options won.
    putfile(dir / "e.tap", "");
    Result r = runkelmor(c.args, dir.path());
    // EXPECT rather than ASSERT, so that a failing case shows output, status and messages
    // together.
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
}

// Letters take their values from the following words, in order: in "-fd t.tap 4" f gets t.tap and
// d gets 4. A value is never glued on: in "-d4 -f t.tap" d takes "-f", 4 is an unknown letter and
// t.tap a stray word. Levels count modulo 65536: 65542 gives 6; -2 has bits 2 and 4 set, -4 has
// bit 4 but not bit 2. The huge level is a power of ten less 4, and that power is a multiple of
// 65536, so it acts as -4; its negative acts as 4. Clamping to the largest integer would set bit 2
// as well and print TR6.
INSTANTIATE_TEST_SUITE_P(
    Words, Options,
    ::testing::Values(
        OptCase{"NoWords", {}, BANNER + HELP, 0, ""},
        OptCase{"Question", {"?"}, BANNER + HELP, 0, ""},
        OptCase{"QuestionWordStopsParsing", {"?x", "-f", "t.tap"}, BANNER + HELP, 0, ""},
        OptCase{"QuestionAfterImage", {"-f", "t.tap", "?"}, BANNER + HELP, 0, ""},
        OptCase{"DashQuestionIsAnOption",
                {"-?"},
                "Unrecognized option -? ignored\r\n" + HELP,
                2,
                "kelmor: -?: unknown option, ignored\n" + NOTAPE},
        OptCase{"LoneDashIsSilent", {"-"}, HELP, 2, NOTAPE},
        OptCase{"NoImage", {"-v"}, HELP, 2, NOTAPE},
        OptCase{"UpperCaseLetters", {"-UV", "-F", "t.tap", "-D", "4"}, TR4 + SUM, 0, ""},
        OptCase{"LettersTakeNextWords", {"-dv", "12", "-f", "t.tap"}, TR4 + SUM, 0, ""},
        OptCase{"LettersTakeWordsInOrder", {"-fd", "t.tap", "4"}, TR4 + SUM, 0, ""},
        OptCase{"ValueMayLookLikeAnOption",
                {"-d", "-v", "-f", "t.tap"},
                SUM,
                1,
                "kelmor: -d: '-v' is not a number\n"},
        OptCase{"NegativeLevel", {"-d", "-4", "-f", "t.tap"}, TR4 + SUM, 0, ""},
        OptCase{"LevelZero", {"-d", "0", "-f", "t.tap", "-d", "0"}, SUM, 0, ""},
        OptCase{"LevelStopsAtNonDigit",
                {"-d", "12abc", "-f", "t.tap"},
                TR4 + SUM,
                1,
                "kelmor: -d: '12abc' read as 12\n"},
        OptCase{"LevelNotANumber",
                {"-d", "abc", "-f", "t.tap"},
                SUM,
                1,
                "kelmor: -d: 'abc' is not a number\n"},
        OptCase{"LevelAfterBlanksAndSign", {"-d", " \t+6", "-f", "t.tap"}, TR6 + SUM, 0, ""},
        OptCase{"LevelAfterCarriageReturn", {"-d", "\r+6", "-f", "t.tap"}, TR6 + SUM, 0, ""},
        OptCase{"NegativeLevelSetsEveryOtherBit", {"-d", "-2", "-f", "t.tap"}, TR6 + SUM, 0, ""},
        OptCase{"LevelModulo65536", {"-d", "65542", "-f", "t.tap"}, TR6 + SUM, 0, ""},
        OptCase{"HugeLevelModulo65536",
                {"-d", "99999999999999999999996", "-f", "t.tap"},
                TR4 + SUM,
                0,
                ""},
        OptCase{"HugeNegativeLevel",
                {"-d", "-99999999999999999999996", "-f", "t.tap"},
                TR4 + SUM,
                0,
                ""},
        OptCase{"GluedValueIsNoValue",
                {"-d4", "-f", "t.tap"},
                "Unrecognized option -4 ignored\r\nUnrecognized argument -t.tap ignored\r\n" + HELP,
                2,
                "kelmor: -d: '-f' is not a number\n"
                "kelmor: -4: unknown option, ignored\n"
                "kelmor: t.tap: not an option, ignored (name the tape image with -f)\n" +
                    NOTAPE + HINT},
        OptCase{"EmptyImageName", {"-f", ""}, HELP, 2, NOTAPE},
        OptCase{"ImageCannotBeOpened",
                {"-f", "nosuch.tap", "?"},
                "Could not open data file: nosuch.tap\r\n",
                2,
                "kelmor: nosuch.tap: No such file or directory\n"},
        OptCase{"OpenFailureEndsAtOnce",
                {"-f", "nosuch.tap", "-f", "t.tap"},
                "Could not open data file: nosuch.tap\r\n",
                2,
                "kelmor: nosuch.tap: No such file or directory\n"},
        OptCase{"LaterImageIsRead", {"-f", "e.tap", "-f", "t.tap"}, SUM, 0, ""},
        OptCase{"EmptyNameKeepsImage", {"-f", "t.tap", "-f", ""}, SUM, 0, ""},
        OptCase{"Argument",
                {"abc", "-f", "t.tap"},
                "Unrecognized argument -abc ignored\r\n" + SUM,
                1,
                "kelmor: abc: not an option, ignored (name the tape image with -f)\n"},
        OptCase{"EmptyArgument",
                {"", "-f", "t.tap"},
                "Unrecognized argument - ignored\r\n" + SUM,
                1,
                "kelmor: : not an option, ignored (name the tape image with -f)\n"},
        OptCase{"UnknownLettersAsTyped",
                {"-qQ", "-f", "t.tap"},
                "Unrecognized option -q ignored\r\nUnrecognized option -Q ignored\r\n" + SUM,
                1,
                "kelmor: -q: unknown option, ignored\nkelmor: -Q: unknown option, ignored\n"},
        OptCase{"MissingLevel",
                {"-f", "t.tap", "-d"},
                "Missing value for option -d\r\n" + SUM,
                1,
                "kelmor: -d: missing value\n"},
        OptCase{"MissingSecondValue",
                {"-f", "t.tap", "-X", "1"},
                "Missing value for option -X\r\n" + SUM,
                1,
                "kelmor: -X: missing value\n"},
        OptCase{"MissingValuesOncePerLetter",
                {"-f", "t.tap", "-xx"},
                "Missing value for option -x\r\nMissing value for option -x\r\n" + SUM,
                1,
                "kelmor: -x: missing value\nkelmor: -x: missing value\n"},
        OptCase{"UicNotANumber",
                {"-x", "a", "2", "-f", "t.tap"},
                SUM,
                1,
                "kelmor: -x: 'a' is not a number\n"},
        OptCase{"LaterUicDecides", // and finds no file of [1,2] on the tape
                {"-x", "a", "2", "-x", "1", "2", "-f", "t.tap"},
                SUM,
                1,
                "kelmor: -x: 'a' is not a number\n" + NOFILE12},
        OptCase{"LaterBadUicDecides",
                {"-x", "1", "2", "-f", "t.tap", "-x", "1"},
                "Missing value for option -x\r\n" + SUM,
                1,
                "kelmor: -x: missing value\n"},
        OptCase{"BadUicWithoutImage",
                {"-x", "a", "2"},
                HELP,
                2,
                "kelmor: -x: 'a' is not a number\n" + NOTAPE},
        OptCase{"BadUicAndHelp",
                {"-x", "a", "2", "?"},
                BANNER + HELP,
                1,
                "kelmor: -x: 'a' is not a number\n"},
        OptCase{"MissingImageName",
                {"-f"},
                "Missing value for option -f\r\n" + HELP,
                2,
                "kelmor: -f: missing value\n" + NOTAPE}),
    [](const auto &info) { return std::string(info.param.name); });

// Long options beside the letters, mistakes told on standard error, a UIC as one word, an owner
// that is not on the tape.  h.tap holds one file, a.txt of [1,2].
const std::string HTAP = header("a", "txt", 1, 2) + record("A") + mark();
// One file, and three records: the header, the data record and the mark.
const std::string HSUM = summary(1, 3);
// The line -v or --verbose prints for the file in h.tap. The tape's name is shown as it was typed,
// and the file's is the header's two parts joined by a dot.
const std::string HLIST = "Tape = h.tap,  File = a.txt,  UIC = [1,2]\r\n";
// Ends the message of a wrong long option. Such a run stops with status 2 and nothing on standard
// output, whereas an unknown letter is reported and skipped and the tape still read.
const std::string TRY = "Try 'kelmor --help' for more information.\n";

// A second suite over the same OptCase, apart from Options because its runs need h.tap, an image
// with a file and an owner.
class Words : public ::testing::TestWithParam<OptCase>
{
};

// Same procedure as for Options, with h.tap in place of e.tap. Cases about owners and listings
// need it; those about numbers and errors can do with t.tap.
TEST_P(Words, TodaysHabitsBesideTheLetters)
{
    const OptCase &c = GetParam();
    TempDir dir;
    putfile(dir / "t.tap", TTAP);
    putfile(dir / "h.tap", HTAP);
    Result r = runkelmor(c.args, dir.path());
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
}

// A long name may be cut as long as one option fits: "--deb" is --debug, but "--ver" fits both
// --verbose and --version. After -x a word that is a whole UIC, "1,2" or "[1,2]", is enough. Any
// other word falls back to the two-word form: "1," reads as 1 and the next word gives 2, so [1,2]
// is still extracted, with a complaint and status 1. "1,1x" as the last word falls back too and
// then lacks its second value. --extract has no such fallback and refuses. Numbers are decimal and
// end at the first other character, so "0x1f" is 0.
INSTANTIATE_TEST_SUITE_P(
    Long, Words,
    ::testing::Values(
        OptCase{"Help", {"--help"}, USAGE, 0, ""},
        OptCase{"HelpEndsTheRunBeforeReading", {"-f", "t.tap", "--he"}, USAGE, 0, ""},
        OptCase{"Version",
                {"--version"},
                "kelmor " KELMOR_VERSION "\nLicense MIT: see the LICENSE file; no warranty.\n",
                0,
                ""},
        OptCase{"FileAndVerbose", {"--verbose", "--file=h.tap"}, HLIST + HSUM, 0, ""},
        OptCase{"ValueInTheNextWord",
                {"--file", "h.tap", "--log-uics"},
                "UIC = [1,2]\r\n" + HSUM,
                0,
                ""},
        OptCase{"MixedWithLetters",
                {"-v", "--verbose", "-uf", "h.tap", "--log"},
                "UIC = [1,2]\r\n" + HLIST + HSUM,
                0,
                ""},
        OptCase{"Debug", {"--debug=4", "-f", "t.tap"}, TR4 + SUM, 0, ""},
        OptCase{"UnambiguousPrefix", {"--deb", "4", "-f", "t.tap"}, TR4 + SUM, 0, ""},
        OptCase{"DebugNotANumber",
                {"--debug=x", "-f", "t.tap"},
                SUM,
                1,
                "kelmor: --debug: 'x' is not a number\n"},
        OptCase{"Extract", {"--extract=1,2", "-f", "h.tap"}, HSUM, 0, ""},
        OptCase{"ExtractTakesOnlyAUic",
                {"--extract=1", "-f", "h.tap"},
                "",
                2,
                "kelmor: --extract: '1' is not a UIC: PROJ,PROG\n" + TRY},
        OptCase{"Quiet", {"--quiet", "-v", "-f", "h.tap"}, HLIST, 0, ""},
        OptCase{"Unknown",
                {"--foo", "-f", "t.tap"},
                "",
                2,
                "kelmor: unrecognized option '--foo'\n" + TRY},
        OptCase{"Ambiguous",
                {"--ver"},
                "",
                2,
                "kelmor: option '--ver' is ambiguous; possibilities: '--verbose' '--version'\n" +
                    TRY},
        OptCase{"MissingItsValue",
                {"-f", "t.tap", "--file"},
                "",
                2,
                "kelmor: option '--file' requires an argument\n" + TRY},
        OptCase{"ValueNotAllowed",
                {"--quiet=1", "-f", "t.tap"},
                "",
                2,
                "kelmor: option '--quiet' doesn't allow an argument\n" + TRY},
        OptCase{"TwoDashesAloneAsBefore",
                {"--", "-f", "t.tap"},
                "Unrecognized option -- ignored\r\n" + SUM,
                1,
                "kelmor: --: unknown option, ignored\n"},
        OptCase{"UicInOneWord", {"-x", "1,2", "-f", "h.tap"}, HSUM, 0, ""},
        OptCase{"UicInBracketsAtTheEnd", {"-f", "h.tap", "-x", "[1,2]"}, HSUM, 0, ""},
        OptCase{"UicHalfInOneWordKeepsTwoWords",
                {"-x", "1,", "2", "-f", "h.tap"},
                HSUM,
                1,
                "kelmor: -x: '1,' read as 1\n"},
        OptCase{"UicWithJunkAfterItIsNoUic",
                {"-f", "t.tap", "-x", "1,1x"},
                "Missing value for option -x\r\n" + SUM,
                1,
                "kelmor: -x: missing value\nkelmor: -x: '1,1x' read as 1\n"},
        OptCase{"ExtractWithJunkAfterTheUic",
                {"-f", "t.tap", "--extract=1,1x"},
                "",
                2,
                "kelmor: --extract: '1,1x' is not a UIC: PROJ,PROG\n"
                "Try 'kelmor --help' for more information.\n"},
        OptCase{"OwnerNotOnTheTape",
                {"-x", "1", "999", "-f", "h.tap"},
                HSUM,
                1,
                "kelmor: no file of [1,999] on the tape; nothing extracted\n"},
        OptCase{"OwnerNotOnAnEmptyTape",
                {"-x", "[1,2]", "-f", "t.tap"},
                SUM,
                1,
                "kelmor: no file of [1,2] on the tape; nothing extracted\n"},
        OptCase{"PartOfANumber",
                {"-d", "2x", "-f", "t.tap"},
                "getcnt(): byt1=0, byt2=0, byt3=0, byt4=0\r\n"
                "getcnt(): byt1=3, byt2=0, byt3=0, byt4=0\r\n"
                "getcnt(): byt1=3, byt2=0, byt3=0, byt4=0\r\n" +
                    SUM,
                1,
                "kelmor: -d: '2x' read as 2\n"},
        OptCase{"DecimalPointReadAsPartOfANumber",
                {"-x", "1.0", "2", "-f", "h.tap"},
                HSUM,
                1,
                "kelmor: -x: '1.0' read as 1\n"},
        OptCase{"HexReadAsZero",
                {"-d", "0x1f", "-f", "t.tap"},
                SUM,
                1,
                "kelmor: -d: '0x1f' read as 0\n"},
        OptCase{"ForgottenDashF",
                {"t.tap"},
                "Unrecognized argument -t.tap ignored\r\n" + HELP,
                2,
                "kelmor: t.tap: not an option, ignored (name the tape image with -f)\n" + NOTAPE +
                    HINT}),
    [](const auto &info) { return std::string(info.param.name); });

// Each program's --help fits a terminal of 80 columns.
TEST(Help, EveryProgramFitsIn80Columns)
{
    TempDir dir;
    // The three macros hold the paths of the built programs, so a program added to the set needs
    // its path added to this list to be checked.
    for (const char *prog : {KELMOR_BIN, KELMOR_MKTAPE, KELMOR_MOUNT}) {
        Result r = runprog(prog, {"--help"}, dir.path());
        // The status is checked first because a program that failed and printed nothing would pass
        // the loop over its lines.
        EXPECT_EQ(r.status, 0) << prog;
        std::istringstream lines(r.out);
        // getline splits at "\n" and drops it, so a line of exactly 80 characters passes. The
        // length is counted in bytes.
        for (std::string l; std::getline(lines, l);)
            EXPECT_LE(l.size(), 80U) << prog << ": " << l;
    }
}

// "-" is standard input: a pipe, a file, but not a terminal; a file named "-" is ./-.
TEST(Driver, ReadsStandardInput)
{
    TempDir dir;
    putfile(dir / "h.tap", HTAP);
    // A file with the very name "-", for the last of the reading runs below: "./-" must reach it
    // by its path.
    putfile(dir / "-", HTAP);
    const std::string in = (dir / "h.tap").string();
    // The tape's name in the listing is the word given to -f, so standard input shows as "-".
    const std::string listed = "Tape = -,  File = a.txt,  UIC = [1,2]\r\n" + HSUM;
    // The file behind .in becomes the child's standard input; the options not named here keep
    // their defaults.
    Result r = runprog(KELMOR_BIN, {"-v", "-f", "-"}, dir.path(), {.in = in.c_str()});
    EXPECT_EQ(r.out, listed);
    EXPECT_EQ(r.status, 0);
    // The long option must treat "-" just as the letter does.
    r = runprog(KELMOR_BIN, {"-v", "--file=-"}, dir.path(), {.in = in.c_str()});
    EXPECT_EQ(r.out, listed);
    // A real pipe, which cannot be seeked, unlike the file in the runs before. The word after the
    // script becomes the shell's $0, so the program's path reaches it without being pasted into
    // the script and quoted.
    r = runprog("/bin/sh", {"-c", "cat h.tap | \"$0\" -v -f -", KELMOR_BIN}, dir.path());
    EXPECT_EQ(r.out, listed);
    r = runkelmor({"-v", "-f", "./-"}, dir.path());
    EXPECT_EQ(r.out, "Tape = ./-,  File = a.txt,  UIC = [1,2]\r\n" + HSUM);

    // The master side of a pseudo-terminal, which gives the test a terminal even where it runs
    // without one. O_NOCTTY keeps it from becoming the controlling terminal of the test process.
    int pty = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(pty, 0);
    // grantpt() and unlockpt() must both succeed before the slave side can be opened. ASSERT ends
    // the test here, as the steps after it would have no terminal to work with.
    ASSERT_EQ(grantpt(pty), 0);
    ASSERT_EQ(unlockpt(pty), 0);
    // ptsname() returns a pointer to static storage that a later call may overwrite, hence the
    // copy.
    std::string tty = ptsname(pty);
    r = runprog(KELMOR_BIN, {"-v", "-f", "-"}, dir.path(), {.in = tty.c_str()});
    // The master stays open until the child has finished: without it the slave side that serves as
    // the child's standard input would be gone or hung up.
    close(pty);
    // Refused before anything is read, so not even a summary is printed.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kelmor: standard input is a terminal; pipe a tape image into it\n");
}

// One image and what reading it must give. The command line is the same for all rows, so here the
// bytes vary instead of the words.
struct TapeCase {
    const char *name;
    // The bytes of t.tap, written as they stand. A row may hold several megabytes, as those with a
    // million marks do.
    std::string image;
    // The summary. A record counts once its data is all there, even if its trailing count is wrong
    // or missing; one whose data is cut short does not count. Gaps, the end-of-medium mark and
    // padding at the end are not counted either.
    std::string out;
    // 1 when reading stopped at a fault or a record is marked bad. Mere notices, such as that of
    // bytes after the end of the medium, leave it 0.
    int status;
    // Positions in the messages count from 0 and name the start of the record's leading count.
    // After record("abc"), which takes 4 + 3 + 4 bytes, record 2 is at byte 11.
    std::string err;
};

// The overload for TapeCase. It also keeps images of megabytes out of the report of a failure.
void PrintTo(const TapeCase &c, std::ostream *os)
{
    *os << c.name;
}

// Ties the table of images to the test below.
class Tapes : public ::testing::TestWithParam<TapeCase>
{
};

// The image must be named t.tap, as the expected messages quote that name. No option is given
// beside it, so each row shows what a plain reading does.
TEST_P(Tapes, ReadToTheEndOrTheFirstBrokenRecord)
{
    const TapeCase &c = GetParam();
    TempDir dir;
    putfile(dir / "t.tap", c.image);
    Result r = runkelmor({"-f", "t.tap"}, dir.path());
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
}

// A 4-byte tape of files, size bytes or more, its first header's trailing count broken.
std::string firstbroken(std::size_t size)
{
    // size must be above 0, so that at least one file is there to be broken. Whole files are
    // appended until size is reached, and the tape therefore does not end inside a record.
    std::string s;
    while (s.size() < size)
        s += img::file("a", "txt", 1, 2, pattern(2000));
    // Byte 18 is the low byte of the first trailing count, after 4 bytes of leading count and 14
    // of header. 14 ^ 8 = 6, the value the expected message tells. The cast is needed because ^
    // yields an int.
    s[18] = static_cast<char>(s[18] ^ 8);
    return s;
}

// A TPC tape of one file, after a killed append: the end of the medium where the old files end,
// and what the append had written after it.
const std::string KILLEDTPC =
    img::totpc(img::file("a", "txt", 1, 2, "abc")) + "\xff\xff" +
    img::totpc(header("b", "txt", 1, 2) + record(pattern(512))).substr(2, 300);

// A record of 14 bytes is taken as a file's header. With two data records and two marks that makes
// 1 file and 5 records: the second mark is counted like the first.
const std::string ONEFILE =
    record(pattern(14)) + record(pattern(512)) + record(pattern(512)) + mark() + mark();

// In BrokenRecordStopsReading the record at byte 11 has its trailing count at 11 + 4 + 5 = 20,
// which reads 6. Tried one byte on, past a possible filler, the bytes are 00 00 00 05: 5 *
// 16777216 = 83886080. In EvenRecordBrokenAfterAnOddOne the stray zero shifts the count to 00 04
// 00 00, which is 1024. The million-mark rows sit on both sides of the limit: 1 + 1048576 + 1
// records pass; with one mark more, that mark is still counted but the last record is not reached,
// so the sum is again 1048578.
INSTANTIATE_TEST_SUITE_P(
    Images, Tapes,
    ::testing::Values(
        TapeCase{"Empty", "", summary(0, 0), 0, ""},
        TapeCase{"MarksOnly", mark() + mark() + mark(), summary(0, 3), 0, ""},
        TapeCase{"OneFile", ONEFILE, summary(1, 5), 0,
                 "kelmor: t.tap: names on this tape have up to 9 characters; --long-names reads "
                 "them\n"},
        TapeCase{"DoubleMarkInTheMiddle", record("a") + mark() + mark() + record("b"),
                 summary(0, 4), 0, ""},
        TapeCase{"AMillionTapeMarksInARow",
                 record("abc") + std::string(4 * 1048576, '\0') + record("de"), summary(0, 1048578),
                 0, ""},
        TapeCase{"MoreTapeMarksInARowThanATapeHolds",
                 record("abc") + std::string(4 * 1048577, '\0') + record("de"), summary(0, 1048578),
                 1,
                 "kelmor: t.tap: more than 1048576 tape marks in a row from byte 11: no tape holds "
                 "that many; reading stops\n"},
        TapeCase{"BrokenRecordStopsReading",
                 record("abc") + cnt(5) + "hello" + cnt(6) + record("never"), summary(0, 2), 1,
                 "kelmor: t.tap: record 2 at byte 11: trailing count differs from leading count "
                 "5: 6 at byte 20, 83886080 at byte 21 after a filler byte (--salvage reads on "
                 "past it)\n"},
        TapeCase{"CutRecordIsNotCounted", record("abc") + cnt(10) + "abc", summary(0, 1), 1,
                 "kelmor: t.tap: record 2 at byte 11: tape image ends inside the record's data "
                 "(3 of 10 bytes)\n"},
        TapeCase{"NoTrailingCount", record("abc") + cnt(3) + "abc" + "\x03", summary(0, 2), 1,
                 "kelmor: t.tap: record 2 at byte 11: tape image ends before the trailing "
                 "count\n"},
        TapeCase{"PaddingAtTheEnd", record("abc") + std::string(3, '\0'), summary(0, 1), 0, ""},
        // A count made 0x8200 of 0x200: it runs past the end, and --salvage reads on past it.
        TapeCase{"CutWhereSalvageReadsOn",
                 record("abc") + cnt(0x8200) + pattern(512) + cnt(512) + record(pattern(512)) +
                     mark(),
                 summary(0, 1), 1,
                 "kelmor: t.tap: record 2 at byte 11: tape image ends inside the record's data "
                 "(1040 of 33280 bytes) (--salvage reads on past it)\n"},
        // The first header's count broken: valid TPC, but what follows it is a 4-byte tape.
        TapeCase{"FirstCountBrokenInAFourByteTape", firstbroken(200000), summary(0, 1), 1,
                 "kelmor: t.tap: the first entry is broken in the 4-byte layout, and valid in TPC, "
                 "but the entries after it are valid in the 4-byte layout: read in it "
                 "(--format=tpc reads it as TPC)\n"
                 "kelmor: t.tap: record 1 at byte 0: trailing count 6 differs from leading count "
                 "14 (--salvage reads on past it)\n"},
        TapeCase{"TpcAfterAKilledAppend", KILLEDTPC, summary(1, 3), 0,
                 "kelmor: t.tap: 300 bytes follow the end-of-medium mark at byte 532: kelmor does "
                 "not read them\n"},
        TapeCase{"LongRecords", record(pattern(100000)) + record(pattern(40000)) + mark(),
                 summary(0, 3), 0, ""},
        TapeCase{"EndOfMedium", record("abc") + cnt(0xFFFFFFFF), summary(0, 1), 0, ""},
        TapeCase{"BytesAfterTheEndOfMedium", record("abc") + cnt(0xFFFFFFFF) + "garbage",
                 summary(0, 1), 0,
                 "kelmor: t.tap: 7 bytes follow the end-of-medium mark at byte 11: kelmor does "
                 "not read them\n"},
        TapeCase{"GapsBetweenFiles",
                 header("a", "txt", 1, 2) + record("abc") + mark() + gap() + halfgap() + gap() +
                     header("b", "txt", 1, 2) + gap() + record("abc") + mark(),
                 summary(2, 6), 0, ""},
        TapeCase{"UnknownMarkerEndsTheTape", record("abc") + cnt(0xFFFFFF00) + record("never"),
                 summary(0, 1), 1,
                 "kelmor: t.tap: record 2 at byte 11: unknown tape image marker 0xFFFFFF00 "
                 "(--salvage reads on past it)\n"},
        TapeCase{"BadRecordIsCountedAndTold", badrec("abc") + gap() + badrec("") + record("x"),
                 summary(0, 3), 1,
                 "kelmor: t.tap: record 1 at byte 0: marked as read with an error on the original "
                 "tape\n"
                 "kelmor: t.tap: record 2 at byte 15: marked as read with an error on the "
                 "original tape\n"},
        TapeCase{"PaddedImage",
                 record("ab") + img::padrec("abc", '\x5F') + img::padrec("x", '\0') + mark() +
                     img::padrec(pattern(13), '\xC3'),
                 summary(0, 5), 0, ""},
        // One byte of a padded image's odd record lost: its count then follows at once.
        TapeCase{"OddRecordWithoutTheFillerOfItsImage",
                 img::padrec("abc", '\x5F') + record("x") + record("more"), summary(0, 2), 1,
                 "kelmor: t.tap: record 2 at byte 12: trailing count 1 right after the data, where "
                 "this image's records of odd length have a filler byte first (--salvage reads "
                 "on past it)\n"},
        // The first record of odd length lost its byte, and its filler reads as its data: the
        // records after it show the image's layout, and it is the one told.
        TapeCase{"FirstOddRecordWithoutTheFillerOfItsImage",
                 record("\x5F") + img::padrec("abc", '\0') + img::padrec("x", '\x01') + mark(),
                 summary(0, 1), 1,
                 "kelmor: t.tap: record 1 at byte 0: trailing count 1 right after the data, where "
                 "this image's records of odd length have a filler byte first (--salvage reads "
                 "on past it)\n"},
        TapeCase{"EvenRecordBrokenAfterAnOddOne",
                 img::padrec("abc", '\x5F') + cnt(4) + "abcd" + '\0' + cnt(4), summary(0, 2), 1,
                 "kelmor: t.tap: record 2 at byte 12: trailing count 1024 differs from leading "
                 "count 4\n"},
        TapeCase{"HintOnlyWhereSalvageReadsOn",
                 img::padrec("abc", '\x5F') + cnt(4) + "abcd" + '\0' + cnt(4) + record("more"),
                 summary(0, 2), 1,
                 "kelmor: t.tap: record 2 at byte 12: trailing count 1024 differs from leading "
                 "count 4 (--salvage reads on past it)\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Driver, ReadErrorIsReported)
{
    TempDir dir;
    // The first page of a process's memory is never mapped: reading it fails.
    Result r = runkelmor({"-f", "/proc/self/mem"}, dir.path());
    // The summary is printed even when the very first read fails.
    EXPECT_EQ(r.out, summary(0, 0));
    // 1 and not 2: the image was opened, and the failure came while reading it.
    EXPECT_EQ(r.status, 1);
    // The reason is the system's own text for the error of the read, EIO, and must not pass for an
    // ordinary end of the tape.
    EXPECT_EQ(r.err,
              "kelmor: /proc/self/mem: record 1 at byte 0: read error: Input/output error\n");
}

// An endless source of zeros is no tape: it would be read as tape marks forever.
TEST(Driver, EndlessZerosEnd)
{
    TempDir dir;
    Result r = runkelmor({"-f", "/dev/zero"}, dir.path());
    // Each four zero bytes read as one mark. 1048576 are allowed in a row, and the one that breaks
    // the limit is counted before reading stops, hence 1048577.
    EXPECT_EQ(r.out, summary(0, 1048577));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kelmor: /dev/zero: more than 1048576 tape marks in a row from byte 0: no "
                     "tape holds that many; reading stops\n");
}

// Started with standard input closed, kelmor gives descriptor 0 an empty file of its own: an
// image that is that file, under any name, would read as an empty tape, so it cannot be opened.
TEST(Driver, ClosedStandardInputCannotBeRead)
{
    TempDir dir;
    // All of these lead to descriptor 0, by way of links, doubled slashes or a "." in the path, so
    // comparing the name with a fixed list would miss some.
    for (const char *name : {"-", "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0", "//dev/stdin",
                             "/dev/./stdin", "/proc/thread-self/fd/0", "/dev/fd//0"}) {
        // .in = nullptr starts the program with descriptor 0 closed, which is not the same as an
        // empty input.
        Result r = runprog(KELMOR_BIN, {"-v", "-f", name}, dir.path(), {.in = nullptr});
        EXPECT_EQ(r.out, std::string("Could not open data file: ") + name + "\r\n");
        EXPECT_EQ(r.status, 2);
        // The text of EBADF, which is what a closed descriptor would have given.
        EXPECT_EQ(r.err, std::string("kelmor: ") + name + ": Bad file descriptor\n");
    }
    // The errno of whatever call came last is not the reason.
    // (The message of -q fails to flush its line to the full standard output, ENOSPC.)
    Result r =
        runprog(KELMOR_BIN, {"-q", "-f", "-"}, dir.path(), {.in = nullptr, .out = "/dev/full"});
    EXPECT_EQ(r.status, 2);
    // Three messages in the order of their causes: the letter while the words are parsed, the
    // image when it is opened, and standard output at the end. ENOSPC must appear in the last
    // alone and not as the reason for "-".
    EXPECT_EQ(r.err, "kelmor: -q: unknown option, ignored\n"
                     "kelmor: -: Bad file descriptor\n"
                     "kelmor: standard output: No space left on device\n");
    // What stands in for it is known by what it is, not by the name: /dev/null is an empty tape.
    r = runprog(KELMOR_BIN, {"-f", "/dev/null"}, dir.path(), {.in = nullptr});
    // Here too standard input is closed, yet /dev/null is read as the empty image it is: no files,
    // no records and status 0.
    EXPECT_EQ(r.out, summary(0, 0));
    EXPECT_EQ(r.status, 0);
}

// A directory is no tape image, and a terminal is never read, whatever names it.
TEST(Driver, RefusesDirectoriesAndTerminals)
{
    TempDir dir;
    // On Linux a directory can be opened for reading and fails only when read. The program must
    // therefore find out at once, or this would end as a read error with status 1.
    fs::create_directory(dir / "d");
    Result r = runkelmor({"-v", "-f", "d"}, dir.path());
    EXPECT_EQ(r.out, "Could not open data file: d\r\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kelmor: d: Is a directory\n");

    // A terminal of the test's own again, made by the same steps as in ReadsStandardInput.
    int pty = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(pty, 0);
    ASSERT_EQ(grantpt(pty), 0);
    ASSERT_EQ(unlockpt(pty), 0);
    std::string tty = ptsname(pty);
    // The terminal by its own path, and by /dev/stdin, which leads to it because .in below makes
    // it the child's standard input.
    for (const std::string &name : {tty, std::string("/dev/stdin")}) {
        r = runprog(KELMOR_BIN, {"-v", "-f", name}, dir.path(), {.in = tty.c_str()});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 2);
        // Another text than for "-": here the name that was given turned out to be a terminal, so
        // the message tells the name.
        EXPECT_EQ(r.err,
                  "kelmor: " + name +
                      ": is a terminal; name a tape image, or pipe one into standard input\n");
    }
    // Closed after both runs, since each of them opens the slave side.
    close(pty);
}

// Standard output and standard error into one file, as a terminal shows them: each message
// stands after the lines printed before it.
TEST(Driver, MessagesFollowWhatWasPrintedBefore)
{
    TempDir dir;
    // A directory with the name of the file to be extracted makes its creation fail, which puts a
    // message in the middle of the run.
    fs::create_directory(dir / "a.txt");
    // The header takes 4 + 14 + 4 = 22 bytes and the record of "x" 4 + 1 + 4 = 9, so the broken
    // record starts at byte 31.
    putfile(dir / "t.tap", header("a", "txt", 1, 2) + record("x") + cnt(5) + "hello" + cnt(6));
    const std::string both = (dir / "both").string();
    // .errout sends standard error into the file that takes standard output. Output to a file is
    // fully buffered by stdio, so the order holds only if the program flushes it before each
    // message.
    Result r = runprog(KELMOR_BIN, {"-v", "-x", "1", "2", "-f", "t.tap"}, dir.path(),
                       {.out = both.c_str(), .errout = true});
    EXPECT_EQ(r.status, 1);
    // The failed extraction does not stop the reading: the broken record after it is still met and
    // told, and the summary comes last.
    EXPECT_EQ(getfile(both), "Tape = t.tap,  File = a.txt,  UIC = [1,2]\r\n"
                             "kelmor: a.txt: cannot create: Is a directory\n"
                             "kelmor: t.tap: record 3 at byte 31: trailing count 6 differs "
                             "from leading count 5\n" +
                                 summary(1, 3));
}

// An image's name that holds control bytes cannot break a message's line or reach a terminal as
// they are: it is quoted as ls quotes it for a terminal, in every message that names it, and as
// typed where it is the old program's own text.
TEST(Driver, ControlBytesInANameAreQuotedInMessages)
{
    TempDir dir;
    // A newline, an escape character and a single quote, which need three different treatments in
    // the quoted form.
    const std::string name = "a\nb\033[1m'c.tap";
    // Plain stretches stand in '...', each control byte in $'...', and the single quote is written
    // as '\''. Pasted into a shell that knows $'...', this gives the name back.
    const std::string shown = "'a'$'\\n''b'$'\\033''[1m'\\''c.tap'";
    putfile(dir / name, "not a tape");
    Result r = runkelmor({"--quiet", "-f", name}, dir.path());
    EXPECT_EQ(r.status, 2);
    // The eight bytes are the start of the file's text: "not a ta". The status is 2, as no layout
    // was found to read it in.
    EXPECT_EQ(r.err, "kelmor: " + shown +
                         ": not a tape image in a layout kelmor reads (4-byte counts, padded or "
                         "not, or TPC): first bytes 6e 6f 74 20 61 20 74 61\n");
    r = runkelmor({"-f", name + "x"}, dir.path());
    // Standard output keeps the old text with the name's bytes unchanged; the message on standard
    // error has it quoted.
    EXPECT_EQ(r.out, "Could not open data file: " + name + "x\r\n");
    // The name with x added ends inside the last quoted stretch, so the closing quote is taken off
    // and put back after the x.
    const std::string shownx = shown.substr(0, shown.size() - 1) + "x'";
    EXPECT_EQ(r.err, "kelmor: " + shownx + ": No such file or directory\n");
    // Where --json, --sha256 or --to-stdout sends those lines to standard error, quoted there.
    r = runkelmor({"--json", "-f", name + "x"}, dir.path());
    // Both lines go to standard error here. The moved one is quoted but keeps its "\r\n".
    EXPECT_EQ(r.err, "Could not open data file: " + shownx + "\r\n" + "kelmor: " + shownx +
                         ": No such file or directory\n");
    // Created only now: the two runs before this need the name not to exist.
    putfile(dir / (name + "x"), header("a", "txt", 1, 2) + record("x") + mark());
    // --quiet drops the summary, which leaves the listing line as the whole of standard error.
    r = runkelmor({"--sha256", "-v", "--quiet", "-f", name + "x"}, dir.path());
    EXPECT_EQ(r.err, "Tape = " + shownx + ",  File = a.txt,  UIC = [1,2]\r\n");
    EXPECT_EQ(r.status, 0);
    // So are an option's letter and a word that is no option, there.
    r = runkelmor({"--json", "-\033", name}, dir.path());
    // Compared up to the first words of the help, which follows because no image is named. If the
    // help were missing, find() would give npos, substr() the whole text, and the comparison would
    // still check all of it.
    EXPECT_EQ(r.err.substr(0, r.err.find("kelmor [?]")),
              "Unrecognized option -''$'\\033' ignored\r\n"
              "kelmor: -''$'\\033': unknown option, ignored\n"
              "Unrecognized argument -" +
                  shown + " ignored\r\nkelmor: " + shown +
                  ": not an option, ignored (name the tape image with -f)\n\r\n");
    r = runkelmor({"-\033", "--quiet", "-f", name + "x"}, dir.path());
    const std::string raw = "Unrecognized option -\033 ignored\r\n"; // as typed where it stands
    // Just the start is compared, as this is the part that must hold the raw byte.
    EXPECT_EQ(r.out.substr(0, raw.size()), raw);
    // The word that was meant to be the image, told so.
    r = runkelmor({name}, dir.path());
    // The word names an existing file, so the hint follows NOTAPE, and it quotes the name in the
    // proposed command too, which can then be copied into a shell.
    EXPECT_EQ(r.err, "kelmor: " + shown +
                         ": not an option, ignored (name the tape image with -f)\n" + NOTAPE +
                         "kelmor: " + shown + ": the image is named with -f: kelmor -f " + shown +
                         "\n");
    EXPECT_EQ(r.status, 2);
}

TEST(Driver, FailedStandardOutputIsReported)
{
    TempDir dir;
    putfile(dir / "t.tap", TTAP);
    // Writing to /dev/full fails with ENOSPC. The output is buffered, so the error may not show
    // until a flush, and the program has to check for it at the end.
    Result r = runprog(KELMOR_BIN, {"-f", "t.tap"}, dir.path(), {.out = "/dev/full"});
    // The tape itself was read without complaint, so the 1 comes from the lost output alone.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kelmor: standard output: No space left on device\n");

    // What was flushed before a message fails there, and is still told at the end.
    r = runprog(KELMOR_BIN, {"-f", "nosuch.tap"}, dir.path(), {.out = "/dev/full"});
    // The failed open decides the status: the output error that comes on top does not lower 2 to
    // 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kelmor: nosuch.tap: No such file or directory\n"
                     "kelmor: standard output: No space left on device\n");
}

// Tests and fuzzers run kelmor again and again in one process: no run may see the last one's state.
TEST(Driver, RunsInProcessOneAfterAnother)
{
    TempDir dir;
    // Pattern(14) serves as a header, so this is 1 file and, with the long record, the mark and
    // the record of "x", 4 records.
    putfile(dir / "a.tap", record(pattern(14)) + record(pattern(5000)) + mark() + record("x"));
    putfile(dir / "b.tap", mark());
    std::string a = (dir / "a.tap").string();
    std::string b = (dir / "b.tap").string();
    // The order is the test: the first run sets the debug level and -u, the second must show no
    // trace lines, the third no owner, and the last, which names no image, must print the help
    // instead of reading b.tap again.
    std::vector<std::string> runs[] = {{"kelmor", "-d", "4", "-u", "-f", a},
                                       {"kelmor", "-u", "-f", a},
                                       {"kelmor", "-f", b},
                                       {"kelmor", "-v"}};
    std::vector<int> status;
    // Takes what the process writes to standard output until GetCapturedStdout() below. The two
    // calls must stay paired, with all the runs between them.
    testing::internal::CaptureStdout();
    for (auto &words : runs) {
        // kelmor() takes the arguments of a main(), with words it could write to. The pointers
        // lead into the strings of runs, which outlive the call.
        std::vector<char *> argv;
        for (auto &w : words)
            argv.push_back(w.data());
        // The closing null pointer that main() is promised. It is not counted in the number of
        // words passed.
        argv.push_back(nullptr);
        status.push_back(kelmor(static_cast<int>(words.size()), argv.data()));
    }
    std::string out = testing::internal::GetCapturedStdout();
    const std::string uic = "UIC = [49,42]\r\n"; // bytes 7 and 6 of pattern(14)
    // The owner's line stands between the first two trace lines, so it is printed as soon as the
    // header is read. After it the expected text runs on through the second, third and fourth
    // runs.
    EXPECT_EQ(out, "getrec(): TFR_OK      00014\r\n" + uic +
                       "getrec(): TFR_OK      05000\r\n"
                       "getrec(): TFR_EOF     00000\r\n"
                       "getrec(): TFR_OK      00001\r\n"
                       "getrec(): TFR_EOT     00000\r\n" +
                       summary(1, 4) + uic + summary(1, 4) + summary(0, 1) + HELP);
    // The last run ends with 2 for want of an image; the three before it must not be affected by
    // one another.
    EXPECT_EQ(status, (std::vector<int>{0, 0, 0, 2}));
}

TEST(Driver, ReadsTheRealTape)
{
    fs::path tape = fs::path(KELMOR_FIXTURES) / "dos11_magtape.tap";
    // Skipped rather than failed where the image is not there, so the suite can run without it.
    if (!fs::exists(tape))
        GTEST_SKIP() << "no real tape image at " << tape << " (../shared is absent)";
    TempDir dir;
    Result r = runkelmor({"-f", tape.string()}, dir.path());
    EXPECT_EQ(r.out, summary(9, 187));
    EXPECT_EQ(r.status, 0);
    // A real tape must give no notice either, not just status 0.
    EXPECT_EQ(r.err, "");
}

} // namespace
