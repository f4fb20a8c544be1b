// Writes the seed corpora of the fuzz targets: small tape images of every kind the tests use, in
// DIR/tapes, and command lines (words split by zero bytes) in DIR/words.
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
    };
    using namespace std::string_literals;
    const std::vector<std::pair<std::string, std::string>> words = {
        {"help", "?"s},
        {"list", "-f\0t.tap\0-uv"s},
        {"extract", "-fx\0t.tap\0001\0002\0-d\00031"s},
        {"upper", "-UVX\0+1\0002abc\0-F\0t.tap"s},
        {"missing", "-f\0t.tap\0-dx\0001"s},
        {"odd", "abc\0\0-\0-?\0-d4\0-f\0\0-q"s},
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
    for (const auto &[name, bytes] : seeds)
        if (!put(std::string(argv[1]) + "/tapes/" + name + ".tap", bytes))
            return 1;
    for (const auto &[name, bytes] : words)
        if (!put(std::string(argv[1]) + "/words/" + name, bytes))
            return 1;
    return 0;
}
