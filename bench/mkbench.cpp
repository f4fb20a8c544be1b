// Writes a large tape image for the benchmark: files of one owner, [1,2], each a header, PERFILE
// data records of 512 bytes (100 unless given) and a tape mark; MIB mebibytes of them, or FILES
// files where given; the same tape in the TPC layout where the last word is tpc.  Where PERFILE
// is mixed, the files are of 20 to 85 KB, text and random bytes in turn, their last record short
// (of odd length as often as not).
//
//   mkbench FILE MIB [PERFILE [FILES]] [tpc]
#include "tapeimg.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char **argv)
{
    const bool tpc = argc > 3 && std::string(argv[argc - 1]) == "tpc";
    argc -= tpc ? 1 : 0;
    if (argc < 3 || argc > 5) {
        std::cerr << "usage: mkbench FILE MIB [PERFILE [FILES]] [tpc]\n";
        return 2;
    }
    const unsigned long long want = std::strtoull(argv[2], nullptr, 10) << 20U;
    const bool mixed = argc >= 4 && std::string(argv[3]) == "mixed";
    const unsigned long perfile = argc >= 4 ? std::strtoul(argv[3], nullptr, 10) : 100;
    const long files = argc == 5 ? std::strtol(argv[4], nullptr, 10) : -1;
    FILE *fp = std::fopen(argv[1], "wb");
    if (fp == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    const std::string data = img::pattern(512);
    const std::string mark = tpc ? img::tpcmark() : img::mark();
    unsigned long long size = 0;
    // An entry, of n4 bytes in the 4-byte layout: the size is counted in it, so that both
    // layouts hold the same files.
    auto put = [&](const std::string &s, std::size_t n4) {
        std::fwrite(s.data(), 1, s.size(), fp);
        size += n4;
    };
    auto rec = [&](const std::string &d) {
        put(tpc ? img::tpcrec(d) : img::record(d), d.size() + 8);
    };
    std::uint64_t seed = 1;
    auto rnd = [&seed] { // the same tape every time
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<unsigned>(seed >> 33U);
    };
    static const char *const words[] = {"the", "tape",  "record", "file", "header", "PDP-11",
                                        "DOS", "owner", "MOV",    "R0,",  "(SP)+",  ".END"};
    auto body = [&](long n) { // a mixed file's bytes
        std::string b;
        std::size_t len = 20000 + rnd() % 65000;
        while (b.size() < len) {
            if (n % 2 == 0) {
                for (unsigned w = 3 + rnd() % 10; w > 0; --w)
                    b += std::string(words[rnd() % 12]) + (w > 1 ? " " : "\r\n");
            } else {
                b += static_cast<char>(rnd() & 0xFFU);
            }
        }
        b.resize(len);
        return b;
    };
    for (long n = 0; files < 0 ? size < want : n < files; ++n) {
        char name[8];
        std::snprintf(name, sizeof name, "f%05ld", n % 100000);
        rec(img::hdrbytes(name, "dat", 1, 2));
        if (mixed) {
            std::string b = body(n);
            for (std::size_t at = 0; at < b.size(); at += 512)
                rec(b.substr(at, 512));
        }
        for (unsigned long i = 1; !mixed && i <= perfile && (files >= 0 || size < want); ++i)
            rec(data);
        put(mark, 4);
    }
    if (std::fclose(fp) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
