// kelmor for scripts over whole archives: JSON lines read by a real parser, digests that
// sha256sum verifies, and the files' bytes on standard output.
#include "kelmor.h"
#include "runbin.h"
#include "tapeimg.h"

#include <gtest/gtest.h>

#include <algorithm>

using img::cnt;
using img::header9;
using img::mark;
using img::pattern;
using img::record;

namespace {

const std::string HELLO = [] {
    std::string s = "HELLO: .TITLE HELLO\r\n\t.END\r\n";
    s.resize(512, '\0');
    return s;
}();

// Files of every kind a listing shows: two owners, [255,255] among them, a name of 9
// characters, a date, none and a date word that is no day; then a broken record, which is told.
const std::string TAPE = header9("hello", "mac", 1, 2, 0233, 28354) + record(HELLO) + mark() +
                         header9("program1", "sav", 255, 255, 0377, 0) + record(pattern(600)) +
                         record(pattern(100)) + mark() + header9("x", "", 1, 2, 0, 40400) +
                         record("abc") + mark() + cnt(5) + "hello" + cnt(6);

// Runs jq with filter over input in dir; its output, or what it said where it failed.
std::string jq(const fs::path &dir, const std::string &filter, const std::string &input)
{
    putfile(dir / "jq.in", input);
    Result r = runprog("/bin/sh", {"-c", "jq -r \"$0\" jq.in", filter}, dir);
    return r.status == 0 ? r.out : "jq failed: " + r.err;
}

TEST(Json, EveryLineParsesAndHoldsWhatTheTapeHolds)
{
    if (std::system("jq --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no jq to parse the lines with";
    TempDir dir;
    putfile(dir / "t.tap", TAPE);
    Result r = runkelmor({"--json", "--long-names", "-u", "-v", "-f", "t.tap"}, dir.path());
    EXPECT_EQ(r.status, 1);
    // Standard output holds the JSON lines alone; what kelmor prints for a person goes to
    // standard error, beside its messages.
    EXPECT_EQ(r.err, "UIC = [1,2]\r\nTape = t.tap,  File = hello.mac,  UIC = [1,2]\r\n"
                     "UIC = [255,255]\r\nTape = t.tap,  File = program1.sav,  UIC = [255,255]\r\n"
                     "UIC = [1,2]\r\nTape = t.tap,  File = x.,  UIC = [1,2]\r\n"
                     "kelmor: t.tap: record 11 at byte 1325: trailing count 6 differs from leading "
                     "count 5\n" +
                         summary(3, 11));
    EXPECT_EQ(jq(dir.path(),
                 "[.type, .image, .index, .offset, .owner[0], .owner[1], .uic, .name, .ext, .file, "
                 ".date, .dateword, .protection, .records, .bytes, .damaged, .extracted, .sha256, "
                 ".text, .files, .headers, .status] | map(tostring) | join(\" \")",
                 r.out),
              "file t.tap 1 0 1 2 [1,2] hello mac hello.mac 1998-12-20 28354 233 1 512 false null "
              "null null null null null\n"
              "file t.tap 2 546 255 255 [255,255] program1 sav program1.sav null 0 377 2 700 false "
              "null null null null null null\n"
              // The last file ends with the tape, after the message of the broken record.
              "message t.tap null 1325 null null null null null null null null null null null null "
              "null null t.tap: record 11 at byte 1325: trailing count 6 differs from leading "
              "count 5 null null null\n"
              // Reading ended at damage, which may be the last file's own: it may have lost data.
              "file t.tap 3 1288 1 2 [1,2] x  x. null 40400 000 1 3 true null null null null "
              "null null\n"
              "tape t.tap null null null null null null null null null null null 11 1338 true "
              "null null null 3 3 1\n");
    // The run's line counts what was read.
    EXPECT_EQ(jq(dir.path(), "select(.type == \"tape\") | [.format, .records] | @tsv", r.out),
              "simh\t11\n");
}

TEST(Json, NamesAndPathsThatNeedEscaping)
{
    if (std::system("jq --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no jq to parse the lines with";
    TempDir dir;
    // A quote, a backslash, a tab, a newline and a byte that is no UTF-8 (Latin-1 e acute).
    const std::string name = "a\"b\\c\td\ne\xe9.tap";
    putfile(dir / name, TAPE.substr(0, 546));
    Result r = runkelmor({"--json", "-x", "3,3", "-f", name}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(jq(dir.path(), "[.type, .image] | @json", r.out),
              "[\"file\",\"a\\\"b\\\\c\\td\\ne\u00e9.tap\"]\n"
              "[\"message\",\"a\\\"b\\\\c\\td\\ne\u00e9.tap\"]\n"
              "[\"tape\",\"a\\\"b\\\\c\\td\\ne\u00e9.tap\"]\n");
    EXPECT_EQ(jq(dir.path(), "select(.type == \"file\") | .extracted", r.out), "false\n");

    // Bytes 0x80 to 0xBF follow 0xED in UTF-8 only up to 0x9F: from 0xA0 on, they would encode
    // a surrogate, which is no character.  Each byte is then the character of its value.
    const std::string surrogate = "\xed\xa0\x80.tap";
    putfile(dir / surrogate, TAPE.substr(0, 546));
    r = runkelmor({"--json", "-f", surrogate}, dir.path());
    EXPECT_NE(r.out.find(R"("image":"\u00ed\u00a0\u0080.tap")"), std::string::npos) << r.out;
    EXPECT_EQ(jq(dir.path(),
                 "select(.type == \"tape\") | .image | explode | map(tostring) | "
                 "join(\" \")",
                 r.out),
              "237 160 128 46 116 97 112\n");
}

// A file's line holds its own owner, also after one of the same project; and whether it was
// extracted wherever files were asked for, also by a selection that chose none.
TEST(Json, EachFileItsOwnAndWhetherItWasExtracted)
{
    if (std::system("jq --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no jq to parse the lines with";
    const std::string tape = img::file("a", "txt", 1, 2, "A\r\n") +
                             img::file("b", "txt", 1, 3, "B\r\n") +
                             img::file("c", "txt", 1, 3, "C\r\n") + mark();
    struct {
        std::vector<std::string> words;
        int status;
        std::string lines;
    } const cases[] = {
        {{}, 0, "a [1,2] [1,2] null\nb [1,3] [1,3] null\nc [1,3] [1,3] null\n"},
        {{"-x", "1,3"}, 0, "a [1,2] [1,2] false\nb [1,3] [1,3] true\nc [1,3] [1,3] true\n"},
        // -x without its second number: told, and nothing extracted.
        {{"-x", "1"}, 1, "a [1,2] [1,2] false\nb [1,3] [1,3] false\nc [1,3] [1,3] false\n"},
    };
    for (const auto &c : cases) {
        TempDir dir;
        putfile(dir / "t.tap", tape);
        std::vector<std::string> words = {"--json", "-f", "t.tap"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        Result r = runkelmor(words, dir.path());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(
            jq(dir.path(),
               "select(.type == \"file\") | [.name, .uic, (.owner | \"[\\(.[0]),\\(.[1])]\"), "
               ".extracted] | map(tostring) | join(\" \")",
               r.out),
            c.lines)
            << c.words.size();
    }
}

// Wherever --json, --sha256 or --to-stdout stands among the words, standard output holds what it
// writes alone, and every line that would have gone there goes to standard error: each of the
// words' messages, the texts of help, the listing and the summary, against every place of the
// option among the words (but as the value of a letter, where it is no option).
TEST(StandardOutput, HoldsOnlyWhatTheOptionWritesWhereverItStands)
{
    const bool havejq = std::system("jq --version >/dev/null 2>&1") == 0;
    TempDir dir;
    putfile(dir / "h.tap", header9("a", "txt", 1, 2, 0233, 0) + record("A") + mark());
    struct Case {
        const char *name;
        std::vector<std::string> words;
        std::string text; // what standard output would have held
        std::string data; // the files' bytes, where some are chosen
    };
    const Case cases[] = {
        {"UnknownLetter", {"-q", "-f", "h.tap"}, "Unrecognized option -q ignored\r\n", ""},
        {"Argument", {"abc", "-f", "h.tap"}, "Unrecognized argument -abc ignored\r\n", ""},
        {"MissingValue", {"-f", "h.tap", "-d"}, "Missing value for option -d\r\n", ""},
        {"CannotOpen", {"-f", "nosuch.tap"}, "Could not open data file: nosuch.tap\r\n", ""},
        {"Help", {"-v", "?"}, BANNER + HELP, ""},
        {"NoImage", {"-v"}, HELP, ""},
        {"LongHelp", {"--help"}, USAGE, ""},
        {"Listing",
         {"-u", "-v", "-d", "4", "-x", "1,2", "-f", "h.tap"},
         "getrec(): TFR_OK      00014\r\nUIC = [1,2]\r\nTape = h.tap,  File = a.txt,  UIC = "
         "[1,2]\r\ngetrec(): TFR_OK      00001\r\ngetrec(): TFR_EOF     00000\r\n"
         "getrec(): TFR_EOT     00000\r\n" +
             summary(1, 3),
         "A"},
    };
    for (const Case &c : cases) {
        for (const char *opt : {"--json", "--sha256", "--to-stdout"}) {
            for (std::size_t at = 0; at <= c.words.size(); ++at) {
                if (at > 0 &&
                    (c.words[at - 1] == "-f" || c.words[at - 1] == "-d" || c.words[at - 1] == "-x"))
                    continue; // its value
                std::vector<std::string> words = c.words;
                words.insert(words.begin() + static_cast<std::ptrdiff_t>(at), opt);
                Result r = runkelmor(words, dir.path());
                std::string why = std::string(c.name) + ", " + opt + " at " + std::to_string(at);
                EXPECT_NE(r.err.find(c.text), std::string::npos) << why << ": " << r.err;
                if (std::string(opt) == "--to-stdout") {
                    EXPECT_EQ(r.out, c.data) << why;
                    continue;
                }
                // Only whole lines of the option's own, each of them valid.
                for (std::size_t i = 0; i < r.out.size();) {
                    std::size_t nl = r.out.find('\n', i);
                    ASSERT_NE(nl, std::string::npos) << why << ": " << r.out;
                    std::string line = r.out.substr(i, nl - i);
                    std::size_t want = std::string(opt) == "--json" ? line.rfind("{\"type\":\"", 0)
                                                                    : line.find("  ") - 64;
                    EXPECT_EQ(want, 0U) << why << ": " << line;
                    i = nl + 1;
                }
                if (havejq && std::string(opt) == "--json") { // and every line parses
                    EXPECT_EQ(jq(dir.path(), "select(.type == \"tape\") | .type", r.out), "tape\n")
                        << why;
                }
            }
        }
    }
}

// The same tape's files, extracted in every mode, and checked by sha256sum against the lines
// kelmor gave; the lines are the same without extraction, and one changed byte fails.
TEST(Sha256, SumsThatSha256sumVerifies)
{
    struct Mode {
        const char *name;
        std::vector<std::string> words;
    };
    const Mode modes[] = {
        {"plain", {"-x", "1,2"}},
        {"text", {"-x", "1,2", "--text"}},
        {"auto", {"--all-owners", "--text=auto"}},
        {"owners", {"--all-owners", "--long-names"}},
    };
    for (const Mode &m : modes) {
        TempDir dir;
        putfile(dir / "t.tap", TAPE);
        std::vector<std::string> words = m.words;
        words.insert(words.end(), {"--sha256", "-f", "t.tap"});
        Result r = runkelmor(words, dir.path());
        EXPECT_EQ(r.status, 1) << m.name; // the broken record
        ASSERT_FALSE(r.out.empty()) << m.name;
        EXPECT_EQ(r.out.find("Tape Record Summary"), std::string::npos) << m.name;
        putfile(dir / "SUMS", r.out);
        Result c = runprog("/bin/sh", {"-c", "sha256sum --strict -c SUMS"}, dir.path());
        EXPECT_EQ(c.status, 0) << m.name << ": " << c.out << c.err;

        std::string first = r.out.substr(r.out.find("  ") + 2);
        first = first.substr(0, first.find('\n'));
        std::string bytes = getfile(dir / first);
        bytes[0] = static_cast<char>(bytes[0] ^ 1);
        putfile(dir / first, bytes);
        c = runprog("/bin/sh", {"-c", "sha256sum --quiet -c SUMS"}, dir.path());
        EXPECT_EQ(c.status, 1) << m.name << ": " << first;
    }
}

// A file that a later one of the same name replaced on the disk has no line: each digest is of
// what stays there, given where the file that stays came on the tape.
TEST(Sha256, OnlyWhatStaysOnTheDisk)
{
    const std::string tape = img::file("a", "txt", 1, 2, "first a\r\n") +
                             img::file("b", "txt", 1, 2, "b\r\n") +
                             img::file("a", "txt", 1, 2, "second a\r\n") + mark();
    for (const char *how : {"--all-owners", "--extract=1,2"}) {
        TempDir dir;
        putfile(dir / "t.tap", tape);
        Result r = runkelmor({how, "--sha256", "-f", "t.tap"}, dir.path());
        EXPECT_EQ(r.status, 1) << how;                       // the replaced file is told
        const std::string pre = how[2] == 'a' ? "1,2/" : ""; // --all-owners: the directory
        const std::string b = "  " + pre + "b.txt\n";
        const std::string a = "  " + pre + "a.txt\n";
        ASSERT_EQ(r.out.size(), 64 + b.size() + 64 + a.size()) << how << "\n" << r.out;
        EXPECT_EQ(r.out.substr(64, b.size()), b) << r.out;
        EXPECT_EQ(r.out.substr(64 + b.size() + 64), a) << r.out;
        putfile(dir / "SUMS", r.out);
        Result c = runprog("/bin/sh", {"-c", "sha256sum --strict -c SUMS"}, dir.path());
        EXPECT_EQ(c.status, 0) << how << ": " << c.out << c.err;
    }
    // Without extraction nothing stays anywhere: each file's digest, as it ends.
    TempDir dir;
    putfile(dir / "t.tap", tape);
    Result r = runkelmor({"--sha256", "-f", "t.tap"}, dir.path());
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
}

// Also of a text longer than the block in which --text=auto looks at it, whose lone CR at the
// very end is its own.
TEST(Sha256, WithoutExtractionTheSumsOfWhatWouldBe)
{
    std::string text;
    while (text.size() < 280 * 1024)
        text += "a line of DOS-11 text\r\n";
    text += "\r";
    const std::string big = img::file("big", "txt", 1, 2, text) + mark();
    for (const std::string &tape : {TAPE, big}) {
        TempDir dir;
        putfile(dir / "t.tap", tape);
        Result x = runkelmor(
            {"--all-owners", "--long-names", "--text=auto", "--sha256", "-f", "t.tap"}, dir.path());
        TempDir none;
        putfile(none / "t.tap", tape);
        Result s =
            runkelmor({"--long-names", "--text=auto", "--sha256", "-f", "t.tap"}, none.path());
        // The same digests; without --all-owners, paths without the owners' directories.
        std::string want;
        for (std::size_t at = 0; at < x.out.size();) {
            std::size_t nl = x.out.find('\n', at);
            std::string line = x.out.substr(at, nl - at);
            std::size_t slash = line.find('/');
            want += line.substr(0, 66) + line.substr(slash + 1) + "\n";
            at = nl + 1;
        }
        EXPECT_EQ(s.out, want);
        EXPECT_EQ(s.status, x.status);
        EXPECT_EQ(fs::directory_iterator(none.path())->path().filename(), "t.tap");
        putfile(dir / "SUMS", x.out);
        Result c = runprog("/bin/sh", {"-c", "sha256sum --strict -c SUMS"}, dir.path());
        EXPECT_EQ(c.status, 0) << c.out << c.err;
    }
}

TEST(ToStdout, TheChosenFilesBytesOneAfterAnother)
{
    TempDir dir;
    putfile(dir / "t.tap", TAPE);
    Result x =
        runkelmor({"--all-owners", "--long-names", "--text", "--quiet", "-f", "t.tap"}, dir.path());
    std::string want = getfile(dir / "1,2/hello.mac") + getfile(dir / "255,255/program1.sav") +
                       getfile(dir / "1,2/x.");
    TempDir out;
    putfile(out / "t.tap", TAPE);
    Result r = runkelmor(
        {"--to-stdout", "--all-owners", "--long-names", "--text", "-v", "-f", "t.tap"}, out.path());
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, 1);
    // What kelmor prints for a person goes to standard error, and nothing is created.
    EXPECT_NE(r.err.find("Tape = t.tap,  File = hello.mac,  UIC = [1,2]\r\n"), std::string::npos);
    EXPECT_NE(r.err.find("Tape Record Summary:\r\n"), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 1);

    // One owner's, narrowed by name.
    r = runkelmor({"--to-stdout", "--name=x.", "-x", "1,2", "--quiet", "-f", "t.tap"}, out.path());
    EXPECT_EQ(r.out, "abc");

    // A text that outgrows the block, known to be text only at its end.
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "line " + std::to_string(i) + "\r\n";
    std::string tape = header9("big", "txt", 1, 1, 0, 0);
    for (std::size_t i = 0; i < text.size(); i += 512)
        tape += record(text.substr(i, 512));
    putfile(out / "big.tap", tape + mark());
    r = runkelmor({"--to-stdout", "-x", "1,1", "--text=auto", "-f", "big.tap"}, out.path());
    std::string host;
    for (int i = 0; i < 20000; ++i)
        host += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(r.out, host);
    EXPECT_EQ(r.status, 0);
}

// Records of one length in a row are taken many at a time where they lie whole in the reader's
// block: every byte still comes out, in order, where a run crosses a block's end, changes its
// length, meets a gap, an odd length or a 14-byte last record, in either layout and from a pipe.
TEST(ToStdout, RunsOfRecordsOfOneLengthKeepEveryByte)
{
    std::string tape = header9("runs", "dat", 1, 2, 0233, 0);
    std::string want;
    auto put = [&](std::size_t n, int count) {
        for (int i = 0; i < count; ++i) {
            std::string d = pattern(n + 3).substr(3);
            d[0] = static_cast<char>(want.size());
            d[n - 1] = static_cast<char>(want.size() >> 8U);
            tape += record(d);
            want += d;
        }
    };
    put(512, 600); // past the ends of a few blocks
    put(510, 3);
    put(512, 1);
    tape += img::gap();
    put(512, 300);
    put(511, 2);
    put(512, 2);
    put(14, 1); // the last record: data, as a tape mark follows
    tape += mark() + mark();
    TempDir dir;
    putfile(dir / "t.tap", tape);
    putfile(dir / "t.tpc", img::totpc(tape));
    for (const char *name : {"t.tap", "t.tpc", "-"}) {
        SCOPED_TRACE(name);
        Spawn how;
        std::string in = (dir / "t.tap").string();
        if (std::string(name) == "-")
            how.in = in.c_str();
        Result r = runprog(KELMOR_BIN, {"--to-stdout", "-x", "1,2", "-f", name}, dir.path(), how);
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("Records Read = 912\r\n"), std::string::npos) << r.err;
    }
}

TEST(ToStdout, RefusedWhereStandardOutputIsNotItsAlone)
{
    TempDir dir;
    putfile(dir / "t.tap", TAPE);
    struct Case {
        std::vector<std::string> words;
        std::string err;
    };
    const Case cases[] = {
        {{"--to-stdout", "--json", "-x", "1,2"},
         "kelmor: --to-stdout gives standard output the files' bytes: --json and --sha256 cannot "
         "share it\n"},
        {{"--sha256", "--to-stdout", "--all-owners"},
         "kelmor: --to-stdout gives standard output the files' bytes: --json and --sha256 cannot "
         "share it\n"},
        {{"--to-stdout"},
         "kelmor: --to-stdout: no files chosen; give -x PROJ,PROG or --all-owners\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> words = c.words;
        words.insert(words.end(), {"-f", "t.tap"});
        Result r = runkelmor(words, dir.path());
        if (c.words.size() > 1 && c.words[1] == "--json") // told there too
            EXPECT_NE(r.out.find("\"type\":\"message\""), std::string::npos);
        else
            EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
    }
}

// A closed pipe ends the run as it ends any program that writes into one.
TEST(ToStdout, AClosedPipe)
{
    TempDir dir;
    std::string tape = header9("big", "bin", 1, 1, 0, 0);
    for (int i = 0; i < 2000; ++i)
        tape += record(pattern(512));
    putfile(dir / "t.tap", tape);
    Result r = runprog("/bin/bash",
                       {"-c",
                        "\"$0\" --to-stdout -x 1,1 -f t.tap | head -c 10 >/dev/null; "
                        "echo ${PIPESTATUS[0]}",
                        KELMOR_BIN},
                       dir.path());
    EXPECT_EQ(r.out, "141\n");
}

} // namespace
