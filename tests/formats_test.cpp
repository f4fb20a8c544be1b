// Tape images as the archives hand them out: compressed, in archives, in the TPC layout, from a
// file or a pipe; each gives what the plain tape gives, byte for byte.  And what is no tape
// image at all, told in one line.
#include "kelmor.h"
#include "packimg.h"
#include "runbin.h"
#include "tapeimg.h"
#include "walk.h"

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
        // The large file before it is skipped, not read.
        {"MemberAfterALargeFileInATar",
         [](const std::string &t) {
             static const std::string large = pattern(3 << 20);
             return pack::packed("ustar", "", {{"large.bin", large}, {"t.tap", t}});
         },
         {"--member=t.tap"},
         false},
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
    // So in TPC, whose first data record begins at byte 18.
    std::string tpcdata = pattern(512).replace(239, 5, "ustar");
    Output tpc = runtape(totpc(file("a", "txt", 1, 2, tpcdata) + mark()));
    EXPECT_EQ(tpc.r.status, 0) << tpc.r.err;
    EXPECT_EQ(tpc.files["1,2/a.txt"], tpcdata);
    putfile(dir / "u.tpc", totpc(file("a", "txt", 1, 2, tpcdata) + mark()));
    json = runkelmor({"--json", "-f", "u.tpc"}, dir.path());
    EXPECT_NE(json.out.find(R"("format":"tpc","packed":null)"), std::string::npos) << json.out;
    Output cut = runtape(tapes()[4].image);
    EXPECT_EQ(cut.r.status, 1);
    EXPECT_EQ(cut.r.err, "kelmor: t.tap: record 5 at byte 568: tape image ends inside the "
                         "record's data (100 of 600 bytes)\n"
                         "kelmor: 1,2/b.txt: data lost at byte 0 of the file: reading ends at the "
                         "damage\n");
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
                "kelmor: t.tap: " + NOTAPE + "0e 00 00 00 00 07 0e 15" + SALVHINT + "\n"},
        // Junk before a tape: the refusal says that --salvage finds it, and only then.
        Refusal{"JunkBeforeATape",
                PASSWD + file("a", "txt", 1, 2, "abc") + mark(),
                {},
                summary(0, 0),
                2,
                "kelmor: t.tap: " + NOTAPE + "72 6f 6f 74 3a 78 3a 30" + SALVHINT + "\n"},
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
    // Nor is a link to the file.
    putfile(dir / "t.tap", header("a", "txt", 1, 2));
    fs::create_symlink("t.tap", dir / "link.tap");
    Result tar = runprog("/bin/sh", {"-c", "tar -cf t.tar t.tap link.tap"}, dir.path());
    ASSERT_EQ(tar.status, 0) << tar.err;
    r = runkelmor({"-v", "-f", "t.tar"}, dir.path());
    EXPECT_EQ(r.out, "Tape = t.tar,  File = a.txt,  UIC = [1,2]\r\n" + summary(1, 1));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// A file stored sparse in a tar leaves out the bytes of its holes, which kelmor does not read
// as zeros: it says so, rather than read on as though the bytes after a hole came first.
TEST(Archive, SparseFileIsTold)
{
    std::string image = header("a", "txt", 1, 2) + record(std::string(60000, '\0')) + mark();
    archive *a = archive_write_new();
    std::string tar;
    ASSERT_EQ(archive_write_set_format_pax(a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_set_bytes_in_last_block(a, 1), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open(a, &tar, nullptr, pack::put, nullptr), ARCHIVE_OK);
    archive_entry *e = archive_entry_new();
    archive_entry_set_pathname(e, "t.tap");
    archive_entry_set_size(e, static_cast<la_int64_t>(image.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_sparse_add_entry(e, 0, 8192); // the data; from 8192 to 40960 a hole
    archive_entry_sparse_add_entry(e, 40960, static_cast<la_int64_t>(image.size()) - 40960);
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    archive_write_data(a, image.data(), image.size());
    archive_entry_free(e);
    ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_free(a);
    TempDir dir;
    putfile(dir / "t.tar", tar);
    Result r = runkelmor({"-x", "1,2", "-f", "t.tar"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kelmor: t.tar: tar: t.tap is a sparse file, which kelmor does not read\n")
        << r.err;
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

// Starts the reader t on a file that holds image.
void load(tape &t, const std::string &image)
{
    FILE *fp = std::tmpfile();
    std::fwrite(image.data(), 1, image.size(), fp);
    std::rewind(fp);
    tapinit(t, fp);
}

// The image's bytes as the reader t has them, through tapbytes, and why they ended early, or "".
std::string bytesof(tape &t, const std::string &image, std::string *why)
{
    load(t, image);
    std::string got;
    const unsigned char *p = nullptr;
    std::size_t n = 0;
    int r = 0;
    while ((r = tapbytes(t, &p, &n)) > 0)
        got.append(reinterpret_cast<const char *>(p), n);
    *why = r < 0 ? t.tfrmsg : "";
    tapclose(t);
    return got;
}

// The same, by a reader of its own.
std::string bytesof(const std::string &image, std::string *why)
{
    tape t;
    return bytesof(t, image, why);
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

// With --salvage, a compressed image cut short lists what the bytes before the cut list, as a
// plain image cut there; and where the data of a gzip member break, reading goes on in the
// member after the hole, its files whole, those of the broken one named.
TEST(Archive, SalvagePastTheHole)
{
    const std::string tape = bigtape();
    for (const std::string &f : pack::FILTERS) {
        SCOPED_TRACE(f);
        const std::string z = pack::packed(f, tape);
        std::string why;
        std::string got = bytesof(z.substr(0, z.size() / 2), &why);
        Output cut = runtape(z.substr(0, z.size() / 2), {"--salvage", "--quiet"});
        Output plain = runtape(got, {"--salvage", "--quiet"});
        EXPECT_EQ(held(cut.r.out), held(plain.r.out));
        EXPECT_EQ(cut.files, plain.files);
        EXPECT_EQ(cut.r.status, got.empty() ? 2 : 1); // (a bzip2 block of 900 KB decodes whole)
    }
    std::size_t half = 0; // where a file begins, near the middle
    for (std::size_t at = tape.size() / 2; half == 0; ++at)
        if (tape.compare(at, 4, img::cnt(14)) == 0 && tape.compare(at - 4, 4, mark()) == 0)
            half = at;
    std::string first = pack::packed("gzip", tape.substr(0, half));
    for (std::size_t i = 20; i < 60; ++i)
        first[i] = '\xff';
    Output o = runtape(first + pack::packed("gzip", tape.substr(half)), {"--salvage", "--quiet"});
    Output plain = runtape(tape, {"--quiet"});
    EXPECT_EQ(o.r.status, 1);
    int whole = 0;
    for (const auto &[name, bytes] : o.files)
        whole += bytes == plain.files[name] ? 1 : 0;
    EXPECT_GE(whole, 29) << o.r.err;
    EXPECT_NE(o.r.err.find("cannot decompress: gzip: "), std::string::npos) << o.r.err;
    EXPECT_NE(o.r.err.find("reading goes on at byte"), std::string::npos) << o.r.err;
}

// A changed byte of a compressed image is found by the compression's check, or breaks its data:
// either way every file with bytes in the stretch that the check covers is named and marked, and
// no file comes back wrong without being told (zstd as libarchive writes it, and compress,
// have no check of their own).  A check at the end of the stream fails once every byte is out:
// each file comes back whole all the same (zstd's frame checksum, as the zstd program writes
// it, and lz4's, with or without a checksum of each block).  Members one after another, and
// zeros after the last, are read whole.
TEST(Archive, ChangedByteIsNeverToldWhole)
{
    const std::string tape = bigtape();
    Output plain = runtape(tape, {"--quiet"});
    const std::pair<std::string, std::string> packings[] = {
        {"gzip", pack::packed("gzip", tape)},
        {"bzip2", pack::packed("bzip2", tape)},
        {"xz", pack::packed("xz", tape)},
        {"lzip", pack::packed("lzip", tape)},
        {"lz4", pack::packed("lz4", tape)},
        {"lz4 with block checksums",
         pack::packed("raw", "lz4", {{"t.tap", tape}}, "lz4:block-checksum,lz4:block-size=4")},
        {"zstd with its checksum", pack::zstdframe(tape)},
    };
    for (const auto &[f, z] : packings) {
        for (std::size_t at : {z.size() / 3, z.size() / 2, z.size() - 6, z.size() - 1}) {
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
            if (at == z.size() - 1 && f != "bzip2") {
                EXPECT_TRUE(o.files == plain.files) << o.r.err;
            }
            // A block of lz4 whose check fails, before any of its bytes are out: the blocks
            // before it passed theirs, and their files are whole.
            if (f == "lz4 with block checksums" && at <= z.size() / 2) {
                EXPECT_EQ(o.r.err.find("may be wrong"), std::string::npos) << o.r.err;
                EXPECT_EQ(o.files.at("1,2/f0.dat"), plain.files.at("1,2/f0.dat"));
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
    EXPECT_NE(
        j.out.find(R"("type":"tape","image":"t.gz","format":"simh","packed":"gzip","files":60)"),
        std::string::npos);
    Result sums = runkelmor({"--sha256", "-f", "t.gz"}, dir.path());
    EXPECT_EQ(sums.status, 1);
    EXPECT_NE(sums.err.find("kelmor: f0.dat: its digest is of bytes that may be wrong\n"),
              std::string::npos)
        << sums.err;
    // The length check too, in the second of two members, and a member cut after its header.
    std::string len = gz;
    len[len.size() - 2] = static_cast<char>(len[len.size() - 2] ^ 0x01);
    std::string second =
        pack::packed("gzip", tape.substr(0, 4096)) + pack::packed("gzip", tape.substr(4096));
    second[second.size() - 6] = static_cast<char>(second[second.size() - 6] ^ 0x10);
    for (const auto &[bad, why] : {std::pair{len, "gzip: incorrect length check"},
                                   std::pair{second, "gzip: incorrect data check"},
                                   std::pair{gz + "\037\213\010", "truncated gzip input"}}) {
        Output b = runtape(bad, {"--quiet"});
        EXPECT_EQ(b.r.status, 1) << why << b.r.err;
        EXPECT_NE(b.r.err.find(why), std::string::npos) << b.r.err;
    }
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

// A large file before the tape is stepped over by seeking in the archive's file: the tape after
// it, read on through more than a block, is read from where it begins, in a tar and in a zip.
TEST(Archive, TapeAfterALargeFileIsReadWhereItBegins)
{
    const std::string tape = bigtape();
    const std::string large = pattern(3 << 20);
    Output plain = runtape(tape);
    ASSERT_EQ(plain.r.status, 0);
    for (const char *format : {"ustar", "zip"}) {
        SCOPED_TRACE(format);
        Output o = runtape(pack::packed(format, "", {{"large.bin", large}, {"t.tap", tape}}),
                           {"--member=t.tap"});
        EXPECT_EQ(o.r.status, 0) << o.r.err;
        EXPECT_EQ(o.r.err, plain.r.err);
        EXPECT_EQ(held(o.r.out), held(plain.r.out));
        EXPECT_EQ(o.files, plain.files);
    }
}

// The bytes of an image, for a caller that keeps them: every compression and an archive's file
// give the plain image's bytes, a stream that breaks off those before the break and libarchive's
// words.  Read as it lies, a compressed image is its own bytes; and a copy that was cut short
// tells, where a read runs into its end, why it ends there.
TEST(Archive, BytesAsDecompressed)
{
    const std::string tape = bigtape();
    ::tape t;
    std::string why;
    for (const std::string &f : pack::FILTERS) {
        EXPECT_EQ(bytesof(t, pack::packed(f, tape), &why), tape) << f;
        EXPECT_EQ(why, "") << f;
    }
    EXPECT_EQ(bytesof(t, tape, &why), tape);
    t.tapmbr = "dir/t.tap";
    EXPECT_EQ(bytesof(t, pack::packed("zip", "", {{"a", "x"}, {"dir/t.tap", tape}}), &why), tape);
    t.tapmbr = nullptr;
    const std::string gz = pack::packed("gzip", tape);
    std::string cut = bytesof(t, gz.substr(0, gz.size() / 2), &why);
    EXPECT_GT(cut.size(), 1000U);
    EXPECT_EQ(tape.substr(0, cut.size()), cut);
    EXPECT_EQ(why, "cannot decompress: truncated gzip input");
    t.tapraw = true;
    EXPECT_EQ(bytesof(t, gz, &why), gz);

    t.tapcut = "cannot decompress: truncated gzip input";
    for (const std::string &image : {cut, tape.substr(0, 1000), tape}) {
        load(t, image);
        tfrstat stat = TFR_OK;
        for (getrec(t, stat); stat != TFR_EOT && stat != TFR_INV; getrec(t, stat)) {
            EXPECT_STREQ(t.tfrmsg, "");
        }
        EXPECT_STREQ(t.tfrmsg, t.tapcut) << image.size();
        tapclose(t);
    }
}

TEST(Archive, FormatMustBeALayout)
{
    TempDir dir;
    Result r = runkelmor({"--format=tap", "-f", "t.tap"}, dir.path());
    EXPECT_EQ(r.status, 2);
    // The volumes' media are kinds of image too.
    EXPECT_EQ(r.err, "kelmor: --format: 'tap' is not a layout or a medium: auto, simh, tpc, rf11, "
                     "rk05, rp03, rk06, rk07, rl01, rl02, rx01, rx02, tu58, dectape\n"
                     "Try 'kelmor --help' for more information.\n");
}

} // namespace

namespace {

// Archives written here by hand, byte for byte, as their writers lay them out: so that the
// readers cannot agree with libarchive's writer on the same mistake, and so that what that
// writer does not make (a name in no encoding, a hard link, a stored zip) can be had.
std::uint32_t crc32of(const std::string &s)
{
    std::uint32_t c = 0xFFFFFFFFU;
    for (unsigned char b : s) {
        c ^= b;
        for (int k = 0; k < 8; ++k)
            c = (c >> 1U) ^ (0xEDB88320U & (0U - (c & 1U)));
    }
    return ~c;
}

std::string le(std::uint32_t v, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i, v >>= 8U)
        s += static_cast<char>(v & 0xFFU);
    return s;
}

// A zip of stored files, with its central directory.
std::string zipstored(const std::vector<std::pair<std::string, std::string>> &files)
{
    std::string out;
    std::string cd;
    for (const auto &[name, bytes] : files) {
        std::string common = le(0, 2) + le(0, 2) + le(0, 4) + le(crc32of(bytes), 4) +
                             le(static_cast<std::uint32_t>(bytes.size()), 4) +
                             le(static_cast<std::uint32_t>(bytes.size()), 4) +
                             le(static_cast<std::uint32_t>(name.size()), 2) + le(0, 2);
        // (flags, method, time and date, CRC-32, sizes, name and extra lengths)
        cd += le(0x02014b50, 4) + le(20, 2) + le(20, 2) + common + le(0, 2) + le(0, 2) + le(0, 2) +
              le(0, 4) + le(static_cast<std::uint32_t>(out.size()), 4) + name;
        out += le(0x04034b50, 4) + le(20, 2) + common + name + bytes;
    }
    auto n = static_cast<std::uint32_t>(files.size());
    return out + cd + le(0x06054b50, 4) + le(0, 4) + le(n, 2) + le(n, 2) +
           le(static_cast<std::uint32_t>(cd.size()), 4) +
           le(static_cast<std::uint32_t>(out.size()), 4) + le(0, 2);
}

// A ustar header: a file (type '0') of size bytes, or a hard link (type '1') to link.
std::string tarhdr(const std::string &name, std::size_t size, char type = '0',
                   const std::string &link = "")
{
    std::string h(512, '\0');
    h.replace(0, name.size(), name);
    char num[16];
    std::snprintf(num, sizeof num, "%07o", 0644);
    h.replace(100, 8, num, 8);
    h.replace(108, 8, "0000000\0", 8);
    h.replace(116, 8, "0000000\0", 8);
    std::snprintf(num, sizeof num, "%011zo", size);
    h.replace(124, 12, num, 12);
    h.replace(136, 12, "00000000000\0", 12);
    h[156] = type;
    h.replace(157, link.size(), link);
    h.replace(257, 8,
              "ustar\0"
              "00",
              8);
    h.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : h)
        sum += c;
    std::snprintf(num, sizeof num, "%06o", sum);
    h.replace(148, 7, num, 7);
    return h;
}

std::string tarfile(const std::string &name, const std::string &bytes)
{
    return tarhdr(name, bytes.size()) + bytes + std::string((512 - bytes.size() % 512) % 512, '\0');
}

const std::string TAPEA = file("a", "txt", 1, 2, "first tape") + mark();
const std::string TAPEB = file("b", "txt", 3, 4, "second tape") + mark();
const std::string TAPEC = file("c", "mac", 5, 6, "third tape") + mark();
const std::string ENDTAR(1024, '\0');

struct MemberCase {
    const char *name;
    std::string image;
    std::vector<std::string> args;
    bool piped;
    std::string out; // the --list lines (kelmor --list --quiet)
    int status;
    std::string err; // a regular expression
};

void PrintTo(const MemberCase &c, std::ostream *os)
{
    *os << c.name;
}

class Members : public ::testing::TestWithParam<MemberCase>
{
};

const std::string LA = "<233> [1,2]    1979-01-06      1     512  a.txt\n";
const std::string LB = "<233> [3,4]    1979-01-06      1     512  b.txt\n";
const std::string LC = "<233> [5,6]    1979-01-06      1     512  c.mac\n";
const std::string LBAD = "<233>![1,2]    1979-01-06      1     512  a.txt\n";

// Archives as the archives hold them, from a file or a pipe: what is listed, what is told, the
// status.
TEST_P(Members, ListTellAndStatus)
{
    const MemberCase &c = GetParam();
    TempDir dir;
    putfile(dir / "t.x", c.image);
    std::string words;
    for (const std::string &a : c.args)
        words += " '" + a + "'";
    std::string cmd = c.piped ? "cat t.x | \"$0\" --list --quiet" + words + " -f -"
                              : "\"$0\" --list --quiet" + words + " -f t.x";
    Result r = runprog("/bin/sh", {"-c", cmd, KELMOR_BIN}, dir.path());
    if (c.out != "?") { // (what libarchive's deflate makes of a changed byte)
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
}

std::string flipped(std::string s, std::size_t at)
{
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
}

const std::string ZIPA = zipstored({{"t.tap", TAPEA}});
const std::string TARAB = tarfile("a.tap", TAPEA) + tarfile("b.tap", TAPEB) + ENDTAR;
const std::string TWICE = tarfile("t.tap", TAPEA) + tarfile("t.tap", TAPEB) + ENDTAR;
const std::string CRC =
    "kelmor: (t\\.x|-): zip: t\\.tap: incorrect data check \\(CRC-32 [0-9a-f]{8}, "
    "the archive says [0-9a-f]{8}\\): the bytes of 1,2/a\\.txt may be wrong\n";

INSTANTIATE_TEST_SUITE_P(
    Archives, Members,
    ::testing::Values(
        // A zip's CRC-32 is checked, stored or deflated, from a file or a pipe.
        MemberCase{"ZipStored", ZIPA, {}, false, LA, 0, ""},
        MemberCase{"ZipStoredCrc", flipped(ZIPA, 40 + 30), {}, false, LBAD, 1, CRC},
        MemberCase{
            "ZipStoredCrcPiped", flipped(ZIPA, 40 + 30), {"--member=t.tap"}, true, LBAD, 1, CRC},
        MemberCase{"ZipDeflatedCrc",
                   flipped(pack::packed("zip", "", {{"t.tap", TAPEA}}), 70),
                   {},
                   false,
                   "?",
                   1,
                   "(.*\n)*.*zip: t\\.tap: .*(may be wrong|: cannot decompress: .*)\n"},
        // Names as they are stored: UTF-8 as it is, other bytes as \xNN; each can be chosen.
        MemberCase{"NamesInEveryEncoding",
                   zipstored({{"t\xe4pe.tap", TAPEA}, {"t\xc3\xa4pe.tap", TAPEB}}),
                   {},
                   false,
                   "",
                   2,
                   "kelmor: t\\.x: holds t\\\\xe4pe\\.tap\nkelmor: t\\.x: holds t\xc3\xa4pe\\.tap\n"
                   "kelmor: t\\.x: an archive of 2 files: choose one with --member=NAME\n"},
        MemberCase{"NameNoUtf8Chosen",
                   zipstored({{"t\xe4pe.tap", TAPEA}, {"t\xc3\xa4pe.tap", TAPEB}}),
                   {"--member=t\\xe4pe.tap"},
                   false,
                   LA,
                   0,
                   ""},
        MemberCase{"NameUtf8Chosen",
                   zipstored({{"t\xe4pe.tap", TAPEA}, {"t\xc3\xa4pe.tap", TAPEB}}),
                   {"--member=t\xc3\xa4pe.tap"},
                   true,
                   LB,
                   0,
                   ""},
        // Cut short: every byte the archive holds is read, the member count what was seen.
        MemberCase{"TarCutInTheChosen",
                   TARAB.substr(0, 512 * 4 + 88),
                   {"--member=b.tap"},
                   false,
                   "<233>![3,4]    1979-01-06      0       0  b.txt\n",
                   1,
                   "kelmor: t\\.x: record 2 at byte 22: cannot decompress: tar: the archive ends "
                   "inside b\\.tap \\(88 of 550 bytes\\)\n"},
        // (The file before the cut is the only one the archive holds now, and is read.)
        MemberCase{"TarCutAfterTheOnly",
                   TARAB.substr(0, 512 * 3 + 100),
                   {},
                   false,
                   LA,
                   1,
                   "kelmor: t\\.x: tar: the archive ends inside a header, at byte 1536\n"},
        MemberCase{"TarGzCut",
                   pack::packed("gzip", TARAB).substr(0, 60),
                   {"--member=a.tap"},
                   false,
                   "",
                   1,
                   "kelmor: t\\.x: (.*)truncated gzip input\n"},
        MemberCase{
            "ZipCutBeforeItsDirectory",
            zipstored({{"a.tap", TAPEA}, {"b.tap", TAPEB}}).substr(0, 30 + 5 + 550 + 30 + 5 + 300),
            {"--member=b.tap"},
            false,
            "<233>![3,4]    1979-01-06      0       0  b.txt\n",
            1,
            "kelmor: t\\.x: record 2 at byte 22: cannot decompress: zip: the archive ends "
            "inside b\\.tap \\(300 of 550 bytes\\)\n"},
        MemberCase{"ZipDirectoryBroken",
                   flipped(ZIPA, ZIPA.size() - 22 - 5 - 4 + 2),
                   {},
                   false,
                   LA,
                   0,
                   ""},
        // Two files of one name: the last, as tar extracts it; NAME;N the N-th.
        MemberCase{"TwoOfOneName",
                   TWICE,
                   {"--member=t.tap"},
                   false,
                   LB,
                   0,
                   "kelmor: t\\.x: t\\.tap: 2 files of this name in the archive; the last is "
                   "read, as tar extracts it \\(--member='t\\.tap;1' reads the first\\)\n"},
        MemberCase{"TwoOfOneNameTheFirst", TWICE, {"--member=t.tap;1"}, false, LA, 0, ""},
        MemberCase{"TwoOfOneNamePiped",
                   TWICE,
                   {"--member=t.tap"},
                   true,
                   LA,
                   1,
                   "kelmor: -: t\\.tap: a later file of this name follows in the archive, which "
                   "tar would extract in its place; read from a pipe, the first was read "
                   "\\(--member='t\\.tap;2' reads the second\\)\n"},
        MemberCase{"TwoOfOneNamePipedTheFirst", TWICE, {"--member=t.tap;1"}, true, LA, 0, ""},
        MemberCase{"TwoOfOneNamePipedTheSecond", TWICE, {"--member=t.tap;2"}, true, LB, 0, ""},
        // A hard link is read as the file it links to.
        MemberCase{"HardLink",
                   tarfile("a.tap", TAPEA) + tarhdr("h.tap", 0, '1', "a.tap") + ENDTAR,
                   {"--member=h.tap"},
                   false,
                   LA,
                   0,
                   ""},
        MemberCase{"HardLinkPiped",
                   tarfile("a.tap", TAPEA) + tarhdr("h.tap", 0, '1', "a.tap") + ENDTAR,
                   {"--member=h.tap"},
                   true,
                   "",
                   2,
                   "kelmor: -: h\\.tap is a hard link to a\\.tap, whose bytes came before it: "
                   "read the archive from its file, or choose --member=a\\.tap\n"},
        // A compressed tape in an archive is unpacked too.
        MemberCase{"GzipInAZip",
                   pack::packed("zip", "", {{"t.tap.gz", pack::packed("gzip", TAPEA)}}),
                   {},
                   false,
                   LA,
                   0,
                   ""},
        MemberCase{"XzInATarPiped",
                   tarfile("t.tap.xz", pack::packed("xz", TAPEA)) + ENDTAR,
                   {"--member=*.xz"},
                   true,
                   LA,
                   0,
                   ""},
        // A 7z needs its file.
        MemberCase{"SevenZipPiped",
                   pack::packed("7zip", "", {{"t.tap", TAPEA}}),
                   {"--member=t.tap"},
                   true,
                   "",
                   2,
                   "kelmor: -: a 7z archive cannot be read from a pipe: give its file\n"},
        // Patterns, and every tape of an archive in turn; a file that is no tape passed over.
        MemberCase{"PatternOfOne", TARAB, {"--member=b*"}, false, LB, 0, ""},
        MemberCase{"PatternOfTwo",
                   TARAB,
                   {"--member=*.tap"},
                   false,
                   "",
                   2,
                   "kelmor: t\\.x: holds a\\.tap\nkelmor: t\\.x: holds b\\.tap\n"
                   "kelmor: t\\.x: --member=\\*\\.tap: 2 files of the archive match: choose one, "
                   "or read them all with --all-members\n"},
        MemberCase{"AllOfOne", ZIPA, {"--all-members"}, false, LA, 0, ""},
        MemberCase{"AllOfTwo", TARAB, {"--all-members"}, true, LA + LB, 0, ""},
        MemberCase{"AllOfThreeAndText",
                   zipstored({{"x/a.tap", TAPEA},
                              {"notes.txt", "hello\n"},
                              {"y/b.tap", TAPEB},
                              {"c.tap", TAPEC}}),
                   {"--all-members"},
                   false,
                   LA + LB + LC,
                   0,
                   "kelmor: t\\.x: notes\\.txt: not a tape image in a layout kelmor reads .*; "
                   "passed over\n"},
        // None of them a tape: the archive is none, as without --all-members.
        MemberCase{"AllOfNoneATape",
                   zipstored({{"notes.txt", "hello\n"}}),
                   {"--all-members"},
                   true,
                   "",
                   2,
                   "kelmor: -: notes\\.txt: not a tape image in a layout kelmor reads .*; passed "
                   "over\nkelmor: -: no file of the archive is a tape image\n"},
        MemberCase{
            "AllChosenByPattern",
            pack::packed("ustar", "xz", {{"a.tap", TAPEA}, {"b.tap", TAPEB}, {"c.tap", TAPEC}}),
            {"--all-members", "--member=[ac].tap"},
            false,
            LA + LC,
            0,
            ""}),
    [](const auto &info) { return std::string(info.param.name); });

// With --all-members each tape is extracted into a directory of its own, named for its file
// without the archive's directories (NAME;2 where two agree), digests are under it, and every
// JSON line names its member; the summary comes for each.
TEST(Members, EachTapeAsIfGivenAlone)
{
    TempDir dir;
    putfile(dir / "t.zip", zipstored({{"x/a.tap", TAPEA}, {"y/a.tap", TAPEB}, {"c.tap", TAPEC}}));
    fs::create_directory(dir / "out");
    Result r =
        runkelmor({"--all-members", "--all-owners", "--directory=out", "-f", "t.zip"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, summary(1, 4) + summary(1, 4) + summary(1, 4));
    Files got = tree(dir / "out");
    std::string pad(502, '\0');
    EXPECT_EQ(got, (Files{{"a.tap/1,2/a.txt", "first tape" + pad},
                          {"a.tap;2/3,4/b.txt", "second tape" + pad.substr(1)},
                          {"c.tap/5,6/c.mac", "third tape" + pad}}));
    Result s = runkelmor({"--all-members", "--sha256", "-f", "t.zip"}, dir.path());
    EXPECT_TRUE(std::regex_match(s.out, std::regex("[0-9a-f]{64}  a\\.tap/a\\.txt\n"
                                                   "[0-9a-f]{64}  a\\.tap;2/b\\.txt\n"
                                                   "[0-9a-f]{64}  c\\.tap/c\\.mac\n")))
        << s.out;
    Result j = runkelmor({"--all-members", "--json", "-f", "t.zip"}, dir.path());
    EXPECT_EQ(std::count(j.out.begin(), j.out.end(), '\n'), 6);
    for (const char *m : {"x/a.tap", "y/a.tap", "c.tap"})
        EXPECT_EQ(std::count(j.out.begin(), j.out.end(), 'x') >= 0 &&
                      j.out.find(std::string(R"("member":")") + m + "\"") != std::string::npos,
                  true)
            << m << j.out;
    EXPECT_NE(j.out.find(R"({"type":"tape","image":"t.zip","member":"c.tap","format":"simh")"),
              std::string::npos)
        << j.out;
}

// An archive none of whose files is a tape: its summary, and its JSON line, the image's.
TEST(Members, NoneATapeEndsAsAnImageThatIsNone)
{
    TempDir dir;
    putfile(dir / "t.zip", zipstored({{"notes.txt", "hello\n"}}));
    Result r = runkelmor({"--all-members", "-f", "t.zip"}, dir.path());
    EXPECT_EQ(r.out, summary(0, 0));
    EXPECT_EQ(r.status, 2);
    r = runkelmor({"--all-members", "--json", "--quiet", "-f", "t.zip"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(
        r.out.find(R"({"type":"tape","image":"t.zip","format":"simh","packed":"zip",)"
                   R"("files":0,"headers":0,"records":0,"bytes":6,"damaged":false,"status":2})"
                   "\n"),
        std::string::npos)
        << r.out;
}

// A tape's directory that is there but cannot be opened: told, and its files lost, with the
// status that says so; the other tapes of the archive are extracted as ever.  As root, run as
// nobody, whom the directory's mode keeps out.
TEST(Members, ADirectoryThatCannotBeOpenedLosesItsFiles)
{
    TempDir dir;
    putfile(dir / "t.zip", zipstored({{"a.tap", TAPEA}, {"c.tap", TAPEC}}));
    fs::create_directories(dir / "out" / "a.tap");
    fs::permissions(dir.path(), fs::perms::all);
    fs::permissions(dir / "out", fs::perms::all);
    fs::permissions(dir / "out" / "a.tap", fs::perms::none);
    std::string prog = KELMOR_BIN;
    std::vector<std::string> args = {"--all-members", "--all-owners", "--directory=out", "-f",
                                     "t.zip"};
    if (geteuid() == 0) {
        const std::vector<std::string> nobody = {"--reuid=65534", "--regid=65534",
                                                 "--clear-groups"};
        std::vector<std::string> probe = nobody;
        probe.insert(probe.end(), {"test", "-r", "t.zip"});
        if (!fs::exists("/usr/bin/setpriv") ||
            runprog("/usr/bin/setpriv", probe, dir.path()).status)
            GTEST_SKIP() << "running as root, and nobody cannot be run in " << dir.path();
        args.insert(args.begin(), prog);
        args.insert(args.begin(), nobody.begin(), nobody.end());
        prog = "/usr/bin/setpriv";
    }
    Result r = runprog(prog, args, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kelmor: out/a.tap: cannot extract into it: Permission denied\n");
    EXPECT_EQ(r.out, summary(0, 0) + summary(1, 4));
    fs::permissions(dir / "out" / "a.tap", fs::perms::owner_all);
    EXPECT_EQ(tree(dir / "out"),
              (Files{{"c.tap/5,6/c.mac", "third tape" + std::string(502, '\0')}}));
}

} // namespace
