// File headers and extraction, as users run them: the listing, the UIC log, the files written
// into the current directory, and what happens when one of them cannot be written.
#include "kelmor.h"
#include "runbin.h"
#include "tapeimg.h"

#include <gtest/gtest.h>

#include <map>

#include <sys/stat.h>

using img::badrec;
using img::cnt;
using img::gap;
using img::hdrbytes;
using img::header;
using img::mark;
using img::pattern;
using img::record;

namespace {

using Files = std::map<std::string, std::string>;

// What kelmor wrote into dir: every file but the tape image.
Files written(const TempDir &dir, const std::string &tape = "t.tap")
{
    Files f;
    // Anything that is not a regular file once links are followed becomes "<dir>", a FIFO
    // included. Its content is not read, and opening a FIFO for reading would block. A link to a
    // regular file shows that file's bytes, so a test that must tell the two apart has to look at
    // the link itself.
    for (const auto &e : fs::directory_iterator(dir.path()))
        if (e.path().filename() != tape)
            f[e.path().filename().string()] = e.is_regular_file() ? getfile(e.path()) : "<dir>";
    return f;
}

// The line -v prints for one header. The tape name is fixed, so it fits only images stored as
// t.tap; tests with other images build the line themselves.
std::string listing(const std::string &file, int proj, int prog)
{
    return "Tape = t.tap,  File = " + file + ",  UIC = [" + std::to_string(proj) + "," +
           std::to_string(prog) + "]\r\n";
}

// One run with -d 24, -u, -v and -x together fixes the order of all the lines a header causes: the
// decoded name and type, the UIC change, the listing line, the file created, and the summary last.
TEST(Headers, PrintLinesInOrderThenCreateTheFile)
{
    TempDir dir;
    const std::string data = pattern(512);
    // The words are little-endian RADIX-50: 0x7DDB is 32219 = 20*1600 + 5*40 + 19, "tes"; 0x7D00
    // is 20*1600, "t" and two blanks; 0x516B is 20843 = 13*1600 + 1*40 + 3, "mac". The UIC has the
    // programmer in its low byte, so 02 01 is [1,2]. The length 8 keeps the zero byte in the
    // string, and "abcdef" stands apart because a hex escape would swallow its letters as digits.
    putfile(dir / "tape.img",
            record(std::string("\xDB\x7D\x00\x7D\x6B\x51\x02\x01", 8) + "abcdef") + record(data) +
                record("\r\n\x1a\0tail") + mark());
    Result r = runkelmor({"-d", "24", "-u", "-v", "-x", "1", "2", "-f", "tape.img"}, dir.path());
    EXPECT_EQ(r.out, "r50toa(): [test  ]\r\n"
                     "r50toa(): [mac]\r\n"
                     "UIC = [1,2]\r\n"
                     "Tape = tape.img,  File = test.mac,  UIC = [1,2]\r\n"
                     "Tape File =  test.mac\r\n" +
                         summary(1, 4));
    // The hint about longer names is advice and leaves the status at 0.
    EXPECT_EQ(r.status, 0);
    // Bytes 12 and 13 are not read, but what they hold is told.
    EXPECT_EQ(r.err,
              "kelmor: tape.img: names on this tape have up to 9 characters; --long-names reads "
              "them\n");
    EXPECT_EQ(written(dir, "tape.img"), (Files{{"test.mac", data + "\r\n\x1a\0tail"}}));
}

// Six headers follow each other with no data and no tape mark, and each is taken as a header, so
// the summary has six files in six records. Blanks vanish wherever they stand in a name, the dot
// stays even when name and type are both empty, and a UIC byte runs up to 255.
TEST(Headers, ListNamesWithoutBlanksAndUicsInDecimal)
{
    TempDir dir;
    // The raw header has 0xFA01 = 64001 as its first word, while the largest RADIX-50 word is
    // 39*1600 + 39*40 + 39 = 63999. It is still listed, as "a.", and its UIC bytes 08 10 give
    // [16,8].
    putfile(dir / "t.tap",
            header("test", "", 1, 2) + header(" a bc", "mac", 1, 2) + header("", "", 1, 2) +
                header("a.b?c", "t.x", 1, 2) + // codes 28 and 29 are blanks too
                record(std::string("\x01\xFA\x00\x00\x00\xFA\x08\x10", 8) + "abcdef") +
                header("abcdef", "xyz", 255, 0));
    Result r = runkelmor({"-v", "-f", "t.tap"}, dir.path());
    EXPECT_EQ(r.out, listing("test.", 1, 2) + listing("abc.mac", 1, 2) + listing(".", 1, 2) +
                         listing("abc.tx", 1, 2) + listing("a.", 16, 8) +
                         listing("abcdef.xyz", 255, 0) + summary(6, 6));
    // A word that is not RADIX-50 is told but is no failure.
    EXPECT_EQ(r.status, 0);
    // Four headers of 4 + 14 + 4 = 22 bytes stand before the odd one, hence byte 88. Its type
    // word, 0xFA00, is out of range as well, yet one message naming the first such word is
    // expected.
    EXPECT_EQ(r.err, "kelmor: t.tap: names on this tape have up to 9 characters; --long-names "
                     "reads them\n"
                     "kelmor: t.tap: header at byte 88: the name holds a word that is not "
                     "RADIX-50 (0xFA01)\n");
}

struct UicCase {
    const char *name;
    // Owners of successive files, as project and programmer.
    std::vector<std::pair<int, int>> uics;
    // The UIC lines expected, without the summary.
    std::string out;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case's name when a
// test fails; without it the parameter would be dumped as raw bytes.
void PrintTo(const UicCase &c, std::ostream *os)
{
    *os << c.name;
}

// The fixture holds no state: it only ties the parameter type to the tests, and each test makes
// its own directory.
class UicLog : public ::testing::TestWithParam<UicCase>
{
};

// The log starts as if the owner before the first file were [0,0], so a tape that begins with
// [0,0] logs nothing for it.
TEST_P(UicLog, LogsEachChangeFromZeroZero)
{
    TempDir dir;
    std::string tape;
    // Every owner gets a header, one data record and a tape mark, which is why the summary below
    // counts 3 * n records for n files.
    for (auto [proj, prog] : GetParam().uics)
        tape += header("f", "txt", proj, prog) + record("data") + mark();
    putfile(dir / "t.tap", tape);
    Result r = runkelmor({"-u", "-f", "t.tap"}, dir.path());
    auto n = static_cast<long long>(GetParam().uics.size());
    EXPECT_EQ(r.out, GetParam().out + summary(n, 3 * n));
}

// A UIC is compared with the one just before it, not with all those seen: [1,2], [3,4], [1,2]
// gives three lines. A change of either half is enough, and a return to [0,0] is logged like any
// other change.
INSTANTIATE_TEST_SUITE_P(
    Sequences, UicLog,
    ::testing::Values(UicCase{"FirstZeroZeroIsNotLogged", {{0, 0}, {0, 0}}, ""},
                      UicCase{"OneOwnerOnce", {{1, 2}, {1, 2}, {1, 2}}, "UIC = [1,2]\r\n"},
                      UicCase{"BackAndForth",
                              {{1, 2}, {3, 4}, {1, 2}},
                              "UIC = [1,2]\r\nUIC = [3,4]\r\nUIC = [1,2]\r\n"},
                      UicCase{"ProjectFirst", {{2, 1}, {1, 2}}, "UIC = [2,1]\r\nUIC = [1,2]\r\n"},
                      UicCase{"BackToZeroZero", {{1, 2}, {0, 0}}, "UIC = [1,2]\r\nUIC = [0,0]\r\n"},
                      UicCase{
                          "ProgrammerAlone", {{1, 2}, {1, 3}}, "UIC = [1,2]\r\nUIC = [1,3]\r\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// The constructor lets a case that should succeed stop after its files: status 0 and an empty
// standard error are then expected.
struct XCase {
    XCase(const char *n, std::string t, Files f, int st = 0, std::string e = "")
        : name(n), tape(std::move(t)), files(std::move(f)), status(st), err(std::move(e))
    {}
    const char *name;
    std::string tape;
    Files files; // what -x 1 2 leaves in the directory
    int status;  // and its exit status and standard error
    std::string err;
};

void PrintTo(const XCase &c, std::ostream *os)
{
    *os << c.name;
}

class Extract : public ::testing::TestWithParam<XCase>
{
};

// Standard error and the directory are compared whole, so an unexpected message or a stray file
// fails the case as surely as a missing one.
TEST_P(Extract, WritesTheDataRecordsOfSelectedFiles)
{
    TempDir dir;
    putfile(dir / "t.tap", GetParam().tape);
    Result r = runkelmor({"-x", "1", "2", "-f", "t.tap"}, dir.path());
    EXPECT_EQ(r.status, GetParam().status);
    EXPECT_EQ(r.err, GetParam().err);
    EXPECT_EQ(written(dir), GetParam().files);
}

// The sizes matter: A is 5 bytes and enters the offsets below, B is longer than a 512-byte block,
// and LONG exceeds the 8192 bytes that are kept of one record.
const std::string A = "AAA\r\n";
const std::string B = pattern(600);
const std::string LONG = pattern(10000);

// Record numbers start at 1 and count tape marks: header, data, mark and header make the second
// header record 4. Offsets are those of the leading count: a header takes 22 bytes, so the next
// record is at 22; the 5 bytes of A take 13, so the one after is at 35. A header and a 4-byte mark
// put the bad record of the later case at 26. Lost or doubtful data make the status 1, though
// whatever could be read is still written.
INSTANTIATE_TEST_SUITE_P(
    Tapes, Extract,
    ::testing::Values(
        XCase{"DataBeforeTheFirstHeaderGoesNowhere",
              record("stray") + header("a", "txt", 1, 2) + record(A) + mark(),
              {{"a.txt", A}}},
        XCase{"OtherOwnersGoNowhere",
              header("a", "txt", 1, 2) + record(A) + header("b", "txt", 3, 4) + record(B) +
                  record(LONG) + header("c", "txt", 1, 2) + record(B),
              {{"a.txt", A}, {"c.txt", B}}},
        XCase{"HeaderInsideDataEndsTheFile",
              header("a", "txt", 1, 2) + record(A) + record(hdrbytes("x", "y", 3, 4)) + record(B),
              {{"a.txt", A}}},
        XCase{"HeaderInsideDataOpensAMatchingFile",
              header("a", "txt", 1, 2) + record(A) + record(hdrbytes("b", "", 1, 2)) + record(B),
              {{"a.txt", A}, {"b.", B}}},
        XCase{"TapeMarkDoesNotEndTheFile",
              header("a", "txt", 1, 2) + record(A) + mark() + record(B) + mark() + mark(),
              {{"a.txt", A + B}}},
        XCase{"LongRecordAddsItsFirst8192BytesAndIsTold",
              header("a", "txt", 1, 2) + record(LONG) + record(A),
              {{"a.txt", LONG.substr(0, 8192) + A}},
              1,
              "kelmor: a.txt: record 2 is 10000 bytes long; only its first 8192 are extracted\n"},
        XCase{"BadRecordsKeepTheirBytes",
              badrec(hdrbytes("a", "txt", 1, 2)) + badrec(A) + badrec("") + record(B),
              {{"a.txt", A + B}},
              1,
              "kelmor: t.tap: record 1 at byte 0: marked as read with an error on the original "
              "tape\n"
              "kelmor: t.tap: record 2 at byte 22: marked as read with an error on the original "
              "tape\n"
              "kelmor: t.tap: record 3 at byte 35: marked as read with an error on the original "
              "tape\n"},
        XCase{"ThirteenAndFifteenBytesAreData",
              header("a", "txt", 1, 2) + record(pattern(13)) + record(pattern(15)),
              {{"a.txt", pattern(13) + pattern(15)}}},
        XCase{"SameNameTwiceKeepsTheSecondAndTellsTheLoss",
              header("a", "txt", 1, 2) + record(B) + mark() + header("a", "txt", 1, 2) + record(A),
              {{"a.txt", A}},
              1,
              "kelmor: a.txt: record 4 replaces the file of the same name extracted from record "
              "1; its data are lost\n"},
        XCase{"FourteenBytesAfterABadRecordAreData", // a bad record is an entry like any other
              header("a", "txt", 1, 2) + mark() + badrec("") + record(pattern(14)) + mark(),
              {{"a.txt", pattern(14)}},
              1,
              "kelmor: t.tap: record 3 at byte 26: marked as read with an error on the original "
              "tape\n"},
        XCase{"SameNameOnlyTheSecondSelected",
              header("a", "txt", 3, 4) + record(B) + mark() + header("a", "txt", 1, 2) + record(A),
              {{"a.txt", A}}},
        XCase{"SelectedFileWithoutData", header("a", "txt", 1, 2) + mark(), {{"a.txt", ""}}}),
    [](const auto &info) { return std::string(info.param.name); });

// Where a 14-byte record stands decides what it is: a file begins at the beginning of the tape or
// after a tape mark, and its short last record stands right before one.
struct ShortCase {
    const char *name;
    std::string tape;
    std::vector<std::string> listed; // the files -v lists
    // The second number of the summary. Headers, data records and tape marks count; gaps and the
    // end-of-medium marker do not.
    long long recs;
    Files files;          // what -x 1 2 leaves
    // The initializer lets cases without a message leave this out.
    std::string err = ""; // and what it says; status 1 where it says anything
};

void PrintTo(const ShortCase &c, std::ostream *os)
{
    *os << c.name;
}

class FourteenBytes : public ::testing::TestWithParam<ShortCase>
{
};

// Listing and extraction are checked in the same run, so a record taken for the wrong kind shows
// twice: as a listing line too many or too few, and as bytes in the wrong file. All headers here
// belong to [1,2], so each listed file is also extracted.
TEST_P(FourteenBytes, AreAHeaderWhereAFileCanBegin)
{
    const ShortCase &c = GetParam();
    TempDir dir;
    putfile(dir / "t.tap", c.tape);
    Result r = runkelmor({"-v", "-x", "1", "2", "-f", "t.tap"}, dir.path());
    std::string want;
    for (const auto &f : c.listed)
        want += listing(f, 1, 2);
    EXPECT_EQ(r.out, want + summary(static_cast<long long>(c.listed.size()), c.recs));
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(written(dir), c.files);
}

// P14 has the length of a header but arbitrary bytes, for the places where it must be read as
// data.
const std::string P14 = pattern(14);
const std::string P512 = pattern(512);
// A real header for a file without a type, which is listed and extracted as "b.".
const std::string BHDR = hdrbytes("b", "", 1, 2);

// A file whose 14-byte last record ends at offset end of the image, where the reader's first
// block ends at TAPBLK, followed by a tape mark and by more data of the same file, enough to fill
// the next block: what the reader keeps of the first block must survive it.  Gives the image and
// the file's data.
std::pair<std::string, std::string> endsat(std::size_t end)
{
    // The image starts at 22 bytes, the size of this header with its two counts, and the name
    // a.txt is what both users of the result expect.
    std::string s = header("a", "txt", 1, 2);
    std::string data;
    // Image and expected data grow together, so the counts and the marks between records go into
    // the image alone.
    auto add = [&](const std::string &bytes) {
        s += record(bytes);
        data += bytes;
    };
    // The 22 bytes held back are the 14-byte record with its counts. A full filler takes 8192 + 8
    // = 8200 bytes of the image; the last one is cut to what remains less its own 8 bytes of
    // counts, so the loop stops with exactly 22 bytes left before end.
    while (s.size() + 22 < end)
        add(pattern(std::min<std::size_t>(8192, end - 22 - s.size() - 8)));
    // After this the image is exactly end bytes long, and the mark that makes this record data
    // starts at that offset.
    add(P14);
    s += mark();
    // These 17 records take 17 * 8200 = 139400 bytes. They still belong to a.txt, since a tape
    // mark alone does not end a file.
    for (int i = 0; i < 17; ++i)
        add(pattern(8192));
    return {s, data};
}

// A run of n gaps, for a tape mark so far away that it is not in the block of the record it
// decides about.
std::string gaps(std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += gap();
    return s;
}

// Here the mark begins just where the first block ends, so the 14-byte record cannot be judged
// from the bytes of its own block.
const auto [NEXTBLK, NEXTBLKDATA] = endsat(TAPBLK);
// Ending two bytes earlier splits the 4-byte mark, two bytes in each block.
const auto [ACROSS, ACROSSDATA] = endsat(TAPBLK - 2);

// The same 14 bytes change their meaning with their neighbours. After data and before a mark they
// are data; after data and before more data or the end they are a header; at the start of the tape
// or after a mark they are a header even if another mark follows, as with EmptyFiles. Gaps are
// looked through on both sides. The 36 records of the last two cases are the header, 16 fillers,
// the 14-byte record, the mark and the 17 records behind it.
INSTANTIATE_TEST_SUITE_P(
    Tapes, FourteenBytes,
    ::testing::Values(
        ShortCase{"LastRecordOfAFile",
                  header("a", "txt", 1, 2) + record(P512) + record(P14) + mark() + mark(),
                  {"a.txt"},
                  5,
                  {{"a.txt", P512 + P14}}},
        ShortCase{"AFileOfFourteenBytes",
                  header("a", "txt", 1, 2) + record(P14) + mark(),
                  {"a.txt"},
                  3,
                  {{"a.txt", P14}}},
        ShortCase{"InsideDataFollowedByData",
                  header("a", "txt", 1, 2) + record(BHDR) + record(P512) + mark(),
                  {"a.txt", "b."},
                  4,
                  {{"a.txt", ""}, {"b.", P512}}},
        ShortCase{"AfterDataWithoutATapeMark",
                  header("a", "txt", 1, 2) + record(P512) + record(BHDR),
                  {"a.txt", "b."},
                  3,
                  {{"a.txt", P512}, {"b.", ""}}},
        ShortCase{"BeforeTheEndOfTheMedium",
                  header("a", "txt", 1, 2) + record(P512) + record(BHDR) + cnt(0xFFFFFFFF),
                  {"a.txt", "b."},
                  3,
                  {{"a.txt", P512}, {"b.", ""}}},
        ShortCase{"EmptyFiles",
                  header("a", "txt", 1, 2) + mark() + record(BHDR) + mark(),
                  {"a.txt", "b."},
                  4,
                  {{"a.txt", ""}, {"b.", ""}}},
        ShortCase{"AfterATapeMark",
                  header("a", "txt", 1, 2) + record(P512) + mark() + record(BHDR) + mark(),
                  {"a.txt", "b."},
                  5,
                  {{"a.txt", P512}, {"b.", ""}}},
        ShortCase{"GapBeforeTheTapeMark",
                  header("a", "txt", 1, 2) + record(P512) + record(P14) + gap() + img::halfgap() +
                      gap() + mark(),
                  {"a.txt"},
                  4,
                  {{"a.txt", P512 + P14}}},
        ShortCase{"GapsLongerThanABlockBeforeTheTapeMark",
                  header("a", "txt", 1, 2) + record(P512) + record(P14) + gaps(32768) + mark(),
                  {"a.txt"},
                  4,
                  {{"a.txt", P512 + P14}}},
        ShortCase{"GapAfterTheTapeMark",
                  header("a", "txt", 1, 2) + record(P512) + mark() + gap() + record(BHDR) + mark(),
                  {"a.txt", "b."},
                  5,
                  {{"a.txt", P512}, {"b.", ""}}},
        ShortCase{"AfterAPaddedOddRecord",
                  header("a", "txt", 1, 2) + img::padrec(pattern(13), '\x6C') + record(P14) +
                      mark(),
                  {"a.txt"},
                  4,
                  {{"a.txt", pattern(13) + P14}}},
        ShortCase{"AfterALongRecord", // a file begins only after a tape mark, not after any read
                  header("a", "txt", 1, 2) + record(pattern(9000)) + record(P14) + mark(),
                  {"a.txt"},
                  4,
                  {{"a.txt", pattern(9000).substr(0, 8192) + P14}},
                  "kelmor: a.txt: record 2 is 9000 bytes long; only its first 8192 are "
                  "extracted\n"},
        ShortCase{"TapeMarkInTheNextBlock", NEXTBLK, {"a.txt"}, 36, {{"a.txt", NEXTBLKDATA}}},
        ShortCase{"TapeMarkAcrossTheBlocks", ACROSS, {"a.txt"}, 36, {{"a.txt", ACROSSDATA}}}),
    [](const auto &info) { return std::string(info.param.name); });

// The names extracted are remembered in a table that grows as files come: a clash is still seen
// after hundreds of other files.
TEST(Extract, NameClashIsToldAfterManyFiles)
{
    TempDir dir;
    std::string tape;
    Files want;
    // Starting at 1000 gives every name five characters, within the six a header holds, and makes
    // them all distinct.
    for (int i = 0; i < 300; ++i) {
        std::string name = "f" + std::to_string(1000 + i);
        tape += header(name, "txt", 1, 2) + record(name) + mark();
        want[name + ".txt"] = name;
    }
    // The 300 files before take three records each, so this header is record 901; the f1000 it
    // clashes with is the first on the tape, record 1.
    tape += header("f1000", "txt", 1, 2) + record("again") + mark();
    want["f1000.txt"] = "again";
    putfile(dir / "t.tap", tape);
    Result r = runkelmor({"-x", "1", "2", "-f", "t.tap"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kelmor: f1000.txt: record 901 replaces the file of the same name extracted "
                     "from record 1; its data are lost\n");
    EXPECT_EQ(written(dir), want);
}

// Only a clash between two files of the same run loses data from the tape and is told; a file left
// from earlier is simply replaced.
TEST(Extract, FileThatWasThereBeforeIsReplacedWithoutAWord)
{
    TempDir dir;
    // The old content is longer than the new, so a file overwritten in place without being cut
    // would show its old tail.
    putfile(dir / "a.txt", "OLD CONTENT, LONGER THAN THE NEW");
    putfile(dir / "t.tap", header("a", "txt", 1, 2) + record(A) + mark());
    Result r = runkelmor({"-x", "1", "2", "-f", "t.tap"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(written(dir), (Files{{"a.txt", A}}));
}

struct SelCase {
    const char *name;
    // The second word need not belong to -x: after a word that holds both numbers it is read as an
    // option of its own.
    std::vector<std::string> x; // the two words after -x
    bool match;                 // the file of [1,2] is extracted
    int status;
};

void PrintTo(const SelCase &c, std::ostream *os)
{
    *os << c.name;
}

class Selection : public ::testing::TestWithParam<SelCase>
{
};

// Standard error is not compared here; the status and the directory tell whether the file was
// selected.
TEST_P(Selection, ComparesWholeValues)
{
    TempDir dir;
    putfile(dir / "t.tap", header("a", "txt", 1, 2) + record(A));
    const auto &x = GetParam().x;
    // The words of -x come last on the command line, so in the one-word cases the second is free
    // to be an option. Even a final -f with nothing behind it leaves t.tap as the tape.
    Result r = runkelmor({"-f", "t.tap", "-x", x[0], x[1]}, dir.path());
    EXPECT_EQ(r.status, GetParam().status);
    Files want;
    if (GetParam().match)
        want["a.txt"] = A;
    EXPECT_EQ(written(dir), want);
}

INSTANTIATE_TEST_SUITE_P(
    Words, Selection,
    ::testing::Values(SelCase{"Exact", {"1", "2"}, true, 0},
                      SelCase{
                          "TrailingCharactersIgnored", {"+1", "2abc"}, true, 1}, // told, status 1
                      // No file of the UIC selected is on the tape: told, status 1.
                      SelCase{"ProjectModulo65536", {"65537", "2"}, false, 1},
                      SelCase{"ProgrammerModulo65536", {"1", "65538"}, false, 1},
                      SelCase{"Negative", {"-65535", "2"}, false, 1},
                      SelCase{"Huge", {"99999999999999999999999999", "2"}, false, 1},
                      SelCase{"NotANumber", {"a", "2"}, false, 1}, // and told
                      SelCase{"Swapped", {"2", "1"}, false, 1},
                      SelCase{"OneWord", {"1,2", "-v"}, true, 0}, // -v is an option then
                      // -f lacks its value: told, status 1.
                      SelCase{"OneWordInBrackets", {"[1, 2]", "-f"}, true, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ExtractFailure, FileThatCannotBeCreatedIsReportedAndTheRunGoesOn)
{
    TempDir dir;
    // A directory under the output's name cannot be replaced by a file, so creating test.mac
    // fails.
    fs::create_directory(dir / "test.mac");
    // The header with an empty name and type gives the file name ".", which is the current
    // directory itself and fails the same way. The good file comes last to show that the data of
    // the failed ones are skipped and do not end the run.
    putfile(dir / "t.tap", header("test", "mac", 1, 2) + record(A) + header("", "", 1, 2) +
                               record(A) + header("ok", "mac", 1, 2) + record(B));
    Result r = runkelmor({"-v", "-x", "1", "2", "-f", "t.tap"}, dir.path());
    EXPECT_EQ(r.out, listing("test.mac", 1, 2) + listing(".", 1, 2) + listing("ok.mac", 1, 2) +
                         summary(3, 6));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kelmor: test.mac: cannot create: Is a directory\n"
                     "kelmor: .: cannot create: Is a directory\n");
    // The directory test.mac is still there, and ok.mac has its own bytes and nothing of the
    // records before it.
    EXPECT_EQ(written(dir), (Files{{"test.mac", "<dir>"}, {"ok.mac", B}}));
}

TEST(ExtractFailure, TapeImageIsNeverOverwritten)
{
    TempDir dir;
    // Two files on the tape carry the image's own name, with another between them that must still
    // come out.
    const std::string tape = header("a", "txt", 1, 2) + record(A) + header("b", "txt", 1, 2) +
                             record(B) + header("a", "txt", 1, 2) + record(B);
    putfile(dir / "a.txt", tape);
    Result r = runkelmor({"-x", "1", "2", "-f", "a.txt"}, dir.path());
    EXPECT_EQ(r.out, summary(3, 6));
    EXPECT_EQ(r.status, 1);
    // The message comes once for each refused header. The second a.txt is not reported as
    // replacing the first, because the first was never extracted.
    EXPECT_EQ(r.err, "kelmor: a.txt: is the tape image being read; not extracted\n"
                     "kelmor: a.txt: is the tape image being read; not extracted\n");
    EXPECT_EQ(written(dir, "a.txt"), (Files{{"b.txt", B}}));
    EXPECT_EQ(getfile(dir / "a.txt"), tape);

    // Nor through a link named like an extracted file: what it leads to is the image, and the
    // link stays.
    TempDir other;
    putfile(other / "t.tap", tape);
    fs::create_symlink("t.tap", other / "a.txt");
    r = runkelmor({"-x", "1", "2", "-f", "t.tap", "--quiet"}, other.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kelmor: a.txt: is the tape image being read; not extracted\n"
                     "kelmor: a.txt: is the tape image being read; not extracted\n");
    // The link itself is checked as well as the image: replacing it by a new file would spare the
    // tape but lose the link.
    EXPECT_TRUE(fs::is_symlink(other / "a.txt"));
    EXPECT_EQ(getfile(other / "t.tap"), tape);
    EXPECT_EQ(getfile(other / "b.txt"), B);
}

TEST(ExtractFailure, ReadOnlyDirectory)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "running as root, which may write into a read-only directory";
    TempDir dir;
    putfile(dir / "t.tap", header("a", "txt", 1, 2) + record(A) + header("b", "txt", 1, 2));
    // Read and search permission let kelmor open t.tap but not create an entry in the directory.
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    Result r = runkelmor({"-x", "1", "2", "-f", "t.tap"}, dir.path());
    EXPECT_EQ(r.out, summary(2, 3));
    EXPECT_EQ(r.status, 1);
    // b.txt has no data record and is reported all the same, since a selected file is created even
    // when it stays empty.
    EXPECT_EQ(r.err, "kelmor: a.txt: cannot create: Permission denied\n"
                     "kelmor: b.txt: cannot create: Permission denied\n");
}

TEST(ExtractFailure, FailedWriteIsReportedOncePerFile)
{
    TempDir dir;
    // The 40 records make 327680 bytes, five times the limit set below, so many records are still
    // to come when the write fails.
    std::string big = header("big", "dat", 1, 2);
    for (int i = 0; i < 40; ++i)
        big += record(pattern(8192));
    putfile(dir / "t.tap", big + header("ok", "mac", 1, 2) + record(B));
    // Files may not grow beyond 64 KiB: the write fails before any close.  SIGXFSZ is not ignored
    // beforehand: kelmor must, or die of it.
    Result r = runprog(KELMOR_BIN, {"-x", "1", "2", "-f", "t.tap"}, dir.path(), {.fsize = 65536});
    // Records count even when their bytes can no longer be written: 1 + 40 for big.dat and 2 for
    // ok.mac make 43.
    EXPECT_EQ(r.out, summary(2, 43));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kelmor: big.dat: cannot write: File too large\n");
    // The part written before the failure stays on disk: 8 * 8192 = 65536 bytes, exactly the
    // limit.
    std::string head; // what fits below the limit
    for (int i = 0; i < 8; ++i)
        head += pattern(8192);
    EXPECT_EQ(getfile(dir / "big.dat"), head);
    EXPECT_EQ(getfile(dir / "ok.mac"), B);
}

// A text file whose block ran one byte over when its write failed leaves nothing of it to the
// next file: every file begins empty of what the one before it left.
TEST(ExtractFailure, FailedWriteLeavesNothingToTheNextFile)
{
    TempDir dir;
    std::string tape = header("a", "txt", 1, 1);
    // Each record ends in a CR, and whether an LF follows it is known only from the next record,
    // so something is pending at every record boundary. 300 * 512 = 153600 bytes make sure the
    // limit is passed in the middle of the file.
    for (int i = 0; i < 300; ++i)
        tape += record(std::string(511, 'x') + "\r");
    std::string hello = "hello\r\n";
    // The text is filled to 512 bytes with zeros; --text must drop them and turn CR LF into LF,
    // leaving six bytes. A byte left over from a.txt would show in front of them.
    hello.resize(512, '\0');
    putfile(dir / "t.tap", tape + mark() + header("b", "txt", 1, 1) + record(hello) + mark());
    Result r = runprog(KELMOR_BIN, {"-f", "t.tap", "--quiet", "-x", "1,1", "--text"}, dir.path(),
                       {.fsize = 65536});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kelmor: a.txt: cannot write: File too large\n");
    EXPECT_EQ(getfile(dir / "b.txt"), "hello\n");
}

// What stands under an output's name is replaced by a new regular file, and nothing it leads to
// is written: a link to a file outside the directory, a dangling link, a hard link, a FIFO.
TEST(ExtractFailure, NeverWritesThroughWhatStandsUnderTheName)
{
    TempDir dir;
    TempDir outside;
    const std::string precious = "PRECIOUS\n";
    putfile(outside / "target", precious);
    // Writing through this link would destroy the target outside the directory.
    fs::create_symlink(outside / "target", dir / "link.txt");
    // Opening this name for creation in the ordinary way would make the missing file outside the
    // directory.
    fs::create_symlink(outside / "nothere", dir / "dangle.txt");
    putfile(dir / "keep", precious);
    // Both names lead to the same file, so cutting or writing hard.txt in place would change keep
    // as well.
    fs::create_hard_link(dir / "keep", dir / "hard.txt");
    // Opening a FIFO for writing waits for a reader, and there is none, so a run that did not
    // replace it would hang.
    ASSERT_EQ(mkfifo((dir / "fifo.txt").c_str(), 0600), 0);
    putfile(dir / "t.tap", header("link", "txt", 1, 2) + record(A) + header("dangle", "txt", 1, 2) +
                               record(A) + header("hard", "txt", 1, 2) + record(A) +
                               header("fifo", "txt", 1, 2) + record(A));
    Result r = runkelmor({"-x", "1", "2", "-f", "t.tap"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(written(dir), (Files{{"link.txt", A},
                                   {"dangle.txt", A},
                                   {"hard.txt", A},
                                   {"fifo.txt", A},
                                   {"keep", precious}}));
    // written() follows links and would show the right bytes even through one, so the type of the
    // entry itself is asked for here.
    for (const char *f : {"link.txt", "dangle.txt", "hard.txt", "fifo.txt"})
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / f))) << f;
    EXPECT_EQ(getfile(outside / "target"), precious);
    EXPECT_FALSE(fs::exists(outside / "nothere"));
}

// Started with standard descriptors closed, kelmor lets neither the tape image nor an extracted
// file take their numbers: no listing line and no message lands in an extracted file.
TEST(ExtractFailure, ClosedStandardDescriptorsAreNotReused)
{
    TempDir dir;
    // The record of 10000 bytes is there to force a message on standard error, the text that could
    // end up in a.txt.
    putfile(dir / "t.tap", header("a", "txt", 1, 2) + record(A) + record(LONG) + mark());
    // POSIX gives an opened file the lowest free descriptor. With 0 and 2 closed, the tape could
    // become 0 and a.txt 2, and the message about the long record would then be written into
    // a.txt.
    const std::string want = A + LONG.substr(0, 8192);
    Result r = runprog(KELMOR_BIN, {"-v", "-x", "1", "2", "-f", "t.tap"}, dir.path(),
                       {.in = nullptr, .noerr = true});
    EXPECT_EQ(r.status, 1); // the long record
    EXPECT_EQ(getfile(dir / "a.txt"), want);
    // Now standard output is closed and standard error stays open, so it is the listing lines that
    // could land in a.txt.
    r = runprog(KELMOR_BIN, {"-v", "-x", "1", "2", "-f", "t.tap"}, dir.path(),
                {.in = nullptr, .out = nullptr});
    // The long record alone makes this 1; the lost standard output is told as well.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(getfile(dir / "a.txt"), want);
    EXPECT_EQ(r.err, "kelmor: a.txt: record 3 is 10000 bytes long; only its first 8192 are "
                     "extracted\n"
                     "kelmor: standard output: Bad file descriptor\n");
}

// The data records of each file of a tape, walked here apart from kelmor: files[k] gets the
// records between the k-th 14-byte record and the next one.
std::vector<std::string> tapefiles(const std::string &tape)
{
    // The walk is deliberately plain: count, data, count. It takes every 14-byte record for a
    // header and knows no gaps, error flags or filler bytes, so it suits only images without them
    // and without 14-byte data records.
    std::vector<std::string> files;
    std::size_t p = 0;
    auto count = [&tape](std::size_t at) {
        std::uint32_t n = 0;
        // Counts are little-endian, so the byte at the highest address is taken first. A cut-off
        // image makes at() throw instead of reading past the end.
        for (int i = 3; i >= 0; --i)
            n = n << 8U | static_cast<unsigned char>(tape.at(at + i));
        return n;
    };
    while (p + 4 <= tape.size()) {
        std::uint32_t n = count(p);
        p += 4;
        // A tape mark is a lone zero count, with neither data nor a second count to skip.
        if (n == 0)
            continue;
        // Records before the first header belong to no file and are dropped.
        if (n == 14)
            files.emplace_back();
        else if (!files.empty())
            files.back() += tape.substr(p, n);
        // Skips the data and the count repeated behind them: a header at 0 has its data at 4, and
        // the next record starts at 4 + 14 + 4 = 22.
        p += n + 4;
    }
    return files;
}

// The order is that of the tape: the listing is compared line by line, and the k-th name is paired
// with the k-th file that tapefiles() finds.
const char *const REALFILES[] = {"1.txt",  "2.txt",   "5.txt",   "10.txt",  "20.txt",
                                 "50.txt", "200.txt", "500.txt", "1000.txt"};

fs::path realtape()
{
    return fs::path(KELMOR_FIXTURES) / "dos11_magtape.tap";
}

TEST(RealTape, ListsItsFilesAndLogsItsOwner)
{
    if (!fs::exists(realtape()))
        GTEST_SKIP() << "no real tape image at " << realtape() << " (../shared is absent)";
    TempDir dir;
    // The image is named by its full path, which the listing repeats as given, while kelmor runs
    // in an empty directory.
    const std::string tape = realtape().string();
    Result r = runkelmor({"-v", "-u", "-f", tape}, dir.path());
    std::string want = "UIC = [1,1]\r\n";
    for (const char *f : REALFILES)
        want += "Tape = " + tape + ",  File = " + f + ",  UIC = [1,1]\r\n";
    EXPECT_EQ(r.out, want + summary(9, 187));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The tape lies elsewhere, so anything found here would have been written by kelmor, and
    // without -x it must write no file.
    EXPECT_TRUE(written(dir).empty());
}

TEST(RealTape, ExtractsEveryByteOfItsOwnersFiles)
{
    if (!fs::exists(realtape()))
        GTEST_SKIP() << "no real tape image at " << realtape() << " (../shared is absent)";
    TempDir dir;
    Result r = runkelmor({"-x", "1", "1", "-f", realtape().string()}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> data = tapefiles(getfile(realtape()));
    // An ASSERT, because the loop below uses the positions in data as indexes into REALFILES.
    ASSERT_EQ(data.size(), std::size(REALFILES));
    Files want;
    for (std::size_t k = 0; k < data.size(); ++k)
        want[REALFILES[k]] = data[k];
    EXPECT_EQ(written(dir), want);
    // A size known apart from both readers, 44544 bytes, guards against kelmor and tapefiles()
    // making the same mistake.
    EXPECT_EQ(want["1000.txt"].size(), 87U * 512U);
}

fs::path simhtape()
{
    return fs::path(KELMOR_FIXTURES) / "simh_dos11.tap";
}

// A text file as DOS-11 writers store it: CR LF line ends, the last record filled with zeros.
std::string dostext(const std::string &text)
{
    std::string s;
    for (char c : text)
        s += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // Rounds up to whole 512-byte blocks: 3 bytes become 512, 513 become 1024, while 0 and 512
    // stay as they are.
    s.resize((s.size() + 511) / 512 * 512, '\0');
    return s;
}

// A tape written by an emulator's own DOS-11 writer: binary files end in short records, one of
// them 14 bytes long, and two names are the same in their first six characters.
TEST(RealTape, EmulatorTapeGivesBackEveryFile)
{
    if (!fs::exists(simhtape()))
        GTEST_SKIP() << "no real tape image at " << simhtape() << " (../shared is absent)";
    TempDir dir;
    const std::string tape = simhtape().string();
    Result r = runkelmor({"-v", "-u", "-f", tape}, dir.path());
    std::string want = "UIC = [1,1]\r\n";
    // exampl.mac stands here twice, since the listing shows two files whose names agree in six
    // characters as they are read, without calling it a clash.
    for (const char *f : {"prog14.sav", "big.bin", "exampl.mac", "exampl.mac", "a.b", "tiny14.obj"})
        want += "Tape = " + tape + ",  File = " + f + ",  UIC = [1,1]\r\n";
    EXPECT_EQ(r.out, want + summary(6, 24));
    EXPECT_EQ(r.status, 0);
    const std::string hint =
        "kelmor: " + tape +
        ": names on this tape have up to 9 characters; --long-names reads them\n";
    EXPECT_EQ(r.err, hint);

    r = runkelmor({"-x", "1", "1", "-f", tape}, dir.path());
    EXPECT_EQ(r.out, summary(6, 24));
    // Listing the same tape gave status 0; extracting it loses the first exampl.mac, and that
    // makes it 1.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, hint + "kelmor: exampl.mac: record 14 replaces the file of the same name "
                            "extracted from record 11; its data are lost (--long-names tells them "
                            "apart)\n");
    const fs::path in = simhtape().parent_path() / "simh_dos11";
    // The later of the two files is the one left, so exampl.mac must hold example2.mac. Text files
    // are compared in their tape form, with CR LF and zero filling; binary files must match to the
    // byte, short last records included.
    EXPECT_EQ(written(dir), (Files{{"prog14.sav", getfile(in / "prog14.sav")},
                                   {"big.bin", getfile(in / "big.bin")},
                                   {"exampl.mac", dostext(getfile(in / "example2.mac"))},
                                   {"a.b", dostext(getfile(in / "a.b"))},
                                   {"tiny14.obj", getfile(in / "tiny14.obj")}}));
}

fs::path paddedtape()
{
    return fs::path(KELMOR_FIXTURES) / "simh_padded.tap";
}

// The emulator's own layout: a filler byte, of whatever value its buffer held, after every record
// of odd length; binary files end in records of 1, 13 and 489 bytes.
TEST(RealTape, EmulatorPaddedTapeGivesBackEveryFile)
{
    if (!fs::exists(paddedtape()))
        GTEST_SKIP() << "no real tape image at " << paddedtape() << " (../shared is absent)";
    TempDir dir;
    const std::string tape = paddedtape().string();
    Result r = runkelmor({"-v", "-x", "1", "1", "-f", tape}, dir.path());
    std::string want;
    // In tape order. A filler byte that was not skipped would shift the next count by one byte,
    // and the files behind it would be lost or garbled.
    const char *const names[] = {"one.sav",  "odd13.obj", "notes.txt",
                                 "b513.bin", "t1001.lda", "even.bin"};
    for (const char *f : names)
        want += "Tape = " + tape + ",  File = " + f + ",  UIC = [1,1]\r\n";
    EXPECT_EQ(r.out, want + summary(6, 23));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const fs::path in = paddedtape().parent_path() / "simh_padded";
    Files files;
    // notes.txt is the one text file here; the others come back with their own length, odd ones
    // without the filler byte.
    for (const char *f : names)
        files[f] = std::string(f) == "notes.txt" ? dostext(getfile(in / f)) : getfile(in / f);
    EXPECT_EQ(written(dir), files);
}

// The same tape with the byte of its first record of odd length (one.sav's 1 byte) lost: that
// record then reads as the other layout, its filler as its data.  The records of odd length
// after it show how the image lies: one.sav is the file told, and every other comes back whole.
TEST(RealTape, FirstOddRecordOfThePaddedTapeLosesItsByte)
{
    if (!fs::exists(paddedtape()))
        GTEST_SKIP() << "no real tape image at " << paddedtape() << " (../shared is absent)";
    TempDir dir;
    std::string tape = getfile(paddedtape());
    ASSERT_EQ(tape.substr(22, 6), cnt(1) + "\xC5\x5F"); // one.sav's record: its byte, a filler
    putfile(dir / "t.tap", tape.erase(26, 1));
    Result r = runkelmor({"--salvage", "-x", "1", "1", "-f", "t.tap"}, dir.path());
    EXPECT_EQ(r.out, summary(6, 23));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kelmor: t.tap: record 2 at byte 22: trailing count 1 right after the data, "
                     "where this image's records of odd length have a filler byte first\n"
                     "kelmor: t.tap: bytes 22 to 31 (9 bytes) skipped: no record could be read "
                     "there; reading goes on at byte 31\n"
                     "kelmor: one.sav: data lost at byte 0 of the file (9 bytes of the image "
                     "skipped)\n");
    const fs::path in = paddedtape().parent_path() / "simh_padded";
    Files files{{"one.sav", ""}};
    for (const char *f : {"odd13.obj", "notes.txt", "b513.bin", "t1001.lda", "even.bin"})
        files[f] = std::string(f) == "notes.txt" ? dostext(getfile(in / f)) : getfile(in / f);
    EXPECT_EQ(written(dir), files);
}

// The session the README shows: the sample tape written by kelmor-mktape from the text files of
// the Quick start, listed and one owner's files extracted, from the file and through a pipe.
TEST(SampleTape, ListsTwoOwnersAndExtractsOne)
{
    TempDir dir;
    const fs::path src = KELMOR_SAMPLE;
    Result w = runprog(KELMOR_MKTAPE,
                       {"-o", "sample.tap", "-a", "-u", "1,2", (src / "hello.mac").string(),
                        (src / "readme.txt").string(), "-u", "3,4", (src / "notes.txt").string(),
                        "-u", "1,2", (src / "build.com").string()},
                       dir.path());
    // Without the tape the rest would fail for the wrong reason, so the test stops here and shows
    // what the writer said.
    ASSERT_EQ(w.status, 0) << w.err;
    // [1,2] is logged twice because the file of [3,4] stands between its files.
    const std::string list = "UIC = [1,2]\r\n"
                             "Tape = sample.tap,  File = hello.mac,  UIC = [1,2]\r\n"
                             "Tape = sample.tap,  File = readme.txt,  UIC = [1,2]\r\n"
                             "UIC = [3,4]\r\n"
                             "Tape = sample.tap,  File = notes.txt,  UIC = [3,4]\r\n"
                             "UIC = [1,2]\r\n"
                             "Tape = sample.tap,  File = build.com,  UIC = [1,2]\r\n";
    Result r = runkelmor({"-f", "sample.tap", "-u", "-v", "-x", "1", "2"}, dir.path());
    EXPECT_EQ(r.out, list + summary(4, 16));
    EXPECT_EQ(r.status, 0);
    Files got = written(dir, "sample.tap");
    // hello.mac, readme.txt and build.com; notes.txt belongs to [3,4] and must not appear.
    EXPECT_EQ(got.size(), 3U);
    // Without --text the zero filling of the last block is kept, so the size is a whole number of
    // blocks.
    EXPECT_EQ(got["readme.txt"].size(), 4U * 512U);
    EXPECT_EQ(got["build.com"], dostext("MACRO HELLO\nLINK HELLO\n"));

    // Tape images circulate compressed, and are read through a pipe.
    r = runprog("/bin/sh", {"-c", "cat sample.tap | \"$0\" -f /dev/stdin -u -v", KELMOR_BIN},
                dir.path());
    // A pipe cannot be rewound, yet the listing must be the same but for the tape name, which is
    // the one given to -f.
    std::string viapipe = list;
    // Both names are 10 characters long. The search resumes at the replaced text, which does not
    // contain the old name, so the loop moves on and ends.
    for (std::size_t p = 0; (p = viapipe.find("sample.tap", p)) != std::string::npos;)
        viapipe.replace(p, 10, "/dev/stdin");
    EXPECT_EQ(r.out, viapipe + summary(4, 16));
    EXPECT_EQ(r.status, 0);
}

} // namespace
