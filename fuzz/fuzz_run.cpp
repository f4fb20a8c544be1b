// libFuzzer target: the whole run on arbitrary bytes as the tape image, with the listing, the
// table of contents, the UIC log, every trace bit and extraction on.  The UIC to extract is read
// from the input where a first file header would hold it, so that files really are written.
// Then the image is walked twice more, read in blocks and looked at through mapped windows, and
// the two walks must see the same entries.  Some inputs are read in the TPC layout by force; the
// rest in the layout found.  Some are then wrapped in gzip or zstd and walked again, from the
// decompressed blocks: each read must see what the plain walk saw, with --salvage too.
#include "fuzzdir.h"
#include "kelmor.h"
#include "packimg.h"
#include "walk.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// What one read of the walk saw.
struct Entry {
    tfrstat stat;
    int len;
    unsigned long long pos; // where the entry began
    unsigned long long end; // and where the reader stands after it
    std::uint32_t reclen;
    std::string bytes;
    std::string msg;
    bool mark; // after a 14-byte record: the next entry is a tape mark
    bool operator==(const Entry &) const = default;
};

// How the walks read: the trace bits, the layout, reading on past damage.
struct How {
    int dbg;
    taplay fmt;
    bool salv;
};

std::vector<Entry> reads(bool (*open)(tape &, const char *), const How &how)
{
    std::vector<Entry> got;
    tape t;
    t.dbglvl = how.dbg;
    t.tapfmt = how.fmt;
    t.tapsalv = how.salv;
    if (!open(t, fuzzdir::TAPE))
        std::abort();
    for (tfrstat stat = TFR_OK; stat != TFR_EOT;) {
        int len = getrec(t, stat);
        Entry e{stat,
                len,
                t.recpos,
                t.tappos,
                t.reclen,
                len > 0 ? std::string(reinterpret_cast<const char *>(t.recdat),
                                      static_cast<std::size_t>(len))
                        : "",
                t.tfrmsg,
                false};
        if (len == HDRSIZ) {
            e.mark = nxtmrk(t);
            e.bytes += std::string(reinterpret_cast<const char *>(t.recdat), HDRSIZ); // still there
        }
        if (t.tapsalv && tapdamage(t) != BAD_NONE) { // where reading goes on past it
            unsigned long long to = 0;
            bool found = tapresume(t, &to);
            e.msg += found ? " read on" : " ended";
            e.end = to;
            got.push_back(e);
            if (!found)
                break;
            continue;
        }
        got.push_back(e);
    }
    tapclose(t);
    return got;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static bool ready = (fuzzdir::enter("kelmor-fuzz"), true);
    (void)ready;
    // A compressed input is libarchive's to fuzz, and a few bytes of one stand for gigabytes.
    bool can = false;
    if (packof(data, size, &can) != nullptr)
        return 0;
    fuzzdir::puttape(data, size);

    // A tape that begins with a file header has its UIC at bytes 10 (programmer) and 11.  The
    // length of the input chooses between one owner and all of them, and whether names are
    // long and text turned back.
    std::string maj = std::to_string(size > 11 ? data[11] : 0);
    std::string min = std::to_string(size > 10 ? data[10] : 0);
    std::vector<std::string> words = {"kelmor", "-d", "31", "-uv", "--list", "-f", fuzzdir::TAPE};
    if (size % 3 == 1)
        words.emplace_back("--all-owners");
    else
        words.insert(words.end(), {"-x", maj, min});
    if (size % 2 == 1)
        words.insert(words.end(), {"--long-names", "--text=mac,txt,,"});
    if (size % 5 == 2) // the TPC layout, also where the image is found to be in another
        words.emplace_back("--format=tpc");
    if (size % 7 < 3) // reading on past damage, its files and messages also as JSON
        words.insert(words.end(), {"--salvage", size % 7 == 1 ? "--json" : "--quiet"});
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    int status = kelmor(static_cast<int>(words.size()), argv.data());
    if (status < 0 || status > 2)
        std::abort();
    fuzzdir::clean();

    // The walk takes each record where it lies, or, with counts traced, by the slower way.
    const How how = {size % 4 < 2 ? 0 : DBG_GETCNT, size % 5 == 2 ? LAY_TPC : LAY_AUTO,
                     size % 7 < 3};
    const std::vector<Entry> plain = reads(tapopen, how);
    if (plain != reads(tapmap, how))
        std::abort();
    if (size % 3 == 0) { // in a compression, whose blocks the records lie across
        const std::string packed =
            pack::packed(size % 2 == 0 ? "gzip" : "zstd", std::string(data, data + size));
        fuzzdir::puttape(packed.data(), packed.size());
        if (reads(tapopen, how) != plain)
            std::abort();
    }
    return 0;
}
