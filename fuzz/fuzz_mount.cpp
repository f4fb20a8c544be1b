// libFuzzer target: kelmor-mount's index of arbitrary bytes as the tape image, and every file of
// it read through the mount's own read function, without FUSE, against what kelmor --all-owners
// extracts from the same image with the same options.  Each file the mount shows holds the
// bytes of the file extracted under its path (the last of the files of one name, which
// extraction writes over the others), read whole and in pieces; each file extracted is shown.
//
// The input: a byte of options (bit 0 --salvage, bit 1 --long-names, bits 2 and 3 the text:
// none, all, by type or by content, bit 4 --format=tpc, bit 5 the image wrapped in gzip, which
// the mount copies into a file of its own, decompressed), then the image.
#include "fuzzdir.h"
#include "kelmor.h"
#include "mount.h"
#include "packimg.h"
#include "walk.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

std::string getfile(const std::filesystem::path &p)
{
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Runs prog in-process with the words.
int run(int (*prog)(int, char **), std::vector<std::string> words, char *mnt = nullptr)
{
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    if (mnt != nullptr)
        return mntindex(static_cast<int>(words.size()), argv.data(), mnt);
    return prog(static_cast<int>(words.size()), argv.data());
}

// Bytes [off, off + size) of file n as the mount reads them; aborts where it cannot.
std::string rd(const Node &n, std::uint64_t off, std::size_t size)
{
    std::string s(size, '\0');
    if (size > 0 && !rdfile(n, off, size, reinterpret_cast<unsigned char *>(s.data())))
        std::abort();
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static bool ready = (fuzzdir::enter("kelmor-fuzzmount"), true);
    (void)ready;
    if (size == 0)
        return 0;
    const std::uint8_t how = data[0];
    std::string image(reinterpret_cast<const char *>(data) + 1, size - 1);
    bool can = false;
    if (packof(data + 1, size - 1, &can) != nullptr)
        return 0; // libarchive's to fuzz; a gzip image is made here
    if ((how & 32U) != 0)
        image = pack::packed("gzip", image);
    fuzzdir::puttape(image.data(), image.size());

    std::vector<std::string> opts;
    if ((how & 1U) != 0)
        opts.emplace_back("--salvage");
    if ((how & 2U) != 0)
        opts.emplace_back("--long-names");
    const char *const texts[] = {nullptr, "--text", "--text=txt,mac", "--text=auto"};
    if (const char *t = texts[how >> 2U & 3U])
        opts.emplace_back(t);
    if ((how & 16U) != 0)
        opts.emplace_back("--format=tpc");

    std::filesystem::create_directory("x");
    std::vector<std::string> kw = {"kelmor",        "--all-owners", "--quiet",
                                   "--directory=x", "-f",           fuzzdir::TAPE};
    kw.insert(kw.end(), opts.begin(), opts.end());
    int kst = run(kelmor, kw);

    std::vector<std::string> mw = {"kelmor-mount"};
    mw.insert(mw.end(), opts.begin(), opts.end());
    mw.insert(mw.end(), {fuzzdir::TAPE, "."});
    char mnt[PATH_MAX];
    int mst = run(nullptr, mw, mnt);
    if ((mst != ST_GO) != (kst == ST_NOREAD))
        std::abort(); // one of them read a tape where the other found none

    // The files extracted, by their paths, and the last node the mount shows under each.
    std::map<std::string, std::string> got;
    for (const auto &e : std::filesystem::recursive_directory_iterator("x"))
        if (e.is_regular_file())
            got[std::filesystem::relative(e.path(), "x").string()] = getfile(e.path());
    std::map<std::string, const Node *> shown;
    for (std::size_t i = 1; mst == ST_GO && i < nodes.size(); ++i) {
        const Node &n = nodes[i];
        const Node &d = nodes[n.parent];
        if (n.dir || std::string(d.name) == "orphans")
            continue;
        std::string name = n.name;
        name = name.substr(0, name.rfind(';'));
        if (name != ".") // which extraction cannot create, and the mount shows as .;2
            shown[std::string(d.name) + "/" + name] = &n;
    }
    if (shown.size() != got.size())
        std::abort();
    for (const auto &[path, n] : shown) {
        auto g = got.find(path);
        if (g == got.end() || n->size != g->second.size() || rd(*n, 0, n->size) != g->second)
            std::abort();
        // In pieces, from the places a reader asks for: each from where the last ended.
        std::string pieces;
        for (std::uint64_t at = 0, step = 1 + n->size / 7; at < n->size; at += step)
            pieces += rd(*n, at, std::min<std::uint64_t>(step, n->size - at));
        if (pieces != g->second)
            std::abort();
    }
    mntend();
    fuzzdir::clean();
    return 0;
}
