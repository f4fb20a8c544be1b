// Writes a DOS-11 volume for the benchmark with the tests' own writer: OWNERS owners of FILES
// files each, every other file contiguous, the rest linked, together about nine tenths of the
// volume; MEDIUM as --format names it, LAYOUT lin, rx, dt16 or dt18 (lin unless given).
//
//   mkvol FILE MEDIUM [LAYOUT [OWNERS [FILES]]]
#include "volimg.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

int write(int argc, char **argv)
{
    if (argc < 3 || argc > 6) {
        std::cerr << "usage: mkvol FILE MEDIUM [LAYOUT [OWNERS [FILES]]]\n";
        return 2;
    }
    const std::string lay = argc > 3 ? argv[3] : "lin";
    const vimg::layout l = lay == "rx"     ? vimg::RX
                           : lay == "dt16" ? vimg::DT16
                           : lay == "dt18" ? vimg::DT18
                                           : vimg::LIN;
    const unsigned owners = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 4;
    const unsigned files = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 50;
    vimg::volume w(vimg::medium(argv[2], l));
    w.step = w.g.mfd == 64 ? 4 : 1;
    // What the directories and the bitmap leave, shared out: about nine tenths of it to files.
    const unsigned long long blocks = w.g.nblks * 9ULL / 10 / (1ULL * owners * files);
    for (unsigned o = 0; o < owners; ++o) {
        vimg::owner own{static_cast<int>(o + 1), static_cast<int>(o + 1), {}, {}};
        for (unsigned i = 0; i < files; ++i) {
            vimg::file f;
            char name[16];
            std::snprintf(name, sizeof name, "f%04u", i % 10000);
            f.name = name;
            f.type = "dat";
            f.contig = i % 2 == 1;
            f.data = img::pattern(blocks * (f.contig ? w.g.blksiz : w.g.blksiz - 2));
            own.files.push_back(f);
        }
        w.owners.push_back(own);
    }
    w.build();
    const std::string image = w.image(true);
    FILE *fp = std::fopen(argv[1], "wb");
    if (fp == nullptr || std::fwrite(image.data(), 1, image.size(), fp) != image.size() ||
        std::fclose(fp) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    try {
        return write(argc, argv);
    } catch (const std::exception &e) { // a medium the writer does not know, or no room
        std::cerr << "mkvol: " << e.what() << "\n";
        return 2;
    }
}
