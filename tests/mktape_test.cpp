// kelmor-mktape as its users run it: tapes written from host files and read back by kelmor, the
// header's bytes against bytes written out by hand, and every refusal leaving nothing behind.
#include "runbin.h"
#include "tapeimg.h"

#include <gtest/gtest.h>

#include <map>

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

// The files of dir and their bytes, directories shown as "<dir>".
Files contents(const fs::path &dir)
{
    Files f;
    for (const auto &e : fs::directory_iterator(dir))
        f[e.path().filename().string()] = e.is_regular_file() ? getfile(e.path()) : "<dir>";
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
                "kelmor-mktape: nosuch: cannot create a temporary file: No such file or "
                "directory\n"},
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

TEST(MkTape, UnwritableDirectoryLeavesNothing)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "running as root, which may write into a read-only directory";
    TempDir dir;
    putfile(dir / "a.mac", "A\n");
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    Result r = mktape({"-o", "t.tap", "a.mac"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kelmor-mktape: .: cannot create a temporary file: Permission denied\n");
    EXPECT_EQ(contents(dir.path()), (Files{{"a.mac", "A\n"}}));
}

TEST(MkTape, HelpAndVersion)
{
    TempDir dir;
    Result r = mktape({"--help"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: kelmor-mktape -o IMAGE ", 0), 0U) << r.out;
    r = mktape({"--version"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "kelmor-mktape " KELMOR_VERSION "\n");
}

} // namespace
