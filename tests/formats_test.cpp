// Tape images as the archives hand them out: compressed, in archives, in the TPC layout, from a
// file or a pipe; each gives what the plain tape gives, byte for byte.  And what is no tape
// image at all, told in one line.
#include "kelmor.h"
#include "packimg.h"
#include "runbin.h"
#include "tapeimg.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>

using img::cnt;
using img::file;
using img::header;
using img::header9;
using img::mark;
using img::padrec;
using img::pattern;
using img::record;
using img::totpc;

namespace {

struct Tape {
    std::string name;
    std::string image;
    bool tpcok = true; // in TPC, found to be TPC: every entry of its first 64 KiB fits in it
};

// The small tapes, and the real ones where ../shared lies beside the repository.
std::vector<Tape> tapes()
{
    std::vector<Tape> t = {
        {"Empty", ""},
        {"TwoOwners", file("hello", "mac", 1, 2, "line\r\n") +
                          file("notes", "txt", 3, 4, pattern(700)) +
                          file("prog", "sav", 1, 2, pattern(1536)) + mark()},
        {"OddRecordsPadded",
         header9("odd13", "obj", 1, 1, 0233, 28355) + padrec(pattern(13), '\x6C') + mark() +
             header9("example1", "mac", 1, 1, 0233, 28355) + padrec(pattern(513), '\xC4') +
             padrec("z", '\0') + mark() + mark()},
        {"LongRecords", header("big", "dat", 1, 2) + record(pattern(10000)) +
                            record(pattern(65534)) + record(pattern(14)) + mark()},
        {"CutShort",
         file("a", "txt", 1, 2, "abc") + header("b", "txt", 1, 2) + cnt(600) + pattern(100), false},
    };
    for (const char *name : {"dos11_magtape", "simh_dos11", "simh_padded"}) {
        fs::path p = fs::path(KELMOR_FIXTURES) / (std::string(name) + ".tap");
        if (fs::exists(p))
            t.push_back({name, getfile(p)});
    }
    return t;
}

using Files = std::map<std::string, std::string>;

// Every file under dir, by its path from there, with its bytes.
Files tree(const fs::path &dir)
{
    Files f;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            f[fs::relative(e.path(), dir).string()] = getfile(e.path());
    return f;
}

struct Output {
    Result r;
    Files files;
};

// kelmor over every step of its reading: the records, RADIX-50, the names, the listing, the
// owners, and every owner's files extracted.  The image is t.tap, whatever it holds.
Output runtape(const std::string &bytes, const std::vector<std::string> &more = {})
{
    TempDir dir;
    putfile(dir / "t.tap", bytes);
    fs::create_directory(dir / "out");
    std::vector<std::string> args = {"-d",     "28",           "-v",           "-u",
                                     "--list", "--long-names", "--all-owners", "--directory=out",
                                     "-f",     "t.tap"};
    args.insert(args.end(), more.begin(), more.end());
    Output run{runkelmor(args, dir.path()), tree(dir / "out")};
    return run;
}

// The --list lines of a packed image whose checks come at the end of a stretch wait for them,
// and so come later among the other lines than those of the plain image: each kind in its own
// order, the --list lines last.
std::string held(const std::string &out)
{
    std::string lines;
    std::string rest;
    for (std::size_t at = 0; at < out.size();) {
        std::size_t end = out.find('\n', at);
        end = end == std::string::npos ? out.size() : end + 1;
        (out[at] == '<' ? lines : rest) += out.substr(at, end - at);
        at = end;
    }
    return rest + lines;
}

// Where a message tells a byte of the image: the same record lies elsewhere in another layout.
std::string nobytes(const std::string &err)
{
    return std::regex_replace(err, std::regex(" at byte [0-9]+"), " at byte #");
}

struct Wrap {
    std::string name;
    std::function<std::string(const std::string &)> make;
    std::vector<std::string> args; // beyond those of runtape
    bool tpc;                      // the records lie elsewhere
};

void PrintTo(const Wrap &w, std::ostream *os)
{
    *os << w.name;
}

std::vector<Wrap> wraps()
{
    auto one = [](const std::string &format, const std::string &filter) {
        return [=](const std::string &t) { return pack::packed(format, filter, {{"t.tap", t}}); };
    };
    std::vector<Wrap> w = {
        {"Zip", one("zip", ""), {}, false},
        {"SevenZip", one("7zip", ""), {}, false},
        {"Tar", one("ustar", ""), {}, false},
        {"TarXz", one("ustar", "xz"), {}, false},
        {"MemberOfTwoInAZip",
         [](const std::string &t) {
             return pack::packed("zip", "", {{"other.tap", record("x")}, {"dir/t.tap", t}});
         },
         {"--member=dir/t.tap"},
         false},
        {"Tpc", [](const std::string &t) { return totpc(t); }, {}, true},
        {"TpcZip",
         [](const std::string &t) {
             return pack::packed("zip", "", {{"t", totpc(t)}});
         },
         {},
         true},
        {"TpcForced", [](const std::string &t) { return totpc(t); }, {"--format=tpc"}, true},
    };
    for (const std::string &f : pack::FILTERS) {
        w.push_back({f, [f](const std::string &t) { return pack::packed(f, t); }, {}, false});
        w.push_back(
            {"Tpc" + f, [f](const std::string &t) { return pack::packed(f, totpc(t)); }, {}, true});
    }
    return w;
}

class Packed : public ::testing::TestWithParam<Wrap>
{
};

TEST_P(Packed, GivesWhatThePlainTapeGives)
{
    const Wrap &w = GetParam();
    for (const Tape &t : tapes()) {
        SCOPED_TRACE(t.name);
        Output plain = runtape(t.image);
        Output got = runtape(w.make(t.image), w.args);
        if (w.tpc && !t.tpcok && w.args.empty()) { // no tape in any layout, unless forced
            EXPECT_EQ(got.r.status, 2);
            EXPECT_EQ(got.r.err.rfind("kelmor: t.tap: not a tape image in a layout", 0), 0U);
            EXPECT_EQ(got.files, Files{});
            continue;
        }
        EXPECT_EQ(held(got.r.out), held(plain.r.out));
        EXPECT_EQ(got.r.status, plain.r.status);
        EXPECT_EQ(got.files, plain.files);
        EXPECT_EQ(w.tpc ? nobytes(got.r.err) : got.r.err,
                  w.tpc ? nobytes(plain.r.err) : plain.r.err);
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, Packed, ::testing::ValuesIn(wraps()),
                         [](const auto &info) { return info.param.name; });

// The plain runs themselves say what they should: the tapes are read through, the cut one to
// its cut, and the files of both owners come out.
TEST(Packed, PlainTapesReadAsTheyShould)
{
    Output two = runtape(tapes()[1].image);
    EXPECT_EQ(two.r.status, 0);
    EXPECT_EQ(two.files.size(), 3U);
    EXPECT_EQ(two.files["3,4/notes.txt"], pattern(700) + std::string(1024 - 700, '\0'));
    // A tar's mark where its header would hold it, at byte 257, lies here in the first data
    // record: the image is a tape all the same.
    std::string data = pattern(512).replace(231, 5, "ustar");
    Output ustar = runtape(file("a", "txt", 1, 2, data) + mark());
    EXPECT_EQ(ustar.r.status, 0) << ustar.r.err;
    EXPECT_EQ(ustar.files["1,2/a.txt"], data);
    TempDir dir;
    putfile(dir / "u.tap", file("a", "txt", 1, 2, data) + mark());
    Result json = runkelmor({"--json", "-f", "u.tap"}, dir.path());
    EXPECT_NE(json.out.find("\"packed\":null"), std::string::npos) << json.out;
    Output cut = runtape(tapes()[4].image);
    EXPECT_EQ(cut.r.status, 1);
    EXPECT_EQ(cut.r.err, "kelmor: t.tap: record 5 at byte 568: tape image ends inside the "
                         "record's data (100 of 600 bytes)\n");
}

const std::string NOTAPE = "not a tape image in a layout kelmor reads (4-byte counts, padded or "
                           "not, or TPC): first bytes ";

// Bytes that no layout reads, from a fixed seed.
std::string noise(std::size_t n)
{
    std::string s(n, '\0');
    std::uint32_t x = 2463534242U;
    for (char &c : s) {
        x ^= x << 13U;
        x ^= x >> 17U;
        x ^= x << 5U;
        c = static_cast<char>(x >> 24U);
    }
    return s;
}

std::string hex8(const std::string &s)
{
    std::string h;
    for (std::size_t i = 0; i < 8 && i < s.size(); ++i) {
        char b[4];
        std::snprintf(b, sizeof b, i == 0 ? "%02x" : " %02x", static_cast<unsigned char>(s[i]));
        h += b;
    }
    return h;
}

struct Refusal {
    const char *name;
    std::string image;
    std::vector<std::string> args;
    std::string out;
    int status;
    std::string err;
};

void PrintTo(const Refusal &c, std::ostream *os)
{
    *os << c.name;
}

class NoTape : public ::testing::TestWithParam<Refusal>
{
};

// The image is the only thing in the directory; whatever is refused, nothing is extracted.
TEST_P(NoTape, IsToldInOneLine)
{
    const Refusal &c = GetParam();
    TempDir dir;
    putfile(dir / "t.tap", c.image);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-f", "t.tap"});
    Result r = runkelmor(args, dir.path());
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(tree(dir.path()).size(), 1U);
}

const std::string PASSWD = "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1::/usr/sbin:/bin/sh\n";
const std::string NOISE = noise(5000);
const std::string BROKEN14 = cnt(14) + pattern(14) + cnt(15) + record(pattern(512)) + mark();

INSTANTIATE_TEST_SUITE_P(
    Images, NoTape,
    ::testing::Values(
        Refusal{"TextFile",
                PASSWD,
                {"-x", "1", "1"},
                summary(0, 0),
                2,
                "kelmor: t.tap: " + NOTAPE + "72 6f 6f 74 3a 78 3a 30\n"},
        // The read that was made is traced as ever.
        Refusal{"TextFileTraced",
                PASSWD,
                {"-d", "6"},
                "getcnt(): byt1=114, byt2=111, byt3=111, byt4=116\r\n"
                "getrec(): TFR_EOT     00060\r\n" +
                    summary(0, 0),
                2,
                "kelmor: t.tap: " + NOTAPE + "72 6f 6f 74 3a 78 3a 30\n"},
        Refusal{"RandomBytes",
                NOISE,
                {"--all-owners", "--name=*.mac"},
                summary(0, 0),
                2,
                "kelmor: t.tap: " + NOTAPE + hex8(NOISE) + "\n"},
        Refusal{"ShortRandomBytes",
                noise(6),
                {},
                summary(0, 0),
                2,
                "kelmor: t.tap: " + NOTAPE + hex8(noise(6)) + "\n"},
        Refusal{"EmptyIsAnEmptyTape", "", {}, summary(0, 0), 0, ""},
        Refusal{"StrayBytesAreAnEmptyTape", "\x01\x02\x03", {}, summary(0, 0), 0, ""},
        Refusal{"FirstRecordBrokenAndNoTpc",
                BROKEN14,
                {},
                summary(0, 1),
                2,
                "kelmor: t.tap: " + NOTAPE + "0e 00 00 00 00 07 0e 15\n"},
        // A layout forced guesses nothing: the first record is told broken, as ever.
        Refusal{"FirstRecordBrokenForced",
                BROKEN14,
                {"--format=simh"},
                summary(0, 1),
                1,
                "kelmor: t.tap: record 1 at byte 0: trailing count 15 differs from leading count "
                "14 (--salvage reads on past it)\n"},
        Refusal{"TpcForcedOnText",
                PASSWD,
                {"--format=tpc"},
                summary(0, 0),
                1,
                "kelmor: t.tap: record 1 at byte 0: tape image ends inside the record's data (62 "
                "of 28530 bytes)\n"},
        Refusal{"MemberOfAPlainImage",
                record("x"),
                {"--member=t.tap"},
                summary(0, 0),
                2,
                "kelmor: t.tap: --member=t.tap: the image is not an archive\n"},
        Refusal{"MemberOfACompressedImage",
                pack::packed("gzip", record("x")),
                {"--member=t.tap"},
                summary(0, 0),
                2,
                "kelmor: t.tap: --member=t.tap: the image is compressed, not an archive\n"},
        Refusal{"ZipOfTwo",
                pack::packed("zip", "", {{"a.tap", record("a")}, {"b/", ""}, {"b/b.tap", ""}}),
                {"-x", "1,1"},
                summary(0, 0),
                2,
                "kelmor: t.tap: holds a.tap\n"
                "kelmor: t.tap: holds b/b.tap\n"
                "kelmor: t.tap: an archive of 2 files: choose one with --member=NAME\n"},
        Refusal{"TarWithoutTheMember",
                pack::packed("ustar", "gzip", {{"a.tap", record("a")}, {"b.tap", ""}}),
                {"--member=c.tap"},
                summary(0, 0),
                2,
                "kelmor: t.tap: holds a.tap\n"
                "kelmor: t.tap: holds b.tap\n"
                "kelmor: t.tap: no file c.tap in the archive\n"},
        Refusal{"ZipOfNothing",
                pack::packed("zip", "", {}),
                {},
                summary(0, 0),
                2,
                "kelmor: t.tap: the archive holds no file\n"},
        Refusal{"CompressedText",
                pack::packed("bzip2", PASSWD),
                {},
                summary(0, 0),
                2,
                "kelmor: t.tap: " + NOTAPE + "72 6f 6f 74 3a 78 3a 30\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// A directory entry in the archive is no file: the one file beside it is read.
TEST(Archive, DirectoriesAreNoFiles)
{
    TempDir dir;
    putfile(dir / "t.zip",
            pack::packed("zip", "", {{"tapes/", ""}, {"tapes/t.tap", header("a", "txt", 1, 2)}}));
    Result r = runkelmor({"-v", "-f", "t.zip"}, dir.path());
    EXPECT_EQ(r.out, "Tape = t.zip,  File = a.txt,  UIC = [1,2]\r\n" + summary(1, 1));
    EXPECT_EQ(r.status, 0);
}

// A compression this build reads only through another program, or not at all, is named.
TEST(Archive, CompressionThatCannotBeReadIsNamed)
{
    const std::string lzop = std::string("\x89LZO\0\r\n\x1a\n", 9) + noise(100);
    bool can = true;
    const char *name =
        packof(reinterpret_cast<const unsigned char *>(lzop.data()), lzop.size(), &can);
    ASSERT_STREQ(name, "lzop");
    if (can)
        GTEST_SKIP() << "this libarchive reads lzop itself";
    TempDir dir;
    putfile(dir / "t.tap.lzo", lzop);
    Result r = runkelmor({"-x", "1", "1", "-f", "t.tap.lzo"}, dir.path());
    EXPECT_EQ(r.out, summary(0, 0));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kelmor: t.tap.lzo: compressed with lzop, which this build of kelmor cannot "
                     "read\n");
}

// Starts the reader on a file that holds image.
void load(const std::string &image)
{
    FILE *fp = std::tmpfile();
    std::fwrite(image.data(), 1, image.size(), fp);
    std::rewind(fp);
    tapinit(fp);
}

// The image's bytes as the reader has them, through tapbytes, and why they ended early, or "".
std::string bytesof(const std::string &image, std::string *why)
{
    load(image);
    std::string got;
    const unsigned char *p = nullptr;
    std::size_t n = 0;
    int r = 0;
    while ((r = tapbytes(&p, &n)) > 0)
        got.append(reinterpret_cast<const char *>(p), n);
    *why = r < 0 ? tfrmsg : "";
    tapclose();
    return got;
}

// A tape of many files, larger than what is looked at before its layout is decided, and than
// the blocks libarchive hands out: records cut at every kind of place.
std::string bigtape()
{
    std::string t;
    for (int f = 0; f < 60; ++f) {
        t += img::header9("f" + std::to_string(f), "dat", 1, 2, 0233, 28355 + f);
        for (int r = 0; r < 12; ++r)
            t += padrec(noise(1 + (f * 37 + r * 101) % 1200), static_cast<char>(r));
        t += mark();
    }
    return t + mark();
}

// A compressed stream cut anywhere gives back every byte that decodes before the cut, as the
// compressor's own reader gives it (gzip -dc): the files before it whole, the one it cuts as far
// as it goes, then the words of the cut, status 1.
TEST(Archive, CompressedStreamCutGivesEveryByteBeforeIt)
{
    const std::string tape = bigtape();
    Output plain = runtape(tape);
    ASSERT_EQ(plain.r.status, 0);
    for (const std::string &f : pack::FILTERS) {
        SCOPED_TRACE(f);
        const std::string z = pack::packed(f, tape);
        std::string why;
        std::string got = bytesof(z.substr(0, z.size() / 2), &why);
        EXPECT_EQ(tape.substr(0, got.size()), got);
        if (f != "compress") { // which has no end that a cut could miss
            EXPECT_EQ(why, "cannot decompress: truncated " + f + " input");
        }
        Output cut = runtape(z.substr(0, z.size() / 2));
        EXPECT_EQ(cut.r.status, 1);
        for (const auto &[name, bytes] : cut.files)
            EXPECT_EQ(bytes, plain.files[name].substr(0, bytes.size())) << name;
    }
    TempDir dir;
    const std::string gz = pack::packed("gzip", tape);
    putfile(dir / "cut.gz", gz.substr(0, gz.size() / 2));
    Result dc = runprog("/bin/sh", {"-c", "gzip -dc <cut.gz"}, dir.path());
    std::string why;
    std::string got = bytesof(gz.substr(0, gz.size() / 2), &why);
    EXPECT_GE(got.size(), dc.out.size()); // zlib gives up to a byte more than gzip's own
    EXPECT_EQ(got.substr(0, dc.out.size()), dc.out);
    EXPECT_GT(dc.out.size(), tape.size() / 3);
    Output cut = runtape(gz.substr(0, gz.size() / 2));
    EXPECT_EQ(cut.files.size(), plain.files.size() * dc.out.size() / tape.size() + 1);
}

// A changed byte of a compressed image is found by the compression's check, or breaks its data:
// either way every file with bytes in the stretch that the check covers is named and marked, and
// no file comes back wrong without being told (zstd as libarchive writes it, and compress,
// have no check of their own).  Members one after another, and zeros after the last, are read
// whole.
TEST(Archive, ChangedByteIsNeverToldWhole)
{
    const std::string tape = bigtape();
    Output plain = runtape(tape, {"--quiet"});
    for (const std::string f : {"gzip", "bzip2", "xz", "lzip", "lz4"}) {
        const std::string z = pack::packed(f, tape);
        for (std::size_t at : {z.size() / 3, z.size() / 2, z.size() - 6}) {
            SCOPED_TRACE(f + " at " + std::to_string(at));
            std::string bad = z;
            bad[at] = static_cast<char>(bad[at] ^ 0x10);
            Output o = runtape(bad, {"--quiet"});
            EXPECT_EQ(o.r.status, 1);
            for (const auto &[name, bytes] : o.files) {
                if (bytes == plain.files[name])
                    continue;
                std::string file = name.substr(name.find('/') + 1);
                EXPECT_NE(o.r.err.find("/" + file), std::string::npos) << name << o.r.err;
                EXPECT_NE(o.r.out.find("!" + std::string("[1,2]")), std::string::npos);
                std::regex line("<233>!\\[1,2\\] .*  " + file + "\n");
                EXPECT_TRUE(std::regex_search(o.r.out, line)) << name;
            }
        }
    }
    // The CRC at the end of a gzip member: all of its files are named, in one line.
    const std::string gz = pack::packed("gzip", tape);
    std::string crc = gz;
    crc[crc.size() - 6] = static_cast<char>(crc[crc.size() - 6] ^ 0x10);
    Output o = runtape(crc, {"--quiet"});
    std::string names;
    for (int i = 0; i < 60; ++i)
        names += (i > 0 ? ", 1,2/f" : "1,2/f") + std::to_string(i) + ".dat";
    EXPECT_EQ(o.r.err, "kelmor: t.tap: gzip: incorrect data check: the bytes of " + names +
                           " may be wrong\n");
    EXPECT_EQ(o.files, plain.files); // what was decompressed, extracted all the same
    TempDir dir;
    putfile(dir / "t.gz", crc);
    Result j = runkelmor({"--json", "-f", "t.gz"}, dir.path());
    EXPECT_EQ(j.status, 1);
    EXPECT_EQ(j.out.find("\"damaged\":false"), std::string::npos) << j.out;
    EXPECT_NE(j.out.find(R"("type":"tape","image":"t.gz","format":"simh","packed":"gzip","files":60)"),
              std::string::npos);
    Result sums = runkelmor({"--sha256", "-f", "t.gz"}, dir.path());
    EXPECT_EQ(sums.status, 1);
    EXPECT_NE(sums.err.find("kelmor: f0.dat: its digest is of bytes that may be wrong\n"),
              std::string::npos)
        << sums.err;
    for (const std::string &good :
         {pack::packed("gzip", tape.substr(0, 4096)) + pack::packed("gzip", tape.substr(4096)),
          gz + std::string(8, '\0')}) {
        Output g = runtape(good);
        EXPECT_EQ(g.r.status, 0) << g.r.err;
        EXPECT_EQ(held(g.r.out), held(runtape(tape).r.out));
    }
}

// From a pipe, compressed by the compressor itself, larger than all that is looked at first;
// an archive from a pipe is read where the file to read is named; from standard input that is
// a file, from where it stands.
TEST(Archive, FromAPipe)
{
    TempDir dir;
    const std::string tape = bigtape();
    putfile(dir / "t.tap", tape);
    putfile(dir / "t.tpc", totpc(tape));
    putfile(dir / "t.zip", pack::packed("zip", "", {{"t.tap", tape}}));
    putfile(dir / "at8.gz", "12345678" + pack::packed("gzip", tape));
    const std::string in = (dir / "t.tap").string();
    Result plain = runprog(KELMOR_BIN, {"--list", "-v", "-f", "-"}, dir.path(), {.in = in.c_str()});
    ASSERT_EQ(plain.status, 0);
    for (const char *cmd :
         {"gzip -c t.tap | \"$0\" --list -v -f -", "gzip -c t.tpc | \"$0\" --list -v -f -",
          "cat t.zip | \"$0\" --list -v --member=t.tap -f -",
          // Standard input, a file read in part: the image begins where it stands.
          "(dd bs=8 count=1 of=/dev/null 2>/dev/null; exec \"$0\" --list -v -f -) <at8.gz"}) {
        Result r = runprog("/bin/sh", {"-c", cmd, KELMOR_BIN}, dir.path());
        EXPECT_EQ(held(r.out), held(plain.out)) << cmd;
        EXPECT_EQ(r.status, 0) << cmd;
        EXPECT_EQ(r.err, "") << cmd;
    }
    Result r = runprog("/bin/sh", {"-c", "cat t.zip | \"$0\" --list -f -", KELMOR_BIN}, dir.path());
    EXPECT_EQ(r.out, summary(0, 0));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kelmor: -: holds t.tap\n"
                     "kelmor: -: read from a pipe, the files of an archive cannot be counted and "
                     "then read: name the one to read with --member=NAME\n");
}

// The bytes of an image, for a caller that keeps them: every compression and an archive's file
// give the plain image's bytes, a stream that breaks off those before the break and libarchive's
// words.  Read as it lies, a compressed image is its own bytes; and a copy that was cut short
// tells, where a read runs into its end, why it ends there.
TEST(Archive, BytesAsDecompressed)
{
    const std::string tape = bigtape();
    std::string why;
    for (const std::string &f : pack::FILTERS) {
        EXPECT_EQ(bytesof(pack::packed(f, tape), &why), tape) << f;
        EXPECT_EQ(why, "") << f;
    }
    EXPECT_EQ(bytesof(tape, &why), tape);
    tapmbr = "dir/t.tap";
    EXPECT_EQ(bytesof(pack::packed("zip", "", {{"a", "x"}, {"dir/t.tap", tape}}), &why), tape);
    tapmbr = nullptr;
    const std::string gz = pack::packed("gzip", tape);
    std::string cut = bytesof(gz.substr(0, gz.size() / 2), &why);
    EXPECT_GT(cut.size(), 1000U);
    EXPECT_EQ(tape.substr(0, cut.size()), cut);
    EXPECT_EQ(why, "cannot decompress: truncated gzip input");
    tapraw = true;
    EXPECT_EQ(bytesof(gz, &why), gz);

    static unsigned char buf[RECSIZ];
    recbuf = buf;
    tapcut = "cannot decompress: truncated gzip input";
    for (const std::string &image : {cut, tape.substr(0, 1000), tape}) {
        load(image);
        tfrstat stat = TFR_OK;
        for (getrec(stat); stat != TFR_EOT && stat != TFR_INV; getrec(stat)) {
            EXPECT_STREQ(tfrmsg, "");
        }
        EXPECT_STREQ(tfrmsg, tapcut) << image.size();
        tapclose();
    }
    tapcut = nullptr;
    tapraw = false;
    recbuf = nullptr;
}

TEST(Archive, FormatMustBeALayout)
{
    TempDir dir;
    Result r = runkelmor({"--format=tap", "-f", "t.tap"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kelmor: --format: 'tap' is not a layout: auto, simh or tpc\n"
                     "Try 'kelmor --help' for more information.\n");
}

} // namespace
