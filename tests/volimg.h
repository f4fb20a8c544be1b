// Builds DOS-11 and XXDP+ volumes in memory, laid out as the structure's own description lays
// them out: the master file directory, the bitmap, each owner's directory, linked and contiguous
// files, on every medium and in every layout of its images.  The tests' own writer, apart from
// the reader's code, so that the two cannot agree on the same mistake; a test damages what it
// built through the words of its blocks.
#pragma once

#include "tapeimg.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace vimg {

enum layout { LIN, RX, DT16, DT18 };

// A medium as the tests know it.
struct geom {
    const char *name; // as --format names it
    unsigned blksiz;  // bytes of a block
    unsigned nblks;   // blocks of the volume
    unsigned mfd;     // where the master file directory begins
    unsigned mapw;    // map words of a bitmap block
    unsigned mapped;  // blocks the bitmap maps
    layout lay;
    unsigned secsiz;    // a floppy's sector
    std::size_t imgsiz; // bytes of a whole image
};

inline geom medium(const std::string &name, layout lay = LIN, unsigned platters = 1)
{
    struct row {
        const char *name;
        unsigned blksiz, nblks, secsiz;
    };
    static const row rows[] = {
        {"rf11", 128, 4096, 0},  {"rk05", 512, 4800, 0},  {"rp03", 1024, 40600, 0},
        {"rk06", 512, 27126, 0}, {"rk07", 512, 53790, 0}, {"rl01", 512, 10240, 0},
        {"rl02", 512, 20480, 0}, {"rx01", 512, 494, 128}, {"rx02", 512, 988, 256},
        {"tu58", 512, 512, 0},   {"dectape", 512, 578, 0}};
    for (const row &r : rows)
        if (name == r.name) {
            geom g{r.name,   r.blksiz, r.nblks * platters, 1, 60, r.nblks * platters, lay,
                   r.secsiz, 0};
            g.imgsiz = std::size_t{g.blksiz} * g.nblks;
            if (r.secsiz != 0 && lay == RX)
                g.imgsiz = std::size_t{77} * 26 * r.secsiz;
            if (name == "dectape") {
                g.mfd = 64;
                g.mapw = 36;
                g.mapped = 576;
                g.imgsiz *= lay == DT18 ? 2 : 1;
            }
            return g;
        }
    throw std::invalid_argument(name);
}

struct file {
    std::string name; // up to 6 characters of RADIX-50, lower case
    std::string type;
    std::string data; // what it holds, filled with zero bytes to its blocks
    bool contig = false;
    bool fill = false; // it takes every block that the others leave free
    unsigned date = 9006;
    unsigned prot = 0233;
    // Where the writer put it.
    std::vector<unsigned> chain;
    unsigned slot = 0; // its entry: the directory block and the word it begins at
    unsigned entblk = 0;
};

struct owner {
    int proj;
    int prog;
    std::vector<file> files;
    std::vector<unsigned> ufd; // its directory blocks
};

struct volume {
    explicit volume(const geom &gm) : g(gm) {}

    geom g;
    bool xxdp = false;
    unsigned step = 1;     // the interleave of linked files
    bool list2 = false;    // the bitmap blocks listed from word 2 of block 1, as some tools do
    bool selflink = false; // a linked file's last block links to itself
    unsigned ufdper = 0;   // entries in a directory block, where fewer than fit
    unsigned mfdper = 0;   // owners in a block of owners, where fewer than fit
    std::vector<owner> owners;

    std::vector<std::string> blk; // the blocks, once built
    std::vector<unsigned> mfd;    // the blocks of owners (DOS-11)
    std::vector<unsigned> maps;   // the bitmap blocks
    unsigned top = 0;             // the highest block in use

    unsigned get(unsigned b, unsigned w) const
    {
        return static_cast<unsigned char>(blk[b][2 * w]) |
               static_cast<unsigned>(static_cast<unsigned char>(blk[b][2 * w + 1])) << 8U;
    }
    void set(unsigned b, unsigned w, unsigned v)
    {
        blk[b][2 * w] = static_cast<char>(v & 0xFFU);
        blk[b][2 * w + 1] = static_cast<char>(v >> 8U & 0xFFU);
    }
    // The bitmap's bit of block b.
    void mark(unsigned b, bool inuse)
    {
        unsigned per = g.mapw * 16;
        unsigned m = maps[b / per];
        unsigned w = 4 + b % per / 16;
        unsigned bit = 1U << (b % 16);
        set(m, w, inuse ? get(m, w) | bit : get(m, w) & ~bit);
    }
    unsigned per(const file &f) const
    {
        return f.contig ? g.blksiz : g.blksiz - 2;
    }
    // What a reader gives back of the file: its data, filled to its whole blocks.
    std::string expect(const file &f) const
    {
        std::string s = f.data;
        s.resize(f.chain.size() * per(f), '\0');
        return s;
    }
    file &at(std::size_t o, std::size_t i)
    {
        return owners[o].files[i];
    }

    void build()
    {
        unsigned words = g.blksiz / 2;
        blk.assign(g.nblks, std::string(g.blksiz, '\0'));
        std::vector<bool> taken(g.nblks);
        auto take = [&](unsigned b) {
            if (b >= g.nblks || taken[b])
                throw std::logic_error("block taken twice");
            taken[b] = true;
            top = std::max(top, b);
        };
        take(0);
        take(g.mfd);
        unsigned next = g.mfd + 1;
        unsigned ufdfit = (words - 1) / 9;
        unsigned ufdn = ufdper != 0 ? ufdper : ufdfit;
        unsigned mfdn = mfdper != 0 ? mfdper : (words - 1) / 4;
        if (!xxdp)
            for (std::size_t i = 0; i < owners.size() || i == 0; i += mfdn) {
                mfd.push_back(next);
                take(next++);
            }
        unsigned nmaps = (g.mapped + g.mapw * 16 - 1) / (g.mapw * 16);
        for (unsigned i = 0; i < nmaps; ++i) {
            maps.push_back(next);
            take(next++);
        }
        for (owner &o : owners) {
            std::size_t n = (o.files.size() + ufdn - 1) / ufdn;
            if (g.mfd == 64 || xxdp)
                n = std::max<std::size_t>(n, g.mfd == 64 ? 2 : 1); // a DECtape's has two blocks
            for (std::size_t i = 0; i < n; ++i) {
                o.ufd.push_back(next);
                take(next++);
            }
        }
        // Linked files from the lowest free block, stepping by the interleave; contiguous ones
        // from the top down; a file that fills the volume last.
        auto linked = [&](file &f, std::size_t n) {
            unsigned b = g.mfd + 1; // after the directory, then from the start
            while (b < g.nblks && taken[b])
                ++b;
            for (std::size_t k = 0; k < n; ++k) {
                while (b < g.nblks && taken[b])
                    b += step;
                if (b >= g.nblks) {
                    b = 1;
                    while (b < g.nblks && taken[b])
                        ++b;
                }
                f.chain.push_back(b);
                take(b);
                b += step;
            }
        };
        auto contig = [&](file &f, std::size_t n) {
            if (n == 0)
                return;
            for (unsigned b = g.nblks - static_cast<unsigned>(n);; --b) {
                bool free = true;
                for (std::size_t k = 0; k < n && free; ++k)
                    free = !taken[b + k];
                if (free) {
                    for (std::size_t k = 0; k < n; ++k) {
                        f.chain.push_back(b + static_cast<unsigned>(k));
                        take(b + static_cast<unsigned>(k));
                    }
                    return;
                }
                if (b == 1)
                    throw std::logic_error("no room");
            }
        };
        for (int fill = 0; fill < 2; ++fill)
            for (owner &o : owners)
                for (file &f : o.files) {
                    if (f.fill != (fill == 1))
                        continue;
                    std::size_t n = (f.data.size() + per(f) - 1) / per(f);
                    if (f.fill) { // every block left, or the longest run of them
                        std::size_t run = 0;
                        n = 0;
                        for (unsigned b = 1; b < g.nblks; ++b) {
                            run = taken[b] ? 0 : run + 1;
                            n = f.contig ? std::max(n, run) : n + (taken[b] ? 0 : 1);
                        }
                        f.data = img::pattern(n * per(f));
                    }
                    if (f.contig)
                        contig(f, n);
                    else
                        linked(f, n);
                }
        // Block 1 of the master file directory.
        unsigned m = g.mfd;
        if (!xxdp) {
            set(m, 0, mfd[0]);
            set(m, 1, step);
            unsigned w = list2 ? 2 : 3;
            set(m, 2, maps[0]);
            for (unsigned b : maps)
                set(m, w++, b);
        } else {
            set(m, 1, owners.at(0).ufd[0]);
            set(m, 2, static_cast<unsigned>(owners[0].ufd.size()));
            set(m, 3, maps[0]);
            set(m, 4, nmaps);
            set(m, 5, m);
            set(m, 7, g.nblks);
            set(m, 9, step);
        }
        // The owners.
        for (std::size_t i = 0; !xxdp && i < owners.size(); ++i) {
            unsigned b = mfd[i / mfdn];
            unsigned w = 1 + static_cast<unsigned>(i % mfdn) * 4;
            set(b, w,
                static_cast<unsigned>(owners[i].proj) << 8U |
                    static_cast<unsigned>(owners[i].prog));
            set(b, w + 1, owners[i].ufd.empty() ? 0 : owners[i].ufd[0]);
            set(b, w + 2, 9);
        }
        for (std::size_t i = 0; i + 1 < mfd.size(); ++i)
            set(mfd[i], 0, mfd[i + 1]);
        // The directories and the files.
        for (owner &o : owners) {
            for (std::size_t i = 0; i + 1 < o.ufd.size(); ++i)
                set(o.ufd[i], 0, o.ufd[i + 1]);
            for (std::size_t i = 0; i < o.files.size(); ++i) {
                file &f = o.files[i];
                unsigned b = o.ufd[i / ufdn];
                unsigned w = 1 + static_cast<unsigned>(i % ufdn) * 9;
                f.entblk = b;
                f.slot = w;
                std::string name = f.name;
                std::string type = f.type;
                name.resize(6, ' ');
                type.resize(3, ' ');
                std::string r = img::r50(name) + img::r50(type);
                for (unsigned k = 0; k < 3; ++k)
                    set(b, w + k,
                        static_cast<unsigned char>(r[2 * k]) |
                            static_cast<unsigned>(static_cast<unsigned char>(r[2 * k + 1])) << 8U);
                set(b, w + 3, f.date | (f.contig ? 0x8000U : 0));
                set(b, w + 4, f.contig ? 0732 : 2); // no length, whatever writers leave there
                set(b, w + 5, f.chain.empty() ? 0 : f.chain.front());
                set(b, w + 6, static_cast<unsigned>(f.chain.size()));
                set(b, w + 7, f.chain.empty() ? 0 : f.chain.back());
                set(b, w + 8, f.prot);
                std::string data = expect(f);
                for (std::size_t k = 0; k < f.chain.size(); ++k) {
                    std::string &d = blk[f.chain[k]];
                    if (f.contig) {
                        d = data.substr(k * per(f), per(f));
                        continue;
                    }
                    d.replace(2, per(f), data.substr(k * per(f), per(f)));
                    unsigned link = k + 1 < f.chain.size() ? f.chain[k + 1]
                                    : selflink             ? f.chain[k]
                                                           : 0;
                    set(f.chain[k], 0, link);
                }
            }
        }
        // The bitmap: every block taken, and those past the volume in its last map.
        for (unsigned i = 0; i < nmaps; ++i) {
            set(maps[i], 0, i + 1 < nmaps ? maps[i + 1] : 0);
            set(maps[i], 1, i + 1);
            set(maps[i], 2, g.mapw);
            set(maps[i], 3, maps[0]);
        }
        for (unsigned b = 0; b < nmaps * g.mapw * 16; ++b)
            if (b >= g.mapped || taken[b])
                mark(b, true);
    }

    // The image, as the medium's images lie; a DECtape's ends after its highest block in use
    // where whole is not asked, as the emulator writes them.
    std::string image(bool whole = false) const
    {
        std::string out;
        if (g.lay == LIN || g.lay == DT16) {
            unsigned n = g.lay == DT16 && !whole ? top + 1 : g.nblks;
            for (unsigned b = 0; b < n; ++b)
                out += blk[b];
            return out;
        }
        if (g.lay == DT18) {
            unsigned n = !whole ? top + 1 : g.nblks;
            for (unsigned b = 0; b < n; ++b)
                for (unsigned w = 0; w < g.blksiz / 2; ++w)
                    out += blk[b].substr(2 * w, 2) + std::string(2, '\0');
            return out;
        }
        // A floppy: logical sector l on track l / 26 + 1, within it every other sector for the
        // first 13 and those between for the next 13, each track 6 sectors on from the last.
        out.assign(g.imgsiz, '\0');
        unsigned spb = g.blksiz / g.secsiz;
        for (unsigned b = 0; b < g.nblks; ++b)
            for (unsigned k = 0; k < spb; ++k) {
                unsigned l = b * spb + k;
                unsigned t = l / 26 + 1;
                unsigned j = l % 26;
                unsigned s = (j < 13 ? 2 * j : 2 * (j - 13) + 1) + 6 * (t - 1);
                out.replace((t * 26 + s % 26) * g.secsiz, g.secsiz,
                            blk[b].substr(k * g.secsiz, g.secsiz));
            }
        return out;
    }
};

// A volume of a medium with owners and files in every form: linked and contiguous, empty, of
// one block, names of every RADIX-50 character, dated and undated, and a file that fills what
// is left.
inline volume sample(const geom &g, bool xxdp = false, bool bigcontig = false)
{
    volume v(g);
    v.xxdp = xxdp;
    v.step = g.mfd == 64 ? 4 : 1;
    auto f = [](std::string name, std::string type, std::string data, bool contig = false) {
        file r;
        r.name = std::move(name);
        r.type = std::move(type);
        r.data = std::move(data);
        r.contig = contig;
        return r;
    };
    unsigned per = g.blksiz - 2;
    owner a{1, 1, {}, {}};
    a.files.push_back(f("abcdef", "ghi", "hello, volume\r\n"));
    a.files.push_back(f("jklmno", "pqr", "", false));                 // empty
    a.files.push_back(f("stuvwx", "yz$", img::pattern(per)));         // one whole block
    a.files.push_back(f("012345", "678", img::pattern(3 * per + 1))); // into a fourth
    a.files.push_back(f("9", "", img::pattern(g.blksiz * 2), !xxdp)); // contiguous on DOS-11
    a.files.back().date = 0;
    a.files.push_back(f("big", "dat", "", bigcontig));
    a.files.back().fill = true;
    v.owners.push_back(a);
    if (!xxdp) {
        owner b{0200, 0200, {}, {}};
        b.files.push_back(f("a", "txt", "text of [200,200]\r\n"));
        b.files.push_back(f("c", "obj", img::pattern(g.blksiz * 3 + 5), true));
        b.files.push_back(f("e", "", "", true)); // empty and contiguous
        b.files.back().prot = 0;
        b.files.back().date = 28354;
        v.owners.push_back(b);
        v.owners.push_back(owner{3, 7, {f("z", "z", "z")}, {}});
        v.owners.push_back(owner{255, 254, {}, {}}); // an owner without files
    }
    v.build();
    return v;
}

} // namespace vimg
