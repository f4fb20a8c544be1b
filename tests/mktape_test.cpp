// kelmor-mktape as its users run it: tapes written from host files and read back by kelmor, the
// header's bytes against bytes written out by hand, and every refusal leaving nothing behind.
#include "kelmor.h"
#include "mkrun.h"
#include "packimg.h"
#include "runbin.h"
#include "tapeimg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>

#include <climits>
#include <ctime>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

using img::pattern;

namespace {

using Files = std::map<std::string, std::string>;

Result mktape(const std::vector<std::string> &args, const fs::path &dir, const Spawn &how = {})
{
    return runprog(KELMOR_MKTAPE, args, dir, how);
}

// While one stands, the programs that the test starts have the shim preloaded: where notmp is
// set they see a file system that makes no temporary file without a name (as vfat, or an old
// network file system), so that the writer names its own beside the image; and their writes
// and syncs are logged.
class Shim
{
  public:
    explicit Shim(bool notmp = false) : log_(fs::temp_directory_path() / "kelmor-shim-XXXXXX")
    {
        std::string tmpl = log_.string();
        int fd = mkstemp(tmpl.data());
        if (fd >= 0)
            close(fd);
        log_ = tmpl;
        const char *asan = std::getenv("ASAN_OPTIONS");
        asan_ = asan != nullptr ? asan : "";
        setenv("LD_PRELOAD", KELMOR_SHIM, 1);
        setenv("KELMOR_SHIM_LOG", log_.c_str(), 1);
        if (notmp)
            setenv("KELMOR_SHIM_NOTMPFILE", "1", 1);
        // Under the sanitizers, their runtime then comes second.
        setenv("ASAN_OPTIONS",
               (asan_ + (asan_.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
    }
    Shim(const Shim &) = delete;
    Shim &operator=(const Shim &) = delete;
    ~Shim()
    {
        unsetenv("LD_PRELOAD");
        unsetenv("KELMOR_SHIM_LOG");
        unsetenv("KELMOR_SHIM_NOTMPFILE");
        if (asan_.empty())
            unsetenv("ASAN_OPTIONS");
        else
            setenv("ASAN_OPTIONS", asan_.c_str(), 1);
        fs::remove(log_);
    }
    // What was logged: a line for each call.
    std::string log() const
    {
        return getfile(log_);
    }
    // An unnamed temporary file was refused: the writer took the other way.
    bool refused() const
    {
        return log().find("notmpfile\n") != std::string::npos;
    }

  private:
    fs::path log_;
    std::string asan_;
};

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

// What the writer told, but the line that tells of the dates moved back, which the files made by
// a test today are written with.
std::string nolate(const std::string &err)
{
    return std::regex_replace(
        err, std::regex("kelmor-mktape: dates after 1999 are written [^\n]*\n"), "");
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
    EXPECT_EQ(nolate(w.err), "");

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
        // A UIC as kelmor shows it, and as its -x takes it.
        HdrCase{"UicInBrackets", {"-u", "[1,2]", "-d", "none"}, "test.mac", hdr("\x00\x00")},
        HdrCase{"UicWithBlanks", {"--uic=[ 1, 2 ]", "-d", "none"}, "test.mac", hdr("\x00\x00")},
        HdrCase{"LastDayAccepted", // 1999-12-31, like 9999 a year that begins on a Friday
                {"-u", "1,2", "-d", "9999-12-31"},
                "test.mac",
                hdr("\xB5\x72")},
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
        HdrCase{"HighestProgrammer",
                {"-u", "1,255", "-d", "none"},
                "test.mac",
                std::string("\xDB\x7D\x00\x7D\x6B\x51\xFF\x01\x9B\x00\x00\x00\x00\x00", 14)},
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
    EXPECT_EQ(nolate(r.err), GetParam().err);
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
        Refusal{"AppendToAnImageThatIsNone", // "OLD " is a count of 541346895
                {"--append", "-o", "t.tap", "a.mac"},
                2,
                "kelmor-mktape: t.tap: not a tape image in a layout kelmor reads (4-byte counts, "
                "padded or not, or TPC): first bytes 4f 4c 44 20 49 4d 41 47; nothing added to "
                "t.tap\n"},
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
        Refusal{"SameNameTwice", // of one owner, given again
                {"-o", "t.tap", "a.mac", "-u", "3,4", "-u", "[1,1]", "b.mac=A.mac"},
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
        Refusal{"EmptyTree",
                {"-o", "t.tap", "sub"},
                2,
                "kelmor-mktape: sub: a directory that holds no file, nor do its owners' "
                "directories\n"},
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
        Refusal{"ControlBytesInTheImageName", // quoted as ls quotes them for a terminal
                {"-o", "no\nsuch/t\033.tap", "a.mac"},
                1,
                "kelmor-mktape: 'no'$'\\n''such/t'$'\\033''.tap': cannot create a temporary "
                "file beside it: No such file or directory\n"},
        Refusal{"DanglingLink",
                {"-o", "gone.tap", "a.mac"},
                2,
                "kelmor-mktape: gone.tap: a link that leads to nothing (No such file or "
                "directory); nothing written through it\n"},
        Refusal{"LinkLoop",
                {"-o", "loop.tap", "a.mac"},
                2,
                "kelmor-mktape: loop.tap: a link that leads to nothing (Too many levels of "
                "symbolic links); nothing written through it\n"},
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
        Refusal{"DayBefore1970",
                {"-o", "t.tap", "-d", "1969-12-31", "a.mac"},
                2,
                "kelmor-mktape: -d 1969-12-31: not a date DOS-11 can hold: 1970-01-01 to "
                "9999-12-31" +
                    HELPME},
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
                "kelmor-mktape: -u 1,256: not a UIC: PROJ,PROG or [PROJ,PROG], two numbers 0 to "
                "255" +
                    HELPME},
        Refusal{"UicWithOneBracket",
                {"-o", "t.tap", "-u", "1,2]", "a.mac"},
                2,
                "kelmor-mktape: -u 1,2]: not a UIC: PROJ,PROG or [PROJ,PROG], two numbers 0 to "
                "255" +
                    HELPME},
        Refusal{"FormatAuto",
                {"--format=auto", "-o", "t.tap", "a.mac"},
                2,
                "kelmor-mktape: --format=auto: not a layout: simh or tpc" + HELPME},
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
    fs::create_symlink("/proc/self/fd/1", dir / "out.tap");
    Result r = mktape({"-o", "-", "a.mac"}, dir.path(), {.out = tty.c_str()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kelmor-mktape: standard output is a terminal: name a file with -o IMAGE\n");
    // Any name that leads to the run's own descriptor is that descriptor.
    r = mktape({"-o", "out.tap", "a.mac"}, dir.path(), {.out = tty.c_str()});
    close(pty);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kelmor-mktape: out.tap is a terminal: name a file with -o IMAGE\n");
}

// The old tape that a target holds, and what kelmor-mktape -d none a.mac writes: A.MAC of [1,1],
// protection 233, no date, its bytes in one record, two tape marks.
const std::string OLDTAPE = img::file("old", "mac", 1, 1, "OLD\n") + img::mark();
const std::string ATAPE =
    img::record(std::string("\x40\x06\x00\x00\x6B\x51\x01\x01\x9B\x00\x00\x00\x00\x00", 14)) +
    img::record(filled("A\n")) + img::mark() + img::mark();

// What an old tape becomes with a.mac added: all but the tape mark that ended it, then the new
// file and two tape marks.
std::string added(const std::string &old)
{
    return old.substr(0, old.size() - 4) + ATAPE;
}

// Writes a file as a sparse one: every aligned block of 4096 zero bytes is a hole.
void putsparse(const fs::path &p, const std::string &bytes)
{
    constexpr std::size_t blk = 4096;
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(fd, 0);
    for (std::size_t at = 0; at < bytes.size(); at += blk) {
        std::string_view b = std::string_view(bytes).substr(at, blk);
        if (b.find_first_not_of('\0') != std::string_view::npos) {
            ASSERT_EQ(pwrite(fd, b.data(), b.size(), static_cast<off_t>(at)),
                      static_cast<ssize_t>(b.size()));
        }
    }
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
    close(fd);
}

constexpr uid_t NOBODY = 65534; // and its group, nogroup

// A place to write the image to, written with -o and added to with --append.
struct Target {
    const char *name;
    const char *word; // what -o is given
    // Makes what stands at the word in dir; returns the old tape there, if any.
    std::function<std::string(const fs::path &)> make;
    bool nobody;       // run as an unprivileged user, where the tests run as root
    const char *redir; // run by the shell with this redirection, or as it is where ""
    int ost;           // the status of -o
    std::string oerr;  // and its messages
    int ast;           // the status of --append
    std::string aerr;  // and its messages
    // Checks dir after the run; tape is what the image must hold ("" where nothing was to be
    // written), was what stood at t.tap before.
    std::function<void(const fs::path &, bool add, const std::string &tape, const struct stat &was)>
        check;
};

void PrintTo(const Target &t, std::ostream *os)
{
    *os << t.name;
}

class Targets : public ::testing::TestWithParam<Target>
{
};

// Whether dir and a.mac in it can be reached by nobody, through setpriv; the reason if not.
std::string asnobody(const fs::path &dir)
{
    if (!fs::exists("/usr/bin/setpriv"))
        return "no /usr/bin/setpriv to run as nobody";
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    Result r =
        runprog("/usr/bin/setpriv",
                {"--reuid=65534", "--regid=65534", "--clear-groups", "test", "-r", "a.mac"}, dir);
    return r.status == 0 ? "" : "nobody cannot reach " + dir.string();
}

// Each both ways: a new image in an unnamed temporary file, and in a named one where the file
// system makes no unnamed one.
TEST_P(Targets, WrittenOrAddedToAndNeverDamaged)
{
    const Target &t = GetParam();
    bool root = geteuid() == 0;
    for (int way = 0; way < 4; ++way) {
        bool add = way % 2 != 0;
        bool named = way >= 2;
        std::optional<Shim> shim;
        if (named)
            shim.emplace(true);
        SCOPED_TRACE(named ? "named temporary file" : "unnamed temporary file");
        TempDir dir;
        putfile(dir / "a.mac", "A\n");
        if (t.nobody && root)
            if (std::string why = asnobody(dir.path()); !why.empty())
                GTEST_SKIP() << why;
        const std::string old = t.make(dir.path());
        struct stat was = {};
        stat((dir / "t.tap").c_str(), &was);
        std::vector<std::string> args = {"-o", t.word, "-d", "none", "a.mac"};
        if (add)
            args.insert(args.begin(), "--append");
        std::string prog = KELMOR_MKTAPE;
        if (t.nobody && root) {
            args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", prog});
            prog = "/usr/bin/setpriv";
        } else if (*t.redir != '\0') {
            args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" " + std::string(t.redir), prog});
            prog = "/bin/sh";
        }
        Files before = contents(dir.path());
        Result r = runprog(prog, args, dir.path());
        const char *how = add ? "--append" : "-o";
        EXPECT_EQ(r.status, add ? t.ast : t.ost) << how;
        EXPECT_EQ(r.err, add ? t.aerr : t.oerr) << how;
        Files after = contents(dir.path());
        for (auto &f : before)
            f.second.clear();
        for (auto &f : after)
            f.second.clear();
        EXPECT_EQ(after, before) << how << ": nothing left beside the image, nothing gone";
        std::string tape = r.status != 0 ? "" : add ? added(old) : ATAPE;
        t.check(dir.path(), add, tape.empty() ? old : tape, was);
        if (named && !add && r.status == 0 && *t.redir == '\0') {
            EXPECT_TRUE(shim->refused()) << "the writer took the way of a named temporary file";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Targets,
    ::testing::Values(
        // cp, > and tar -r refuse it; so do both, and it stays as it was.
        Target{"WriteProtected", "t.tap",
               [](const fs::path &dir) {
                   putfile(dir / "t.tap", OLDTAPE);
                   fs::permissions(dir / "t.tap", fs::perms::owner_read | fs::perms::group_read |
                                                      fs::perms::others_read);
                   if (geteuid() == 0) {
                       EXPECT_EQ(chown((dir / "t.tap").c_str(), NOBODY, NOBODY), 0);
                   }
                   return OLDTAPE;
               },
               true, "", 2, "kelmor-mktape: t.tap: cannot open for writing: Permission denied\n", 2,
               "kelmor-mktape: t.tap: cannot open for writing: Permission denied\n",
               [](const fs::path &dir, bool, const std::string &tape, const struct stat &) {
                   EXPECT_EQ(getfile(dir / "t.tap"), tape);
               }},
        // The new image keeps the old one's mode and, where the run may, its owner and group.
        Target{"ModeAndOwnerKept", "t.tap",
               [](const fs::path &dir) {
                   putfile(dir / "t.tap", OLDTAPE);
                   fs::permissions(dir / "t.tap", fs::perms::owner_read | fs::perms::owner_write |
                                                      fs::perms::group_read);
                   if (geteuid() == 0) {
                       EXPECT_EQ(chown((dir / "t.tap").c_str(), NOBODY, NOBODY), 0);
                   }
                   return OLDTAPE;
               },
               false, "", 0, "", 0, "",
               [](const fs::path &dir, bool, const std::string &tape, const struct stat &was) {
                   EXPECT_EQ(getfile(dir / "t.tap"), tape);
                   struct stat now = {};
                   ASSERT_EQ(stat((dir / "t.tap").c_str(), &now), 0);
                   EXPECT_EQ(now.st_mode, was.st_mode);
                   EXPECT_EQ(now.st_uid, was.st_uid);
                   EXPECT_EQ(now.st_gid, was.st_gid);
               }},
        // A new image is a new file: the other link keeps the old one, and the user is told.
        // Added to, the image is the same file under both names.
        Target{"SecondHardLink", "t.tap",
               [](const fs::path &dir) {
                   putfile(dir / "t.tap", OLDTAPE);
                   fs::create_hard_link(dir / "t.tap", dir / "u.tap");
                   return OLDTAPE;
               },
               false, "", 0,
               "kelmor-mktape: t.tap: replaced; its other hard links keep the old image\n", 0, "",
               [](const fs::path &dir, bool add, const std::string &tape, const struct stat &) {
                   EXPECT_EQ(getfile(dir / "t.tap"), tape);
                   EXPECT_EQ(getfile(dir / "u.tap"), add ? tape : OLDTAPE);
               }},
        // Added to, a sparse image keeps its holes: what it takes on the disk grows by the new
        // file's blocks alone.
        Target{"Sparse", "t.tap",
               [](const fs::path &dir) {
                   const std::string old = img::file("a", "dat", 1, 1, pattern(600)) +
                                           std::string(4 << 20, '\0') + // 1 Mi tape marks
                                           img::file("b", "dat", 1, 1, pattern(600)) + img::mark();
                   putsparse(dir / "t.tap", old);
                   return old;
               },
               false, "", 0, "", 0, "",
               [](const fs::path &dir, bool add, const std::string &tape, const struct stat &was) {
                   EXPECT_EQ(getfile(dir / "t.tap"), tape);
                   struct stat now = {};
                   ASSERT_EQ(stat((dir / "t.tap").c_str(), &now), 0);
                   if (add) {
                       EXPECT_LE(now.st_blocks, was.st_blocks + 16); // 8 KiB
                   }
                   EXPECT_LT(was.st_blocks, 64) << "the file system made no holes";
               }},
        // A name that leads to a descriptor of the run is written through it, as -o - is: one
        // open for appending gets the tape after what it held.
        Target{"LinkToADescriptorOpenForAppending", "out.tap",
               [](const fs::path &dir) {
                   fs::create_symlink("/proc/self/fd/3", dir / "out.tap");
                   putfile(dir / "log.bin", "LOG\n");
                   return std::string();
               },
               false, "3>>log.bin", 0, "", 2,
               "kelmor-mktape: out.tap: not a file: --append adds to a tape image file\n",
               [](const fs::path &dir, bool, const std::string &tape, const struct stat &) {
                   EXPECT_EQ(getfile(dir / "log.bin"), "LOG\n" + tape);
                   EXPECT_EQ(fs::read_symlink(dir / "out.tap"), "/proc/self/fd/3");
               }},
        Target{"StandardOutputThroughALinkToTheDescriptors", "fds/1",
               [](const fs::path &dir) {
                   fs::create_directory_symlink("/proc/self/fd", dir / "fds");
                   putfile(dir / "log.bin", "LOG\n");
                   return std::string();
               },
               false, ">>log.bin", 0, "", 2,
               "kelmor-mktape: fds/1: not a file: --append adds to a tape image file\n",
               [](const fs::path &dir, bool, const std::string &tape, const struct stat &) {
                   EXPECT_EQ(getfile(dir / "log.bin"), "LOG\n" + tape);
               }}),
    [](const auto &info) { return std::string(info.param.name); });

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

// A name as long as the directory allows: the temporary file beside it gets a shorter one,
// where it has a name at all.
TEST(MkTape, LongImageName)
{
    for (bool named : {false, true}) {
        std::optional<Shim> shim;
        if (named)
            shim.emplace(true);
        TempDir dir;
        putfile(dir / "a.mac", "A\n");
        const std::string name(NAME_MAX, 'i');
        Result r = mktape({"-o", name, "a.mac"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(nolate(r.err), "");
        Files got = contents(dir.path());
        EXPECT_EQ(got.size(), 2U);
        EXPECT_EQ(got[name].size(), 22U + 520U + 8U);
        EXPECT_EQ(named, shim && shim->refused());
    }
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
    EXPECT_EQ(nolate(r.err), "kelmor-mktape: b.f: cannot open: No such file or directory\n");
    EXPECT_EQ(contents(dir.path()),
              (Files{{"a.f", "<other>"}, {"t.tap", "OLD IMAGE"}, {"x", x}, {"y", pattern(700)}}));
}

// Stopped by a signal while it copies a FIFO, the writer dies of the signal and leaves the old
// image as it was: a new image's temporary file gone, and an image added to with its old end and
// length back, though the 300000 bytes before the FIFO are in it by then.  Cut short by a
// file-size limit, the same, with status 1.
TEST(MkTape, StoppedOrCutShortLeavesTheImageAsItWas)
{
    TempDir dir;
    putfile(dir / "big.bin", pattern(300000));
    const Files before = {{"big.bin", pattern(300000)}, {"t.tap", OLDTAPE}};
    const std::pair<const char *, int> sigs[] = {
        {"TERM", SIGTERM}, {"QUIT", SIGQUIT}, {"INT", SIGINT}, {"HUP", SIGHUP}};
    for (const char *how : {"-o", "--append -o", "-o named"}) {
        // A new image's temporary file with a name, where the file system makes no other: it
        // is there when the signal comes, and gone after.
        bool named = std::strcmp(how, "-o named") == 0;
        std::optional<Shim> shim;
        if (named)
            shim.emplace(true);
        const std::string wait =
            named ? "i=0; until ls -a | grep -q '^\\.t\\.tap\\.'; do [ $i -lt 1000 ] "
                    "|| break; i=$((i+1)); sleep 0.01; done; ls -a | grep "
                    "-c '^\\.t\\.tap\\.'; "
                  : "";
        for (auto [sig, num] : sigs) {
            putfile(dir / "t.tap", OLDTAPE);
            ASSERT_EQ(mkfifo((dir / "a.f").c_str(), 0600), 0);
            // Once the shell has opened the FIFO, the writer has opened it too, in its turn
            // after big.bin, and waits for more bytes.
            Result r = runprog("/bin/sh",
                               {"-c",
                                "ulimit -c 0; \"$0\" " +
                                    std::string(how).substr(0, named ? 2 : std::string::npos) +
                                    " t.tap big.bin a.f=A.BIN & exec 3>a.f; echo x >&3; " + wait +
                                    "kill -" + sig + " $!; wait $!; echo $?",
                                KELMOR_MKTAPE},
                               dir.path());
            fs::remove(dir / "a.f");
            EXPECT_EQ(r.out, (named ? "1\n" : "") + std::to_string(128 + num) + "\n")
                << how << " " << sig;
            EXPECT_EQ(contents(dir.path()), before) << how << " " << sig;
        }
        std::vector<std::string> args = {"-o", "t.tap", "big.bin"};
        if (std::strncmp(how, "--append", 8) == 0)
            args.insert(args.begin(), "--append");
        Result r = mktape(args, dir.path(), {.fsize = 100000});
        EXPECT_EQ(r.status, 1) << how;
        EXPECT_EQ(nolate(r.err), "kelmor-mktape: t.tap: cannot write: File too large\n") << how;
        EXPECT_EQ(contents(dir.path()), before) << how;
    }
    // An image that ends in the tape mark after its last file has nothing after its files to
    // put back: it gets its length back, and nothing more.
    const std::string one = OLDTAPE.substr(0, OLDTAPE.size() - 4);
    putfile(dir / "t.tap", one);
    Result r = mktape({"--append", "-o", "t.tap", "big.bin"}, dir.path(), {.fsize = 204800});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(nolate(r.err), "kelmor-mktape: t.tap: cannot write: File too large\n");
    EXPECT_EQ(contents(dir.path()), (Files{{"big.bin", pattern(300000)}, {"t.tap", one}}));
}

// Killed at any moment (kill -9, which no program can catch), the writer leaves an image whose
// old files all read as before, and nothing beside it: an append leaves the old files and
// whatever of the new one was joined to them, a new image is in place whole or not at all.  In
// both layouts: the count that joins the new files to the old ones is 4 bytes, or 2 in TPC,
// and until it is written an end of the medium stands there.  kelmor reads what is left whole,
// with status 0, and a later append adds after the last file that it reads.
TEST(MkTape, KilledAnywhereLeavesTheOldFilesReadable)
{
    TempDir dir;
    const std::string big = pattern(std::size_t{16} << 20);
    putfile(dir / "big.bin", big);
    putfile(dir / "late.mac", "LATE\n");
    const std::string one = pattern(1000);
    const std::string two = pattern(70000);
    const std::string simh =
        img::file("one", "mac", 1, 1, one) + img::file("two", "dat", 1, 1, two) + img::mark();
    const unsigned seed = std::random_device()();
    std::mt19937 gen(seed);
    for (bool tpc : {false, true}) {
        const std::string old = tpc ? img::totpc(simh) : simh;
        const std::size_t mark = tpc ? 2 : 4;
        const char *format = tpc ? "--format=tpc" : "--format=simh";
        putfile(dir / "t.tap", old);
        // How long a whole append takes, to kill it within that time.
        auto t0 = std::chrono::steady_clock::now();
        Result r = mktape({"--append", "-o", "t.tap", "-d", "none", "big.bin"}, dir.path());
        auto whole = std::chrono::steady_clock::now() - t0;
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string whole_new =
            mktape({format, "-o", "-", "-d", "none", "big.bin"}, dir.path()).out;
        for (int run = 0; run < 6; ++run) {
            bool add = run > 0; // the first run writes a new image
            putfile(dir / "t.tap", old);
            auto delay = std::chrono::duration_cast<std::chrono::microseconds>(whole) *
                         std::uniform_real_distribution<>(0, 1)(gen);
            pid_t pid = fork();
            if (pid == 0) {
                if (chdir(dir.path().c_str()) != 0)
                    _exit(126);
                execl(KELMOR_MKTAPE, KELMOR_MKTAPE, add ? "--append" : format, "-d", "none", "-o",
                      "t.tap", "big.bin", nullptr);
                _exit(127);
            }
            ASSERT_GT(pid, 0);
            std::this_thread::sleep_for(delay);
            kill(pid, SIGKILL);
            int ws = 0;
            waitpid(pid, &ws, 0);
            std::string why = std::string(format) + ", seed " + std::to_string(seed) + ", run " +
                              std::to_string(run) + ", killed after " +
                              std::to_string(delay.count()) + " us";
            EXPECT_TRUE(WIFSIGNALED(ws) || (WIFEXITED(ws) && WEXITSTATUS(ws) == 0)) << why;
            // big.bin, late.mac and t.tap; and where a new image was killed between getting
            // its temporary name and taking the image's, that copy, which the next run that
            // writes t.tap removes, and tells.
            std::vector<std::string> left;
            for (const auto &e : fs::directory_iterator(dir.path()))
                if (e.path().filename().string().starts_with(".t.tap.kelmor-mktape."))
                    left.push_back(e.path().filename().string());
            EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()),
                      3 + std::ssize(left))
                << why;
            EXPECT_LE(left.size(), add ? 0U : 1U) << why;
            if (!left.empty()) {
                Result s = mktape({"-o", "t.tap", "nosuch.mac"}, dir.path());
                EXPECT_EQ(s.err, "kelmor-mktape: t.tap: removed " + left[0] +
                                     ", which an earlier run that was killed left\n"
                                     "kelmor-mktape: nosuch.mac: cannot open: No such file or "
                                     "directory\n")
                    << why;
                EXPECT_FALSE(fs::exists(dir / left[0])) << why;
            }
            std::string tape(fs::file_size(dir / "t.tap"), '\0');
            std::ifstream(dir / "t.tap", std::ios::binary).read(tape.data(), std::ssize(tape));
            if (!add) {
                EXPECT_TRUE(tape == old || tape == whole_new) << why;
                continue;
            }
            TempDir out;
            Result k = runkelmor({"-x", "1", "1", "--name=one.mac", "--name=two.dat", "--quiet",
                                  "-f", (dir / "t.tap").string()},
                                 out.path());
            EXPECT_EQ(k.status, 0) << why << ": " << k.err;
            // What the killed run wrote after the end of the medium where the old files end is
            // not read, and said so.
            const std::string eom = "kelmor: " + (dir / "t.tap").string() + ": " +
                                    std::to_string(tape.size() - old.size()) +
                                    " bytes follow the end-of-medium mark at byte " +
                                    std::to_string(old.size() - mark) +
                                    ": kelmor does not read them\n";
            EXPECT_TRUE(k.err == "" || k.err == eom) << why << ": " << k.err;
            EXPECT_EQ(getfile(out / "one.mac"), filled(one)) << why;
            EXPECT_EQ(getfile(out / "two.dat"), filled(two)) << why;
            EXPECT_EQ(tape.substr(0, old.size() - mark), old.substr(0, old.size() - mark)) << why;

            // The new file is on the tape whole or not at all, and another append takes the
            // image as it is.
            Result a =
                mktape({"--append", "-o", "t.tap", "-d", "none", "-a", "late.mac"}, dir.path());
            EXPECT_EQ(a.status, 0) << why << ": " << a.err;
            k = runkelmor({"-v", "--quiet", "-f", "t.tap"}, dir.path());
            EXPECT_EQ(k.status, 0) << why << ": " << k.err;
            const std::string files = "Tape = t.tap,  File = one.mac,  UIC = [1,1]\r\n"
                                      "Tape = t.tap,  File = two.dat,  UIC = [1,1]\r\n";
            const std::string bigl = "Tape = t.tap,  File = big.bin,  UIC = [1,1]\r\n";
            const std::string late = "Tape = t.tap,  File = late.mac,  UIC = [1,1]\r\n";
            EXPECT_TRUE(k.out == files + late || k.out == files + bigl + late) << why << k.out;
        }
    }
}

// What kill -9 cannot show, the order of the calls does: the new files' bytes are on the disk
// before the count that joins them to the old ones is written, and that count is on the disk
// before the run ends.  On the image's descriptor: the end of the medium where the new files
// begin, a sync, their bytes, a sync, the count that joins them, a sync.
TEST(MkTape, AppendSyncsTheNewFilesBeforeItJoinsThem)
{
    TempDir dir;
    putfile(dir / "big.bin", pattern(300000));
    putfile(dir / "t.tap", OLDTAPE);
    std::string log;
    {
        Shim shim;
        Result r = mktape({"--append", "-o", "t.tap", "big.bin"}, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        log = shim.log();
    }
    const std::string cut = std::to_string(OLDTAPE.size() - 4);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex("p ([0-9]+) " + cut + " 4\n"))) << log;
    const std::string fd = m[1];
    std::string calls; // the kinds of the calls on it, in their order
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream w(line);
        std::string kind, on, at;
        w >> kind >> on >> at;
        if (on == fd)
            calls += kind == "p" && at == cut ? "J" : kind;
    }
    EXPECT_TRUE(std::regex_match(calls, std::regex("Jsw+t?sJs"))) << calls << "\n" << log;
    EXPECT_EQ(getfile(dir / "t.tap"), OLDTAPE.substr(0, OLDTAPE.size() - 4) +
                                          mktape({"-o", "-", "big.bin"}, dir.path()).out);
}

// A temporary file beside the image has a name that only kelmor-mktape gives, with the number
// of its run: what a run that was killed left is removed when the image is written again, and
// told; a run still at work keeps its own, and nothing of another image or program is touched.
TEST(MkTape, RemovesTheCopyThatAKilledRunLeft)
{
    TempDir dir;
    putfile(dir / "a.mac", "A\n");
    pid_t gone = fork(); // a run that has ended
    if (gone == 0)
        _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    const std::string dead = ".t.tap.kelmor-mktape." + std::to_string(gone) + ".Ab3xYz";
    const std::string alive = ".t.tap.kelmor-mktape." + std::to_string(getpid()) + ".Ab3xYz";
    const Files others = {
        {alive, "at work"},
        {".u.tap.kelmor-mktape." + std::to_string(gone) + ".Ab3xYz", "of another image"},
        {".t.tap.Ab3xYz", "of another program"},
        {".t.tap.kelmor-mktape." + std::to_string(gone) + ".Ab3", "no such name"},
    };
    fs::create_directory(dir / "d");
    for (const fs::path &at : {dir.path(), dir / "d"}) {
        for (const auto &[name, bytes] : others)
            putfile(at / name, bytes);
        putfile(at / dead, "a whole copy of the old image");
        putfile(at / "t.tap", "OLD IMAGE");
    }
    Result r = mktape({"-o", "t.tap", "-d", "none", "a.mac"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "kelmor-mktape: t.tap: removed " + dead +
                         ", which an earlier run that was killed left\n");
    r = mktape({"--append", "-o", "d/t.tap", "-d", "none", "a.mac"}, dir.path());
    EXPECT_EQ(r.status, 2); // "OLD IMAGE" is no tape; removed all the same
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
              "kelmor-mktape: d/t.tap: removed d/" + dead +
                  ", which an earlier run that was killed left\n");
    for (const fs::path &at : {dir.path(), dir / "d"}) {
        Files left = contents(at);
        EXPECT_EQ(left.count(dead), 0U);
        for (const auto &[name, bytes] : others)
            EXPECT_EQ(left[name], bytes) << name;
    }
}

// Appends are taken one at a time, under a lock on the image: one that starts while another is
// writing waits for it, then adds after it; started together, both get their files on the
// tape, in either order.
TEST(MkTape, AppendsWaitForEachOther)
{
    TempDir dir;
    putfile(dir / "a.mac", "A\n");
    putfile(dir / "b.mac", "B\n");
    putfile(dir / "t.tap", OLDTAPE);
    ASSERT_EQ(mkfifo((dir / "a.f").c_str(), 0600), 0);
    // The first holds the lock while it waits for its FIFO; the second starts meanwhile.
    Result r =
        runprog("/bin/sh",
                {"-c",
                 "\"$0\" --append -o t.tap -d none a.f=A.MAC & a=$!; exec 3>a.f; "
                 "\"$0\" --append -o t.tap -d none b.mac 3>&- & b=$!; sleep 0.3; echo A >&3; "
                 "exec 3>&-; wait $a; echo $?; wait $b; echo $?",
                 KELMOR_MKTAPE},
                dir.path());
    EXPECT_EQ(r.out, "0\n0\n");
    const std::string btape = mktape({"-o", "-", "-d", "none", "b.mac"}, dir.path()).out;
    EXPECT_EQ(getfile(dir / "t.tap"), added(OLDTAPE).substr(0, added(OLDTAPE).size() - 4) + btape);

    // An image put in place of the one a run waits for is the one it adds to.
    const std::string other = img::file("new", "mac", 1, 1, "NEW\n") + img::mark();
    putfile(dir / "t.tap", OLDTAPE);
    putfile(dir / "n.tap", other);
    r = runprog("/bin/sh",
                {"-c",
                 "\"$0\" --append -o t.tap -d none a.f=A.MAC & a=$!; exec 3>a.f; "
                 "\"$0\" --append -o t.tap -d none b.mac 3>&- & b=$!; sleep 0.3; mv n.tap t.tap; "
                 "echo A >&3; exec 3>&-; wait $a; echo $?; wait $b; echo $?",
                 KELMOR_MKTAPE},
                dir.path());
    EXPECT_EQ(r.out, "0\n0\n");
    EXPECT_EQ(getfile(dir / "t.tap"), other.substr(0, other.size() - 4) + btape);

    for (int i = 0; i < 3; ++i) {
        putfile(dir / "t.tap", OLDTAPE);
        r = runprog("/bin/sh",
                    {"-c",
                     "\"$0\" --append -o t.tap a.mac & a=$!; \"$0\" --append -o t.tap b.mac & "
                     "b=$!; wait $a; echo $?; wait $b; echo $?",
                     KELMOR_MKTAPE},
                    dir.path());
        EXPECT_EQ(r.out, "0\n0\n");
        Result k = runkelmor({"-v", "--quiet", "-f", "t.tap"}, dir.path());
        EXPECT_EQ(k.status, 0);
        const std::string a = "Tape = t.tap,  File = a.mac,  UIC = [1,1]\r\n";
        const std::string b = "Tape = t.tap,  File = b.mac,  UIC = [1,1]\r\n";
        const std::string first = "Tape = t.tap,  File = old.mac,  UIC = [1,1]\r\n";
        EXPECT_TRUE(k.out == first + a + b || k.out == first + b + a) << k.out;
    }
}

// With standard error closed, as cron runs programs, a warning owed is lost, and never lands in
// the image, whether that is replaced or added to.
TEST(MkTape, ClosedStandardErrorLeavesTheImageClean)
{
    TempDir dir;
    putfile(dir / "a.mac", "A\n");
    // Each new name agrees with the other, and with the old one, in its first six characters.
    const std::string old = img::file("exampl", "mac", 1, 1, "OLD\n") + img::mark();
    const std::vector<std::string> files = {"--long-names", "-d", "none", "a.mac=EXAMPLE1.MAC",
                                            "a.mac=EXAMPLE2.MAC"};
    std::vector<std::string> args = {"-o", "-"};
    args.insert(args.end(), files.begin(), files.end());
    const std::string tape = mktape(args, dir.path()).out;
    for (bool add : {false, true}) {
        putfile(dir / "t.tap", old);
        args[1] = "t.tap";
        if (add)
            args.insert(args.begin(), "--append");
        Result r = mktape(args, dir.path(), {.noerr = true});
        EXPECT_EQ(r.status, 0) << add;
        EXPECT_EQ(getfile(dir / "t.tap"), add ? old.substr(0, old.size() - 4) + tape : tape) << add;
        EXPECT_EQ(runkelmor({"-f", "t.tap", "--quiet"}, dir.path()).status, 0) << add;
    }
}

// A file's own modification time before 1970 is no date a header can hold: written with none.
TEST(MkTape, OwnTimeBefore1970IsNoDate)
{
    TempDir dir;
    putfile(dir / "old.mac", "x");
    fs::last_write_time(dir / "old.mac", std::chrono::file_clock::from_sys(
                                             std::chrono::system_clock::from_time_t(-15000000)));
    Result r = mktape({"-o", "t.tap", "old.mac"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "kelmor-mktape: old.mac: its modification time lies before 1970, which a "
                     "header's date cannot hold: written with no date\n");
    EXPECT_EQ(getfile(dir / "t.tap").substr(4 + 10, 2), std::string(2, '\0'));
}

// Also where its temporary file has a name, which the file system makes as 0600.
TEST(MkTape, NewImageTakesTheUmask)
{
    for (bool named : {false, true}) {
        std::optional<Shim> shim;
        if (named)
            shim.emplace(true);
        TempDir dir;
        putfile(dir / "a.mac", "A\n");
        ASSERT_EQ(mktape({"-o", "t.tap", "a.mac"}, dir.path(), {.mask = 027}).status, 0) << named;
        EXPECT_EQ(fs::status(dir / "t.tap").permissions(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
            << named;
        EXPECT_EQ(named, shim && shim->refused());
    }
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
        {"abcdefa.txt", "7th to 9th characters a, then af and p\n"},
        {"abcdefafp.txt", "words that differ in their high byte alone\n"},
    };
    std::vector<std::string> args = {"--long-names", "-o", "t.tap", "-a"};
    for (const auto &[name, bytes] : host) {
        putfile(in / name, bytes);
        args.push_back(name);
    }
    Result w = mktape(args, in.path());
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(nolate(w.err),
              "kelmor-mktape: abcdefafp.txt: agrees with abcdefa.txt in its first six "
              "characters and its type: a reader of six-character names sees one name "
              "for both; written all the same\n"
              "kelmor-mktape: report2.txt: agrees with report1.txt in its first six "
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

// With --exact-size, a binary file's last record holds its last bytes alone, and every length
// comes back as it was, in both layouts: also where that record is 14 bytes long, which kelmor
// takes for data because a tape mark follows it, and where the file is added to an image.  A
// text file is filled as before (kelmor --text gives it back as it was).
TEST(MkTape, ExactSizeGivesBackEveryLength)
{
    TempDir in;
    Files want;
    std::vector<std::string> names;
    for (std::size_t n = 0; n <= 1100; ++n) {
        std::string name = "f" + std::to_string(n) + ".bin";
        putfile(in / name, pattern(n));
        want[name] = pattern(n);
        names.push_back(name);
    }
    for (std::size_t n : {5 * 512 + 14, 16 * 512 + 14}) {
        std::string name = "g" + std::to_string(n) + ".bin";
        putfile(in / name, pattern(n));
        want[name] = pattern(n);
        names.push_back(name);
    }
    putfile(in / "a.txt", "a\nb\n");
    for (const char *format : {"--format=simh", "--format=tpc"}) {
        std::vector<std::string> args = {format, "--exact-size", "-o", "t.tap"};
        args.insert(args.end(), names.begin(), names.end());
        args.insert(args.end(), {"-a", "a.txt"});
        Result w = mktape(args, in.path());
        ASSERT_EQ(w.status, 0) << w.err;
        TempDir out;
        Result r =
            runkelmor({"-x", "1", "1", "--quiet", "-f", (in / "t.tap").string()}, out.path());
        EXPECT_EQ(r.status, 0) << format << r.err;
        Files got = contents(out.path());
        Files all = want;
        all["a.txt"] = filled("a\r\nb\r\n");
        EXPECT_TRUE(got == all) << format;
        for (const auto &[name, bytes] : all)
            EXPECT_EQ(got[name].size(), bytes.size()) << format << " " << name;
    }

    // Written out by hand: a record of odd length takes a zero filler byte, as SIMH writes it,
    // in the 4-byte layout as in TPC; one of 14 bytes is data before the tape mark.  ODD is
    // 15 * 1600 + 4 * 40 + 4 = 24164, 64 5E; BIN 2 * 1600 + 9 * 40 + 14 = 3574, F6 0D.
    putfile(in / "odd.bin", "ABCDEFGHIJKLM");
    putfile(in / "h.bin", pattern(526));
    const std::string head =
        std::string("\x64\x5E\x00\x00\xF6\x0D\x01\x01\x9B\x00\x00\x00\x00\x00", 14);
    Result w = mktape({"--exact-size", "-d", "none", "-o", "-", "odd.bin"}, in.path());
    EXPECT_EQ(w.out,
              img::record(head) + img::padrec("ABCDEFGHIJKLM", '\0') + img::mark() + img::mark());
    w = mktape({"--exact-size", "--format=tpc", "-d", "none", "-o", "-", "odd.bin"}, in.path());
    EXPECT_EQ(w.out,
              img::tpcrec(head) + img::tpcrec("ABCDEFGHIJKLM") + img::tpcmark() + img::tpcmark());
    w = mktape({"--exact-size", "-d", "none", "-o", "-", "h.bin"}, in.path());
    EXPECT_EQ(w.out.substr(w.out.size() - 8 - 22),
              img::record(pattern(526).substr(512)) + img::mark() + img::mark());

    // Added to, and added to again after a file whose last record is 14 bytes.
    for (const char *format : {"--format=simh", "--format=tpc"}) {
        ASSERT_EQ(mktape({format, "--exact-size", "-o", "t.tap", "h.bin"}, in.path()).status, 0);
        for (const char *file : {"f14.bin", "odd.bin", "f526.bin"}) {
            Result a = mktape({"--append", "--exact-size", "-o", "t.tap", file}, in.path());
            EXPECT_EQ(a.status, 0) << format << " " << file << a.err;
        }
        TempDir out;
        Result r =
            runkelmor({"-x", "1", "1", "--quiet", "-f", (in / "t.tap").string()}, out.path());
        EXPECT_EQ(r.status, 0) << format << r.err;
        EXPECT_TRUE(contents(out.path()) == (Files{{"h.bin", pattern(526)},
                                                   {"f14.bin", pattern(14)},
                                                   {"odd.bin", "ABCDEFGHIJKLM"},
                                                   {"f526.bin", pattern(526)}}))
            << format;
    }
}

// In the TPC layout: the same tape as in the 4-byte layout, a 2-byte count before each record
// and none after it; kelmor reads it alike.  Added to, a TPC image takes TPC records, found
// from the image as kelmor finds its layout; a layout asked for that is not the image's, or a
// compressed image, is refused.
// Run in one process one after the other, as the fuzz target runs it, a run takes nothing of
// the settings of the one before it.
TEST(MkTape, RunsInProcessOneAfterAnother)
{
    TempDir dir;
    putfile(dir / "a.bin", pattern(100));
    const std::string in = (dir / "a.bin").string();
    const std::string out = (dir / "t.tap").string();
    auto run = [&](std::vector<std::string> words) {
        words.insert(words.begin(), "kelmor-mktape");
        words.insert(words.end(), {"-d", "none", "-o", out, in});
        std::vector<char *> argv;
        for (auto &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        return ::mktape(static_cast<int>(words.size()), argv.data());
    };
    EXPECT_EQ(run({"--exact-size", "--format=tpc"}), 0);
    EXPECT_EQ(fs::file_size(out), 16U + 102U + 4U);
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(fs::file_size(out), 22U + 520U + 8U);
}

TEST(MkTape, WritesAndAppendsTpc)
{
    TempDir dir;
    putfile(dir / "a.mac", "A\n");
    putfile(dir / "b.bin", pattern(700));
    const std::vector<std::string> ab = {"-d", "1998-12-20", "-a", "a.mac", "-b", "b.bin"};
    auto args = [](std::vector<std::string> a, const std::vector<std::string> &more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    Result r = mktape(args({"--format=tpc", "-o", "t.tap"}, ab), dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string simh = mktape(args({"-o", "-"}, ab), dir.path()).out;
    const std::string tpc = getfile(dir / "t.tap");
    EXPECT_EQ(tpc, img::totpc(simh));
    // Header, one record, a mark; header, two records, a mark; the mark that ends the tape.
    EXPECT_EQ(tpc.size(), 2 * (2 + 14) + 3 * (2 + 512) + 3 * 2);
    EXPECT_EQ(tpc.substr(0, 2), std::string("\x0e\x00", 2));
    putfile(dir / "s.tap", simh);
    Result ks = runkelmor({"--list", "-v", "-u", "-f", "s.tap"}, dir.path());
    Result kt = runkelmor({"--list", "-v", "-u", "-f", "t.tap"}, dir.path());
    EXPECT_EQ(kt.out, std::regex_replace(ks.out, std::regex("s\\.tap"), "t.tap"));
    EXPECT_EQ(kt.status, 0);

    putfile(dir / "c.txt", "C\n");
    r = mktape({"--append", "-o", "t.tap", "-d", "1998-12-20", "c.txt"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    r = mktape({"--append", "--format=tpc", "-o", "t.tap", "-d", "1998-12-20", "-b", "c.txt=D.TXT"},
               dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string all =
        mktape(args({"-o", "-"}, args(ab, {"-b", "c.txt", "c.txt=D.TXT"})), dir.path()).out;
    EXPECT_EQ(getfile(dir / "t.tap"), img::totpc(all));

    const std::string before = getfile(dir / "t.tap");
    r = mktape({"--append", "--format=simh", "-o", "t.tap", "c.txt=E.TXT"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kelmor-mktape: t.tap: its records lie in the tpc layout; nothing added to "
                     "t.tap with --format=simh\n");
    EXPECT_EQ(getfile(dir / "t.tap"), before);
    r = mktape({"--append", "--format=tpc", "-o", "s.tap", "c.txt=E.TXT"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kelmor-mktape: s.tap: its records lie in the simh layout; nothing added to "
                     "s.tap with --format=tpc\n");
    EXPECT_EQ(getfile(dir / "s.tap"), simh);

    // Nothing of an image that holds no file is kept: the layout asked for is written.
    putfile(dir / "m.tap", img::mark() + img::mark());
    r = mktape({"--append", "--format=tpc", "-o", "m.tap", "-d", "1998-12-20", "-a", "a.mac"},
               dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(getfile(dir / "m.tap"),
              img::totpc(mktape({"-o", "-", "-d", "1998-12-20", "-a", "a.mac"}, dir.path()).out));

    putfile(dir / "z.tap", pack::packed("gzip", simh));
    r = mktape({"--append", "-o", "z.tap", "c.txt=E.TXT"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kelmor-mktape: z.tap: in gzip: kelmor-mktape adds only to an image that is "
                     "not compressed; nothing added to z.tap\n");

    // A tar's mark at byte 257, inside the first data record of a tape, packs nothing.
    const std::string ustar =
        img::file("a", "txt", 1, 2, img::pattern(512).replace(231, 5, "ustar")) + img::mark();
    putfile(dir / "u.tap", ustar);
    r = mktape({"--append", "-o", "u.tap", "c.txt=E.TXT"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(getfile(dir / "u.tap").substr(0, ustar.size() - 4),
              ustar.substr(0, ustar.size() - 4));

    r = mktape({"--format=tap", "-o", "x.tap", "a.mac"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kelmor-mktape: --format=tap: not a layout: simh or tpc (see kelmor-mktape "
                     "--help)\n");
    EXPECT_FALSE(fs::exists(dir / "x.tap"));
}

// The lines of text, in the order of their bytes: the files of a tape, whatever their order.
std::string sorted(const std::string &text)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0, nl = 0; at < text.size(); at = nl + 1) {
        nl = text.find('\n', at);
        lines.push_back(text.substr(at, nl - at));
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string &l : lines)
        out += l + "\n";
    return out;
}

// The files of a tree and their bytes, those of subdirectories as DIR/NAME.
Files tree(const fs::path &dir)
{
    Files f;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            f[fs::relative(e.path(), dir).string()] = getfile(e.path());
    return f;
}

// A tree that kelmor --all-owners extracts, written back by kelmor-mktape, gives a tape whose
// files, owners, dates and bytes are the first tape's: the real tapes, and one of several owners
// that share a name, with and without --long-names, in decimal and in octal.  (Where the first
// tape holds a name twice, extraction keeps the later, and says so: so does the tree.)
TEST(MkTape, ATreeThatKelmorExtractedGivesTheTapeBack)
{
    TempDir made;
    putfile(made / "hello.mac", "HELLO\n");
    putfile(made / "prog.sav", pattern(1500));
    putfile(made / "long.dat", pattern(14));
    Result w = mktape(
        {"--long-names", "--exact-size", "-o", "owners.tap", "-d",      "1998-12-21",
         "-u",           "200,200",      "-a", "hello.mac",  "-b",      "prog.sav",
         "-u",           "1,2",          "-a", "hello.mac",  "-b",      "long.dat=LONGNAME9.DAT",
         "-u",           "3,4",          "-d", "1972-02-29", "prog.sav"},
        made.path());
    ASSERT_EQ(w.status, 0) << w.err;
    std::vector<fs::path> tapes = {made / "owners.tap"};
    for (const char *name : {"dos11_magtape.tap", "simh_dos11.tap", "simh_padded.tap"})
        if (fs::exists(fs::path(KELMOR_FIXTURES) / name))
            tapes.push_back(fs::path(KELMOR_FIXTURES) / name);
    if (tapes.size() == 1)
        std::cout << "the real tapes of " << KELMOR_FIXTURES << " are absent: not tried\n";
    for (const fs::path &a : tapes) {
        for (const std::vector<std::string> &opts :
             std::vector<std::vector<std::string>>{{}, {"--long-names"}, {"--octal"}}) {
            std::string why = a.filename().string() + (opts.empty() ? "" : " " + opts[0]);
            TempDir dir;
            std::vector<std::string> x = {"--all-owners", "--quiet", "--directory=d", "-f",
                                          a.string()};
            x.insert(x.end(), opts.begin(), opts.end());
            fs::create_directory(dir / "d");
            bool whole = runkelmor(x, dir.path()).status == 0;
            std::vector<std::string> m = {"--exact-size", "-o", "b.tap", "d"};
            m.insert(m.end(), opts.begin(), opts.end());
            Result r = mktape(m, dir.path());
            ASSERT_EQ(r.status, 0) << why << ": " << r.err;
            // The same table of contents, in another order, and the same files extracted.
            std::vector<std::string> l = {"--list", "--quiet"};
            l.insert(l.end(), opts.begin(), opts.end());
            l.insert(l.end(), {"-f", a.string()});
            std::string want = runkelmor(l, dir.path()).out;
            l.back() = "b.tap";
            if (whole) {
                EXPECT_EQ(sorted(runkelmor(l, dir.path()).out), sorted(want)) << why;
            }
            fs::rename(dir / "d", dir / "a");
            fs::create_directory(dir / "d");
            x[x.size() - opts.size() - 1] = "b.tap";
            runkelmor(x, dir.path());
            EXPECT_EQ(tree(dir / "d"), tree(dir / "a")) << why;
        }
    }
}

// A tree's own files go under -u's owner, its owners' directories under theirs, each in the
// order of the names; anything else in it is refused, and nothing is written.  --rename maps a
// name that is no DOS-11 name, clear of the others of its owner, and tells it.
TEST(MkTape, ATreeOfOwnersDirectories)
{
    TempDir dir;
    fs::create_directories(dir / "t/1,2");
    fs::create_directories(dir / "t/10,1");
    fs::create_directories(dir / "t/2,1");
    putfile(dir / "t/zz.txt", "Z\n");
    putfile(dir / "t/aa.txt", "A\n");
    putfile(dir / "t/10,1/b.dat", "B");
    putfile(dir / "t/2,1/c.dat", "C");
    putfile(dir / "t/1,2/my-notes.txt", "N\n");
    putfile(dir / "t/1,2/mynote.txt", "M\n");
    putfile(dir / "t/1,2/my_notes.txt", "O\n");
    Result r = mktape({"-o", "t.tap", "-d", "none", "-u", "5,5", "t"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kelmor-mktape: t/1,2/my-notes.txt" + NAMERULE +
                         "kelmor-mktape: t/1,2/my_notes.txt" + NAMERULE);
    r = mktape({"--rename", "-o", "t.tap", "-d", "none", "-u", "5,5", "t"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "kelmor-mktape: my-notes.txt as mynot1.txt\n"
                     "kelmor-mktape: my_notes.txt as mynot2.txt\n");
    Result k = runkelmor({"-v", "--quiet", "-f", "t.tap"}, dir.path());
    EXPECT_EQ(k.out, "Tape = t.tap,  File = aa.txt,  UIC = [5,5]\r\n"
                     "Tape = t.tap,  File = zz.txt,  UIC = [5,5]\r\n"
                     "Tape = t.tap,  File = mynot1.txt,  UIC = [1,2]\r\n"
                     "Tape = t.tap,  File = mynot2.txt,  UIC = [1,2]\r\n"
                     "Tape = t.tap,  File = mynote.txt,  UIC = [1,2]\r\n"
                     "Tape = t.tap,  File = c.dat,  UIC = [2,1]\r\n"
                     "Tape = t.tap,  File = b.dat,  UIC = [10,1]\r\n");

    // In octal, 8,1 is no owner, nor is lost+found: both are refused.
    fs::create_directories(dir / "t/lost+found");
    fs::create_directories(dir / "t/8,1");
    const Files before = contents(dir.path());
    r = mktape({"--rename", "--octal", "-o", "t.tap", "-d", "none", "t"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kelmor-mktape: t/8,1: a directory that is no owner's: its name is PROJ,PROG, "
                     "two octal numbers 0 to 377, as kelmor --all-owners --octal makes them\n"
                     "kelmor-mktape: t/lost+found: a directory that is no owner's: its name is "
                     "PROJ,PROG, two octal numbers 0 to 377, as kelmor --all-owners --octal makes "
                     "them\n");
    EXPECT_EQ(contents(dir.path()), before);
}

// --octal reads -u in octal, wherever it stands; a date after 1999 is moved back by 28-year
// steps, as DOS-11 shows none later, and told once in the run, where it writes.
TEST(MkTape, OctalOwnersAndLateDates)
{
    TempDir dir;
    putfile(dir / "a.mac", "A\n");
    putfile(dir / "b.mac", "B\n");
    Result r = mktape({"-u", "[377,10]", "-d", "2027-01-01", "a.mac", "-d", "2060-05-06", "b.mac",
                       "-o", "t.tap", "--octal"},
                      dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "kelmor-mktape: dates after 1999 are written 28 years earlier, as DOS-11 "
                     "shows none later: 2027-01-01 as 1999-01-01\n");
    Result k = runkelmor({"--list", "--quiet", "-f", "t.tap"}, dir.path());
    EXPECT_EQ(k.out, "<233> [255,8]  1999-01-01      1     512  a.mac\n"
                     "<233> [255,8]  1976-05-06      1     512  b.mac\n");
    r = mktape({"--octal", "-o", "t.tap", "-u", "400,1", "a.mac"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kelmor-mktape: -u 400,1: not a UIC: PROJ,PROG or [PROJ,PROG], two octal "
                     "numbers 0 to 377 (see kelmor-mktape --help)\n");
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

// What cannot be added to is refused, and the image stays as it was.  A name on the tape is
// compared with a new one as a reader of names of the same length sees both: of nine
// characters with --long-names, of six without.
TEST(MkTape, AppendChecksTheOldImage)
{
    const std::string file = img::header("old", "dat", 1, 1) + img::record(pattern(512));
    const std::string nine = img::header9("abcdefghi", "txt", 1, 1, 0233, 0) +
                             img::record(pattern(512)) + img::mark() + img::mark();
    // A file that ends, with the two tape marks after it, exactly where the window through
    // which the old image is looked at ends: 8 MiB.
    std::string window = img::header("big", "dat", 1, 1);
    for (int i = 0; i < 1022; ++i)
        window += img::record(pattern(8192));
    window += img::record(pattern(8170)) + img::mark() + img::mark();
    ASSERT_EQ(window.size(), std::size_t{8} << 20);
    std::string markpast = img::header("big", "dat", 1, 1);
    for (int i = 0; i < 1022; ++i)
        markpast += img::record(pattern(8192));
    markpast += img::record(pattern(8178)) + img::mark();
    ASSERT_EQ(markpast.size(), (std::size_t{8} << 20) + 4);
    // Two images joined, the first ended by an end of the medium: the second is not read.
    const std::string eom = img::cnt(0xFFFFFFFF);
    const std::string other =
        img::header("new", "dat", 2, 2) + img::record(pattern(512)) + img::mark() + img::mark();
    // What an append that was killed leaves where the old files end: an end of the medium, and
    // after it its entries but for their first count, as far as they were written.
    const std::string added = img::header("a", "mac", 1, 1) + img::record(pattern(512));
    const std::string killed = file + img::mark() + eom + added.substr(4, 300);
    // In TPC, past the first 64 KiB, which must read as TPC to the end of the medium's mark.
    std::string longtpc = img::header("old", "dat", 1, 1);
    for (int i = 0; i < 130; ++i)
        longtpc += img::record(pattern(512));
    longtpc = img::totpc(longtpc + img::mark());
    struct {
        const char *name;
        std::string image;
        std::vector<std::string> args; // after --append -o t.tap -d none
        int status;
        std::string err;
        std::size_t tail = 4; // the bytes after the old files: the tape mark that ended it
    } const cases[] = {
        {"NoTapeMarkAfterTheLastFile",
         file,
         {"a.mac"},
         2,
         "kelmor-mktape: t.tap: no tape mark after its last file; nothing added to t.tap\n"},
        {"BrokenRecord",
         file + img::cnt(5) + "hello" + img::cnt(6) + img::mark(),
         {"a.mac"},
         2,
         "kelmor-mktape: t.tap: record 3 at byte 542: trailing count differs from leading count "
         "5: 6 at byte 551, 0 at byte 552 after a filler byte; nothing added to t.tap\n"},
        {"UnknownMarker",
         file + img::cnt(0xFF000001) + img::mark(),
         {"a.mac"},
         2,
         "kelmor-mktape: t.tap: record 3 at byte 542: unknown tape image marker 0xFF000001; "
         "nothing added to t.tap\n"},
        {"LongRecord",
         file + img::record(pattern(9000)) + img::mark(),
         {"a.mac"},
         2,
         "kelmor-mktape: t.tap: record 3 at byte 542: a record of 9000 bytes, longer than 8192; "
         "nothing added to t.tap\n"},
        {"CutRecord",
         file + img::cnt(512) + pattern(100),
         {"a.mac"},
         2,
         "kelmor-mktape: t.tap: record 3 at byte 542: tape image ends inside the record's data "
         "(100 of 512 bytes); nothing added to t.tap\n"},
        {"SameName",
         file + img::mark() + img::header("a", "mac", 1, 1) + img::mark(),
         {"a.mac"},
         2,
         "kelmor-mktape: a.mac: a.mac is on t.tap already: kelmor would extract one over the "
         "other; give it another name with FILE=NAME.TYP\n"},
        {"SameNineCharacters",
         nine,
         {"--long-names", "a.mac=ABCDEFGHI.TXT"},
         2,
         "kelmor-mktape: a.mac=ABCDEFGHI.TXT: ABCDEFGHI.TXT is on t.tap already: kelmor would "
         "extract one over the other; give it another name with FILE=NAME.TYP\n"},
        {"SixCharactersOfNine",
         nine,
         {"a.mac=ABCDEF.TXT"},
         0,
         "kelmor-mktape: a.mac=ABCDEF.TXT: agrees with abcdefghi.txt on t.tap in its first six "
         "characters and its type: a reader of six-character names sees one name for both; "
         "written all the same\n"},
        // Every new name of the same first six characters is told, but the one refused.
        {"SixCharactersOfNineTwice",
         nine,
         {"--long-names", "a.mac=ABCDEF.TXT", "a.mac=ABCDEFX.TXT"},
         0,
         "kelmor-mktape: a.mac=ABCDEFX.TXT: agrees with a.mac=ABCDEF.TXT in its first six "
         "characters and its type: a reader of six-character names sees one name for both; "
         "written all the same\n"
         "kelmor-mktape: a.mac=ABCDEF.TXT: agrees with abcdefghi.txt on t.tap in its first six "
         "characters and its type: a reader of six-character names sees one name for both; "
         "written all the same\n"
         "kelmor-mktape: a.mac=ABCDEFX.TXT: agrees with abcdefghi.txt on t.tap in its first six "
         "characters and its type: a reader of six-character names sees one name for both; "
         "written all the same\n"},
        {"SameNineAndSixCharacters",
         nine,
         {"--long-names", "a.mac=ABCDEFGHI.TXT", "a.mac=ABCDEF.TXT"},
         2,
         "kelmor-mktape: a.mac=ABCDEF.TXT: agrees with a.mac=ABCDEFGHI.TXT in its first six "
         "characters and its type: a reader of six-character names sees one name for both; "
         "written all the same\n"
         "kelmor-mktape: a.mac=ABCDEFGHI.TXT: ABCDEFGHI.TXT is on t.tap already: kelmor would "
         "extract one over the other; give it another name with FILE=NAME.TYP\n"
         "kelmor-mktape: a.mac=ABCDEF.TXT: agrees with abcdefghi.txt on t.tap in its first six "
         "characters and its type: a reader of six-character names sees one name for both; "
         "written all the same\n"},
        {"ImageOfOneWindow", window, {"a.mac"}, 0, ""},
        // The tape mark after the last file is the only entry of the second window.
        {"LastTapeMarkInAWindowOfItsOwn", markpast, {"a.mac"}, 0, "", 0},
        // A 14-byte record before the tape mark that ends a file is its last record, no header.
        {"FourteenByteLastRecord",
         img::header("old", "dat", 1, 1) + img::record(img::hdrbytes("a", "mac", 1, 1)) +
             img::mark() + img::mark(),
         {"a.mac"},
         0,
         ""},
        // A record of no byte, read with an error, after a file's tape mark is an entry of its
        // own, and stays, with the tape mark after it.
        {"EmptyRecordReadWithAnError",
         file + img::mark() + img::badrec("") + img::mark() + img::mark(),
         {"a.mac"},
         0,
         ""},
        {"BytesAfterTheEndOfTheMedium",
         file + img::mark() + img::mark() + eom + other,
         {"a.mac"},
         2,
         "kelmor-mktape: t.tap: 550 bytes follow the end-of-medium mark at byte 550: "
         "kelmor-mktape would write over them; nothing added\n"},
        {"BytesAfterTheEndOfTheMediumInTpc",
         longtpc + "\xFF\xFF" + img::totpc(other),
         {"a.mac"},
         2,
         "kelmor-mktape: t.tap: " + std::to_string(img::totpc(other).size()) +
             " bytes follow the end-of-medium mark at byte " + std::to_string(longtpc.size()) +
             ": kelmor-mktape would write over them; nothing added\n"},
        {"WhatAKilledAppendLeftIsWrittenOver", killed, {"a.mac"}, 0, "", killed.size() - 546},
        {"NoFileAfterTheEndOfTheMedium",
         file + img::mark() + eom + img::mark() + eom,
         {"a.mac"},
         0,
         "",
         12},
        {"SameNameOfAnotherOwner",
         file + img::mark() + img::header("a", "mac", 3, 4) + img::mark() + img::mark(),
         {"a.mac"},
         0,
         ""},
        // Tape marks after the last file, more than the new file takes: the image is cut.
        {"LongerTailThanTheNewFile",
         file + img::mark() + std::string(4096, '\0'),
         {"a.mac"},
         0,
         "",
         4096},
    };
    for (const auto &c : cases) {
        TempDir dir;
        putfile(dir / "a.mac", "A\n");
        putfile(dir / "t.tap", c.image);
        std::vector<std::string> args = {"-o", "t.tap", "-d", "none"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string tape = c.image;
        if (c.status == 0) {
            args[1] = "-";
            tape = c.image.substr(0, c.image.size() - c.tail) + mktape(args, dir.path()).out;
            args[1] = "t.tap";
        }
        args.insert(args.begin(), "--append");
        Result r = mktape(args, dir.path());
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_TRUE(contents(dir.path()) == (Files{{"a.mac", "A\n"}, {"t.tap", tape}})) << c.name;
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
    EXPECT_EQ(r.status, 2); // refused, as an image there that may not be written is
    EXPECT_EQ(r.err, "kelmor-mktape: t.tap: cannot create a temporary file beside it: Permission "
                     "denied\n");
    EXPECT_EQ(contents(dir.path()), (Files{{"a.mac", "A\n"}}));
}

// On a read-only file system, a new image is refused as an old one there is: status 2.  The
// file system is a tmpfs mounted read-only in a namespace of the test's own.
TEST(MkTape, ReadOnlyFileSystemRefusesNewAndOldImagesAlike)
{
    TempDir dir;
    putfile(dir / "a.mac", "A\n");
    putfile(dir / "old.tap", img::file("old", "dat", 1, 1, "x") + img::mark());
    Result r = runprog(
        "/bin/sh",
        {"-c",
         "mkdir ro && exec unshare -rm sh -c '"
         "{ mount -t tmpfs none ro && cp old.tap ro/ && mount -o remount,ro ro; } 2>/dev/null "
         "|| exit 77; "
         "\"$0\" -o ro/new.tap -d none a.mac; echo \"new $?\"; "
         "\"$0\" -o ro/old.tap -d none a.mac; echo \"old $?\"; "
         "\"$0\" --append -o ro/old.tap -d none a.mac; echo \"append $?\"' \"$0\" || exit 77",
         KELMOR_MKTAPE},
        dir.path());
    if (r.status == 77)
        GTEST_SKIP() << "no mount namespace of its own for the test (unshare -rm)";
    EXPECT_EQ(r.out, "new 2\nold 2\nappend 2\n");
    EXPECT_EQ(r.err, "kelmor-mktape: ro/new.tap: cannot create a temporary file beside it: "
                     "Read-only file system\n"
                     "kelmor-mktape: ro/old.tap: cannot open for writing: Read-only file system\n"
                     "kelmor-mktape: ro/old.tap: cannot open for writing: Read-only file system\n");
}

TEST(MkTape, HelpAndVersion)
{
    TempDir dir;
    Result r = mktape({"--help"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: kelmor-mktape [OPTION]... -o IMAGE ", 0), 0U) << r.out;
    r = mktape({"--version"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "kelmor-mktape " KELMOR_VERSION "\nLicense MIT: see the LICENSE file; no "
                     "warranty.\n");
}

} // namespace
