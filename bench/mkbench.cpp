// Writes a large tape image for the benchmark: files of one owner, [1,2], each a header, PERFILE
// data records of 512 bytes (100 unless given) and a tape mark; MIB mebibytes of them, or FILES
// files where given; the same tape in the TPC layout where the last word is tpc.
//
//   mkbench FILE MIB [PERFILE [FILES]] [tpc]
#include "tapeimg.h"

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
    const unsigned long perfile = argc >= 4 ? std::strtoul(argv[3], nullptr, 10) : 100;
    const long files = argc == 5 ? std::strtol(argv[4], nullptr, 10) : -1;
    FILE *fp = std::fopen(argv[1], "wb");
    if (fp == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    const std::string data = tpc ? img::tpcrec(img::pattern(512)) : img::record(img::pattern(512));
    const std::string mark = tpc ? img::tpcmark() : img::mark();
    unsigned long long size = 0;
    auto put = [&](const std::string &s) {
        std::fwrite(s.data(), 1, s.size(), fp);
        size += s.size();
    };
    for (long n = 0; files < 0 ? size < want : n < files; ++n) {
        char name[8];
        std::snprintf(name, sizeof name, "f%05ld", n % 100000);
        put(tpc ? img::tpcrec(img::hdrbytes(name, "dat", 1, 2)) : img::header(name, "dat", 1, 2));
        for (unsigned long i = 1; i <= perfile && (files >= 0 || size < want); ++i)
            put(data);
        put(mark);
    }
    if (std::fclose(fp) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
