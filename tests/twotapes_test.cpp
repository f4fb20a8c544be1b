// Two images read at once, each through a tape of its own with its own settings: read by read
// in turn in one thread, or each in a thread of its own, every tape gives exactly what it gives
// read alone, its traces and its failed checks included.  Also built on its own under
// ThreadSanitizer (tests/CMakeLists.txt), where the compiler has it.
#include "core.h"
#include "packimg.h"
#include "tapeimg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using img::header;
using img::mark;
using img::padrec;
using img::pattern;

// What one read gave, and where reading went on after it where it was read on past.
struct Read {
    tfrstat stat;
    int len;
    unsigned long long pos;
    unsigned long long end;
    unsigned long long off;
    std::uint32_t reclen;
    std::string bytes;
    std::string msg;
    bool mark;             // after a record of a header's length: the next entry is a tape mark
    unsigned long long to; // with salvage, after damage: where reading goes on
    bool operator==(const Read &) const = default;
};

// An image, and how it is read.
struct Image {
    std::string name;
    std::string bytes;
    bool salvage;
    bool mapped; // looked at through mapped windows, not read
    bool traced; // its counts and reads traced
};

// A tape of files of records of every length up to 9000 bytes, odd ones padded; where damaged,
// bytes that are no entry lie between two of its files.
std::string files(bool damaged)
{
    std::string s;
    for (int f = 0; f < 12; ++f) {
        s += header("file" + std::to_string(f), "dat", 1, f);
        for (int r = 0; r < 16; ++r)
            s += padrec(pattern(1 + (f * 977 + r * 131) % 9000), static_cast<char>(r));
        s += mark();
        if (damaged && f == 5)
            s += "these bytes are no entry of a tape";
    }
    return s + mark();
}

// The same tape in two gzip members, a hole in the middle of the first one's data: read on
// past, the second is read.
std::string holed()
{
    const std::string tape = files(false);
    std::size_t half = tape.find(header("file6", "dat", 1, 6));
    std::string first = pack::packed("gzip", tape.substr(0, half));
    for (std::size_t i = first.size() / 2; i < first.size() / 2 + 40; ++i)
        first[i] = '\xff';
    return first + pack::packed("gzip", tape.substr(half));
}

std::vector<Image> images()
{
    const std::string damaged = files(true);
    const std::string tpc = img::totpc(files(false));
    std::vector<Image> v;
    for (bool salvage : {false, true}) {
        const std::string s = salvage ? " salvage" : "";
        v.push_back({"plain" + s, damaged, salvage, false, false});
        v.push_back({"mapped" + s, damaged, salvage, true, false});
        v.push_back({"gzip" + s, pack::packed("gzip", damaged), salvage, false, false});
        v.push_back({"holed gzip" + s, holed(), salvage, false, false});
        v.push_back({"tpc" + s, tpc.substr(0, tpc.size() - 100), salvage, false, true});
    }
    return v;
}

// What a tape gave of its image: its reads, its trace, the failed checks of its packing.
struct Got {
    std::vector<Read> reads;
    std::string trace;
    std::vector<std::string> bad;
    bool operator==(const Got &) const = default;
};

// A tape that reads one image, a read at a time.
struct Walk {
    tape t;
    Got got;
    std::string path;
    char *trace = nullptr;
    std::size_t ntrace = 0;
    bool done = false;
};

void start(Walk &w, const Image &im, int n)
{
    w.path = testing::TempDir() + "twotapes-" + std::to_string(getpid()) + "-" + std::to_string(n) +
             ".tap";
    FILE *fp = std::fopen(w.path.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    std::fwrite(im.bytes.data(), 1, im.bytes.size(), fp);
    ASSERT_EQ(std::fclose(fp), 0);
    w.t.tapsalv = im.salvage;
    if (im.traced) {
        w.t.dbglvl = DBG_GETCNT | DBG_GETREC;
        w.t.trace = open_memstream(&w.trace, &w.ntrace);
        ASSERT_NE(w.t.trace, nullptr);
    }
    ASSERT_TRUE(im.mapped ? tapmap(w.t, w.path.c_str()) : tapopen(w.t, w.path.c_str()));
}

// One read, and where salvage reads on past damage, on to where the image reads again; false
// once the tape has ended.
bool step(Walk &w)
{
    if (w.done)
        return false;
    tape &t = w.t;
    tfrstat stat = TFR_OK;
    int len = getrec(t, stat);
    Read r{stat,
           len,
           t.recpos,
           t.tappos,
           len > 0 ? t.recoff : 0,
           t.reclen,
           std::string(reinterpret_cast<const char *>(t.recdat), static_cast<std::size_t>(len)),
           t.tfrmsg,
           false,
           0};
    if (len == HDRSIZ)
        r.mark = nxtmrk(t);
    bool more = stat != TFR_EOT && (stat != TFR_INV || t.tapsalv);
    if (t.tapsalv && tapdamage(t) != BAD_NONE) {
        more = tapresume(t, &r.to);
        r.msg += more ? ": read on" : ": the image ends";
    }
    w.got.reads.push_back(r);
    w.done = !more;
    return more;
}

// The tape's last record still lies at recdat, whatever the other tape read since.
bool kept(const Walk &w)
{
    const Read &r = w.got.reads.back();
    return r.len <= 0 || std::memcmp(w.t.recdat, r.bytes.data(), r.bytes.size()) == 0;
}

Got finish(Walk &w)
{
    unpfinish(w.t);
    unsigned long long from = 0;
    unsigned long long to = 0;
    char why[TFRMSGSIZ];
    bool any = false;
    while (unpbad(w.t, &from, &to, why, sizeof why, &any))
        w.got.bad.push_back(std::to_string(from) + "-" + std::to_string(to) + ": " + why);
    tapclose(w.t);
    if (w.t.trace != stdout) {
        std::fclose(w.t.trace);
        w.got.trace.assign(w.trace, w.ntrace);
        std::free(w.trace);
    }
    std::remove(w.path.c_str());
    return w.got;
}

Got alone(const Image &im, int n)
{
    Walk w;
    start(w, im, n);
    while (step(w)) {
    }
    return finish(w);
}

// The first images of the process that need a library, one in each thread: each library is
// loaded once, whichever thread asks first, and read by both.  (First in the file, so that in
// the binary of this test alone the libraries are loaded here.)
TEST(TwoTapesFirst, ThreadsLoadTheLibrariesAtOnce)
{
    const std::string tape = files(false);
    std::vector<Image> ims;
    for (const char *f : {"gzip", "xz", "zstd", "bzip2", "lz4"})
        ims.push_back({f, pack::packed(f, tape), false, false, false});
    ims.push_back({"zip", pack::packed("zip", "", {{"t.tap", tape}}), false, false, false});
    ims.push_back({"7z", pack::packed("7zip", "", {{"t.tap", tape}}), false, false, false});
    std::vector<Got> got(2 * ims.size());
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < got.size(); ++k)
        threads.emplace_back([&, k] { got[k] = alone(ims[k / 2], static_cast<int>(100 + k)); });
    for (std::thread &th : threads)
        th.join();
    for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_TRUE(got[k] == got[k ^ 1U]) << ims[k / 2].name;
        EXPECT_EQ(got[k].reads.back().stat, TFR_EOT) << ims[k / 2].name;
        EXPECT_EQ(got[k].reads.size(), 12U * 18U + 2U) << ims[k / 2].name;
    }
}

class TwoTapes : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        ims = new std::vector<Image>(images());
        want = new std::vector<Got>();
        for (const Image &im : *ims)
            want->push_back(alone(im, 0));
    }
    static void TearDownTestSuite()
    {
        delete ims;
        delete want;
    }
    static std::vector<Image> *ims;
    static std::vector<Got> *want; // what each gives read alone
};

std::vector<Image> *TwoTapes::ims;
std::vector<Got> *TwoTapes::want;

// What is read alone holds what the images were made to hold: each kind of damage found, each
// tape read to its end where salvage reads on.
TEST_F(TwoTapes, AloneEachReadsItsImage)
{
    for (std::size_t i = 0; i < ims->size(); ++i) {
        const Image &im = (*ims)[i];
        const std::vector<Read> &r = (*want)[i].reads;
        SCOPED_TRACE(im.name);
        ASSERT_GT(r.size(), 20U);
        bool lost = false;
        for (const Read &x : r)
            lost = lost || !x.msg.empty();
        EXPECT_TRUE(lost);
        if (im.salvage) {
            EXPECT_EQ(r.back().stat, TFR_EOT);
        }
        EXPECT_EQ(!(*want)[i].trace.empty(), im.traced);
        EXPECT_EQ(!(*want)[i].bad.empty(), im.name.starts_with("holed"));
    }
}

// Every pair, the same image twice among them, read by read in turn: a tape's record stays
// where it is while the other reads.
TEST_F(TwoTapes, InTurnInOneThread)
{
    for (std::size_t i = 0; i < ims->size(); ++i) {
        for (std::size_t j = i; j < ims->size(); ++j) {
            SCOPED_TRACE((*ims)[i].name + " with " + (*ims)[j].name);
            Walk a;
            Walk b;
            start(a, (*ims)[i], 1);
            start(b, (*ims)[j], 2);
            bool ok = true;
            while (!a.done || !b.done) {
                bool sa = step(a);
                bool sb = step(b);
                ok = ok && (!sa || kept(a)) && (!sb || kept(b));
            }
            EXPECT_TRUE(ok);
            EXPECT_TRUE(finish(a) == (*want)[i]);
            EXPECT_TRUE(finish(b) == (*want)[j]);
        }
    }
}

// Each image in a thread of its own, all at once, twice over; and each with the next one, in two.
TEST_F(TwoTapes, EachInAThreadOfItsOwn)
{
    const std::size_t n = ims->size();
    for (int round = 0; round < 2; ++round) {
        std::vector<Got> got(2 * n);
        std::vector<std::thread> threads;
        for (std::size_t k = 0; k < 2 * n; ++k)
            threads.emplace_back(
                [&, k] { got[k] = alone((*ims)[k % n], static_cast<int>(k + 1)); });
        for (std::thread &th : threads)
            th.join();
        for (std::size_t k = 0; k < 2 * n; ++k)
            EXPECT_TRUE(got[k] == (*want)[k % n]) << (*ims)[k % n].name;
    }
    for (std::size_t i = 0; i < n; ++i) {
        Got a;
        Got b;
        std::thread ta([&] { a = alone((*ims)[i], 1); });
        std::thread tb([&] { b = alone((*ims)[(i + 1) % n], 2); });
        ta.join();
        tb.join();
        EXPECT_TRUE(a == (*want)[i]) << (*ims)[i].name;
        EXPECT_TRUE(b == (*want)[(i + 1) % n]) << (*ims)[(i + 1) % n].name;
    }
}

} // namespace
