// Rescuing damaged images with --salvage: reading goes on where the image reads again, every file
// whose entries are all intact comes back byte for byte, and a file that lost data is told and
// never shown whole; from a pipe and compressed as from the file.
#include "kelmor.h"
#include "packimg.h"
#include "runbin.h"
#include "tapeimg.h"
#include "walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <thread>

using img::cnt;
using img::header;
using img::header9;
using img::mark;
using img::pattern;
using img::record;

namespace {

// A tape of files f1 to fN, each a header, records of 512 bytes with a short last one, and a tape
// mark; two more end it.  Where each file begins and ends is kept, to damage them.
struct Tape {
    std::string image;
    std::map<std::string, std::string> data; // what each file holds
    std::vector<std::size_t> begin;          // where file i's header begins
    std::vector<std::size_t> end;            // and where its tape mark ends
    std::vector<std::size_t> counts;         // where every count begins
    std::vector<std::size_t> starts;         // where every entry begins, and the image ends
};

Tape mktape(const std::vector<std::size_t> &sizes, bool padded = false)
{
    Tape t;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::string name = "f" + std::to_string(i + 1);
        std::string bytes = pattern(sizes[i] + i);
        bytes = bytes.substr(i);
        t.begin.push_back(t.image.size());
        t.starts.push_back(t.image.size());
        t.counts.insert(t.counts.end(), {t.image.size(), t.image.size() + 18});
        t.image += header9(name, "bin", 1, 1, 0233, 28354);
        for (std::size_t at = 0; at < bytes.size(); at += 512) {
            std::string r = bytes.substr(at, 512);
            std::string e = padded ? img::padrec(r, '\x5A') : record(r);
            t.counts.insert(t.counts.end(), {t.image.size(), t.image.size() + e.size() - 4});
            t.starts.push_back(t.image.size());
            t.image += e;
        }
        t.counts.push_back(t.image.size());
        t.starts.push_back(t.image.size());
        t.image += mark();
        t.end.push_back(t.image.size());
        t.data[name + ".bin"] = bytes;
    }
    for (int i = 0; i < 3; ++i) {
        t.starts.push_back(t.image.size());
        t.image += i < 2 ? mark() : "";
    }
    return t;
}

// What a run with --salvage gave back: each file's bytes, and the files told as damaged.
struct Got {
    std::map<std::string, std::string> files;
    std::string list;
    std::string err;
    int status;
    long maxrss; // KiB
};

// Where the image comes from: its file, a pipe, or its file compressed.
enum Way { FILE_, PIPE, GZIP, ZSTD };
const char *const WAYS[] = {"file", "pipe", "gzip", "zstd"};

// The program that tells how much memory a run held at most, as wait4 tells it to its parent: a
// child of the test itself would count the test's memory, which it shares until it runs kelmor.
const char *const TIMEBIN = "/usr/bin/time";

// A run over the image in the file src: named, where it lies in dir, or fed through a FIFO in
// dir as the run reads it, a stream that is not read twice.  What it extracts goes into dir.
// Where timed, the run's most memory held is measured (Got::maxrss).
Got run(const fs::path &dir, const fs::path &src, std::vector<std::string> words, bool pipe,
        bool timed = false)
{
    words.insert(words.end(), {"--salvage", "--list", "--quiet", "-x", "1,1", "-f"});
    Result r;
    if (pipe) {
        const fs::path fifo = dir / "fifo";
        if (mkfifo(fifo.c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo failed");
        std::thread feed([&] {
            int to = open(fifo.c_str(), O_WRONLY);
            int from = open(src.c_str(), O_RDONLY);
            static char buf[1 << 16];
            for (ssize_t k = 0; to >= 0 && (k = read(from, buf, sizeof buf)) > 0;)
                if (write(to, buf, static_cast<std::size_t>(k)) != k)
                    break;
            close(from);
            if (to >= 0)
                close(to);
        });
        words.emplace_back("-");
        if (timed)
            words.insert(words.begin(), {"-q", "-f", "%M", KELMOR_BIN});
        r = runprog(timed ? TIMEBIN : KELMOR_BIN, words, dir, {.in = fifo.c_str()});
        if (timed) { // its last line
            std::size_t nl = r.err.rfind('\n', r.err.size() - 2);
            nl = nl == std::string::npos ? 0 : nl + 1;
            r.maxrss = std::stol(r.err.substr(nl));
            r.err.erase(nl);
        }
        feed.join();
        fs::remove(fifo);
        // Standard input is named so in the messages; all else is as from the file.
        for (std::size_t at = 0; (at = r.err.find("kelmor: -: ", at)) != std::string::npos;)
            r.err.replace(at, 11, "kelmor: t.tap: ");
    } else {
        words.push_back(src.filename().string());
        r = runkelmor(words, dir);
    }
    Got g{{}, r.out, r.err, r.status, r.maxrss};
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path() != src)
            g.files[e.path().filename().string()] = getfile(e.path());
    return g;
}

Got salvage(const std::string &image, const std::vector<std::string> &words = {}, Way way = FILE_)
{
    TempDir dir;
    TempDir src;
    const fs::path at = way == PIPE ? src / "t.tap" : dir / "t.tap";
    putfile(at, way == FILE_ || way == PIPE ? image : pack::packed(WAYS[way], image));
    return run(dir.path(), at, words, way == PIPE);
}

// The run from the image's file, and the same from a pipe and from the image compressed with
// gzip and zstd: the same files, bytes, lines, messages and status from each.
Got everyway(const std::string &image, const std::vector<std::string> &words = {})
{
    Got plain = salvage(image, words);
    for (Way way : {PIPE, GZIP, ZSTD}) {
        Got g = salvage(image, words, way);
        EXPECT_TRUE(g.files == plain.files) << WAYS[way];
        EXPECT_EQ(g.list, plain.list) << WAYS[way];
        EXPECT_EQ(g.err, plain.err) << WAYS[way];
        EXPECT_EQ(g.status, plain.status) << WAYS[way];
    }
    return plain;
}

// The --list line of a file says whether it lost data: "<233>!" where it did.
bool damaged(const Got &g, const std::string &name)
{
    std::size_t at = g.list.find("  " + name + "\n");
    return at != std::string::npos && g.list[g.list.rfind('\n', at) + 6] == '!';
}

struct Case {
    const char *name;
    std::function<std::string(const Tape &)> damage;
    std::vector<std::string> intact;  // files that must come back byte for byte
    std::vector<std::string> damaged; // files that must be told as damaged
    std::string skipped;              // a part of the message of what was skipped
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class Damage : public ::testing::TestWithParam<Case>
{
};

const Tape SIX = mktape({700, 1500, 512, 2000, 100, 1024});

TEST_P(Damage, IntactFilesComeBackAndDamagedOnesAreTold)
{
    const Case &c = GetParam();
    Got g = everyway(c.damage(SIX));
    EXPECT_EQ(g.status, 1) << g.err;
    for (const std::string &f : c.intact) {
        ASSERT_TRUE(g.files.count(f)) << f << "\n" << g.err;
        EXPECT_EQ(g.files[f], SIX.data.at(f)) << f;
    }
    // The files told as damaged are those, and only those, that may have lost data: a file whose
    // tape mark is followed by damage is one, as the damage may be its own.
    for (const auto &[f, bytes] : SIX.data) {
        bool told = std::find(c.damaged.begin(), c.damaged.end(), f) != c.damaged.end();
        EXPECT_EQ(damaged(g, f), told) << f << "\n" << g.list << g.err;
    }
    // No file is shown whole where its bytes are not what the tape held.
    for (const auto &[f, bytes] : g.files) {
        if (!damaged(g, f) && SIX.data.count(f) != 0) {
            EXPECT_EQ(bytes, SIX.data.at(f)) << f;
        }
    }
    EXPECT_NE(g.err.find(c.skipped), std::string::npos) << g.err;
}

// The byte at of image a flipped in bit b.
std::string flip(std::string s, std::size_t at, int b)
{
    s[at] = static_cast<char>(s[at] ^ (1 << b));
    return s;
}

// File 3's first data record: its header (22 bytes) comes first.
std::size_t rec3(const Tape &t)
{
    return t.begin[2] + 22;
}

// The count at byte at of image s made n.
std::string setcnt(std::string s, std::size_t at, std::uint32_t n)
{
    return s.replace(at, 4, cnt(n));
}

INSTANTIATE_TEST_SUITE_P(
    Images, Damage,
    ::testing::Values(
        Case{"ABitOfALeadingCount",
             [](const Tape &t) { return flip(t.image, rec3(t) + 1, 0); },
             {"f1.bin", "f2.bin", "f4.bin", "f5.bin", "f6.bin"},
             {"f3.bin"},
             "skipped: no record could be read there; reading goes on at byte "},
        Case{"ABitOfATrailingCount",
             [](const Tape &t) { return flip(t.image, rec3(t) + 4 + 512, 0); },
             {"f1.bin", "f2.bin", "f4.bin", "f5.bin", "f6.bin"},
             {"f3.bin"},
             "skipped"},
        Case{"ABitOfACountsHighByte",
             [](const Tape &t) { return flip(t.image, rec3(t) + 3, 4); },
             {"f1.bin", "f2.bin", "f4.bin", "f5.bin", "f6.bin"},
             {"f3.bin"},
             "which no writer makes"},
        Case{"BytesLostInsideARecord",
             [](const Tape &t) { return std::string(t.image).erase(t.begin[3] + 22 + 100, 37); },
             {"f1.bin", "f2.bin", "f3.bin", "f5.bin", "f6.bin"},
             {"f4.bin"},
             "skipped"},
        Case{"BytesLostInsideAHeader",
             [](const Tape &t) { return std::string(t.image).erase(t.begin[3] + 6, 3); },
             {"f1.bin", "f2.bin", "f3.bin", "f5.bin", "f6.bin"},
             {"f3.bin"},
             "skipped"},
        Case{"BytesLostAcrossATapeMark",
             [](const Tape &t) { return std::string(t.image).erase(t.end[1] - 6, 9); },
             {"f1.bin", "f4.bin", "f5.bin", "f6.bin"},
             {"f2.bin"},
             "skipped"},
        Case{"JunkBetweenTwoFiles",
             [](const Tape &t) {
                 return std::string(t.image).insert(t.end[2], pattern(333).substr(7));
             },
             {"f1.bin", "f2.bin", "f4.bin", "f5.bin", "f6.bin"},
             {"f3.bin"},
             "skipped"},
        Case{"JunkInsideAFile",
             [](const Tape &t) {
                 return std::string(t.image).insert(t.begin[4] + 22, "\x01\x02\x03junk");
             },
             {"f1.bin", "f2.bin", "f3.bin", "f4.bin", "f6.bin"},
             {"f5.bin"},
             "skipped"},
        Case{"CutInsideARecord",
             [](const Tape &t) { return t.image.substr(0, t.begin[5] + 22 + 300); },
             {"f1.bin", "f2.bin", "f3.bin", "f4.bin", "f5.bin"},
             {"f6.bin"},
             "tape image ends inside the record's data (296 of 512 bytes)"},
        Case{"CutInsideACount",
             [](const Tape &t) { return t.image.substr(0, t.begin[5] + 24); },
             {"f1.bin", "f2.bin", "f3.bin", "f4.bin", "f5.bin"},
             {"f6.bin"},
             "tape image ends inside a count (2 of 4 bytes)"},
        // A count that reaches past the image's end, from a stream too: the bytes it read
        // through are gone back to.  One of a length that records have, and one beyond.
        Case{"ACountThatReachesPastTheEnd",
             [](const Tape &t) { return setcnt(t.image, rec3(t), 0x8200); },
             {"f1.bin", "f2.bin", "f4.bin", "f5.bin", "f6.bin"},
             {"f3.bin"},
             "tape image ends inside the record's data"},
        Case{"ACountThatReachesFarPastTheEnd",
             [](const Tape &t) { return setcnt(t.image, rec3(t), 66048); },
             {"f1.bin", "f2.bin", "f4.bin", "f5.bin", "f6.bin"},
             {"f3.bin"},
             "skipped: no record could be read there; reading goes on at byte "},
        Case{"TwoDamagesInOneFile",
             [](const Tape &t) {
                 return flip(flip(t.image, t.begin[3] + 22 + 520 + 2, 1), t.begin[3] + 22 + 1, 0);
             },
             {"f1.bin", "f2.bin", "f3.bin", "f5.bin", "f6.bin"},
             {"f4.bin"},
             "skipped"}),
    [](const auto &info) { return std::string(info.param.name); });

// Bytes as a file of the tape holds them: its last record filled with zero bytes to 512.
std::string filled(std::string s)
{
    s.resize((s.size() + 511) / 512 * 512, '\0');
    return s;
}

// Where reading goes on, exactly: the first place after the damage at which the image reads
// again, a count whose record was read with an error among them, and the place itself, not a
// count later; a record that only lacks its trailing count keeps its bytes.  From a gzip image,
// whose blocks the look for that place crosses, the same.
TEST(Salvage, ReadingGoesOnWhereTheImageReadsAgain)
{
    using img::file;
    const std::string a100 = std::string(100, 'A');
    const std::string a1024 = std::string(1024, 'A');
    const std::string b = file("b", "bin", 1, 1, pattern(700));
    const std::string twofiles = file("a", "bin", 1, 1, a100) + b + mark();
    std::string zeros = twofiles;
    zeros[538] = '\x99'; // the trailing count of a's record, after 412 zero bytes
    std::string flagged = file("a", "bin", 1, 1, a1024) + mark();
    flagged[538] = '\x99';                 // record 2's trailing count
    flagged[545] = flagged[1061] = '\x80'; // record 3, read with an error
    std::string junk = header("a", "bin", 1, 1) + cnt(100) + pattern(100) + cnt(101);
    for (int i = 0; i < 50000; ++i)
        junk += std::string("\x60\xea\x00\x00", 4); // a count of 60000, its record as long
    junk += b + mark();
    struct {
        const char *name;
        std::string image;
        std::map<std::string, std::string> files;
        std::string told; // a line of what was told
    } const cases[] = {
        {"AfterTheZerosThatFillARecord",
         zeros,
         {{"a.bin", ""}, {"b.bin", filled(pattern(700))}},
         "kelmor: t.tap: bytes 22 to 542 (520 bytes) skipped: no record could be read there; "
         "reading goes on at byte 542\n"},
        {"AtARecordReadWithAnError",
         flagged,
         {{"a.bin", std::string(512, 'A')}},
         "kelmor: t.tap: bytes 22 to 542 (520 bytes) skipped: no record could be read there; "
         "reading goes on at byte 542\n"},
        // Its count, read through to the end of the image: from gzip, the reader goes back to it
        // by decompressing the image again.
        {"AtTheHeaderAfterJunk",
         std::string(twofiles).insert(546, "xy"),
         {{"a.bin", filled(a100)}, {"b.bin", filled(pattern(700))}},
         "kelmor: t.tap: bytes 546 to 548 (2 bytes) skipped: no record could be read there; "
         "reading goes on at byte 548\n"},
        {"CutBeforeTheTrailingCount",
         file("a", "bin", 1, 1, pattern(512)).substr(0, 538),
         {{"a.bin", pattern(512)}},
         "kelmor: t.tap: record 2 at byte 22: tape image ends before the trailing count\n"},
        // The last two counts of the junk before b's header read as records, and so they are.
        {"PastLongJunk",
         junk,
         {{"a.bin", junk.substr(130, 8192) + junk.substr(130, 8192)},
          {"b.bin", filled(pattern(700))}},
         "kelmor: t.tap: bytes 22 to 80114 (80092 bytes) skipped: no record could be read there; "
         "reading goes on at byte 80114\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Got g = salvage(c.image);
        EXPECT_EQ(g.status, 1);
        EXPECT_TRUE(g.files == c.files) << g.err;
        EXPECT_NE(g.err.find(c.told), std::string::npos) << g.err;
        Got z = salvage(pack::packed("gzip", c.image));
        EXPECT_EQ(z.status, g.status);
        EXPECT_TRUE(z.files == g.files) << z.err;
        EXPECT_EQ(z.err, g.err);
        EXPECT_EQ(z.list, g.list);
    }
}

// A stream is not read twice: where a broken count reads on through the bytes after it, they are
// kept, and gone back to, so that a pipe and a compressed image give what the file gives.  Up to
// as far as a count reaches (16 MiB), in memory that stays flat.
TEST(Salvage, StreamsGoBackAsFilesDo)
{
    const Tape many = mktape(std::vector<std::size_t>(301, 1536));
    for (std::uint32_t n : {std::uint32_t{66048}, std::uint32_t{0x8200}}) {
        SCOPED_TRACE(n);
        Got g = everyway(setcnt(many.image, many.begin[1] + 22 + 520, n));
        EXPECT_EQ(g.files.size(), 301U) << g.err;
        EXPECT_NE(
            g.err.find("reading goes on at byte " + std::to_string(many.begin[1] + 22 + 1040)),
            std::string::npos)
            << g.err;
    }
    // Cut, and with a count that reaches past the cut.
    Got cut = everyway(setcnt(many.image.substr(0, 20000), many.begin[1] + 22 + 520, 66048));
    EXPECT_EQ(cut.files.size(), 20000 / 1586 + 1) << cut.err;

    // The image lies in a file alone while the runs read it: what a run holds is its own.
    TempDir src;
    {
        const Tape big = mktape(std::vector<std::size_t>(40, 600000));
        putfile(src / "t.tap", setcnt(big.image, big.begin[2] + 22 + 520, 0x00FFFFF0));
    }
    TempDir a;
    TempDir b;
    bool timed = access(TIMEBIN, X_OK) == 0;
    Got pipe = run(b.path(), src / "t.tap", {}, true, timed);
    if (timed) {
        EXPECT_LT(pipe.maxrss, 40 * 1024) << "KiB held from a pipe";
    } else {
        std::cout << "[ SKIPPED  ] the memory held: no " << TIMEBIN << " to measure it with\n";
    }
    fs::copy_file(src / "t.tap", a / "t.tap");
    Got file = run(a.path(), a / "t.tap", {}, false);
    EXPECT_EQ(file.files.size(), 40U) << file.err;
    EXPECT_NE(file.err.find("reading goes on at byte"), std::string::npos) << file.err;
    EXPECT_TRUE(pipe.files == file.files);
    EXPECT_EQ(pipe.list, file.list);
    EXPECT_EQ(pipe.err, file.err);
}

// After damage, a header followed by a tape mark is an empty file's, not the last record of the
// file before: a tape mark broken before it took that file's own mark.
TEST(Salvage, AnEmptyFileAfterABrokenTapeMark)
{
    const std::string text = pattern(1536);
    std::string t = header9("txt1", "txt", 1, 1, 0233, 28354);
    for (std::size_t at = 0; at < text.size(); at += 512)
        t += record(text.substr(at, 512));
    t += cnt(0x08000000) + header9("zero", "dat", 1, 1, 0233, 28354) + mark() +
         img::file("after", "txt", 1, 1, "abc") + mark();
    Got g = everyway(t);
    EXPECT_EQ(g.status, 1);
    EXPECT_EQ(g.files["txt1.txt"], text);
    EXPECT_TRUE(damaged(g, "txt1.txt")) << g.list;
    ASSERT_EQ(g.files.count("zero.dat"), 1U) << g.list << g.err;
    EXPECT_EQ(g.files["zero.dat"], "");
    EXPECT_FALSE(damaged(g, "zero.dat")) << g.list;
    EXPECT_EQ(g.files["after.txt"].substr(0, 3), "abc");
}

// More tape marks in a row than a tape holds (4 MiB of zero bytes) are damage like any other:
// skipped and told, and reading goes on after them.
TEST(Salvage, TooManyTapeMarksAreSkipped)
{
    const std::size_t run = 4 * (TMKMAX + 10);
    Got g = everyway(SIX.image.substr(0, SIX.end[2]) + std::string(run, '\0') +
                     SIX.image.substr(SIX.end[2]));
    EXPECT_EQ(g.status, 1);
    for (const auto &[f, bytes] : SIX.data) {
        EXPECT_EQ(g.files[f], bytes) << f;
        EXPECT_FALSE(damaged(g, f)) << f << "\n" << g.list;
    }
    const std::string from = std::to_string(SIX.end[2] - 4); // f3's own tape mark begins it
    const std::string to = std::to_string(SIX.end[2] + run);
    EXPECT_EQ(g.err, "kelmor: t.tap: more than 1048576 tape marks in a row from byte " + from +
                         ": no tape holds that many\n"
                         "kelmor: t.tap: bytes " +
                         from + " to " + to + " (" + std::to_string(run + 4) +
                         " bytes) skipped: nothing but tape marks there; reading goes on at byte " +
                         to + "\n");
}

// A few stray bytes after the tape's last tape mark are padding, as without --salvage.
TEST(Salvage, PaddingAfterTheTapesEndIsNoDamage)
{
    for (std::size_t n : {1, 2, 3}) {
        Got g = everyway(SIX.image + std::string(n, '\0'));
        EXPECT_EQ(g.status, 0) << g.err;
        EXPECT_EQ(g.err, "");
        for (const auto &[f, bytes] : SIX.data)
            EXPECT_EQ(g.files[f], bytes) << f;
    }
}

// A record cut by the image's end keeps the bytes that are there, zero bytes at its end too,
// which read as tape marks up to the end, and so as no place where the image reads again; and
// the file's bytes, in its line, are those given back.
TEST(Salvage, ACutRecordKeepsItsBytes)
{
    const std::string text = pattern(200);
    const std::string t = img::file("z", "bin", 1, 1, text); // its record filled with zeros
    for (std::size_t keep : {300, 205, 460}) {
        Got g = everyway(t.substr(0, 22 + 4 + keep));
        EXPECT_EQ(g.status, 1);
        EXPECT_EQ(g.files["z.bin"], (text + std::string(512, '\0')).substr(0, keep)) << g.err;
        EXPECT_TRUE(damaged(g, "z.bin")) << g.list;
        EXPECT_NE(g.list.find(" " + std::to_string(keep) + "  z.bin\n"), std::string::npos)
            << g.list;
        EXPECT_EQ(g.err.find(") skipped: "), std::string::npos) << g.err;
    }
    // A count far beyond the bytes there: what came back, not what it says.
    Got g = everyway(img::header("z", "bin", 1, 1) + cnt(60000) + pattern(1000));
    EXPECT_EQ(g.files["z.bin"], pattern(1000));
    EXPECT_NE(g.list.find("      1    1000  z.bin\n"), std::string::npos) << g.list;
}

TEST(Salvage, JunkAfterTheLastTapeMark)
{
    Got g = salvage(SIX.image + pattern(1000));
    EXPECT_EQ(g.status, 1);
    for (const auto &[f, bytes] : SIX.data) {
        EXPECT_EQ(g.files[f].substr(0, bytes.size()), bytes) << f;
        EXPECT_FALSE(damaged(g, f)) << f;
    }
    EXPECT_NE(g.err.find("the image ends there"), std::string::npos) << g.err;
}

TEST(Salvage, JunkFromTheFirstByte)
{
    // Where nothing reads again, the image is no tape, as without --salvage.
    Got g = salvage(pattern(5000));
    EXPECT_EQ(g.status, 2);
    EXPECT_NE(g.err.find("not a tape image in a layout kelmor reads"), std::string::npos) << g.err;
    // Where something does, it is read.
    g = salvage(pattern(777) + SIX.image);
    EXPECT_EQ(g.status, 1);
    for (const auto &[f, bytes] : SIX.data)
        EXPECT_EQ(g.files[f].substr(0, bytes.size()), bytes) << f;
    EXPECT_NE(g.err.find("bytes 0 to 777 (777 bytes) skipped"), std::string::npos) << g.err;
}

TEST(Salvage, WithoutItTheFirstDamageEndsReading)
{
    TempDir dir;
    putfile(dir / "t.tap", flip(SIX.image, rec3(SIX) + 4 + 512, 0));
    Result r = runkelmor({"--list", "--quiet", "-f", "t.tap"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "<233> [1,1]    1998-12-20      2     700  f1.bin\n"
                     "<233> [1,1]    1998-12-20      3    1500  f2.bin\n"
                     "<233>![1,1]    1998-12-20      0       0  f3.bin\n");
    EXPECT_EQ(r.err, "kelmor: t.tap: record 11 at byte 2314: trailing count 513 differs from "
                     "leading count 512 (--salvage reads on past it)\n");
}

// Without --salvage, the hint that it reads on past the damage is told from a pipe and compressed
// as from the file, though a stream's bytes are gone once read: a count that runs past the end, or
// on over the records after it, junk before the tape; and no hint where nothing reads on.
TEST(Salvage, WithoutItTheHintIsToldFromAPipeAsFromTheFile)
{
    const Tape longer = mktape({512, 40000, 512});
    const struct {
        const char *name;
        std::string image;
        bool hint;
    } cases[] = {
        {"CountRunsPastTheEnd", setcnt(SIX.image, rec3(SIX), 0x8200), true},
        {"CountRunsOverTheRecordsAfter", setcnt(longer.image, longer.begin[0] + 22, 0x8200), true},
        {"JunkBeforeTheTape", pattern(777) + SIX.image, true},
        {"CutWithNothingAfter", SIX.image.substr(0, rec3(SIX) + 100), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        putfile(dir / "t.tap", c.image);
        putfile(dir / "t.gz", pack::packed("gzip", c.image));
        Result file = runkelmor({"--list", "--quiet", "-f", "t.tap"}, dir.path());
        EXPECT_EQ(file.err.find(SALVHINT) != std::string::npos, c.hint) << file.err;
        Result pipe = runprog(
            "/bin/sh", {"-c", "cat t.tap | \"$0\" --list --quiet -f -", KELMOR_BIN}, dir.path());
        Result gz = runkelmor({"--list", "--quiet", "-f", "t.gz"}, dir.path());
        for (auto [r, name] : {std::pair{&pipe, "kelmor: -: "}, std::pair{&gz, "kelmor: t.gz: "}}) {
            std::string err = r->err;
            for (std::size_t at = 0; (at = err.find(name, at)) != std::string::npos;)
                err.replace(at, std::strlen(name), "kelmor: t.tap: ");
            EXPECT_EQ(err, file.err) << name;
            EXPECT_EQ(r->out, file.out) << name;
            EXPECT_EQ(r->status, file.status) << name;
        }
    }
}

// The damaged file goes on receiving what follows where reading goes on, and is told; its line
// counts what came back.
TEST(Salvage, TheDamagedFileIsToldWhereItLostData)
{
    Got g = salvage(std::string(SIX.image).erase(SIX.begin[3] + 22 + 520 + 100, 37));
    EXPECT_NE(g.err.find("kelmor: f4.bin: data lost at byte 512 of the file ("), std::string::npos)
        << g.err;
    EXPECT_NE(g.list.find("<233>![1,1]    1998-12-20      3    1488  f4.bin\n"), std::string::npos)
        << g.list;
    EXPECT_EQ(g.files["f4.bin"].substr(0, 512), SIX.data.at("f4.bin").substr(0, 512));
}

// JSON lines tell the damaged file, and the run, as such.
TEST(Salvage, JsonLinesTellTheDamage)
{
    if (std::system("jq --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no jq to parse the lines with";
    TempDir dir;
    putfile(dir / "t.tap", flip(SIX.image, rec3(SIX) + 4 + 512, 0));
    Result r = runkelmor({"--salvage", "--json", "-f", "t.tap"}, dir.path());
    EXPECT_EQ(r.status, 1);
    putfile(dir / "j", r.out);
    Result q = runprog("/bin/sh",
                       {"-c", "jq -r 'select(.type != \"message\") | [.type, .name, .records, "
                              ".damaged] | map(tostring) | join(\" \")' j"},
                       dir.path());
    EXPECT_EQ(q.out, "file f1 2 false\nfile f2 3 false\nfile f3 0 true\nfile f4 4 false\n"
                     "file f5 1 false\nfile f6 2 false\ntape null 27 true\n");
}

TEST(Salvage, InThePaddedLayoutAndAcrossTheReadersBlock)
{
    // Files large enough that the damage lies past the first 128 KiB read.
    Tape t = mktape({70001, 70003, 4001, 5003}, true);
    std::string image = std::string(t.image).erase(t.begin[2] + 22 + 1031, 5);
    Got g = salvage(image);
    EXPECT_EQ(g.status, 1);
    for (const char *f : {"f1.bin", "f2.bin", "f4.bin"})
        EXPECT_EQ(g.files[f].substr(0, t.data.at(f).size()), t.data.at(f)) << f;
    EXPECT_TRUE(damaged(g, "f3.bin")) << g.list;
}

// Tapes with up to three random damages to their structure (a bit of a count flipped, bytes
// lost, bytes put in, the image cut): every file whose entries were all left alone comes back
// byte for byte, and no file is shown whole that is not.  The damages are made from the end of
// the image backwards, so that each one's place is a place of the tape as it was made.  Files of
// up to most bytes; ways: the sources each image is read from too, which give what its file gives.
void randdamage(unsigned seed, int rounds, std::size_t most, const std::vector<Way> &ways)
{
    std::mt19937 rng(seed);
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::size_t> sizes;
        for (int i = 0, n = 3 + static_cast<int>(rng() % 5); i < n; ++i)
            sizes.push_back(1 + rng() % most);
        Tape t = mktape(sizes, rng() % 2 == 0);
        std::string image = t.image;
        std::vector<std::size_t> at;
        for (int d = 0, n = 1 + static_cast<int>(rng() % 3); d < n; ++d)
            at.push_back(rng() % image.size());
        std::sort(at.rbegin(), at.rend());
        std::vector<std::pair<std::size_t, std::size_t>> hit; // [from, to) of the tape as made
        for (std::size_t i = 0; i < at.size(); ++i) {
            std::size_t n = 1 + rng() % 600;
            switch (rng() % (i == 0 ? 4 : 3)) { // only the last damage may cut the image
            case 0: {                           // a bit of the first count at or after the place
                auto c = std::lower_bound(t.counts.begin(), t.counts.end(), at[i]);
                std::size_t b = c == t.counts.end() ? at[i] : *c + rng() % 4;
                b = i > 0 ? std::min(b, at[i - 1] - 1) : b;
                image = flip(image, b, static_cast<int>(rng() % 8));
                hit.emplace_back(b, b + 1);
                break;
            }
            case 1: {
                n = std::min(n, image.size() - at[i]);
                n = i > 0 ? std::min(n, at[i - 1] - at[i]) : n;
                // Whole entries lost leave no trace: they are not damage that can be seen.
                auto whole = [&](std::size_t b) {
                    return std::binary_search(t.starts.begin(), t.starts.end(), b);
                };
                // Nor does a run of equal records that loses one record's length anywhere.
                if ((whole(at[i]) && whole(at[i] + n)) || n == 520 || n == 521)
                    break;
                image.erase(at[i], n);
                hit.emplace_back(at[i], at[i] + n);
                break;
            }
            case 2:
                image.insert(at[i], pattern(n + 3).substr(3));
                hit.emplace_back(at[i], at[i] + 1);
                break;
            default:
                image.resize(at[i]);
                hit.emplace_back(at[i], ~std::size_t{0});
                break;
            }
        }
        Got g = salvage(image);
        std::string why = "round " + std::to_string(round) + ", damage";
        for (auto [from, to] : hit)
            why += " [" + std::to_string(from) + "," + std::to_string(to) + ")";
        why += "\n" + g.list + g.err;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            std::string f = "f" + std::to_string(i + 1) + ".bin";
            bool left = true;
            for (auto [from, to] : hit)
                left = left && (to <= t.begin[i] || from >= t.end[i]);
            if (left) {
                ASSERT_TRUE(g.files.count(f)) << f << " " << why;
                EXPECT_TRUE(g.files[f] == t.data.at(f)) << f << " intact, not given back " << why;
            }
            if (g.files.count(f) != 0 && !damaged(g, f)) {
                EXPECT_TRUE(g.files[f] == t.data.at(f)) << f << " shown whole, is not " << why;
            }
        }
        for (Way way : ways) {
            Got w = salvage(image, {}, way);
            EXPECT_TRUE(w.files == g.files && w.list == g.list && w.err == g.err &&
                        w.status == g.status)
                << WAYS[way] << " " << why << "\n"
                << WAYS[way] << ":\n"
                << w.list << w.err;
        }
    }
}

TEST(Salvage, RandomDamage)
{
    randdamage(20261221, 150, 3000, {PIPE});
}

// Tapes of some 100 KiB to 1 MiB, whose damage lies past what a stream's first blocks hold: from a
// pipe and compressed, what the file gives.
TEST(Salvage, RandomDamageInLongStreams)
{
    randdamage(31, 24, 200000, {PIPE, GZIP, ZSTD});
}

} // namespace
