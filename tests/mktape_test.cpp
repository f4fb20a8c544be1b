// kelmor-mktape as its users run it: tapes written from host files and read back by kelmor, the
// header's bytes against bytes written out by hand, and every refusal leaving nothing behind.
#include "runbin.h"
#include "tapeimg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <climits>
#include <ctime>
#include <stdlib.h>
#include <sys/stat.h>

using img::pattern;

namespace {

using Files = std::map<std::string, std::string>;

Result mktape(const std::vector<std::string> &args, const fs::path &dir, const Spawn &how = {})
{
    return runprog(KELMOR_MKTAPE, args, dir, how);
}

// The files of dir and their bytes; directories shown as "<dir>", links as "-> " and where they
// lead, anything else as "<other>".
Files contents(const fs::path &dir)
{
    Files f;
    for (const auto &e : fs::directory_iterator(dir))
        f[e.path().filename().string()] = e.is_symlink() ? "-> " + fs::read_symlink(e).string()
                                          : e.is_regular_file() ? getfile(e.path())
                                          : e.is_directory()    ? "<dir>"
                                                                : "<other>";
    return f;
}

// What kelmor gives back of a file written on the tape: its bytes, the last record filled up to
// 512 with zero bytes.
std::string filled(std::string s)
{
    s.resize((s.size() + 511) / 512 * 512, '\0');
    return s;
}

TEST(MkTape, RoundTripGivesBackEveryFileOfEveryOwner)
{
    TempDir in;
    TempDir out;
    const std::size_t sizes[] = {0, 1, 13, 14, 15, 511, 512, 513, 8193};
    std::vector<std::string> args = {"-o", (out / "t.tap").string()};
    std::string listing;
    std::string owner; // the last one logged
    Files own12;
    Files own34;
    long long recs = 1; // the second tape mark at the end
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        std::string name = "f" + std::to_string(sizes[i]) + ".dat";
        putfile(in / name, pattern(sizes[i]));
        bool other = i % 3 == 2; // every third file belongs to [3,4]
        std::string uic = other ? "3,4" : "1,2";
        args.insert(args.end(), {"-u", uic, (in / name).string()});
        if (uic != owner)
            listing += "UIC = [" + uic + "]\r\n";
        owner = uic;
        listing += "Tape = t.tap,  File = " + name + ",  UIC = [" + uic + "]\r\n";
        (other ? own34 : own12)[name] = filled(pattern(sizes[i]));
        recs += 2 + static_cast<long long>((sizes[i] + 511) / 512);
    }
    Result w = mktape(args, out.path());
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.out, "");
    EXPECT_EQ(w.err, "");

    Result r = runkelmor({"-u", "-v", "-x", "1", "2", "-f", "t.tap"}, out.path());
    EXPECT_EQ(r.out, listing + summary(static_cast<long long>(std::size(sizes)), recs));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    own12["t.tap"] = getfile(out / "t.tap");
    EXPECT_EQ(contents(out.path()), own12);

    TempDir out34;
    r = runkelmor({"-x", "3", "4", "-f", (out / "t.tap").string()}, out34.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(contents(out34.path()), own34);
}

TEST(MkTape, TextGetsCrLfAndBytesStayAsTheyAre)
{
    TempDir dir;
    // A CR that ends one block read and the LF that begins the next are already a pair.
    const std::string big = std::string(128 * 1024 - 1, 'x') + "\r\ny\n";
    putfile(dir / "a.txt", "a\nb\r\nc\n\n\rd");
    putfile(dir / "big.txt", big);
    putfile(dir / "b.bin", "a\nb\r\n");
    Result w = mktape({"-o", "t.tap", "-a", "a.txt", "big.txt", "-b", "b.bin", "-a", "a.txt=c.txt"},
                      dir.path());
    ASSERT_EQ(w.status, 0) << w.err;
    TempDir out;
    Result r = runkelmor({"-x", "1", "1", "-f", (dir / "t.tap").string()}, out.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(contents(out.path()),
              (Files{{"a.txt", filled("a\r\nb\r\nc\r\n\r\n\rd")},
                     {"big.txt", filled(std::string(128 * 1024 - 1, 'x') + "\r\ny\r\n")},
                     {"b.bin", filled("a\nb\r\n")},
                     {"c.txt", filled("a\r\nb\r\nc\r\n\r\n\rd")}}));
}

struct HdrCase {
    const char *name;
    std::vector<std::string> opts; // before the file
    const char *file;              // FILE[=NAME.TYP]
    std::string bytes;             // the header record's 14 bytes
};

void PrintTo(const HdrCase &c, std::ostream *os)
{
    *os << c.name;
}

class Header : public ::testing::TestWithParam<HdrCase>
{
};

TEST_P(Header, HoldsNameTypeUicProtectionAndDate)
{
    TempDir dir;
    putfile(dir / "test.mac", "x");
    // Its own date, for the rows that take it: 2026-12-20 at noon, local time.
    std::tm tm = {};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 20;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    fs::last_write_time(dir / "test.mac",
                        std::chrono::file_clock::from_sys(
                            std::chrono::system_clock::from_time_t(std::mktime(&tm))));
    std::vector<std::string> args = {"-o", "t.tap"};
    args.insert(args.end(), GetParam().opts.begin(), GetParam().opts.end());
    args.emplace_back(GetParam().file);
    Result w = mktape(args, dir.path());
    ASSERT_EQ(w.status, 0) << w.err;
    std::string tape = getfile(dir / "t.tap");
    ASSERT_GE(tape.size(), 22U);
    EXPECT_EQ(tape.substr(0, 4), img::cnt(14));
    EXPECT_EQ(tape.substr(4, 14), GetParam().bytes);
    EXPECT_EQ(tape.substr(18, 4), img::cnt(14));
}

// TEST.MAC is DB 7D 00 7D 6B 51; [1,2] is programmer 2, project 1; 233 octal is 9B; $9 is
// 27 * 1600 + 39 * 40 = 44760, D8 AE.
std::string hdr(const char *date, const char *prot = "\x9B\x00")
{
    return std::string("\xDB\x7D\x00\x7D\x6B\x51\x02\x01", 8) + std::string(prot, 2) +
           std::string(date, 2) + std::string(2, '\0');
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, Header,
    ::testing::Values(
        HdrCase{"FirstDay", {"-u", "1,2", "-d", "1970-01-01"}, "test.mac", hdr("\x01\x00")},
        HdrCase{"LastDayShown", {"-u", "1,2", "-d", "1999-12-31"}, "test.mac", hdr("\xB5\x72")},
        HdrCase{"Year2000MovesBack28Years", // 1972-01-01: 2001
                {"-u", "1,2", "-d", "2000-01-01"},
                "test.mac",
                hdr("\xD1\x07")},
        HdrCase{"TodayMovesBack28Years", // 1998-12-20: 28354
                {"-u", "1,2", "-d", "2026-12-20"},
                "test.mac",
                hdr("\xC2\x6E")},
        HdrCase{"Year2028MovesBack56Years", // 1972-02-29: 2060
                {"-u", "1,2", "-d", "2028-02-29"},
                "test.mac",
                hdr("\x0C\x08")},
        HdrCase{"OwnModificationDate", {"-u", "1,2"}, "test.mac", hdr("\xC2\x6E")},
        HdrCase{"Year2100IsNoLeapYear", // 1999-03-01, like 2100 a year that begins on a Friday
                {"-u", "1,2", "-d", "2100-03-01"},
                "test.mac",
                hdr("\x84\x71")},
        HdrCase{"LastDayOf2100", {"-u", "1,2", "-d", "2100-12-31"}, "test.mac", hdr("\xB5\x72")},
        HdrCase{"Year2400IsALeapYear", // 1972-02-29
                {"-u", "1,2", "-d", "2400-02-29"},
                "test.mac",
                hdr("\x0C\x08")},
        HdrCase{"NoDate", {"-u", "1,2", "-d", "none"}, "test.mac", hdr("\x00\x00")},
        HdrCase{"Before1970", {"-u", "1,2", "-d", "1969-12-31"}, "test.mac", hdr("\x00\x00")},
        HdrCase{"ProtectionOctal",
                {"--uic=1,2", "-p", "377", "--date=none"},
                "test.mac",
                hdr("\x00\x00", "\xFF\x00")},
        HdrCase{"NameGivenInUpperCase",
                {"-u", "1,2", "-p", "0", "-d", "none"},
                "test.mac=TEST.MAC",
                hdr("\x00\x00", "\x00\x00")},
        HdrCase{"LastLettersOfTheAlphabet", // XYZ: 24 * 1600 + 25 * 40 + 26 = 39426, 02 9A
                {"-u", "1,2", "-d", "none"},
                "test.mac=XYZ.MAC",
                std::string("\x02\x9A\x00\x00\x6B\x51\x02\x01\x9B\x00\x00\x00\x00\x00", 14)},
        HdrCase{"NineCharacterName", // REPORT1: 1 is 31 * 1600 = 49600, C0 C1 in bytes 12, 13
                {"--long-names", "-u", "1,2", "-d", "none"},
                "test.mac=REPORT1.TXT",
                std::string("\x58\x71\xA4\x60\xD4\x80\x02\x01\x9B\x00\x00\x00\xC0\xC1", 14)},
        HdrCase{"SixCharactersWithLongNames",
                {"--long-names", "-u", "1,2", "-d", "none"},
                "test.mac",
                hdr("\x00\x00")},
        HdrCase{"DollarAndDigitsNoType",
                {"-u", "255,0", "-d", "none"},
                "test.mac=$9",
                std::string("\xD8\xAE\x00\x00\x00\x00\x00\xFF\x9B\x00\x00\x00\x00\x00", 14)}),
    [](const auto &info) { return std::string(info.param.name); });

struct Refusal {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string err;
};

void PrintTo(const Refusal &c, std::ostream *os)
{
    *os << c.name;
}

class Refuses : public ::testing::TestWithParam<Refusal>
{
};

// The directory holds a.mac, b.mac, an old image t.tap and a directory sub; whatever is refused
// or fails, it holds just that afterwards: no temporary file, the old image as it was.
TEST_P(Refuses, WritingNothing)
{
    TempDir dir;
    putfile(dir / "a.mac", "A\n");
    putfile(dir / "b.mac", "B\n");
    putfile(dir / "t.tap", "OLD IMAGE");
    fs::create_directory(dir / "sub");
    fs::create_symlink("nowhere", dir / "gone.tap");
    fs::create_symlink("loop.tap", dir / "loop.tap");
    const Files before = contents(dir.path());
    Result r = mktape(GetParam().args, dir.path());
    EXPECT_EQ(r.status, GetParam().status);
    EXPECT_EQ(r.err, GetParam().err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(contents(dir.path()), before);
}

const std::string NAMERULE = ": not a DOS-11 name: 1 to 6 letters, digits or $, then optionally a "
                             "period and up to 3 more; give one with FILE=NAME.TYP\n";
const std::string HELPME = " (see kelmor-mktape --help)\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, Refuses,
    ::testing::Values(
        Refusal{"LongName",
                {"-o", "t.tap", "a.mac=ABCDEFG.MAC"},
                2,
                "kelmor-mktape: a.mac=ABCDEFG.MAC" + NAMERULE},
        Refusal{"TenCharactersWithLongNames",
                {"--long-names", "-o", "t.tap", "a.mac=ABCDEFGHIJ.MAC"},
                2,
                "kelmor-mktape: a.mac=ABCDEFGHIJ.MAC: not a DOS-11 name: 1 to 9 letters, digits or "
                "$, then optionally a period and up to 3 more; give one with FILE=NAME.TYP\n"},
        Refusal{"SameNineCharactersTwice",
                {"--long-names", "-o", "t.tap", "a.mac=EXAMPLE1.MAC", "b.mac=EXAMPLE1.MAC"},
                2,
                "kelmor-mktape: b.mac=EXAMPLE1.MAC: EXAMPLE1.MAC is on the tape already, from "
                "a.mac=EXAMPLE1.MAC: kelmor would extract one over the other; give one another "
                "name with FILE=NAME.TYP\n"},
        Refusal{"AppendToStandardOutput",
                {"--append", "-o", "-", "a.mac"},
                2,
                "kelmor-mktape: standard output: not a file: --append adds to a tape image file\n"},
        Refusal{
            "AppendToAnImageThatIsNone", // "OLD " is a count of 541346895
            {"--append", "-o", "t.tap", "a.mac"},
            2,
            "kelmor-mktape: t.tap: record 1 at byte 0: tape image ends inside the record's data "
            "(5 of 541346895 bytes): not added to\n"},
        Refusal{"LongType",
                {"-o", "t.tap", "a.mac=A.MACR"},
                2,
                "kelmor-mktape: a.mac=A.MACR" + NAMERULE},
        Refusal{"OtherCharacter",
                {"-o", "t.tap", "a.mac", "b.mac=A-B.MAC"},
                2,
                "kelmor-mktape: b.mac=A-B.MAC" + NAMERULE},
        Refusal{"EmptyName",
                {"-o", "t.tap", "a.mac=.MAC", "b.mac="},
                2,
                "kelmor-mktape: a.mac=.MAC" + NAMERULE + "kelmor-mktape: b.mac=" + NAMERULE},
        Refusal{"SameNameTwice",
                {"-o", "t.tap", "a.mac", "-u", "3,4", "b.mac=A.mac"},
                2,
                "kelmor-mktape: b.mac=A.mac: A.mac is on the tape already, from a.mac: kelmor "
                "would extract one over the other; give one another name with FILE=NAME.TYP\n"},
        Refusal{"SameNameWithAnotherTypeBetween",
                {"-o", "t.tap", "a.mac", "a.mac=A.TXT", "b.mac=A.MAC"},
                2,
                "kelmor-mktape: b.mac=A.MAC: A.MAC is on the tape already, from a.mac: kelmor "
                "would extract one over the other; give one another name with FILE=NAME.TYP\n"},
        Refusal{"MissingFile",
                {"-o", "t.tap", "a.mac", "c.mac"},
                2,
                "kelmor-mktape: c.mac: cannot open: No such file or directory\n"},
        Refusal{"Directory", {"-o", "t.tap", "sub"}, 2, "kelmor-mktape: sub: is a directory\n"},
        Refusal{"ImageIsAnInput",
                {"-o", "./t.tap", "a.mac", "t.tap"},
                2,
                "kelmor-mktape: t.tap: is the tape image being written\n"},
        Refusal{
            "ImageIsADirectory", {"-o", "sub", "a.mac"}, 2, "kelmor-mktape: sub: is a directory\n"},
        Refusal{"ReadError",
                {"-o", "t.tap", "a.mac", "/proc/self/mem=MEM.BIN"},
                1,
                "kelmor-mktape: /proc/self/mem: read error: Input/output error\n"},
        Refusal{"NoTargetDirectory",
                {"-o", "nosuch/t.tap", "a.mac"},
                1,
                "kelmor-mktape: nosuch/t.tap: cannot create a temporary file beside it: No such "
                "file or directory\n"},
        Refusal{"DanglingLink",
                {"-o", "gone.tap", "a.mac"},
                2,
                "kelmor-mktape: gone.tap: a link that leads to nothing (No such file or "
                "directory): not written through\n"},
        Refusal{"LinkLoop",
                {"-o", "loop.tap", "a.mac"},
                2,
                "kelmor-mktape: loop.tap: a link that leads to nothing (Too many levels of "
                "symbolic links): not written through\n"},
        Refusal{"EmptyImageName",
                {"-o", "", "a.mac"},
                2,
                "kelmor-mktape: -o '': an empty name names no tape image" + HELPME},
        Refusal{"UnknownLetterAfterAValue",
                {"-o", "t.tap", "-u", "1,2", "-za", "a.mac"},
                2,
                "kelmor-mktape: -z: unknown option" + HELPME},
        Refusal{"UnknownLetterFirst",
                {"-xa", "-o", "t.tap", "a.mac"},
                2,
                "kelmor-mktape: -x: unknown option" + HELPME},
        Refusal{"UnknownLongOptionWithValue",
                {"-o", "t.tap", "--frob=1", "a.mac"},
                2,
                "kelmor-mktape: --frob: unknown option" + HELPME},
        Refusal{"OtherCharacterInType",
                {"-o", "t.tap", "a.mac=A.M-C"},
                2,
                "kelmor-mktape: a.mac=A.M-C" + NAMERULE},
        Refusal{"NoLeapDayIn2100",
                {"-o", "t.tap", "-d", "2100-02-29", "a.mac"},
                2,
                "kelmor-mktape: -d 2100-02-29: not a date: YYYY-MM-DD or none" + HELPME},
        Refusal{"DateWithoutItsDashes",
                {"-o", "t.tap", "-d", "2025-01x01", "a.mac"},
                2,
                "kelmor-mktape: -d 2025-01x01: not a date: YYYY-MM-DD or none" + HELPME},
        Refusal{"ProtectionNotOctal",
                {"-o", "t.tap", "-p", "8", "a.mac"},
                2,
                "kelmor-mktape: -p 8: not a protection code: an octal number 0 to 377" + HELPME},
        Refusal{"FullDevice",
                {"-o", "/dev/full", "a.mac"},
                1,
                "kelmor-mktape: /dev/full: cannot write: No space left on device\n"},
        Refusal{"NoImage",
                {"a.mac"},
                2,
                "kelmor-mktape: no tape image to write: name one with -o IMAGE" + HELPME},
        Refusal{"NoFiles",
                {"-o", "t.tap", "-u", "1,2"},
                2,
                "kelmor-mktape: no files to write: name at least one FILE" + HELPME},
        Refusal{"BadUic",
                {"-o", "t.tap", "-u", "1,256", "a.mac"},
                2,
                "kelmor-mktape: -u 1,256: not a UIC: PROJ,PROG, two numbers 0 to 255" + HELPME},
        Refusal{"BadProtection",
                {"-o", "t.tap", "-p", "400", "a.mac"},
                2,
                "kelmor-mktape: -p 400: not a protection code: an octal number 0 to 377" + HELPME},
        Refusal{"BadDate",
                {"-o", "t.tap", "-d", "2025-02-29", "a.mac"},
                2,
                "kelmor-mktape: -d 2025-02-29: not a date: YYYY-MM-DD or none" + HELPME},
        Refusal{"UnknownOption",
                {"-o", "t.tap", "--frob", "a.mac"},
                2,
                "kelmor-mktape: --frob: unknown option" + HELPME},
        Refusal{"MissingValue", {"a.mac", "-o"}, 2, "kelmor-mktape: -o: needs a value" + HELPME}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(MkTape, RefusesATerminal)
{
    int pty = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(pty, 0);
    ASSERT_EQ(grantpt(pty), 0);
    ASSERT_EQ(unlockpt(pty), 0);
    std::string tty = ptsname(pty);
    TempDir dir;
    putfile(dir / "a.mac", "A\n");
    Result r = mktape({"-o", "-", "a.mac"}, dir.path(), {.out = tty.c_str()});
    close(pty);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kelmor-mktape: standard output is a terminal: name a file with -o IMAGE\n");
}

TEST(MkTape, WritesToStandardOutputAndReplacesAnImageWhole)
{
    TempDir dir;
    putfile(dir / "a.mac", "A\n");
    Result r = mktape({"-o", "-", "-d", "none", "a.mac"}, dir.path());
    EXPECT_EQ(r.status, 0);
    putfile(dir / "t.tap", "OLD IMAGE");
    fs::permissions(dir / "t.tap",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(mktape({"-o", "t.tap", "-d", "none", "a.mac"}, dir.path()).status, 0);
    EXPECT_EQ(getfile(dir / "t.tap"), r.out);
    // A.MAC of [1,1], protection 233, no date; its bytes in one record; two tape marks.
    EXPECT_EQ(r.out, img::record(std::string(
                         "\x40\x06\x00\x00\x6B\x51\x01\x01\x9B\x00\x00\x00\x00\x00", 14)) +
                         img::record(filled("A\n")) + img::mark() + img::mark());
    EXPECT_EQ(fs::status(dir / "t.tap").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// The image's name is followed through its links: the file at their end gets the new tape and
// the links stay links, also one to /proc/self/fd/1 where standard output is a regular file; a
// pipe at their end is written in place.
TEST(MkTape, WritesThroughLinksToTheFileTheyLeadTo)
{
    TempDir dir;
    putfile(dir / "a.mac", "A\n");
    fs::create_directory(dir / "real");
    putfile(dir / "real" / "t.tap", "OLD IMAGE");
    fs::create_symlink("real/t.tap", dir / "link.tap");
    fs::create_symlink("/proc/self/fd/1", dir / "out.tap");
    const std::vector<std::string> files = {"-d", "none", "a.mac"};
    std::string tape = mktape({"-o", "-", "-d", "none", "a.mac"}, dir.path()).out;
    ASSERT_FALSE(tape.empty());

    std::vector<std::string> args = {"-o", "link.tap"};
    args.insert(args.end(), files.begin(), files.end());
    EXPECT_EQ(mktape(args, dir.path()).status, 0);
    EXPECT_EQ(getfile(dir / "real" / "t.tap"), tape);
    EXPECT_EQ(fs::read_symlink(dir / "link.tap"), "real/t.tap");

    args[1] = "out.tap";
    const std::string got = (dir / "got.tap").string();
    Result r = mktape(args, dir.path(), {.out = got.c_str()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(getfile(dir / "got.tap"), tape);
    EXPECT_EQ(fs::read_symlink(dir / "out.tap"), "/proc/self/fd/1");

    r = runprog("/bin/sh", {"-c", "\"$0\" -o out.tap -d none a.mac | cat", KELMOR_MKTAPE},
                dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, tape);
    EXPECT_EQ(contents(dir.path()).size(), 5U); // a.mac, real, link.tap, out.tap, got.tap
}

// A name as long as the directory allows: the temporary file beside it gets a shorter one.
TEST(MkTape, LongImageName)
{
    TempDir dir;
    putfile(dir / "a.mac", "A\n");
    const std::string name(NAME_MAX, 'i');
    Result r = mktape({"-o", name, "a.mac"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    Files got = contents(dir.path());
    EXPECT_EQ(got.size(), 2U);
    EXPECT_EQ(got[name].size(), 22U + 520U + 8U);
}

// Each FIFO is opened only when its turn comes, as cat does, so one program can write them one
// after the other; one that is gone by then fails the run and leaves the old image as it was.
TEST(MkTape, ReadsFifosInTurn)
{
    TempDir dir;
    const std::string x = pattern(200000); // more than a pipe holds: its writer waits for it
    putfile(dir / "x", x);                 // to be read
    putfile(dir / "y", pattern(700));
    putfile(dir / "t.tap", "OLD IMAGE");
    ASSERT_EQ(mkfifo((dir / "a.f").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((dir / "b.f").c_str(), 0600), 0);
    Result r = runprog("/bin/sh",
                       {"-c",
                        "(cat x > a.f; cat y > b.f) & exec timeout 20 \"$0\" -o t.tap a.f=A "
                        "b.f=B.BIN",
                        KELMOR_MKTAPE},
                       dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    TempDir out;
    Result k = runkelmor({"-x", "1", "1", "-f", (dir / "t.tap").string()}, out.path());
    EXPECT_EQ(k.status, 0);
    EXPECT_EQ(contents(out.path()), (Files{{"a.", filled(x)}, {"b.bin", filled(pattern(700))}}));

    // The writer of a.f removes b.f before it writes: b.f cannot be opened in its turn, and the
    // run fails.
    putfile(dir / "t.tap", "OLD IMAGE");
    r = runprog("/bin/sh",
                {"-c",
                 "(exec 3>a.f; rm b.f; cat x >&3) & exec timeout 20 \"$0\" -o t.tap a.f=A "
                 "b.f=B.BIN",
                 KELMOR_MKTAPE},
                dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kelmor-mktape: b.f: cannot open: No such file or directory\n");
    EXPECT_EQ(contents(dir.path()),
              (Files{{"a.f", "<other>"}, {"t.tap", "OLD IMAGE"}, {"x", x}, {"y", pattern(700)}}));
}

// Stopped while it copies a FIFO, or by a file-size limit, the writer removes its temporary file
// and leaves the old image as it was.
TEST(MkTape, StoppedOrCutShortLeavesNothing)
{
    TempDir dir;
    putfile(dir / "a.mac", "A\n");
    const Files before = {{"a.mac", "A\n"}, {"t.tap", "OLD IMAGE"}};
    for (const char *sig : {"TERM", "QUIT", "INT", "HUP"}) {
        putfile(dir / "t.tap", "OLD IMAGE");
        ASSERT_EQ(mkfifo((dir / "a.f").c_str(), 0600), 0);
        // Once the shell has opened the FIFO, the writer has opened it too, in its turn after
        // a.mac: the temporary file is there, and the writer waits for more bytes.
        Result r =
            runprog("/bin/sh",
                    {"-c",
                     "ulimit -c 0; \"$0\" -o t.tap a.mac a.f=A.BIN & exec 3>a.f; echo x >&3; "
                     "kill -" +
                         std::string(sig) + " $!; wait $!; echo $?",
                     KELMOR_MKTAPE},
                    dir.path());
        fs::remove(dir / "a.f");
        EXPECT_NE(r.out, "0\n") << sig;
        EXPECT_EQ(contents(dir.path()), before) << sig;
    }

    putfile(dir / "big.bin", pattern(300000));
    Result r = mktape({"-o", "t.tap", "big.bin"}, dir.path(), {.fsize = 100000});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kelmor-mktape: t.tap: cannot write: File too large\n");
    fs::remove(dir / "big.bin");
    EXPECT_EQ(contents(dir.path()), before);
}

TEST(MkTape, NewImageTakesTheUmask)
{
    TempDir dir;
    putfile(dir / "a.mac", "A\n");
    ASSERT_EQ(mktape({"-o", "t.tap", "a.mac"}, dir.path(), {.mask = 027}).status, 0);
    EXPECT_EQ(fs::status(dir / "t.tap").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// Names are told apart by their type too.
TEST(MkTape, SameNameOtherTypeIsAnotherFile)
{
    TempDir dir;
    putfile(dir / "a.mac", "A\n");
    ASSERT_EQ(mktape({"-o", "t.tap", "a.mac", "a.mac=A.TXT"}, dir.path()).status, 0);
    TempDir out;
    EXPECT_EQ(runkelmor({"-x", "1", "1", "-f", (dir / "t.tap").string()}, out.path()).status, 0);
    EXPECT_EQ(contents(out.path()), (Files{{"a.mac", filled("A\n")}, {"a.txt", filled("A\n")}}));
}

// Names of 7 to 9 characters, with --long-names: written, and where two agree in their first six
// characters and their type, a warning, as a reader of six-character names sees one name.  Text
// written with -a comes back byte for byte with --text.
TEST(MkTape, LongNamesAndTextGiveBackTheHostFiles)
{
    TempDir in;
    const Files host = {
        {"report1.txt", "first line\nsecond line\n"},
        {"report2.txt", "no line end at the end"},
        {"a.b", "a lone \r stays\n\tand tabs\n"},
        {"empty.mac", ""},
        {"big.mac",
         [] {
             std::string s;
             for (int i = 0; i < 20000; ++i)
                 s += "        MOV     R" + std::to_string(i % 6) + ",-(SP)\n";
             return s;
         }()},
        {"endcr.txt", "ends in a CR\r"},
    };
    std::vector<std::string> args = {"--long-names", "-o", "t.tap", "-a"};
    for (const auto &[name, bytes] : host) {
        putfile(in / name, bytes);
        args.push_back(name);
    }
    Result w = mktape(args, in.path());
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.err, "kelmor-mktape: report2.txt: agrees with report1.txt in its first six "
                     "characters and its type: a reader of six-character names sees one name "
                     "for both; written all the same\n");
    TempDir out;
    Result r = runkelmor({"--long-names", "--text", "-x", "1", "1", "-f", (in / "t.tap").string()},
                         out.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(contents(out.path()), host);
}

// What --append keeps of the old image: every entry up to the tape mark after its last file's
// data, byte for byte; the new files and two tape marks follow.
TEST(MkTape, AppendKeepsTheOldFilesByteForByte)
{
    TempDir dir;
    putfile(dir / "a.mac", "A\n");
    putfile(dir / "b.bin", pattern(700));
    // An image of its own: a file whose record was read with an error, a gap, three tape marks.
    const std::string old =
        img::header("old", "dat", 1, 1) + img::badrec(pattern(512)) + img::gap() + img::mark();
    putfile(dir / "t.tap", old + img::mark() + img::mark());
    Result r = mktape({"--append", "-o", "t.tap", "-d", "none", "-b", "b.bin"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    std::string tape = getfile(dir / "t.tap");
    std::string added = mktape({"-o", "-", "-d", "none", "-b", "b.bin"}, dir.path()).out;
    EXPECT_EQ(tape, old + added);

    // Appending again adds after the last file, not after the marks that end the tape.
    r = mktape({"--append", "-o", "t.tap", "-d", "none", "a.mac"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    std::string more = mktape({"-o", "-", "-d", "none", "a.mac"}, dir.path()).out;
    EXPECT_EQ(getfile(dir / "t.tap"), old + added.substr(0, added.size() - 4) + more);
    Result k = runkelmor({"-v", "-f", "t.tap"}, dir.path());
    EXPECT_EQ(k.out, "Tape = t.tap,  File = old.dat,  UIC = [1,1]\r\n"
                     "Tape = t.tap,  File = b.bin,  UIC = [1,1]\r\n"
                     "Tape = t.tap,  File = a.mac,  UIC = [1,1]\r\n" +
                         summary(3, 11));
    EXPECT_EQ(k.status, 1); // the record read with an error on the original tape

    // A new image where there was none.
    r = mktape({"--append", "-o", "new.tap", "-d", "none", "a.mac"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(getfile(dir / "new.tap"), more);
}

// Onto the emulator's tapes, both layouts: their files stay as they are, listed after.
TEST(MkTape, AppendOntoTheEmulatorsTapes)
{
    for (const char *name : {"simh_dos11.tap", "simh_padded.tap"}) {
        fs::path tape = fs::path(KELMOR_FIXTURES) / name;
        if (!fs::exists(tape))
            GTEST_SKIP() << "no real tape image at " << tape << " (../shared is absent)";
        TempDir dir;
        const std::string old = getfile(tape);
        putfile(dir / "t.tap", old);
        putfile(dir / "new.mac", "NEW\n");
        Result r = mktape({"--append", "--long-names", "-o", "t.tap", "-u", "1,1", "-d",
                           "1998-12-20", "-a", "new.mac"},
                          dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::string tape2 = getfile(dir / "t.tap");
        // The old part is the image but the two tape marks after its last file's mark.
        const std::size_t keep = old.size() - 8;
        EXPECT_EQ(tape2.substr(0, keep), old.substr(0, keep)) << name;
        Result k = runkelmor({"--long-names", "--list", "--quiet", "-f", "t.tap"}, dir.path());
        EXPECT_EQ(k.status, 0);
        EXPECT_EQ(k.out.substr(k.out.rfind('<')),
                  "<233> [1,1]    1998-12-20      1     512  new.mac\n");
        EXPECT_EQ(std::count(k.out.begin(), k.out.end(), '\n'), 7) << k.out;
    }
}

// What cannot be added to is refused, and the image stays as it was.
TEST(MkTape, AppendRefusesWhatItCannotKeep)
{
    const std::string file = img::header("old", "dat", 1, 1) + img::record(pattern(512));
    struct {
        const char *name;
        std::string image;
        std::string err;
    } const cases[] = {
        {"NoTapeMarkAfterTheLastFile", file,
         "kelmor-mktape: t.tap: no tape mark after its last file: not added to\n"},
        {"BrokenRecord", file + img::cnt(5) + "hello" + img::cnt(6) + img::mark(),
         "kelmor-mktape: t.tap: record 3 at byte 542: trailing count differs from leading count "
         "5: 6 at byte 551, 0 at byte 552 after a filler byte: not added to\n"},
        {"UnknownMarker", file + img::cnt(0xFF000001) + img::mark(),
         "kelmor-mktape: t.tap: record 3 at byte 542: unknown tape image marker 0xFF000001: not "
         "added to\n"},
        {"LongRecord", file + img::record(pattern(9000)) + img::mark(),
         "kelmor-mktape: t.tap: record 3 at byte 542: a record of 9000 bytes, longer than 8192: "
         "not added to\n"},
        {"CutRecord", file + img::cnt(512) + pattern(100),
         "kelmor-mktape: t.tap: record 3 at byte 542: tape image ends inside the record's data "
         "(100 of 512 bytes): not added to\n"},
        {"SameName", file + img::mark() + img::header("a", "mac", 3, 4) + img::mark(),
         "kelmor-mktape: a.mac: a.mac is on the tape already: kelmor would extract one over the "
         "other; give it another name with FILE=NAME.TYP\n"},
    };
    for (const auto &c : cases) {
        TempDir dir;
        putfile(dir / "a.mac", "A\n");
        putfile(dir / "t.tap", c.image);
        Result r = mktape({"--append", "-o", "t.tap", "a.mac"}, dir.path());
        EXPECT_EQ(r.status, 2) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(contents(dir.path()), (Files{{"a.mac", "A\n"}, {"t.tap", c.image}})) << c.name;
    }
}

TEST(MkTape, UnwritableDirectoryLeavesNothing)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "running as root, which may write into a read-only directory";
    TempDir dir;
    putfile(dir / "a.mac", "A\n");
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    Result r = mktape({"-o", "t.tap", "a.mac"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kelmor-mktape: t.tap: cannot create a temporary file beside it: Permission "
                     "denied\n");
    EXPECT_EQ(contents(dir.path()), (Files{{"a.mac", "A\n"}}));
}

TEST(MkTape, HelpAndVersion)
{
    TempDir dir;
    Result r = mktape({"--help"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: kelmor-mktape [--append] [--long-names] -o IMAGE ", 0), 0U)
        << r.out;
    r = mktape({"--version"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "kelmor-mktape " KELMOR_VERSION "\n");
}

} // namespace
