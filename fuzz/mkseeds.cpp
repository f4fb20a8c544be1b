// Writes the seed corpora of the fuzz targets: small tape images of every kind the tests use, in
// DIR/tapes, and the same behind a byte of the mount's options in DIR/mount, command lines
// (words split by zero bytes) in DIR/words, and sets of files for the writer in DIR/files.
#include "tapeimg.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

using namespace img;

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::cerr << "usage: mkseeds DIR\n";
        return 2;
    }
    const std::string a = "AAA\r\n";
    const std::vector<std::pair<std::string, std::string>> seeds = {
        {"empty", ""},
        {"stray", "\x01\x02\x03"},
        {"marks", mark() + mark() + mark()},
        {"onefile", file("test", "mac", 1, 2, pattern(1000)) + mark()},
        {"twoowners",
         file("a", "txt", 1, 2, a) + file("b", "txt", 3, 4, a) + file("c", "", 1, 2, a) + mark()},
        {"blankname", file("", "", 1, 2, a)},
        {"header-in-data",
         header("a", "txt", 1, 2) + record(a) + record(hdrbytes("b", "", 1, 2)) + record(a)},
        {"long",
         header("l", "dat", 1, 2) + record(pattern(10000)) + record(pattern(40000)) + mark()},
        {"broken", header("a", "txt", 1, 2) + cnt(5) + "hello" + cnt(6) + record(a)},
        {"cut", header("a", "txt", 1, 2) + cnt(10) + "abc"},
        {"cut-long", header("a", "txt", 1, 2) + cnt(10000) + pattern(9000)},
        {"no-trailer", header("a", "txt", 1, 2) + cnt(3) + "abc" + "\x03"},
        {"end-of-medium", file("a", "txt", 1, 2, a) + cnt(0xFFFFFFFF) + "junk"},
        {"same-name", file("a", "txt", 1, 2, a) + file("a", "txt", 1, 2, pattern(600))},
        {"gaps", file("a", "txt", 1, 2, a) + gap() + halfgap() + gap() + file("b", "", 1, 2, a)},
        {"markers", file("a", "txt", 1, 2, a) + cnt(0xFF000001) + file("b", "", 1, 2, a)},
        {"bad-records", badrec(hdrbytes("a", "txt", 1, 2)) + badrec(a) + badrec("") + mark()},
        {"padded", header("a", "txt", 1, 2) + cnt(3) + "abc" + '\0' + cnt(3) + mark()},
        {"tpc", totpc(file("a", "txt", 1, 2, a) + file("b", "txt", 3, 4, pattern(600)) + mark())},
        {"tpc-odd", totpc(header("a", "obj", 1, 2) + record(pattern(13)) + mark()) + "\xff\xff"},
        {"tpc-cut", totpc(file("a", "txt", 1, 2, a) + header("b", "", 1, 2) + cnt(600) + a)},
    };
    using namespace std::string_literals;
    const std::vector<std::pair<std::string, std::string>> words = {
        {"help", "?"s},
        {"list", "-f\0t.tap\0-uv"s},
        {"extract", "-fx\0t.tap\0001\0002\0-d\00031"s},
        {"upper", "-UVX\0+1\0002abc\0-F\0t.tap"s},
        {"missing", "-f\0t.tap\0-dx\0001"s},
        {"odd", "abc\0\0-\0-?\0-d4\0-f\0\0-q"s},
        {"long", "--file=t.tap\0--verb\0--extract\0[1, 2]\0--debug\0-2x\0--quiet"s},
        {"long-wrong", "-x\0001,2\0--ver\0--file\0-f\0-\0--"s},
    };
    // For the writer: a mode (bit 0 --long-names, bit 1 --append onto an old image, bit 2
    // --append where there is none, bit 3 --exact-size, bit 4 --format=tpc), the old image's
    // entries, the number of files (less one),
    // then each file: flags, name, type, project, programmer, protection, year, month, day,
    // length, bytes.  Names are written as the target reads them: their length less one, each
    // character by its place among the characters of a name.
    auto name = [](const std::string &n, const std::string &t) {
        static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789$";
        std::string s{static_cast<char>(n.size() - 1)};
        for (char c : n)
            s += static_cast<char>(chars.find(c));
        s += static_cast<char>(t.size());
        for (char c : t)
            s += static_cast<char>(chars.find(c));
        return s;
    };
    auto file = [&name](int flags, const std::string &n, const std::string &t, int proj, int prog,
                        int prot, const std::string &bytes) {
        std::string s{static_cast<char>(flags)};
        s += name(n, t);
        for (int b : {proj, prog, prot & 0xFF, prot >> 8, 28, 12, 20})
            s += static_cast<char>(b);
        s += static_cast<char>(bytes.size() & 0xFFU);
        s += static_cast<char>(bytes.size() >> 8U);
        return s + bytes;
    };
    // An old file: kind 0, its name, owner, records (each its length less one, two bytes, and
    // its bytes).
    auto oldfile = [&name](const std::string &n, const std::string &t,
                           const std::vector<std::string> &recs) {
        std::string s{'\0'};
        s += name(n, t) + "\x01\x01" + static_cast<char>(recs.size());
        for (const std::string &r : recs) {
            s += static_cast<char>((r.size() - 1) & 0xFFU);
            s += static_cast<char>((r.size() - 1) >> 8U);
            s += r;
        }
        return s;
    };
    const std::string hello = file(5, "HELLO", "MAC", 1, 2, 0233, "line one\nline two\r\n\n");
    const std::vector<std::pair<std::string, std::string>> files = {
        {"two", "\x00\x01"s + hello + file(0, "A", "BIN", 3, 4, 0377, pattern(700))},
        {"clash", "\x00\x03"s + file(2, "A", "", 1, 1, 0, "") + file(2, "A", "", 1, 1, 0, "") +
                      file(4, "AB", "X", 1, 1, 0, "abc") +
                      file(1, "ABCDEF", "$$$", 255, 255, 0, "\n\r\n\r\r\n")},
        {"long-names", "\x01\x01"s + file(2, "ABCDEFA", "TXT", 1, 1, 0233, "a\n") +
                           file(2, "ABCDEFAFP", "TXT", 1, 1, 0233, "b\n")},
        {"append", "\x02\x02"s + oldfile("OLD", "MAC", {pattern(512), pattern(100)}) +
                       oldfile("ABCDEFGHI", "TXT", {}) + "\x00"s + hello},
        {"append-nine", "\x03\x01"s + oldfile("ABCDEFGHI", "TXT", {pattern(512)}) + "\x01"s +
                            file(2, "ABCDEFGHI", "TXT", 1, 1, 0233, "a\n") +
                            file(2, "ABCDEF", "TXT", 1, 1, 0233, "b\n")},
        {"append-odd", "\x02\x07"s + oldfile("A", "", {pattern(14)}) + "\x01\x02\x03\x05"s +
                           pattern(5) + "\x04\x03xyz"s + oldfile("B", "", {pattern(9000)}) +
                           "\x05\x00"s + hello},
        {"append-new", "\x04\x00"s + hello},
        {"exact", "\x08\x02"s + file(0, "A", "BIN", 1, 1, 0233, pattern(526)) +
                      file(0, "B", "BIN", 1, 1, 0233, pattern(13)) + hello},
        {"exact-tpc", "\x18\x00"s + file(0, "C", "BIN", 1, 1, 0233, pattern(14))},
        {"append-exact", "\x0A\x01"s + oldfile("OLD", "BIN", {pattern(512), pattern(14)}) +
                             "\x00"s + file(0, "NEW", "BIN", 1, 1, 0233, pattern(14))},
    };
    auto put = [](const std::string &path, const std::string &bytes) {
        std::ofstream f(path, std::ios::binary);
        f << bytes;
        if (!f)
            std::cerr << "mkseeds: cannot write " << path << "\n";
        return static_cast<bool>(f);
    };
    std::filesystem::create_directories(std::string(argv[1]) + "/tapes");
    std::filesystem::create_directories(std::string(argv[1]) + "/words");
    std::filesystem::create_directories(std::string(argv[1]) + "/files");
    std::filesystem::create_directories(std::string(argv[1]) + "/mount");
    // The mount's options, a bit each: --salvage, --long-names, two of the text, --format=tpc,
    // gzip.
    const char mntopts[] = {0, 1, 2, 4, 8, 12 | 1, 16, 32, 32 | 1};
    std::size_t k = 0;
    for (const auto &[name, bytes] : seeds) {
        if (!put(std::string(argv[1]) + "/tapes/" + name + ".tap", bytes) ||
            !put(std::string(argv[1]) + "/mount/" + name, mntopts[k++ % sizeof mntopts] + bytes))
            return 1;
    }
    for (const auto &[name, bytes] : words)
        if (!put(std::string(argv[1]) + "/words/" + name, bytes))
            return 1;
    for (const auto &[name, bytes] : files)
        if (!put(std::string(argv[1]) + "/files/" + name, bytes))
            return 1;
    return 0;
}
