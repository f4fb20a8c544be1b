// What kelmor gives people who rescue tapes: a table of contents, the tape's dates on the files,
// 9-character names, text back as host text, every owner at once, another directory, files
// chosen by name.  Each table runs the binary on a tape and compares standard output, the files
// written with their bytes and times, standard error and the exit status.
#include "kelmor.h"
#include "runbin.h"
#include "tapeimg.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <map>
#include <thread>

#include <sys/stat.h>

using namespace std::string_literals;
using img::header9;
using img::mark;
using img::pattern;
using img::record;

namespace {

// A file as kelmor should leave it: its bytes, and its time, the local midnight of a date, or
// the time of the run where date is none.
struct Want {
    // Compared whole, fill and all: a file of 28 bytes padded with NULs to 512 is a different file
    // from the bare 28 bytes.
    std::string bytes;
    // Borrowed, not owned: it points to a literal, to D98 or into the caller's list of dates, and
    // each of those must outlive the Want.
    const char *date = nullptr;
};
using Files = std::map<std::string, Want>;

// Reckons in the zone of this process, so it agrees with the times the program sets as long as
// both see the same TZ. A date that strptime cannot read gives -1.
long long midnight(const char *date)
{
    // strptime fills in just the fields its format names, so the hours, minutes and seconds stay 0
    // from here, and that makes the result midnight.
    std::tm tm = {};
    if (strptime(date, "%Y-%m-%d", &tm) == nullptr)
        return -1;
    // A negative value has mktime find out whether summer time holds on that day. With 0,
    // 1998-07-01 in Berlin would be taken as winter time and come out an hour late.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// What is under dir but the tape, by path; each file's time is told as the date it is the local
// midnight of, or as none where it is the time of the run (from since on).
Files written(const fs::path &dir, std::time_t since, const std::vector<std::string> &dates)
{
    Files f;
    // The iterator goes down into directories but not through links to them, so a file behind such
    // a link is listed once, under its real path.
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        std::string rel = fs::relative(e.path(), dir).string();
        // is_regular_file looks at the target of a link, so links need a test of their own: in
        // ALinkStaysToo hello.mac points to other, and just other is to be listed.
        if (rel == "t.tap" || !e.is_regular_file() || e.is_symlink())
            continue;
        struct stat st = {};
        stat(e.path().c_str(), &st);
        Want w{getfile(e.path()), "?"}; // a time that is neither
        // Two seconds either way allow for file systems whose times are coarser than the clock or
        // lag behind it.
        if (st.st_mtime >= since - 2 && st.st_mtime <= std::time(nullptr) + 2)
            w.date = nullptr;
        // Stands after the test for the time of the run, so a listed date wins where both fit.
        // w.date then points into dates, which must neither change nor go away while the returned
        // Files are in use.
        for (const auto &d : dates)
            if (st.st_mtime == midnight(d.c_str()))
                w.date = d.c_str();
        f[rel] = w;
    }
    return f;
}

// Rows are filled in the order of the fields, so the last ones can be left out: by default no
// files are expected, exit status 0, nothing on standard error, and the directory holds the tape
// alone.
struct Case {
    const char *name;
    std::string tape;
    std::vector<std::string> words; // before -f t.tap
    std::string out;
    Files files = {};
    int status = 0;
    std::string err = "";
    std::function<void(const fs::path &)> setup = nullptr; // what stands in the directory before
};

// GoogleTest finds this by the type of the argument and uses it to show a failed case; without it
// the parameter would be printed as raw bytes.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

// Holds no state: input and expectation lie in the parameter, and the test body makes a fresh
// directory each time, so no case depends on another having run.
class Rescue : public ::testing::TestWithParam<Case>
{
};

// The streams and the status are compared first with EXPECT, the files last, because the checks on
// files can end the test early and would hide the rest.
TEST_P(Rescue, PrintsWritesAndTells)
{
    const Case &c = GetParam();
    TempDir dir;
    // written() passes over this very name, so a case cannot expect an extracted file called
    // t.tap.
    putfile(dir / "t.tap", c.tape);
    if (c.setup)
        c.setup(dir.path());
    std::vector<std::string> args = c.words;
    // The name is relative and the run takes place in the temporary directory, so messages start
    // with a plain t.tap and can be compared as fixed text.
    args.insert(args.end(), {"-f", "t.tap"});
    // Taken before the program starts: a file it writes without a date from the tape cannot be
    // older than this, beyond the slack that written() allows.
    std::time_t since = std::time(nullptr);
    Result r = runkelmor(args, dir.path());
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    // Filled completely before written() is called, since got keeps pointers to these strings;
    // adding one later could move them.
    std::vector<std::string> dates;
    for (const auto &[name, w] : c.files)
        if (w.date != nullptr)
            dates.emplace_back(w.date);
    Files got = written(dir.path(), since, dates);
    // The same number of files, with each expected name found below, means that nothing else was
    // written. A surplus file therefore fails here.
    ASSERT_EQ(got.size(), c.files.size());
    for (const auto &[name, w] : c.files) {
        // Has to come before the lookups: got[name] would add an empty entry for a missing name
        // and the test would go on with it.
        ASSERT_TRUE(got.count(name)) << name;
        EXPECT_EQ(got[name].bytes, w.bytes) << name;
        // EXPECT_STREQ takes two null pointers as equal and a null and a string as different, so
        // files with the time of the run need no branch of their own. The "?" of written() equals
        // neither.
        EXPECT_STREQ(got[name].date, w.date) << name;
    }
}

// 28 bytes with two CR LF pairs, so 26 are left once it is turned into host text.
const std::string HELLO = "HELLO: .TITLE HELLO\r\n\t.END\r\n";
// The 28 bytes of HELLO and 484 NULs of fill. Plain extraction must keep the fill, text conversion
// must drop it.
const std::string H512 = [] {
    std::string s = HELLO;
    s.resize(512, '\0');
    return s;
}();
// With P100 this makes up prog.sav, in two records of unequal length: hence the 2 records and 700
// bytes in its line of the table.
const std::string P600 = pattern(600);
const std::string P100 = pattern(100);
// 28354 is 1998-12-20; prog.sav has no date.
const std::string TWO = header9("hello", "mac", 1, 2, 0233, 28354) + record(H512) + mark() +
                        header9("prog", "sav", 3, 4, 0377, 0) + record(P600) + record(P100) +
                        mark() + mark();
// Two files and 8 records, as headers and tape marks count too: header, data, mark, header, data,
// data, mark, mark.
const std::string TWOSUM = summary(2, 8);
// 8 bytes of text and 504 NULs, a full block of 512. Its line ends are lone LFs, which tells it
// from DOS-11 text with the same fill.
const std::string LFNUL = std::string("abc\ndef\n").append(504, '\0');
// The columns are protection in octal, owner, date, data records and bytes. Unlike in the summary,
// the header and the tape mark are left out of the count of records.
const std::string LHELLO = "<233> [1,2]    1998-12-20      1     512  hello.mac\n";
const std::string LPROG = "<377> [3,4]    -               2     700  prog.sav\n";

// GoogleTest makes the test's name from this, so a case's name has to be unique within its suite
// and made of letters and digits, without spaces or hyphens.
std::string name(const ::testing::TestParamInfo<Case> &info)
{
    return info.param.name;
}

// The numbers in DataAfterDamageAfterTheTapeMarks follow from the image. The header takes 4 + 14 +
// 4 = 22 bytes and three marks 12, so the damage is record 5 at byte 34. The stray bytes 01 02 and
// the first two of the next length, 03 00, read as the length 0x00030201 = 197121, with 17 bytes
// left in the image. Salvage steps over the two stray bytes and finds the record "abc" at byte 36;
// the exit status is 1 although the file was rescued.
INSTANTIATE_TEST_SUITE_P(
    List, Rescue,
    ::testing::Values(
        Case{"EveryFile", TWO, {"--list"}, LHELLO + LPROG + TWOSUM},
        Case{"WithTheLinesOfTheLetters",
             TWO,
             {"-u", "--list", "-v"},
             "UIC = [1,2]\r\nTape = t.tap,  File = hello.mac,  UIC = [1,2]\r\n" + LHELLO +
                 "UIC = [3,4]\r\nTape = t.tap,  File = prog.sav,  UIC = [3,4]\r\n" + LPROG +
                 TWOSUM},
        Case{"AlsoWhileExtracting",
             TWO,
             {"--list", "-x", "3", "4", "--quiet"},
             LHELLO + LPROG,
             {{"prog.sav", {P600 + P100}}}},
        Case{"Dates",
             header9("a", "", 1, 1, 0, 1) + mark() + header9("b", "", 1, 1, 0, 2366) + mark() +
                 header9("c", "", 1, 1, 0, 3366) + mark() + header9("d", "", 1, 1, 0, 40400) +
                 mark() + header9("e", "", 1, 1, 0, 65535),
             {"--list", "--quiet"},
             "<000> [1,1]    1970-01-01      0       0  a.\n"   // the first day
             "<000> [1,1]    1972-12-31      0       0  b.\n"   // day 366 of a leap year
             "<000> [1,1]    [3366]          0       0  c.\n"   // of another year
             "<000> [1,1]    [40400]         0       0  d.\n"   // no day 400
             "<000> [1,1]    [65535]         0       0  e.\n"}, // the highest word
        // A file's line counts what is given back of it, as its JSON line does: the records
        // after its tape mark, up to the next header, are extracted into it too; so are those
        // after damage past its tape marks, which --salvage reads on past.
        Case{"DataGoOnAfterATapeMark",
             header9("a", "txt", 1, 1, 0233, 0) + record("abc") + mark() + record("de") +
                 header9("b", "txt", 255, 255, 0177777, 0) + record(pattern(10000)),
             {"--list", "--quiet"},
             "<233> [1,1]    -               2       5  a.txt\n"
             "<177777> [255,255] -               1   10000  b.txt\n"},
        Case{"DataAfterDamageAfterTheTapeMarks",
             header9("a", "txt", 1, 2, 0233, 0) + mark() + mark() + mark() + "\x01\x02" +
                 record("abc") + mark() + mark(),
             {"--salvage", "--list", "--quiet", "-x", "1", "2"},
             "<233> [1,2]    -               1       3  a.txt\n",
             {{"a.txt", {"abc"}}},
             1,
             "kelmor: t.tap: record 5 at byte 34: tape image ends inside the record's data (17 of "
             "197121 bytes)\n"
             "kelmor: t.tap: bytes 34 to 36 (2 bytes) skipped: no record could be read there; "
             "reading goes on at byte 36\n"}),
    name);

// A date word is the year since 1970 times 1000 plus the day of the year: 28354 is day 354 of
// 1998, or December 20, and 2060 is day 60 of 1972, or February 29. The word 0 means no date, and
// 40400 would be day 400 of 2010; in both cases the file keeps the time at which it was extracted.
// EachFileItsDate puts such a word between equal and different ones, so a time remembered from the
// file before would show.
INSTANTIATE_TEST_SUITE_P(
    Dates, Rescue,
    ::testing::Values(
        Case{"TheTapesDateOnExtractedFiles",
             TWO,
             {"-x", "1", "2"},
             TWOSUM,
             {{"hello.mac", {H512, "1998-12-20"}}}},
        Case{"TouchKeepsTheTimeOfExtraction",
             TWO,
             {"-x", "1", "2", "--touch"},
             TWOSUM,
             {{"hello.mac", {H512}}}},
        Case{"NoDateKeepsIt", TWO, {"-x", "3", "4"}, TWOSUM, {{"prog.sav", {P600 + P100}}}},
        Case{"NoDayOfTheCalendarKeepsIt",
             header9("a", "", 1, 1, 0, 40400) + record("x"),
             {"-x", "1", "1", "--quiet"},
             "",
             {{"a.", {"x"}}}},
        Case{"LeapDay",
             header9("a", "", 1, 1, 0, 2060) + record("x"),
             {"-x", "1", "1", "--quiet"},
             "",
             {{"a.", {"x", "1972-02-29"}}}},
        // A date is turned into a time once for the files that share it, each file its own.
        Case{"EachFileItsDate",
             header9("a", "", 1, 1, 0, 2060) + record("a") + mark() +
                 header9("b", "", 1, 1, 0, 2060) + record("b") + mark() +
                 header9("c", "", 1, 1, 0, 40400) + record("c") + mark() +
                 header9("d", "", 1, 1, 0, 28354) + record("d") + mark() +
                 header9("e", "", 1, 1, 0, 2060) + record("e") + mark(),
             {"-x", "1", "1", "--quiet"},
             "",
             {{"a.", {"a", "1972-02-29"}},
              {"b.", {"b", "1972-02-29"}},
              {"c.", {"c"}},
              {"d.", {"d", "1998-12-20"}},
              {"e.", {"e", "1972-02-29"}}}}),
    name);

// Every day of the calendar gets its local midnight, in any zone, summer time included, also
// where that lies before the epoch.
TEST(RescueDates, LocalMidnightInEveryZone)
{
    // date is the word as it stands in the header; midnight is the time expected on the file, in
    // seconds from the epoch, and negative before it.
    struct Zone {
        const char *tz;
        unsigned date;
        long long midnight;
    };
    // Midnight east of Greenwich comes before midnight UTC: an hour ahead gives -3600, three and a
    // half give -12600, while five hours behind give 18000. 28182 is day 182 of 1998; its UTC
    // midnight is 899251200, and two hours of summer time take off 7200.
    const Zone zones[] = {
        {"Europe/Berlin", 1, -3600},         // 1970-01-01
        {"Asia/Tehran", 1, -12600},          // +3:30 then
        {"America/New_York", 1, 18000},      // west of Greenwich
        {"Europe/Berlin", 28182, 899244000}, // 1998-07-01, summer time
        {"UTC", 29365, 946598400},           // 1999-12-31
    };
    // The text is copied at once because the setenv calls below may change what this pointer
    // refers to. Later the pointer just tells whether TZ was set at all.
    const char *was = std::getenv("TZ");
    std::string keep = was != nullptr ? was : "";
    for (const Zone &z : zones) {
        TempDir dir;
        putfile(dir / "t.tap", header9("a", "txt", 1, 1, 0233, z.date) + record("x"));
        // Set in this process before the run, as the test counts on the program inheriting the
        // environment.
        setenv("TZ", z.tz, 1);
        Result r = runkelmor({"-x", "1,1", "--quiet", "-f", "t.tap"}, dir.path());
        EXPECT_EQ(r.status, 0) << z.tz;
        struct stat st = {};
        ASSERT_EQ(stat((dir / "a.txt").c_str(), &st), 0);
        // Compared with the number in the table and not with midnight(), which would read the same
        // zone and could be wrong in the same way.
        EXPECT_EQ(st.st_mtime, z.midnight) << z.tz << " " << z.date;
    }
    // Unset and empty are not the same: without TZ the system's own zone applies, while an empty
    // one means UTC. So each is put back as it was.
    if (was != nullptr)
        setenv("TZ", keep.c_str(), 1);
    else
        unsetenv("TZ");
}

// The emulator's writer puts characters 7 to 9 of a name in header bytes 12 and 13.
const std::string NINE = header9("example1", "mac", 1, 1, 0233, 28354) + record("one") + mark() +
                         header9("example2", "mac", 1, 1, 0233, 28354) + record("two") + mark();
// A global, so the pointers that the cases take with c_str() stay valid for as long as the tests
// run.
const std::string D98 = "1998-12-20";

// Cut to six characters, example1 and example2 both become exampl: the second, whose header is
// record 4, replaces the first, and the loss gives status 1. In ToldOnceWithTheOption the second
// header starts at byte 35, after a header of 22 bytes, a record of 9 and a mark of 4. Its 0xFFFF
// is 65535, above 63999, the highest word that three RADIX-50 characters can make; this is told,
// but the status stays 0.
INSTANTIATE_TEST_SUITE_P(
    LongNames, Rescue,
    ::testing::Values(
        Case{"InEveryOutput",
             NINE,
             {"--long-names", "-v", "--list", "-x", "1", "1", "-d", "16", "--quiet"},
             "Tape = t.tap,  File = example1.mac,  UIC = [1,1]\r\nTape File =  example1.mac\r\n"
             "<233> [1,1]    1998-12-20      1       3  example1.mac\n"
             "Tape = t.tap,  File = example2.mac,  UIC = [1,1]\r\nTape File =  example2.mac\r\n"
             "<233> [1,1]    1998-12-20      1       3  example2.mac\n",
             {{"example1.mac", {"one", D98.c_str()}}, {"example2.mac", {"two", D98.c_str()}}}},
        Case{"TracedAsDecoded",
             header9("abcdefg", "", 1, 1, 0, 0),
             {"--long-names", "-d", "8", "--quiet"},
             "r50toa(): [abcdef]\r\nr50toa(): [g  ]\r\nr50toa(): [   ]\r\n"},
        Case{"SixCharactersWithoutTheOption",
             NINE,
             {"-v", "-x", "1", "1"},
             "Tape = t.tap,  File = exampl.mac,  UIC = [1,1]\r\n"
             "Tape = t.tap,  File = exampl.mac,  UIC = [1,1]\r\n" +
                 summary(2, 6),
             {{"exampl.mac", {"two", D98.c_str()}}},
             1,
             "kelmor: t.tap: names on this tape have up to 9 characters; --long-names reads them\n"
             "kelmor: exampl.mac: record 4 replaces the file of the same name extracted from "
             "record 1; its data are lost (--long-names tells them apart)\n"},
        Case{"ToldOnceWithTheOption",
             header9("a", "", 1, 1, 0, 0) + record("x") + mark() +
                 record("\x40\x06\x00\x00\xFF\xFF\x01\x01\0\0\0\0\xFF\xFF"s) + mark() +
                 record("\x00\xFA\x00\x00\x00\x00\x01\x01\0\0\0\0\x00\x00"s),
             {"--long-names", "-v", "--quiet"},
             "Tape = t.tap,  File = a.,  UIC = [1,1]\r\n"
             "Tape = t.tap,  File = a8o.8o,  UIC = [1,1]\r\n"
             "Tape = t.tap,  File = .,  UIC = [1,1]\r\n",
             {},
             0,
             "kelmor: t.tap: header at byte 35: the name holds a word that is not RADIX-50 "
             "(0xFFFF)\n"},
        Case{"ClashOfNineCharacters",
             NINE + header9("example1", "mac", 1, 1, 0233, 0) + record("three"),
             {"--long-names", "-x", "1", "1", "--quiet"},
             "",
             {{"example1.mac", {"three"}}, {"example2.mac", {"two", D98.c_str()}}},
             1,
             "kelmor: example1.mac: record 7 replaces the file of the same name extracted from "
             "record 1; its data are lost\n"}),
    name);

// DOS-11 text: CR LF, fill, rubouts; a CR at a record's end pairs with the next one's LF.
const std::string TEXT = header9("notes", "txt", 1, 1, 0233, 0) + record("line1\r") +
                         record("\nline2\r\n\0\0"s) + record("x\x7fy\r\0\nz p\rq\r"s) + mark();
// A long text, its lines ended by eol.
std::string lines(const char *eol)
{
    std::string s;
    // With CR LF the 4000 lines come to 102890 bytes, far more than one record or one block, so
    // the conversion has to carry its state across many of them.
    for (int i = 0; i < 4000; ++i)
        s += "line " + std::to_string(i) + " of a long text" + eol;
    return s;
}
const std::string PLAINTAPE = [] {
    std::string s = header9("long", "mac", 1, 1, 0233, 0);
    std::string t = lines("\r\n");
    // Rounds up to whole blocks, as a text file on such a tape is filled with NULs: 102890 bytes
    // become 201 blocks, or 102912 bytes, and the last 22 are fill that --text must drop.
    t.resize((t.size() + 511) / 512 * 512, '\0');
    for (std::size_t i = 0; i < t.size(); i += 512)
        s += record(t.substr(i, 512));
    return s + mark();
}();
std::string allbytes()
{
    // 253 different bytes: NUL, CR and DEL are left out because the conversion acts on them. LF is
    // in, and as no CR stands before it, it has to come through unchanged.
    std::string s;
    // The counter is an int because a char cannot reach 256, and the loop would not end.
    for (int c = 1; c < 256; ++c)
        if (c != '\r' && c != 0x7F)
            s += static_cast<char>(c);
    return s;
}

// NULs and DELs go before line ends are looked for, so in BackToHostText y CR NUL LF ends a line,
// while the CR before q and the one at the very end stay. --text takes its list after an equals
// sign alone: in TypesAreMatchedWhole the separate word 1 is refused and a.1 stays as stored. An
// empty list is an error with status 2 and nothing is extracted, but a type that no file has is
// just told, with status 0.
INSTANTIATE_TEST_SUITE_P(
    Text, Rescue,
    ::testing::Values(Case{"BackToHostText",
                           TEXT,
                           {"-x", "1", "1", "--text", "--quiet"},
                           "",
                           {{"notes.txt", {"line1\nline2\nxy\nz p\rq\r"}}}},
                      Case{"EveryOtherByteKept",
                           header9("b", "", 1, 1, 0, 0) + record(allbytes() + "\r\n"),
                           {"-x", "1", "1", "--text", "--quiet"},
                           "",
                           {{"b.", {allbytes() + "\n"}}}},
                      Case{"ALongText",
                           PLAINTAPE,
                           {"-x", "1", "1", "--text", "--quiet"},
                           "",
                           {{"long.mac", {lines("\n")}}}},
                      Case{"OnlyTheTypesListed",
                           TWO + TEXT,
                           {"--all-owners", "--text=MAC,txt", "--quiet"},
                           "",
                           {{"1,2/hello.mac", {"HELLO: .TITLE HELLO\n\t.END\n", D98.c_str()}},
                            {"3,4/prog.sav", {P600 + P100}},
                            {"1,1/notes.txt", {"line1\nline2\nxy\nz p\rq\r"}}}},
                      Case{"TypesAreMatchedWhole",
                           header9("a", "", 1, 1, 0, 0) + record("x\r\n") +
                               header9("a", "1", 1, 1, 0, 0) + record("y\r\n") +
                               header9("b", "mac", 1, 1, 0, 0) + record("z\r\n"),
                           {"-x", "1", "1", "--quiet", "--text=mac", "1"},
                           "Unrecognized argument -1 ignored\r\n",
                           {{"a.", {"x\r\n"}}, {"a.1", {"y\r\n"}}, {"b.mac", {"z\n"}}},
                           1, // the word that is no option
                           "kelmor: 1: not an option, ignored (name the tape image with -f)\n"},
                      Case{"ATypeThatNoFileHasIsTold",
                           TWO,
                           {"-x", "1", "2", "--quiet", "--text=sav,MAC,txt"},
                           "",
                           {{"hello.mac", {"HELLO: .TITLE HELLO\n\t.END\n", D98.c_str()}}},
                           0,
                           "kelmor: --text: no file on the tape has the type 'txt'\n"},
                      Case{"AnEmptyListIsRefused",
                           TWO,
                           {"-x", "1", "2", "--text="},
                           "",
                           {},
                           2,
                           "kelmor: --text=: no types in the list; --text alone turns every file "
                           "back into host text\nTry 'kelmor --help' for more information.\n"},
                      Case{"ACrKeptAtABlockEdge",
                           [] {
                               std::string s = header9("edge", "txt", 1, 1, 0, 0);
                               // 257 records of 512 bytes make 128 KiB and one record more, each
                               // with a CR as its last byte. Any block whose size is a multiple of
                               // 512 thus ends in a CR that is followed by x and must not be lost
                               // or taken for a line end.
                               for (int i = 0; i < 257; ++i)
                                   s += record(std::string(511, 'x') + "\r");
                               return s + mark();
                           }(),
                           {"-x", "1", "1", "--text", "--quiet"},
                           "",
                           {{"edge.txt", {[] {
                                 // The same bytes as went onto the tape: with no LF anywhere, not
                                 // one CR may go, including the last, after which nothing follows.
                                 std::string s;
                                 for (int i = 0; i < 257; ++i)
                                     s += std::string(511, 'x') + "\r";
                                 return s;
                             }()}}}},
                      Case{"ByContent",
                           TWO + TEXT + header9("lf", "txt", 1, 1, 0, 0) + record("abc\ndef\n") +
                               mark() + header9("lfnul", "txt", 1, 1, 0, 0) + record(LFNUL) +
                               mark(),
                           {"--all-owners", "--text=auto", "--quiet"},
                           "",
                           {{"1,2/hello.mac", {"HELLO: .TITLE HELLO\n\t.END\n", D98.c_str()}},
                            {"3,4/prog.sav", {P600 + P100}},
                            {"1,1/notes.txt", {"line1\nline2\nxy\nz p\rq\r"}},
                            // Lone LFs are no DOS-11 text: its fill stays.
                            {"1,1/lf.txt", {"abc\ndef\n"}},
                            {"1,1/lfnul.txt", {LFNUL}}}},
                      Case{"ByContentBeyondABlock",
                           [] {
                               // 205784 bytes, cut below into records of 500 that do not line up
                               // with blocks of 512. The last record has 284 bytes; one of 14
                               // would be taken for a file header.
                               std::string t = lines("\r\n") + lines("\r\n") + "end\r";
                               std::string s = header9("big", "txt", 1, 1, 0, 0);
                               for (std::size_t i = 0; i < t.size(); i += 500)
                                   s += record(t.substr(i, 500));
                               s += mark() + header9("late", "bin", 1, 1, 0, 0);
                               // Changed after big.txt is on the tape, so that late.bin differs
                               // from it in the last byte alone. That one control character makes
                               // it binary, and it must come out with its CR LFs although
                               // everything before it looked like text.
                               t.back() = '\x01';
                               for (std::size_t i = 0; i < t.size(); i += 500)
                                   s += record(t.substr(i, 500));
                               return s + mark();
                           }(),
                           {"-x", "1,1", "--text=auto", "--quiet"},
                           "",
                           {{"big.txt", {lines("\n") + lines("\n") + "end\r"}},
                            {"late.bin", {lines("\r\n") + lines("\r\n") + "end\x01"}}}},
                      Case{"WithoutItAsStored",
                           TEXT,
                           {"-x", "1", "1", "--quiet"},
                           "",
                           {{"notes.txt", {"line1\r\nline2\r\n\0\0x\x7fy\r\0\nz p\rq\r"s}}}}),
    name);

// A directory that is there already is no error, and missing parents are made too.
void mkdirs(const fs::path &d, std::initializer_list<const char *> names)
{
    for (const char *n : names)
        fs::create_directories(d / n);
}

// The headers are records 1, 4 and 7, as each file takes a header, a data record and a mark; the
// messages below name 1 and 7.
const std::string SAMEIN12 = header9("a", "txt", 1, 2, 0, 0) + record("first") + mark() +
                             header9("a", "txt", 3, 4, 0, 0) + record("other") + mark() +
                             header9("a", "txt", 1, 2, 0, 0) + record("second") + mark();

// An owner whose directory cannot be used loses just its own files: the others are extracted and
// the status is 1. The message comes once for an owner, however many files it has, as
// ARefusedOwnerIsToldOnce shows with two files of [1,1]. Names clash within one directory, so
// a.txt of [3,4] is left alone in SAMEIN12. Giving -x as well is an error even where its numbers
// could not be read, and then both messages appear.
INSTANTIATE_TEST_SUITE_P(
    AllOwners, Rescue,
    ::testing::Values(
        Case{"EachIntoADirectoryOfItsOwn",
             TWO,
             {"--all-owners"},
             TWOSUM,
             {{"1,2/hello.mac", {H512, D98.c_str()}}, {"3,4/prog.sav", {P600 + P100}}}},
        Case{"ADirectoryThatIsThereIsUsed",
             TWO,
             {"--all-owners", "--quiet"},
             "",
             {{"1,2/hello.mac", {H512, D98.c_str()}},
              {"1,2/old", {"OLD"}},
              {"3,4/prog.sav", {P600 + P100}}},
             0,
             "",
             [](const fs::path &d) {
                 // The directory comes first, as the file is put inside it. The file old must
                 // still be there afterwards: an existing directory is added to, not emptied.
                 mkdirs(d, {"1,2"});
                 putfile(d / "1,2" / "old", "OLD");
             }},
        Case{"AnEntryThatIsNoDirectoryIsRefused",
             TWO + header9("more", "", 3, 4, 0, 0) + record("x"),
             {"--all-owners", "--quiet"},
             "",
             {{"1,2/hello.mac", {H512, D98.c_str()}}, {"3,4", {"A FILE"}}},
             1,
             "kelmor: 3,4: not a directory; files of [3,4] not extracted\n",
             [](const fs::path &d) { putfile(d / "3,4", "A FILE"); }},
        Case{"ALinkIsRefused",
             TWO,
             {"--all-owners", "--quiet"},
             "",
             {{"3,4/prog.sav", {P600 + P100}}},
             1,
             "kelmor: 1,2: not a directory; files of [1,2] not extracted\n",
             [](const fs::path &d) {
                 // The link has a real directory to lead to, so a file written through it would
                 // turn up as elsewhere/hello.mac and break the count of files.
                 mkdirs(d, {"elsewhere"});
                 fs::create_directory_symlink("elsewhere", d / "1,2");
             }},
        Case{"NamesClashOnlyWithinAnOwner",
             SAMEIN12,
             {"--all-owners", "--quiet"},
             "",
             {{"1,2/a.txt", {"second"}}, {"3,4/a.txt", {"other"}}},
             1,
             "kelmor: 1,2/a.txt: record 7 replaces the file of the same name extracted from "
             "record 1; its data are lost\n"},
        Case{"OwnersApartInTheirTable",
             header9("a", "txt", 1, 0, 0, 0) + record("one") + mark() +
                 header9("b", "txt", 0, 16, 0, 0) + record("two") + mark(),
             {"--all-owners", "--quiet"},
             "",
             {{"1,0/a.txt", {"one"}}, {"0,16/b.txt", {"two"}}}},
        Case{"ARefusedOwnerIsToldOnce",
             header9("a", "txt", 1, 1, 0, 0) + record("one") + mark() +
                 header9("b", "txt", 2, 2, 0, 0) + record("two") + mark() +
                 header9("c", "txt", 1, 1, 0, 0) + record("three") + mark(),
             {"--all-owners", "--quiet"},
             "",
             {{"1,1", {"A FILE"}}, {"2,2/b.txt", {"two"}}},
             1,
             "kelmor: 1,1: not a directory; files of [1,1] not extracted\n",
             [](const fs::path &d) { putfile(d / "1,1", "A FILE"); }},
        Case{"NotWithAFailedX",
             TWO,
             {"--all-owners", "-x", "1", "abc"},
             "",
             {},
             2,
             "kelmor: -x: 'abc' is not a number\nkelmor: --all-owners and -x do not go together: "
             "choose the files of every owner or of one\n"},
        Case{"NotWithX",
             TWO,
             {"--all-owners", "-x", "1", "2"},
             "",
             {},
             2,
             "kelmor: --all-owners and -x do not go together: choose the files of every owner or "
             "of one\n"}),
    name);

// Where an owner's directory cannot be had, the message says which step failed.
TEST(RescueOwners, TellWhatFailedForADirectory)
{
    // Two steps can fail, and each has its own message: opening the directory, brought about by a
    // limit on descriptors, and making it, brought about by a place where none can be made.
    TempDir dir;
    putfile(dir / "t.tap", TWO);
    // Four descriptors: the standard ones and the tape image; none is left to open a directory.
    Result r =
        runprog(KELMOR_BIN, {"--all-owners", "--quiet", "-f", "t.tap"}, dir.path(), {.nofile = 4});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kelmor: 1,2: cannot open the directory: Too many open files; files of "
                     "[1,2] not extracted\n"
                     "kelmor: 3,4: cannot open the directory: Too many open files; files of "
                     "[3,4] not extracted\n");
    // No directory can be made in /proc.
    r = runkelmor({"--all-owners", "--quiet", "--directory=/proc", "-f", "t.tap"}, dir.path());
    EXPECT_EQ(r.status, 1);
    // The first 38 characters reach to the end of the word directory. What follows is the system's
    // reason, which may differ from one machine to the next.
    EXPECT_EQ(r.err.substr(0, 38), "kelmor: 1,2: cannot make the directory");
}

// The rule covers whatever holds the name: a file from before the run, one extracted earlier in
// the same run, or a link. In SAMEIN12 the first a.txt of [1,2] therefore stays and the second is
// refused, the reverse of what happens without the option. Each refusal gives status 1.
INSTANTIATE_TEST_SUITE_P(KeepOldFiles, Rescue,
                         ::testing::Values(Case{"AFileThatExistsStays",
                                                TWO,
                                                {"--all-owners", "--keep-old-files", "--quiet"},
                                                "",
                                                {{"1,2/hello.mac", {"OLD"}},
                                                 {"3,4/prog.sav", {P600 + P100}}},
                                                1,
                                                "kelmor: 1,2/hello.mac: exists; not replaced\n",
                                                [](const fs::path &d) {
                                                    mkdirs(d, {"1,2"});
                                                    putfile(d / "1,2" / "hello.mac", "OLD");
                                                }},
                                           Case{"SoDoesOneExtractedBefore",
                                                SAMEIN12,
                                                {"-x", "1,2", "--keep-old-files", "--quiet"},
                                                "",
                                                {{"a.txt", {"first"}}},
                                                1,
                                                "kelmor: a.txt: exists; not replaced\n"},
                                           Case{"ALinkStaysToo",
                                                TWO,
                                                {"-x", "1,2", "--keep-old-files", "--quiet"},
                                                "",
                                                {{"other", {"PRECIOUS"}}},
                                                1,
                                                "kelmor: hello.mac: exists; not replaced\n",
                                                [](const fs::path &d) {
                                                    // If the link were followed, these bytes would
                                                    // change. The link itself is not expected among the
                                                    // files, since written() leaves links out.
                                                    putfile(d / "other", "PRECIOUS");
                                                    fs::create_symlink("other", d / "hello.mac");
                                                }}),
                         name);

// [64,8] is [100,10] in octal, as DOS-11 writes it; [255,255] is [377,377].
const std::string OCT = header9("a", "txt", 64, 8, 0233, 0) + record("one") + mark() +
                        header9("b", "txt", 255, 255, 0233, 0) + record("two") + mark();

// The option governs both what is printed and what is read: -x 100 10 finds [64,8]. It works after
// -x too, so the numbers must not be converted before all words have been seen. A digit 8 is no
// octal digit: 1,8 as one word is refused, with status 1 after -x and 2 after --extract=, while
// the separate word 1008 is read up to the 8, as 100, and told.
INSTANTIATE_TEST_SUITE_P(
    Octal, Rescue,
    ::testing::Values(Case{"ShownInEveryOutput",
                           OCT,
                           {"--octal", "-u", "-v", "--list", "--quiet", "-x", "7,7"},
                           "UIC = [100,10]\r\nTape = t.tap,  File = a.txt,  UIC = [100,10]\r\n"
                           "<233> [100,10] -               1       3  a.txt\n"
                           "UIC = [377,377]\r\nTape = t.tap,  File = b.txt,  UIC = [377,377]\r\n"
                           "<233> [377,377] -               1       3  b.txt\n",
                           {},
                           1,
                           "kelmor: no file of [7,7] on the tape; nothing extracted\n"},
                      Case{"OwnersDirectories",
                           OCT,
                           {"--octal", "--all-owners", "--quiet"},
                           "",
                           {{"100,10/a.txt", {"one"}}, {"377,377", {"A FILE"}}},
                           1,
                           "kelmor: 377,377: not a directory; files of [377,377] not extracted\n",
                           [](const fs::path &d) { putfile(d / "377,377", "A FILE"); }},
                      Case{"TakenWhereverTheOptionStands",
                           OCT,
                           {"-x", "100", "10", "--quiet", "--octal"},
                           "",
                           {{"a.txt", {"one"}}}},
                      Case{"InOneWord",
                           OCT,
                           {"--octal", "--extract=[377,377]", "--quiet"},
                           "",
                           {{"b.txt", {"two"}}}},
                      Case{"NoOctalDigit",
                           OCT,
                           {"--octal", "-x", "1,8", "--quiet"},
                           "",
                           {},
                           1,
                           "kelmor: -x: '1,8' is not a UIC in octal\n"},
                      Case{"NoOctalDigitInALongOption",
                           OCT,
                           {"--octal", "--extract=1,9"},
                           "",
                           {},
                           2,
                           "kelmor: --extract: '1,9' is not a UIC in octal: PROJ,PROG\n"
                           "Try 'kelmor --help' for more information.\n"},
                      Case{"ReadAsFarAsItsOctalDigits",
                           OCT,
                           {"--octal", "-x", "1008", "10", "--quiet"},
                           "",
                           {{"a.txt", {"one"}}},
                           1,
                           "kelmor: -x: '1008' read as 100 in octal\n"}),
    name);

// The directory has to exist; it is not made, and a missing one or a plain file ends the run with
// status 2 before anything is extracted. Owners' directories are made inside it. In
// MustBeADirectory the tape image itself serves as the plain file.
INSTANTIATE_TEST_SUITE_P(
    Directory, Rescue,
    ::testing::Values(Case{"ExtractsThere",
                           TWO,
                           {"-x", "1", "2", "--directory=out", "--quiet"},
                           "",
                           {{"out/hello.mac", {H512, D98.c_str()}}},
                           0,
                           "",
                           [](const fs::path &d) { mkdirs(d, {"out"}); }},
                      Case{"WithEveryOwner",
                           TWO,
                           {"--directory", "out", "--all-owners", "--quiet"},
                           "",
                           {{"out/1,2/hello.mac", {H512, D98.c_str()}},
                            {"out/3,4/prog.sav", {P600 + P100}}},
                           0,
                           "",
                           [](const fs::path &d) { mkdirs(d, {"out"}); }},
                      Case{"NeverThroughALinkInIt",
                           TWO,
                           {"-x", "1", "2", "--directory=out", "--quiet"},
                           "",
                           {{"out/hello.mac", {H512, D98.c_str()}}, {"outside", {"PRECIOUS"}}},
                           0,
                           "",
                           [](const fs::path &d) {
                               // The link's target is relative to the directory that holds it, so
                               // it leads from out back up to outside. The extracted file has to
                               // take the place of the link, leaving PRECIOUS as it was.
                               mkdirs(d, {"out"});
                               putfile(d / "outside", "PRECIOUS");
                               fs::create_symlink("../outside", d / "out" / "hello.mac");
                           }},
                      Case{"MustBeThere",
                           TWO,
                           {"-x", "1", "2", "--directory=nosuch"},
                           "",
                           {},
                           2,
                           "kelmor: nosuch: cannot extract into it: No such file or directory\n"},
                      Case{"MustBeADirectory",
                           TWO,
                           {"--all-owners", "--directory=t.tap"},
                           "",
                           {},
                           2,
                           "kelmor: t.tap: cannot extract into it: Not a directory\n"}),
    name);

// Patterns are matched without regard to case against the name as shown, so a file without a type
// has to be asked for as b. with its period. They choose what --list shows and what is extracted,
// but the lines of -v and the summary still cover the whole tape. A file is tried against all
// patterns, not just up to the first that fits: otherwise *.mac would be reported as unmatched
// after h* had taken hello.mac.
INSTANTIATE_TEST_SUITE_P(
    Names, Rescue,
    ::testing::Values(Case{"OnlyTheFilesThatMatch",
                           TWO,
                           {"--name=*.MAC", "-v", "--list", "--all-owners"},
                           "Tape = t.tap,  File = hello.mac,  UIC = [1,2]\r\n" + LHELLO +
                               "Tape = t.tap,  File = prog.sav,  UIC = [3,4]\r\n" + TWOSUM,
                           {{"1,2/hello.mac", {H512, D98.c_str()}}}},
                      Case{"EveryPatternThatMatchesIsUsed",
                           TWO,
                           {"--name=h*", "--name=*.mac", "-x", "1,2", "--quiet"},
                           "",
                           {{"hello.mac", {H512, D98.c_str()}}}},
                      Case{"AnyOfSeveral",
                           TWO,
                           {"--name", "h?llo.*", "--name=[p]*.sav", "--all-owners", "--quiet"},
                           "",
                           {{"1,2/hello.mac", {H512, D98.c_str()}},
                            {"3,4/prog.sav", {P600 + P100}}}},
                      Case{"AsShownWithThePeriod",
                           header9("b", "", 1, 1, 0, 0) + record("x"),
                           {"--name=b.", "-x", "1", "1", "--quiet"},
                           "",
                           {{"b.", {"x"}}}},
                      Case{"APatternThatMatchedNothingIsTold",
                           TWO,
                           {"--name=*.txt", "--name=*.mac", "-x", "1", "2", "--quiet"},
                           "",
                           {{"hello.mac", {H512, D98.c_str()}}},
                           1,
                           "kelmor: no file on the tape matches '*.txt'\n"}),
    name);

// Numbers that look random, the same in every run.
struct Lcg {
    // The whole state: the same seed gives the same numbers, so a failure comes back in the next
    // run.
    std::uint32_t seed;
    std::uint32_t operator()()
    {
        // Unsigned arithmetic wraps round at 32 bits, which is what this kind of generator needs.
        seed = seed * 1103515245U + 12345U;
        // The low bits of such a generator repeat after a few steps, the lowest one every second
        // time, so they are dropped before the callers take remainders.
        return seed >> 8U;
    }
};

// What text conversion must give for data: NUL and DEL go, then each CR LF becomes LF.
std::string textrule(const std::string &data)
{
    // Built in two passes on purpose simple enough to check by eye, as the fast conversion is
    // measured against it.
    std::string want;
    // Must be done before the pairs are sought, since CR NUL LF counts as a line end once the NUL
    // is gone.
    for (char c : data)
        if (c != '\0' && c != '\x7f')
            want += c;
    // After the erase p stands on the LF, so a CR further left is not paired with it a second
    // time: CR CR LF becomes CR LF, not LF.
    for (std::size_t p = 0; (p = want.find("\r\n", p)) != std::string::npos;)
        want.erase(p, 1);
    return want;
}

// Text turned back as the rule says, whatever the lengths of the records and wherever the bytes
// that matter fall in them.
TEST(RescueText, MatchesTheRuleOnRandomRecords)
{
    // CR and LF stand in it twice to make pairs more frequent. It holds a NUL, so its length has
    // to come from sizeof, less one for the NUL that ends the literal.
    const char alphabet[] = "ab \t\r\n\r\n\0\x7f";
    Lcg next{2026};
    std::string tape = header9("r", "txt", 1, 1, 0, 0);
    std::string data;
    for (int i = 0; i < 600; ++i) {
        // Lengths from 1 to 700, so records end before, on and after the usual block sizes and a
        // CR LF is often split between two of them.
        std::string rec(1 + next() % 700, ' ');
        if (rec.size() == 14) // that would be a file header
            rec += ' ';
        int plain = static_cast<int>(next() % 4); // some records of long runs of plain bytes
        for (char &c : rec)
            c = plain == 0 && next() % 50 != 0 ? 'x' : alphabet[next() % (sizeof alphabet - 1)];
        // The same record goes onto the tape and into data after its length has been settled, so
        // the rule is applied to just what the program reads.
        tape += record(rec);
        data += rec;
    }
    const std::string want = textrule(data);
    TempDir dir;
    putfile(dir / "t.tap", tape);
    Result r = runkelmor({"--text", "-x", "1", "1", "--quiet", "-f", "t.tap"}, dir.path());
    EXPECT_EQ(r.status, 0);
    // Compared inside EXPECT_TRUE, so a failure does not print two texts of some hundred thousand
    // bytes.
    EXPECT_TRUE(getfile(dir / "r.txt") == want) << "the text differs from the rule";
}

// The conversion in-process, in both widths (this machine may take only one of them for a run),
// over random bytes cut into pieces of every length, against the rule.
TEST(RescueText, BothWidthsFollowTheRule)
{
    const char alphabet[] = "abc \t\r\n\0\x7f";
    Lcg next{77};
    std::string data;
    // Two bytes in three are plain, which gives both long runs that can be copied whole and spots
    // where several special bytes crowd together.
    for (int i = 0; i < 200000; ++i)
        data += next() % 3 == 0 ? alphabet[next() % (sizeof alphabet - 1)] : 'x';
    const std::string want = textrule(data);
    // The generator is not started again for the second width, so the same data are cut at other
    // places there.
    for (bool narrow : {false, true}) {
        std::string got;
        // Carries over whether the last piece ended in a CR that is not written yet, since the
        // next piece may begin with its LF. It belongs to one stream and starts out false for each
        // width.
        bool cr = false;
        // Room beyond the longest piece of 1000 bytes: a CR held back from the piece before can
        // come out ahead of the new bytes, so the output may be longer than the input.
        std::vector<unsigned char> out(1000 + 65);
        for (std::size_t at = 0; at < data.size();) {
            // From 1 to 1000 bytes, but not past the end of the data, so the last piece may be
            // shorter than the number drawn.
            std::size_t n = std::min<std::size_t>(1 + next() % 1000, data.size() - at);
            const auto *p = reinterpret_cast<const unsigned char *>(data.data() + at);
            std::size_t k = untext(out.data(), p, n, &cr, narrow);
            got.append(reinterpret_cast<const char *>(out.data()), k);
            at += n;
        }
        // No LF can follow any more, so the CR that was held back is an ordinary byte of the text
        // and the caller has to add it.
        if (cr)
            got += '\r';
        EXPECT_TRUE(got == want) << (narrow ? "16 bytes at a time" : "the widest");
    }
}

// Two extractions at once, in one process: each object keeps its own directories, names, text
// state, buffers and digests, so that files given to both, interleaved record by record or in
// two threads, come out exactly as each gives them alone.
struct XFile {
    // Must contain a period, as XRun::open splits the name there without a test.
    const char *name; // name.typ
    int proj;
    int prog;
    std::string bytes;
};

struct XSet {
    xtwhat what;
    // Read for XT_OWNER alone; the other settings leave it at 0.
    int proj;         // XT_OWNER: the files of this project alone
    // A null pointer turns nothing, an empty string turns every file, and otherwise it is a list
    // of types or auto.
    const char *text; // --text's types, or none
    bool sha;
    bool tostdout;
    // The base in which owners are written, 8 or 10: with 8 the directory of [8,8] is called
    // 10,10.
    int base;
};

// What an extraction gave: the files under its directory (bytes and time), its digests and
// standard output, its messages and status.
struct XOut {
    // By path under the extraction's directory; the second of the pair is the file's time in
    // seconds.
    std::map<std::string, std::pair<std::string, long long>> files;
    std::vector<std::string> sums;
    std::vector<std::string> msgs;
    std::string out;
    int status = 0;
    // Compares all members, so one that is added later is part of the comparison between runs
    // without further work.
    bool operator==(const XOut &) const = default;
};

// One extraction with a directory of its own. The constructor prepares it, then come open, data
// and close for each file in turn, and result() once after the last close.
class XRun
{
  public:
    explicit XRun(const XSet &s) : set_(s)
    {
        x_.what = s.what;
        x_.text = s.text;
        x_.sha256 = s.sha;
        x_.base = s.base;
        // Each line is copied into a string here, so it need not outlive the call. The list comes
        // in through ctx, as this function captures nothing.
        x_.say = [](void *ctx, const char *line) {
            static_cast<std::vector<std::string> *>(ctx)->push_back(line);
        };
        // Points into this very object, so the object must stay where it is; copying is therefore
        // deleted below.
        x_.ctx = &got_.msgs;
        // Made beside the directory x and not in it, so that it does not count as an extracted
        // file.
        if (s.tostdout)
            x_.tofd = ::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        // Has to exist before outbase is given its path.
        fs::create_directory(dir_ / "x");
        // EXPECT and not ASSERT: a failing ASSERT returns from the function, which a constructor
        // does not allow.
        EXPECT_TRUE(outbase(x_, (dir_ / "x").c_str()));
        EXPECT_TRUE(!s.sha || sumload(x_));
    }
    XRun(const XRun &) = delete;
    XRun &operator=(const XRun &) = delete;
    // The body runs before the members are destroyed, so the temporary directory is still there.
    // The descriptor was opened by this class and is closed by it, after outinit has dealt with
    // the object that uses it.
    ~XRun()
    {
        outinit(x_);
        if (x_.tofd >= 0)
            ::close(x_.tofd);
    }
    bool wants(const XFile &f) const
    {
        // Looks at the project alone. That is enough here, since each project in the test's files
        // has a single programmer number.
        return set_.what != XT_OWNER || f.proj == set_.proj;
    }
    void open(const XFile &f, long long rec)
    {
        // Zeroed first, so the fields of the header that are not set below have a known value.
        dhdr h = {};
        const char *dot = std::strchr(f.name, '.');
        // Copies the part before the period; the size given to snprintf cuts a name that is too
        // long and keeps the ending NUL.
        std::snprintf(h.filnam, sizeof h.filnam, "%.*s", static_cast<int>(dot - f.name), f.name);
        std::snprintf(h.extnam, sizeof h.extnam, "%s", dot + 1);
        h.uicmaj = f.proj;
        h.uicmin = f.prog;
        // Day 123 of 1975. A fixed date gives the files the same time in every run, so results
        // taken seconds apart can still be equal.
        h.date = 5123; // 1975-05-03
        outopen(x_, h, f.name, rec);
    }
    void data(const std::string &b)
    {
        // Records that come while the object has no output under way are dropped here instead of
        // being handed on.
        if (outbusy(x_))
            outdata(x_, reinterpret_cast<const unsigned char *>(b.data()), b.size());
    }
    void close()
    {
        // The digest is asked for after the file is closed, when all its bytes have gone in. A
        // null pointer means that there is none, and then no line is added.
        outclose(x_);
        if (const char *sum = outsum(x_))
            got_.sums.push_back(std::string(sum) + "  " + outpath(x_));
    }
    // Returns a copy, and the object keeps its own, so the result can be held after the run is
    // gone, as the test does with alone.
    XOut result()
    {
        for (const auto &e : fs::recursive_directory_iterator(dir_ / "x")) {
            struct stat st = {};
            if (e.is_regular_file() && stat(e.path().c_str(), &st) == 0)
                got_.files[fs::relative(e.path(), dir_ / "x").string()] = {getfile(e.path()),
                                                                           st.st_mtime};
        }
        got_.out = getfile(dir_ / "stdout");
        got_.status = x_.status;
        return got_;
    }

  private:
    XSet set_;
    TempDir dir_;
    xtract x_;
    XOut got_;
};

// The files given, one after another, in records of 512 bytes, to each run that wants them: a
// record to each in turn.
void feed(const std::vector<XFile> &files, const std::vector<XRun *> &runs)
{
    // Numbers the records as a tape would, starting with the first header. It goes on for files
    // that a run does not want, so a run sees the same numbers alone and in company.
    long long rec = 1;
    for (const XFile &f : files) {
        for (XRun *r : runs)
            if (r->wants(f))
                r->open(f, rec);
        // Each run gets a record before any gets the next, so state shared between two extractions
        // would be mixed up at every step. An empty file has no data record.
        for (std::size_t at = 0; at < f.bytes.size(); at += 512, ++rec)
            for (XRun *r : runs)
                if (r->wants(f))
                    r->data(f.bytes.substr(at, 512));
        for (XRun *r : runs)
            if (r->wants(f))
                r->close();
        // One for the header and one for the tape mark: after a.mac with its single data record,
        // the next header is record 1 + 1 + 2 = 4.
        rec += 2;
    }
}

TEST(RescueObjects, TwoAtOnceGiveWhatEachGivesAlone)
{
    std::string big; // text that outgrows a block: turned in the file, or through a copy
    // 14286 lines of 21 bytes, 300006 in all.
    while (big.size() < 300000)
        big += "THE QUICK BROWN FOX\r\n";
    // Fill as at the end of a tape file: it goes when the file is turned into text and stays when
    // it is stored as it is.
    big += std::string(100, '\0');
    std::string bin;
    // The cast keeps the low 8 bits, and as 7 is odd every byte value occurs. --text=auto must
    // leave such a file alone, which is checked below.
    for (int i = 0; i < 3000; ++i)
        bin += static_cast<char>(i * 7);
    // The same name occurs twice within [1,2] and also under two owners, so names or states mixed
    // up between runs would change a file, a message or the status.
    const std::vector<XFile> files = {
        {"a.mac", 1, 2, "MOV R0,R1\r\nHALT\r\n\0\0\0"s},
        {"big.txt", 8, 8, big},
        {"prog.obj", 1, 2, bin},
        {"big.txt", 1, 2, big},
        {"a.mac", 1, 2, "NOP\r\n"s}, // replaces the first: told where both are extracted
        {"b.mac", 8, 8, "NOP\r\n\0"s},
    };
    // The two of a pair differ in what they extract, in text, digests, output and base, so that a
    // setting leaking from one to the other shows in the result.
    const XSet sets[][2] = {
        {{XT_OWNERS, 0, "auto", true, false, 8}, {XT_OWNER, 1, nullptr, false, false, 10}},
        {{XT_SUMS, 0, "", true, false, 10}, {XT_OWNER, 8, "mac", false, true, 10}},
        {{XT_OWNER, 8, "", false, true, 8}, {XT_OWNERS, 0, "txt", true, false, 10}},
    };
    XOut alone[std::size(sets)][2];
    // First each setting runs by itself to give the expected result, then the pair interleaved in
    // one thread, then the pair in two threads.
    for (std::size_t k = 0; k < std::size(sets); ++k) {
        const XSet *pair = sets[k];
        for (int i = 0; i < 2; ++i) {
            XRun r(pair[i]);
            feed(files, {&r});
            alone[k][i] = r.result();
        }
        XRun a(pair[0]);
        XRun b(pair[1]);
        feed(files, {&a, &b});
        EXPECT_TRUE(a.result() == alone[k][0]) << "pair " << k << ", interleaved";
        EXPECT_TRUE(b.result() == alone[k][1]) << "pair " << k << ", interleaved";
        XRun ta(pair[0]);
        XRun tb(pair[1]);
        // ta is touched by the new thread alone and tb by this one; files is shared but just read.
        std::thread th([&] { feed(files, {&ta}); });
        feed(files, {&tb});
        // Must come before ta.result(), which reads what the other thread has written.
        th.join();
        EXPECT_TRUE(ta.result() == alone[k][0]) << "pair " << k << ", in two threads";
        EXPECT_TRUE(tb.result() == alone[k][1]) << "pair " << k << ", in two threads";
    }

    // And what each gave alone is its own.
    const XOut &o = alone[0][0];
    const XOut &p = alone[0][1];
    // [8,8] in base 8 is 10,10.
    EXPECT_EQ(o.files.at("10,10/big.txt").first, textrule(big));
    EXPECT_EQ(o.files.at("1,2/prog.obj").first, bin);
    EXPECT_EQ(o.files.at("1,2/a.mac").first, "NOP\n");
    EXPECT_EQ(o.files.at("1,2/a.mac").second, midnight("1975-05-03"));
    // One digest for each file closed, including the first a.mac, which was replaced later; so 6
    // digests for 5 files left.
    EXPECT_EQ(o.sums.size(), 6U);
    EXPECT_EQ(o.status, ST_LOST);
    // Four files of project 1 were given, but a.mac came twice.
    EXPECT_EQ(p.files.size(), 3U);
    EXPECT_EQ(p.files.at("big.txt").first, big);
    EXPECT_EQ(p.files.at("a.mac").first, "NOP\r\n");
    // Files take their data records plus 2: 3 for a.mac, 589 for big.txt with its 300106 bytes in
    // 587 records, 8 for prog.obj and 589 again. The second a.mac thus starts at 1 + 3 + 589 + 8 +
    // 589 = 1190.
    EXPECT_EQ(p.msgs, std::vector<std::string>{"a.mac: record 1190 replaces the file of the same "
                                               "name extracted from record 1; its data are lost"});
    EXPECT_TRUE(p.sums.empty());
    EXPECT_EQ(alone[1][0].sums.size(), 6U);
    // XT_SUMS reads and digests the files without leaving any in the directory.
    EXPECT_TRUE(alone[1][0].files.empty());
    // To standard output the files of project 8 follow one another with nothing between them; the
    // NUL at the end of b.mac is gone as well.
    EXPECT_TRUE(alone[2][0].out == textrule(big) + "NOP\n");
    EXPECT_TRUE(p.sums.empty());
}

// The emulator's tape with 9-character names: every file under its own name, no clash.
// --text=auto turns the emulator's text files back and leaves its binary files byte for byte,
// in both its layouts: every file comes back as the host file it was written from.
TEST(RescueRealTape, TextByContent)
{
    for (const char *name : {"simh_dos11", "simh_padded"}) {
        fs::path tape = fs::path(KELMOR_FIXTURES) / (std::string(name) + ".tap");
        // Skipping ends the whole test, so if the first image is absent the second is not tried
        // either.
        if (!fs::exists(tape))
            GTEST_SKIP() << "no real tape image at " << tape << " (../shared is absent)";
        TempDir dir;
        Result r =
            runkelmor({"--long-names", "--text=auto", "-x", "1,1", "--quiet", "-f", tape.string()},
                      dir.path());
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.err, "") << name;
        // Goes by the host files kept beside the image: each must have been extracted with the
        // same bytes. A surplus file from the tape would not be noticed here.
        for (const auto &e : fs::directory_iterator(tape.parent_path() / name))
            EXPECT_EQ(getfile(dir / e.path().filename()), getfile(e.path())) << e.path();
    }
}

TEST(RescueRealTape, EmulatorsNineCharacterNames)
{
    fs::path tape = fs::path(KELMOR_FIXTURES) / "simh_dos11.tap";
    if (!fs::exists(tape))
        GTEST_SKIP() << "no real tape image at " << tape << " (../shared is absent)";
    TempDir dir;
    // Names the types that hold text, mac and b; the sav, bin and obj files must come out as
    // stored.
    Result r = runkelmor({"--long-names", "--text=mac,b", "-x", "1", "1", "-f", tape.string()},
                         dir.path());
    EXPECT_EQ(r.out, summary(6, 24));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const fs::path in = tape.parent_path() / "simh_dos11";
    // Each is compared with the host file of the same name, so a name cut to six characters fails
    // as well, because its file would be missing.
    for (const char *f :
         {"prog14.sav", "big.bin", "example1.mac", "example2.mac", "a.b", "tiny14.obj"})
        EXPECT_EQ(getfile(dir / f), getfile(in / f)) << f;
}

} // namespace
