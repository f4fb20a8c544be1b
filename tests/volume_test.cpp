// DOS-11 volumes read in-process: every medium written by the tests' own writer and read back,
// the two real volumes against what they are known to hold, each kind of damage with its
// message and what survives it, and which images are volumes at all.
#include "kelmor/kelmor.h"
#include "packimg.h"
#include "runbin.h"
#include "tapeimg.h"
#include "volimg.h"
#include "volume.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// An image in a descriptor of its own, closed with the object.
struct memfile {
    // Owned by this object alone: the destructor closes it, so a memfile has to stay in scope
    // until the vol reading through it is closed.
    int fd;
    // The descriptor is left standing at the end of the image, as nothing winds it back. A
    // memfd_create that fails gives -1, on which the first write of a non-empty image fails too,
    // and the constructor throws.
    explicit memfile(const std::string &bytes) : fd(memfd_create("volume", 0))
    {
        // write may take fewer bytes than it is offered, so the loop goes on from where the last
        // one stopped until the whole image is in; an empty image writes nothing.
        for (std::size_t at = 0; at < bytes.size();) {
            ssize_t k = write(fd, bytes.data() + at, bytes.size() - at);
            // A write that takes 0 bytes counts as failed too: at would not move, and the loop
            // would not end.
            if (k <= 0)
                throw std::runtime_error("write");
            at += static_cast<std::size_t>(k);
        }
    }
    // A copy would hold the same descriptor number and close it a second time, when it may already
    // be another file's.
    memfile(const memfile &) = delete;
    memfile &operator=(const memfile &) = delete;
    ~memfile()
    {
        close(fd);
    }
};

// One file of a readout. e is copied before the file is read, so its fields, sound among them,
// show what the entry told beforehand; bytes and whole come from the read that follows.
struct got {
    volent e;
    std::string bytes;
    bool whole;
};

// A volume read through: every file in directory order with its bytes, and every message, the
// damage ones marked "!".
struct readout {
    // While this is false, why holds volopen's reason, and info, files and the counts are still
    // their empty defaults.
    bool opened = false;
    std::string why;
    volinfo info{};
    std::vector<got> files;
    std::vector<std::string> msgs;
    volcnt cnt{};
    bool damaged = false;
};

// The message callback given to volopen. ctx must be the address of a std::vector<std::string>, as
// the cast cannot check it. The mark goes into the text itself, so that one comparison of two
// vectors checks the wording, the order and the damage flag of all the messages.
void keep(void *ctx, const char *msg, bool damage)
{
    static_cast<std::vector<std::string> *>(ctx)->push_back((damage ? "! " : "") +
                                                            std::string(msg));
}

// Makes one full pass in the order the calls build on each other: volopen, then for each entry
// volentry, volfile, volread until it stops and volwhole, and at the end the totals and volclose.
// With force left at MED_NONE the medium is found from the image; salvage lets the reader look for
// lost directory blocks by a scan.
readout readvol(const std::string &image, volmed force = MED_NONE, bool salvage = false)
{
    readout r;
    memfile m(image);
    // Empty to begin with, so r.why is a proper string also when the volume opens and no reason is
    // written.
    char why[512] = "";
    vol *v = volopen(m.fd, image.size(), force, salvage, 10, keep, &r.msgs, why, sizeof why);
    r.why = why;
    // The descriptor is closed by m on this path as well, and messages given before the refusal
    // stay in r.msgs.
    if (v == nullptr)
        return r;
    r.opened = true;
    r.info = volabout(v);
    volent e{};
    while (volentry(v, &e)) {
        got g{e, "", false};
        volfile(v, e);
        const unsigned char *p = nullptr;
        std::size_t n = 0;
        // The bytes at p are copied out before the next call sets it anew. Anything but 1 ends the
        // loop, the end of the file and damage alike; volwhole then tells which it was.
        while (volread(v, &p, &n) == 1)
            g.bytes.append(reinterpret_cast<const char *>(p), n);
        g.whole = volwhole(v);
        r.files.push_back(g);
    }
    // Taken after the last file, since a broken chain shows while it is read, and before volclose,
    // after which v may not be used.
    r.cnt = volcount(v);
    r.damaged = voldamaged(v);
    volclose(v);
    return r;
}

// Names a file as the damage table does: the UIC in decimal, then name, dot and type, as
// "[1,1]a.txt". The dot stays where the type is empty. uic is a local buffer, but the string built
// from it is a copy.
std::string label(const volent &e)
{
    char uic[UICSIZ];
    return uictxt(uic, e.h.uicmaj, e.h.uicmin, 10) + std::string(e.h.filnam) + "." + e.h.extnam;
}

// A file that cannot be opened gives an empty string rather than an error; the callers take
// emptiness for a missing fixture.
std::string fileat(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Every medium, in each layout its images come in, with DOS-11 and XXDP+ volumes; each holds
// files of every form and one that fills what is left, linked or contiguous.
struct mediumrow {
    // Goes to vimg::medium as well as to mednamed, the test's name and the program's --format=, so
    // it must be a name that all of them know.
    const char *name;
    vimg::layout lay;
    // More than 1 in RF11 rows alone; the number of blocks expected comes from the written volume,
    // not from a constant here.
    unsigned platters;
    bool xxdp;
    bool bigcontig;
    // The layout the reader must arrive at, which need not look like the writer's: DT16 is read as
    // ML_LINEAR, while the RX01 and RX02 come both ways, LIN as ML_LINEAR and RX as ML_RX.
    medlay readas;
    bool wholeimg; // a DECtape's image to its last block, not only to its highest in use
};

class VolMedia : public testing::TestWithParam<mediumrow>
{
};

// Joins the row's parts into a name of letters and digits, as GoogleTest asks, that no other row
// may share: the RF11 row of 3 platters with a contiguous last file becomes "rf113DosContiguous".
// A row that repeats another in all these parts would clash with it.
std::string medianame(const testing::TestParamInfo<mediumrow> &p)
{
    const mediumrow &r = p.param;
    // Indexed by the vimg::layout value, so the order here must follow that enumeration, and a
    // layout added there needs an entry here.
    const char *lay[] = {"", "Interleaved", "", "Bits18"};
    return std::string(r.name) + lay[r.lay] + (r.platters > 1 ? std::to_string(r.platters) : "") +
           (r.xxdp ? "Xxdp" : "Dos") + (r.bigcontig ? "Contiguous" : "Linked") +
           (r.wholeimg ? "Whole" : "");
}

TEST_P(VolMedia, WrittenAndReadBackExactly)
{
    const mediumrow &row = GetParam();
    // The written volume is the model: expected geometry, counts, owners and file bytes are taken
    // from w, so the test needs no block numbers of its own.
    vimg::volume w =
        vimg::sample(vimg::medium(row.name, row.lay, row.platters), row.xxdp, row.bigcontig);
    std::string image = w.image(row.wholeimg);
    volmed med = MED_NONE;
    // Asserted rather than expected, since med drives the second round and is compared in both.
    ASSERT_TRUE(mednamed(row.name, &med));
    // In the first round the reader finds the medium itself, in the second it is told; both must
    // give the same result down to messages and counts.
    for (volmed force : {MED_NONE, med}) {
        readout r = readvol(image, force);
        ASSERT_TRUE(r.opened) << r.why;
        EXPECT_EQ(r.info.geo.med, med);
        EXPECT_EQ(r.info.geo.lay, row.readas);
        EXPECT_EQ(r.info.geo.nblks, w.g.nblks);
        EXPECT_EQ(r.info.kind, row.xxdp ? VK_XXDP : VK_DOS);
        EXPECT_EQ(r.info.interleave, w.step);
        EXPECT_EQ(r.info.owners, w.owners.size());
        // The XXDP+ remark comes without the "! " mark: it is a note, and r.damaged must stay
        // false beside it.
        std::vector<std::string> notes;
        if (row.xxdp)
            notes.emplace_back("the volume is XXDP+, whose files have no owner: they are shown "
                               "as [1,1]'s");
        EXPECT_EQ(r.msgs, notes);
        EXPECT_FALSE(r.damaged);
        // Sums what volcount should report: one block, the bitmap's and the master file
        // directory's here, then the owners' directory blocks and the files' chains in the loops
        // below. A block counted twice or left out shows in the total.
        long long blocks = 1 + static_cast<long long>(w.maps.size() + w.mfd.size());
        // Runs on across the owners, since the reader hands out one flat series of files, owner
        // after owner.
        std::size_t i = 0;
        for (const vimg::owner &o : w.owners) {
            blocks += static_cast<long long>(o.ufd.size());
            for (const vimg::file &f : o.files) {
                SCOPED_TRACE(f.name);
                // Stops before an index past the end where the reader found fewer files than were
                // written.
                ASSERT_LT(i, r.files.size());
                const got &g = r.files[i++];
                // Whatever owner the writer keeps an XXDP+ file under, the reader is to show
                // [1,1].
                int proj = row.xxdp ? 1 : o.proj;
                int prog = row.xxdp ? 1 : o.prog;
                EXPECT_EQ(g.e.h.uicmaj, proj);
                EXPECT_EQ(g.e.h.uicmin, prog);
                EXPECT_EQ(std::string(g.e.h.filnam), f.name);
                EXPECT_EQ(std::string(g.e.h.extnam), f.type);
                EXPECT_EQ(g.e.h.date, f.date);
                EXPECT_EQ(g.e.h.prot, f.prot);
                // The header a tape would hold for the file, byte for byte.
                std::string hdr = img::header9(f.name, f.type, proj, prog, f.prot, f.date);
                // Both sides are built with a length, as a header may hold zero bytes, at which a
                // C string would end. The first 4 bytes of header9's string stand before the
                // header proper and are left out.
                EXPECT_EQ(std::string(reinterpret_cast<const char *>(g.e.hdr), HDRSIZ),
                          hdr.substr(4, HDRSIZ));
                EXPECT_EQ(g.e.contig, f.contig);
                EXPECT_EQ(g.e.blocks, f.chain.size());
                // A file without blocks has 0 for first and last; front() and back() may not be
                // called on its empty chain.
                EXPECT_EQ(g.e.first, f.chain.empty() ? 0 : f.chain.front());
                EXPECT_EQ(g.e.last, f.chain.empty() ? 0 : f.chain.back());
                // The size is known from the entry before anything is read, and must equal the
                // number of bytes that the read then gives.
                EXPECT_EQ(g.e.size, w.expect(f).size());
                // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole files; the
                // length is enough to tell a short read from a wrong one.
                EXPECT_TRUE(g.bytes == w.expect(f)) << g.bytes.size() << " bytes read";
                EXPECT_TRUE(g.whole);
                EXPECT_TRUE(g.e.sound);
                blocks += static_cast<long long>(f.chain.size());
            }
        }
        // i is now the number of files written, so this catches files shown that no owner holds.
        EXPECT_EQ(r.files.size(), i);
        EXPECT_EQ(r.cnt.entries, static_cast<long long>(i));
        EXPECT_EQ(r.cnt.blocks, blocks);
    }
}

// Serves VolMedia in process and VolProgram through the binary. The RX01, RX02 and DECtape rows
// come in more than one layout, so even a medium that is named does not settle the layout, and the
// reader still has to find it from the image.
const mediumrow media[] = {
    {"rf11", vimg::LIN, 1, false, false, ML_LINEAR, false},
    {"rf11", vimg::LIN, 3, false, true, ML_LINEAR, false},
    {"rf11", vimg::LIN, 8, false, false, ML_LINEAR, false},
    {"rk05", vimg::LIN, 1, false, true, ML_LINEAR, false},
    {"rk05", vimg::LIN, 1, true, false, ML_LINEAR, false},
    {"rp03", vimg::LIN, 1, false, true, ML_LINEAR, false},
    {"rk06", vimg::LIN, 1, true, false, ML_LINEAR, false},
    {"rk06", vimg::LIN, 1, false, false, ML_LINEAR, false},
    {"rk07", vimg::LIN, 1, true, false, ML_LINEAR, false},
    {"rl01", vimg::LIN, 1, true, false, ML_LINEAR, false},
    {"rl02", vimg::LIN, 1, true, false, ML_LINEAR, false},
    {"rl02", vimg::LIN, 1, false, true, ML_LINEAR, false},
    {"rx01", vimg::RX, 1, true, false, ML_RX, false},
    {"rx01", vimg::LIN, 1, true, false, ML_LINEAR, false},
    {"rx02", vimg::RX, 1, true, false, ML_RX, false},
    {"rx02", vimg::RX, 1, false, true, ML_RX, false},
    {"rx02", vimg::LIN, 1, false, false, ML_LINEAR, false},
    {"tu58", vimg::LIN, 1, true, false, ML_LINEAR, false},
    {"tu58", vimg::LIN, 1, false, true, ML_LINEAR, false},
    {"dectape", vimg::DT16, 1, false, false, ML_LINEAR, false},
    {"dectape", vimg::DT16, 1, false, true, ML_LINEAR, true},
    {"dectape", vimg::DT18, 1, false, false, ML_DT18, false},
    {"dectape", vimg::DT18, 1, false, false, ML_DT18, true},
};

INSTANTIATE_TEST_SUITE_P(Volumes, VolMedia, testing::ValuesIn(media), medianame);

// The host-side writers' forms that readers meet: the bitmap blocks listed from word 2 of the
// first block, and a linked file's last block linking to itself.
TEST(VolRead, HostWritersFormsReadAsTheSystemsOwn)
{
    vimg::volume w(vimg::medium("rk05"));
    // Both switches are set before build(), as the owners are, because the blocks are laid out
    // there.
    w.list2 = true;
    w.selflink = true;
    vimg::owner o{1, 2, {}, {}};
    vimg::file f;
    f.name = "a";
    f.type = "txt";
    // 2000 bytes need four linked blocks of 510: three full ones hold 1530 and the last the
    // remaining 470. That fourth block links to itself, which must be taken for the end of the
    // file and not for a loop as in the damage table.
    f.data = img::pattern(2000);
    o.files.push_back(f);
    w.owners.push_back(o);
    w.build();
    readout r = readvol(w.image());
    ASSERT_TRUE(r.opened) << r.why;
    ASSERT_EQ(r.files.size(), 1U);
    // Asks for w.at(0, 0) and not f, because push_back copied f, and it is the volume's copy that
    // build() worked on.
    EXPECT_TRUE(r.files[0].bytes == w.expect(w.at(0, 0)));
    EXPECT_TRUE(r.files[0].whole);
    EXPECT_EQ(r.msgs, std::vector<std::string>{});
}

// The real volumes, against what their README says each holds: numbered lines of 44 bytes,
// then zero bytes to the end of the file's whole blocks.
struct fixfile {
    // In decimal: the 128 of the RK05's table is 200 in octal.
    int proj, prog;
    const char *name;
    // Decides how blocks turn into bytes: a linked block gives 510, its link word taken off, a
    // contiguous one 512. So 20 linked blocks are 10200 bytes and 19 contiguous ones 9728.
    bool contig;
    unsigned blocks, first, last;
    // text is the length of the numbered lines alone, a multiple of 44, and bytes that of the
    // whole blocks: 5.txt has 5 lines, 220 bytes, in 3 blocks of 1530.
    unsigned long long bytes, text;
};

// Its numbered lines, filled with zero bytes to its whole blocks.
std::string fixtext(const fixfile &f)
{
    std::string text;
    for (unsigned long long k = 0; k < f.text / 44; ++k) {
        char line[64];
        // Five places for the number, a space, 37 letters and digits and the newline make 44
        // bytes, which holds as long as the number stays below 100000.
        std::snprintf(line, sizeof line, "%5llu ABCDEFGHIJKLMNOPQRSTUVWXYZ01234567890\n", k);
        text += line;
    }
    // Grows the text with zero bytes to the length of its blocks. f.bytes must not be less than
    // f.text, or the lines themselves would be cut.
    text.resize(f.bytes, '\0');
    return text;
}

// Checks one real volume against its table. A missing fixture or a failed assertion leaves this
// function alone and not its caller, so a test that did more after the call would still run it.
void fixture(const char *name, volmed med, unsigned nblks, const std::vector<fixfile> &want)
{
    std::string path = std::string(KELMOR_FIXTURES) + "/" + name;
    std::string image = fileat(path);
    if (image.empty())
        GTEST_SKIP() << path << " is not there";
    readout r = readvol(image);
    ASSERT_TRUE(r.opened) << r.why;
    EXPECT_EQ(r.info.geo.med, med);
    EXPECT_EQ(r.info.geo.nblks, nblks);
    EXPECT_EQ(r.info.kind, VK_DOS);
    EXPECT_EQ(r.info.owners, med == MED_RK05 ? 3U : 1U);
    EXPECT_EQ(r.msgs, std::vector<std::string>{});
    ASSERT_EQ(r.files.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        const fixfile &f = want[i];
        const got &g = r.files[i];
        SCOPED_TRACE(f.name);
        EXPECT_EQ(g.e.h.uicmaj, f.proj);
        EXPECT_EQ(g.e.h.uicmin, f.prog);
        EXPECT_EQ(std::string(g.e.h.filnam) + "." + g.e.h.extnam, f.name);
        EXPECT_EQ(g.e.contig, f.contig);
        EXPECT_EQ(g.e.blocks, f.blocks);
        EXPECT_EQ(g.e.first, f.first);
        EXPECT_EQ(g.e.last, f.last);
        EXPECT_EQ(g.e.size, f.bytes);
        EXPECT_EQ(g.e.h.prot, 0233U);
        // 9006 is the sixth day of 1979: the thousands count years from 1970. The DECtape's files
        // carry 0, which is shown as no date.
        EXPECT_EQ(g.e.h.date, med == MED_RK05 ? 9006U : 0U);
        ASSERT_EQ(g.bytes.size(), f.bytes);
        EXPECT_TRUE(g.whole);
        EXPECT_TRUE(g.bytes == fixtext(f));
    }
}

// Rows stand in the order the volume's directories give, which is not sorted: [128,128] comes
// before [64,64]. For a contiguous file last is first + blocks - 1, as 4737 + 18 = 4755, and
// [64,64]'s 500.txt ends at 4799, the last of the 4800 blocks.
const std::vector<fixfile> rk05files = {{1, 1, "1.txt", false, 3, 9, 11, 1530, 44},
                                        {1, 1, "2.txt", false, 3, 12, 14, 1530, 88},
                                        {1, 1, "5.txt", false, 3, 15, 17, 1530, 220},
                                        {1, 1, "10.txt", false, 3, 18, 20, 1530, 440},
                                        {1, 1, "20.txt", false, 4, 21, 24, 2040, 880},
                                        {1, 1, "50.txt", false, 7, 25, 31, 3570, 2200},
                                        {128, 128, "200.txt", false, 20, 33, 52, 10200, 8800},
                                        {128, 128, "500.txt", false, 45, 53, 97, 22950, 22000},
                                        {128, 128, "1000.txt", false, 88, 98, 185, 44880, 44000},
                                        {64, 64, "200.txt", true, 19, 4737, 4755, 9728, 8800},
                                        {64, 64, "500.txt", true, 44, 4756, 4799, 22528, 22000},
                                        {64, 64, "1000.txt", true, 87, 4650, 4736, 44544, 44000}};

// First and last fit blocks that lie 4 apart: 1000.txt starts at 69, and its 87 blocks end at 69 +
// 86 * 4 = 413. The files thus lie threaded between one another, and a reader that took the next
// block instead of following the link would mix them.
const std::vector<fixfile> dtfiles = {{1, 1, "1000.txt", false, 87, 69, 413, 44370, 44000},
                                      {1, 1, "500.txt", false, 44, 70, 242, 22440, 22000},
                                      {1, 1, "200.txt", false, 19, 71, 143, 9690, 8800},
                                      {1, 1, "50.txt", false, 6, 72, 92, 3060, 2200},
                                      {1, 1, "20.txt", false, 3, 96, 104, 1530, 880},
                                      {1, 1, "10.txt", false, 2, 108, 112, 1020, 440},
                                      {1, 1, "5.txt", false, 2, 116, 120, 1020, 220},
                                      {1, 1, "2.txt", false, 2, 124, 128, 1020, 88},
                                      {1, 1, "1.txt", false, 2, 132, 136, 1020, 44}};

TEST(VolFixtures, RK05PackHoldsWhatItsReadmeSays)
{
    fixture("dos11_rk05.dsk", MED_RK05, 4800, rk05files);
}

TEST(VolFixtures, DECtapeHoldsWhatItsReadmeSays)
{
    fixture("dos11_dectape.dta", MED_DECTAPE, 578, dtfiles);
}

// Two volumes open at once, read a file of each in turn, each as it reads alone.
TEST(VolFixtures, TwoVolumesReadAtOnce)
{
    std::string a = fileat(std::string(KELMOR_FIXTURES) + "/dos11_rk05.dsk");
    std::string b = fileat(std::string(KELMOR_FIXTURES) + "/dos11_dectape.dta");
    if (a.empty() || b.empty())
        GTEST_SKIP() << "the fixtures are not there";
    // What each volume gives when read alone; the two below are opened anew on descriptors of
    // their own.
    readout ra = readvol(a);
    readout rb = readvol(b);
    memfile ma(a);
    memfile mb(b);
    char why[256];
    // No callback and no context are given: this test has no use for the messages.
    vol *va = volopen(ma.fd, a.size(), MED_NONE, false, 10, nullptr, nullptr, why, sizeof why);
    vol *vb = volopen(mb.fd, b.size(), MED_NONE, false, 10, nullptr, nullptr, why, sizeof why);
    ASSERT_NE(va, nullptr);
    ASSERT_NE(vb, nullptr);
    std::vector<std::string> ga;
    std::vector<std::string> gb;
    volent ea{};
    volent eb{};
    // One flag for each volume, true until its volentry says there is no more. The RK05 has 12
    // files and the DECtape 9, so towards the end the RK05 goes on alone.
    bool moa = true;
    bool mob = true;
    while (moa || mob) {
        // The tuples hold addresses, so each turn works on the variables outside the loop: one
        // file of va read to its end, then one of vb. State shared by mistake between the two
        // readers would show as wrong bytes in one of them.
        for (auto [v, e, out, more] :
             {std::tuple{va, &ea, &ga, &moa}, std::tuple{vb, &eb, &gb, &mob}}) {
            // The left test keeps volentry from being called again on a volume that has run out;
            // the assignment on the right records when it does.
            if (!*more || !(*more = volentry(v, e)))
                continue;
            volfile(v, *e);
            std::string s;
            const unsigned char *p = nullptr;
            std::size_t n = 0;
            while (volread(v, &p, &n) == 1)
                s.append(reinterpret_cast<const char *>(p), n);
            out->push_back(s);
        }
    }
    volclose(va);
    volclose(vb);
    // The counts are asserted first, since the loops below index both lists by the same i.
    ASSERT_EQ(ga.size(), ra.files.size());
    ASSERT_EQ(gb.size(), rb.files.size());
    for (std::size_t i = 0; i < ga.size(); ++i)
        EXPECT_TRUE(ga[i] == ra.files[i].bytes) << i;
    for (std::size_t i = 0; i < gb.size(); ++i)
        EXPECT_TRUE(gb[i] == rb.files[i].bytes) << i;
}

// A file may be read at any time and again, as a mount reads them: the same bytes each time.
TEST(VolFixtures, FilesReadInAnyOrderAndAgain)
{
    std::string image = fileat(std::string(KELMOR_FIXTURES) + "/dos11_dectape.dta");
    if (image.empty())
        GTEST_SKIP() << "dos11_dectape.dta is not there";
    readout once = readvol(image);
    memfile m(image);
    char why[256];
    vol *v = volopen(m.fd, image.size(), MED_NONE, false, 10, nullptr, nullptr, why, sizeof why);
    ASSERT_NE(v, nullptr) << why;
    // Every entry is copied out before a file is opened, so the reads below work from entries
    // whose walk is over, not from the one volentry gave last.
    std::vector<volent> all;
    volent e{};
    while (volentry(v, &e))
        all.push_back(e);
    ASSERT_EQ(all.size(), once.files.size());
    // Goes from the last file to the first, and then does so again. i-- > 0 tests before it counts
    // down, so for 9 files i runs from 8 to 0 and the unsigned index does not wrap inside the
    // loop.
    for (int pass = 0; pass < 2; ++pass)
        for (std::size_t i = all.size(); i-- > 0;) {
            volfile(v, all[i]);
            std::string s;
            const unsigned char *p = nullptr;
            std::size_t n = 0;
            // Files at odd places are left in both passes, so the next volfile has to put an
            // unfinished read aside. At even places this first block is already fetched and is
            // appended below before the loop takes the rest.
            if (volread(v, &p, &n) == 1 && i % 2 == 1) // half of them left after a block
                continue;
            s.append(reinterpret_cast<const char *>(p), n);
            while (volread(v, &p, &n) == 1)
                s.append(reinterpret_cast<const char *>(p), n);
            EXPECT_TRUE(s == once.files[i].bytes) << i;
            EXPECT_TRUE(volwhole(v));
        }
    // The second pass meets blocks that the first already gave to the same file; that must not be
    // taken for a loop or for a block of another file.
    EXPECT_FALSE(voldamaged(v));
    volclose(v);
}

// The volume that the damages are done to: an RK05 whose [1,1] has a directory of two blocks
// (a.txt, b.txt in the first, c.dat, d.txt in the second) and whose owners lie in two blocks of
// owners, [1,1] in the first, [2,2] with x.txt and y.dat in the second.
vimg::volume base()
{
    vimg::volume w(vimg::medium("rk05"));
    // Few entries to a block make chains of directory blocks out of just six files, so there are
    // links to break: two files to a directory block, one owner to a block of owners.
    w.ufdper = 2;
    w.mfdper = 1;
    // Sizes are whole blocks of what a block can hold, 510 bytes linked and 512 contiguous, so no
    // file ends in fill and the expected lengths are plain multiples.
    auto f = [](const char *name, const char *type, std::size_t blocks, bool contig) {
        vimg::file r;
        r.name = name;
        r.type = type;
        r.contig = contig;
        r.data = img::pattern(blocks * (contig ? 512 : 510));
        return r;
    };
    w.owners.push_back({1,
                        1,
                        {f("a", "txt", 5, false), f("b", "txt", 4, false), f("c", "dat", 3, true),
                         f("d", "txt", 2, false)},
                        {}});
    w.owners.push_back({2, 2, {f("x", "txt", 3, false), f("y", "dat", 2, true)}, {}});
    // Harm is done after this, on finished blocks: the chains and the places of entries that the
    // damage table looks up exist once the volume is built.
    w.build();
    return w;
}

// What a damaged file gives back: how many bytes, of which the first good are its own.
struct after {
    // Written as label() writes it, with the UIC under which the file is shown, which after a scan
    // may be [0,0] instead of its own.
    const char *file;
    bool whole;
    std::size_t bytes;
    // Smaller than bytes where the read took in blocks that are not the file's: 4 blocks read, of
    // which the first 2 are its own, give 2040 and 1020.
    std::size_t good;
};

// One way to harm base(), with what is then told and read. VolDamage and VolProgramDamage both run
// all the rows, so a message here is checked against the reader and against the program's standard
// error.
struct damage {
    // Also the source of the test's name through damagename, so no two rows may have the same
    // words.
    const char *what;
    // Changes the blocks or the bitmap of a volume already built; the writer's lists of chains and
    // directory blocks still tell where everything was put.
    std::function<void(vimg::volume &)> harm;
    // Called with the harmed volume, so that block numbers in the expected text are looked up
    // there instead of being written down. Damages start with "! ", mere notes do not.
    std::function<std::vector<std::string>(const vimg::volume &)> msgs;
    std::vector<after> files; // every file read, in order
    bool salvage = false;
    // In bytes; 0 stands for the whole image.
    std::size_t cut = 0; // the image ends here
};

// Short for the numbers in the messages below; a function with a local n of its own hides it.
std::string n(unsigned v)
{
    return std::to_string(v);
}

// The files of base() as read whole.
constexpr std::size_t L = 510;
// A contiguous file's block has no link word and gives all 512 bytes, so y.dat of 2 blocks is 1024
// bytes where d.txt of 2 linked ones is 1020.
constexpr std::size_t C = 512;
const after A{"[1,1]a.txt", true, 5 * L, 5 * L};
const after B{"[1,1]b.txt", true, 4 * L, 4 * L};
const after Cf{"[1,1]c.dat", true, 3 * C, 3 * C};
const after D{"[1,1]d.txt", true, 2 * L, 2 * L};
const after X{"[2,2]x.txt", true, 3 * L, 3 * L};
const after Y{"[2,2]y.dat", true, 2 * C, 2 * C};

// The word of a file's entry.
void entry(vimg::volume &w, std::size_t o, std::size_t i, unsigned word, unsigned v)
{
    // o and i count from 0. f.slot is the word at which the file's entry starts in block f.entblk,
    // and word counts on from there. The rows below use word 0 for the name, 5 for the first
    // block, 6 for the number of blocks and 7 for the last block.
    vimg::file &f = w.at(o, i);
    w.set(f.entblk, f.slot + word, v);
}

// Word 0 of a linked block is the link to the next, so the rows that harm a chain set word 0 of
// the block where it is to go astray, and that block itself is still read: with the link of
// chain[2] changed, a.txt gives 3 blocks, 1530 bytes. Each row lists the files in the order they
// are read, the unharmed ones by the constants above.
const damage damages[] = {
    {"a link beyond the volume",
     [](vimg::volume &w) { w.set(w.at(0, 0).chain[2], 0, 5000); },
     [](const vimg::volume &) {
         // An RK05's blocks run from 0 to 4799, so 5000 names none.
         return std::vector<std::string>{
             "! file [1,1]a.txt: block 5000 is beyond the volume; the file ends there"};
     },
     {{"[1,1]a.txt", false, 3 * L, 3 * L}, B, Cf, D, X, Y}},
    {"a chain that loops",
     [](vimg::volume &w) { w.set(w.at(0, 0).chain[3], 0, w.at(0, 0).chain[1]); },
     [](const vimg::volume &w) {
         // The fourth block points back at the second. All four have been read, 2040 bytes, when
         // the second turns up again; without the check the read would go round without end.
         return std::vector<std::string>{"! file [1,1]a.txt: block " +
                                         n(w.owners[0].files[0].chain[1]) +
                                         " comes round again: its chain loops; the file ends "
                                         "there"};
     },
     {{"[1,1]a.txt", false, 4 * L, 4 * L}, B, Cf, D, X, Y}},
    {"a chain into a block of a file read before",
     [](vimg::volume &w) { w.set(w.at(0, 1).chain[1], 0, w.at(0, 0).chain[2]); },
     [](const vimg::volume &w) {
         // Two blocks of b.txt are read before its link leads into a.txt. That the block is
         // a.txt's is known because a.txt has been read by then, so the order of the files is part
         // of this case.
         return std::vector<std::string>{"! file [1,1]b.txt: block " +
                                         n(w.owners[0].files[0].chain[2]) +
                                         " belongs to file [1,1]a.txt; the file ends there"};
     },
     {A, {"[1,1]b.txt", false, 2 * L, 2 * L}, Cf, D, X, Y}},
    {"a chain into the blocks of a file read after, which is unharmed",
     [](vimg::volume &w) { w.set(w.at(0, 0).chain[1], 0, w.at(1, 0).chain[1]); },
     [](const vimg::volume &w) {
         // Here x.txt has not been read, so nothing claims its blocks yet. a.txt gives its own two
         // and then x.txt's last two, whose end comes after 4 blocks where the entry says 5.
         // x.txt, read later, must still come out whole: blocks taken by a chain gone astray are
         // not held against their owner.
         return std::vector<std::string>{"! file [1,1]a.txt: its chain ends at block " +
                                         n(w.owners[1].files[0].chain[2]) +
                                         ", after 4 of its 5 blocks; the file ends there"};
     },
     {{"[1,1]a.txt", false, 4 * L, 2 * L}, B, Cf, D, X, Y}},
    {"a chain into a directory block",
     [](vimg::volume &w) { w.set(w.at(0, 0).chain[0], 0, w.owners[0].ufd[1]); },
     [](const vimg::volume &w) {
         // The directory's second block is known as such before a.txt is read, so the wrong link
         // is caught at once and just one block, 510 bytes, is given.
         return std::vector<std::string>{"! file [1,1]a.txt: block " + n(w.owners[0].ufd[1]) +
                                         " belongs to the directory of [1,1]; the file ends "
                                         "there"};
     },
     {{"[1,1]a.txt", false, L, L}, B, Cf, D, X, Y}},
    {"a chain into the bitmap",
     [](vimg::volume &w) { w.set(w.at(1, 0).chain[1], 0, w.maps[2]); },
     [](const vimg::volume &w) {
         return std::vector<std::string>{"! file [2,2]x.txt: block " + n(w.maps[2]) +
                                         " belongs to the master file directory or the bitmap; "
                                         "the file ends there"};
     },
     {A, B, Cf, D, {"[2,2]x.txt", false, 2 * L, 2 * L}, Y}},
    {"a chain that ends early",
     [](vimg::volume &w) { w.set(w.at(0, 1).chain[1], 0, 0); },
     [](const vimg::volume &w) {
         // A link of 0 is also how a sound file ends, so it takes the entry's count of blocks to
         // see that 2 of the 4 are missing.
         return std::vector<std::string>{"! file [1,1]b.txt: its chain ends at block " +
                                         n(w.owners[0].files[1].chain[1]) +
                                         ", after 2 of its 4 blocks; the file ends there"};
     },
     {A, {"[1,1]b.txt", false, 2 * L, 2 * L}, Cf, D, X, Y}},
    {"a last block that is not the entry's",
     [](vimg::volume &w) { entry(w, 0, 0, 7, w.at(0, 0).chain[3]); },
     [](const vimg::volume &w) {
         // All five blocks are read and their bytes are right, yet the file is not whole, because
         // entry and chain disagree on which block is the last.
         return std::vector<std::string>{"! file [1,1]a.txt: its last block is " +
                                         n(w.owners[0].files[0].chain[4]) + ", not " +
                                         n(w.owners[0].files[0].chain[3]) + " as its entry says"};
     },
     {{"[1,1]a.txt", false, 5 * L, 5 * L}, B, Cf, D, X, Y}},
    {"a contiguous file that runs beyond the volume",
     [](vimg::volume &w) {
         // The entry still counts 3 blocks, so first and last are moved together: 4798, 4799 and
         // 4800, of which the last does not exist. Two blocks are read, but the file now starts in
         // the wrong place, so none of its bytes are compared.
         entry(w, 0, 2, 5, 4798);
         entry(w, 0, 2, 7, 4800);
     },
     [](const vimg::volume &) {
         return std::vector<std::string>{
             "! file [1,1]c.dat: block 4800 is beyond the volume; the file ends there"};
     },
     {A, B, {"[1,1]c.dat", false, 2 * C, 0}, D, X, Y}},
    {"a contiguous file over a directory block",
     [](vimg::volume &w) {
         // The entry keeps its count of 2, so the last block is set one past the first. The first
         // already belongs to a directory, and nothing is read.
         entry(w, 1, 1, 5, w.owners[0].ufd[1]);
         entry(w, 1, 1, 7, w.owners[0].ufd[1] + 1);
     },
     [](const vimg::volume &w) {
         return std::vector<std::string>{"! file [2,2]y.dat: block " + n(w.owners[0].ufd[1]) +
                                         " belongs to the directory of [1,1]; the file ends "
                                         "there"};
     },
     {A, B, Cf, D, X, {"[2,2]y.dat", false, 0, 0}}},
    {"a contiguous file over another",
     [](vimg::volume &w) {
         // These are the last two blocks of c.dat, side by side because it is contiguous. c.dat is
         // read earlier and keeps them.
         entry(w, 1, 1, 5, w.at(0, 2).chain[1]);
         entry(w, 1, 1, 7, w.at(0, 2).chain[2]);
     },
     [](const vimg::volume &w) {
         return std::vector<std::string>{"! file [2,2]y.dat: block " +
                                         n(w.owners[0].files[2].chain[1]) +
                                         " belongs to file [1,1]c.dat; the file ends there"};
     },
     {A, B, Cf, D, X, {"[2,2]y.dat", false, 0, 0}}},
    {"a bitmap that frees a file's block",
     [](vimg::volume &w) { w.mark(w.at(0, 0).chain[2], false); },
     [](const vimg::volume &w) {
         // The chain is intact, so all 5 blocks are read; the file still counts as harmed, since a
         // block marked free may be given to another file.
         return std::vector<std::string>{"! file [1,1]a.txt: its block " +
                                         n(w.owners[0].files[0].chain[2]) +
                                         " is marked free in the bitmap"};
     },
     {{"[1,1]a.txt", false, 5 * L, 5 * L}, B, Cf, D, X, Y}},
    {"a bitmap that frees all of a file's blocks",
     [](vimg::volume &w) {
         // With more than one block free, one message gives their number and the first of them
         // instead of a line for each.
         for (unsigned b : w.at(1, 1).chain)
             w.mark(b, false);
     },
     [](const vimg::volume &w) {
         return std::vector<std::string>{"! file [2,2]y.dat: 2 of its blocks, from block " +
                                         n(w.owners[1].files[1].chain[0]) +
                                         " on, are marked free in the bitmap"};
     },
     {A, B, Cf, D, X, {"[2,2]y.dat", false, 2 * C, 2 * C}}},
    {"a bitmap that frees a directory block",
     [](vimg::volume &w) { w.mark(w.owners[0].ufd[0], false); },
     [](const vimg::volume &w) {
         // No file is harmed here: the damage is the directory's, so all six come out whole while
         // voldamaged must still say true.
         return std::vector<std::string>{"! directory of [1,1]: block " + n(w.owners[0].ufd[0]) +
                                         " is marked free in the bitmap"};
     },
     {A, B, Cf, D, X, Y}},
    {"a directory link beyond the volume",
     [](vimg::volume &w) { w.set(w.owners[0].ufd[0], 0, 6000); },
     [](const vimg::volume &) {
         // The first directory block is sound apart from its link, so a.txt and b.txt are read;
         // c.dat and d.txt, listed in the second, are lost.
         return std::vector<std::string>{"! directory of [1,1]: block 6000 is beyond the volume; "
                                         "its files from there on are lost"};
     },
     {A, B, X, Y}},
    {"a directory link beyond the volume, read past by a scan",
     [](vimg::volume &w) { w.set(w.owners[0].ufd[0], 0, 6000); },
     [](const vimg::volume &w) {
         // The scan finds the second directory block, and c.dat and d.txt take their old places
         // ahead of [2,2]'s files. The second message bears no mark, being a note and not another
         // damage.
         return std::vector<std::string>{
             "! directory of [1,1]: block 6000 is beyond the volume; its files from there on "
             "are lost",
             "directory of [1,1]: block " + n(w.owners[0].ufd[1]) +
                 ", found by a scan, is read as part of it"};
     },
     {A, B, Cf, D, X, Y},
     true},
    {"a directory block that is no directory",
     [](vimg::volume &w) { w.blk[w.owners[0].ufd[1]] = img::pattern(512); },
     [](const vimg::volume &w) {
         // Here the link is right and the block behind it is not, so it has to be caught by what
         // the block holds, before its contents are shown as files.
         return std::vector<std::string>{"! directory of [1,1]: block " + n(w.owners[0].ufd[1]) +
                                         " is no directory block; its files from there on are "
                                         "lost"};
     },
     {A, B, X, Y}},
    {"a directory chain that loops",
     [](vimg::volume &w) { w.set(w.owners[0].ufd[1], 0, w.owners[0].ufd[0]); },
     [](const vimg::volume &w) {
         // The loop closes behind the last directory block, so all files have been listed once
         // already; followed further, the chain would list them again without end.
         return std::vector<std::string>{"! directory of [1,1]: block " + n(w.owners[0].ufd[0]) +
                                         " comes round again: the chain loops; its files from "
                                         "there on are lost"};
     },
     {A, B, Cf, D, X, Y}},
    {"a directory chain into another owner's",
     [](vimg::volume &w) { w.set(w.owners[0].ufd[1], 0, w.owners[1].ufd[0]); },
     [](const vimg::volume &w) {
         // Were this link followed, x.txt and y.dat would be shown as [1,1]'s as well as [2,2]'s.
         return std::vector<std::string>{"! directory of [1,1]: block " + n(w.owners[1].ufd[0]) +
                                         " belongs to the directory of [2,2]; its files from "
                                         "there on are lost"};
     },
     {A, B, Cf, D, X, Y}},
    {"an entry that is no file's",
     [](vimg::volume &w) { entry(w, 0, 1, 0, 65000); },
     [](const vimg::volume &w) {
         // Word 0 holds three characters of the name in Radix-50, whose largest value is 40 * 40 *
         // 40 - 1 = 63999, so 65000 can be no name. The message counts entries from 1, hence entry
         // 2 for index 1.
         return std::vector<std::string>{"! directory of [1,1]: entry 2 of block " +
                                         n(w.owners[0].ufd[0]) +
                                         " is no file's; it is passed over"};
     },
     {A, Cf, D, X, Y}},
    {"a link of the master file directory beyond the volume",
     [](vimg::volume &w) { w.set(w.mfd[0], 0, 7000); },
     [](const vimg::volume &w) {
         // The first block of owners holds [1,1] and the second [2,2], so the broken link costs
         // x.txt and y.dat and nothing of [1,1].
         return std::vector<std::string>{"! master file directory: block 7000, to which block " +
                                         n(w.mfd[0]) +
                                         " links, is beyond the volume; the owners from there "
                                         "on are lost"};
     },
     {A, B, Cf, D}},
    {"a link of the master file directory beyond the volume, read past by a scan",
     [](vimg::volume &w) { w.set(w.mfd[0], 0, 7000); },
     [](const vimg::volume &w) {
         return std::vector<std::string>{
             "! master file directory: block 7000, to which block " + n(w.mfd[0]) +
                 " links, is beyond the volume; the owners from there on are lost",
             "master file directory: block " + n(w.mfd[1]) +
                 ", found by a scan, is read as part of it"};
     },
     {A, B, Cf, D, X, Y},
     true},
    {"an owner whose entry is lost, found by a scan under no owner",
     [](vimg::volume &w) {
         // Besides breaking the link, this wipes the second block of owners, so that a scan cannot
         // find it either. What remains is [2,2]'s directory with nothing to name its owner, and
         // [0,0] stands in for it.
         w.set(w.mfd[0], 0, 7000);
         w.blk[w.mfd[1]] = std::string(512, '\0');
     },
     [](const vimg::volume &w) {
         return std::vector<std::string>{
             "! master file directory: block 7000, to which block " + n(w.mfd[0]) +
                 " links, is beyond the volume; the owners from there on are lost",
             "directory block " + n(w.owners[1].ufd[0]) +
                 ", found by a scan, belongs to no owner known: its files are shown as [0,0]'s"};
     },
     {A, B, Cf, D, {"[0,0]x.txt", true, 3 * L, 3 * L}, {"[0,0]y.dat", true, 2 * C, 2 * C}},
     true},
    {"an owner twice",
     [](vimg::volume &w) { w.set(w.mfd[1], 1, 0x0101); },
     [](const vimg::volume &w) {
         // Word 1 is the owner, with one byte for each of its two numbers: 0x0101 is [1,1], put
         // where [2,2] stood. With that entry gone, x.txt and y.dat are not listed at all.
         return std::vector<std::string>{"! master file directory: owner [1,1] comes again in "
                                         "block " +
                                         n(w.mfd[1]) + "; it is passed over there"};
     },
     {A, B, Cf, D}},
    {"an entry with blocks but no first block",
     [](vimg::volume &w) { entry(w, 0, 0, 5, 0); },
     [](const vimg::volume &) {
         // The count of 5 is still in word 6, so the entry contradicts itself; the file is listed,
         // but with no bytes.
         return std::vector<std::string>{"! file [1,1]a.txt: its entry gives it 5 blocks but no "
                                         "first block; nothing of it is read"};
     },
     {{"[1,1]a.txt", false, 0, 0}, B, Cf, D, X, Y}},
    {"an entry without blocks that names one",
     [](vimg::volume &w) { entry(w, 0, 3, 6, 0); },
     [](const vimg::volume &w) {
         // The opposite contradiction: the count is 0 while the first and last block are still
         // named. The count is followed, so nothing is read.
         return std::vector<std::string>{"! file [1,1]d.txt: its entry gives it no blocks, yet "
                                         "names block " +
                                         n(w.owners[0].files[3].chain[0])};
     },
     {A, B, Cf, {"[1,1]d.txt", false, 0, 0}, X, Y}},
    {"an image cut short",
     [](vimg::volume &) {},
     [](const vimg::volume &w) {
         // The cut leaves blocks 0 to 4795. y.dat lies across the end, in 4795 and 4796, and gives
         // one block of 512 bytes; c.dat lies in 4797 to 4799 and gives none. The linked files lie
         // lower and are untouched.
         return std::vector<std::string>{
             "! file [1,1]c.dat: block " + n(w.owners[0].files[2].chain[0]) +
                 " lies past the end of the image; the file ends there",
             "! file [2,2]y.dat: block " + n(w.owners[1].files[1].chain[1]) +
                 " lies past the end of the image; the file ends there"};
     },
     {A, B, {"[1,1]c.dat", false, 0, 0}, D, X, {"[2,2]y.dat", false, C, C}},
     false,
     4796 * 512},
};

class VolDamage : public testing::TestWithParam<damage>
{
};

TEST_P(VolDamage, ToldWithTheFileAndBlockAndNothingElseLost)
{
    const damage &d = GetParam();
    vimg::volume w = base();
    // Harm goes to the volume, the cut to the finished image. w therefore still knows the blocks
    // that were cut off, and msgs can look them up.
    d.harm(w);
    std::string image = w.image();
    if (d.cut != 0)
        image.resize(d.cut);
    readout r = readvol(image, MED_NONE, d.salvage);
    ASSERT_TRUE(r.opened) << r.why;
    EXPECT_EQ(r.msgs, d.msgs(w));
    // Holds also for rows in which all the files shown are whole and the directories alone are
    // harmed.
    EXPECT_TRUE(r.damaged);
    ASSERT_EQ(r.files.size(), d.files.size());
    // A second, unharmed volume gives the expected bytes, since blocks of w have been changed.
    // This relies on base() building the same volume at each call.
    vimg::volume clean = base();
    for (std::size_t i = 0; i < d.files.size(); ++i) {
        const after &a = d.files[i];
        const got &g = r.files[i];
        SCOPED_TRACE(a.file);
        std::string name = label(g.e);
        EXPECT_EQ(name, a.file);
        EXPECT_EQ(g.whole, a.whole);
        EXPECT_EQ(g.bytes.size(), a.bytes);
        // Matched by name and type without the owner, as a file found by a scan may be shown under
        // [0,0]. That works as long as no two files of base() have the same name and type.
        for (const vimg::owner &o : clean.owners)
            for (const vimg::file &f : o.files)
                if (name.substr(name.find(']') + 1) == f.name + "." + f.type) {
                    // Compares the first good bytes alone, so blocks read from elsewhere do not
                    // matter. With good at 0 this holds of itself, and the size above is what
                    // counts.
                    EXPECT_TRUE(g.bytes.substr(0, a.good) == clean.expect(f).substr(0, a.good));
                }
    }
}

// "a link beyond the volume": ALinkBeyondTheVolume.
std::string damagename(const testing::TestParamInfo<damage> &p)
{
    std::string s;
    bool up = true;
    for (const char *c = p.param.what; *c != '\0'; ++c) {
        // Characters other than letters and digits are dropped, since a test's name may not hold
        // them.
        if (std::isalnum(static_cast<unsigned char>(*c)) != 0)
            s += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
        // A space alone raises the next letter, so the apostrophe of "owner's" gives "Owners", and
        // after a comma it is the space behind it that counts.
        up = *c == ' ';
    }
    return s;
}

INSTANTIATE_TEST_SUITE_P(Volumes, VolDamage, testing::ValuesIn(damages), damagename);

// The words of an entry as they lie: the lock, usage count and protection of its last word, the
// fifth word kept and never taken for a length; what an entry shows of damage without a read.
TEST(VolRead, EntryWordsAndWhatTheEntryShows)
{
    vimg::volume w = base();
    vimg::file &a = w.at(0, 0);
    // The word becomes 0x839B: bit 15 is the lock, the bits from 8 up hold the usage count 3, and
    // the low byte is the protection 0233.
    w.set(a.entblk, a.slot + 8, 0x8000U | 3U << 8U | 0233U);
    // Were this word taken for a length, size would not come out as 5 * 510 = 2550 below.
    w.set(a.entblk, a.slot + 4, 17);
    w.mark(w.at(0, 1).chain[0], false); // b.txt's first block free
    entry(w, 0, 2, 7, 4800);            // c.dat's last block beyond the volume
    readout r = readvol(w.image());
    ASSERT_TRUE(r.opened) << r.why;
    ASSERT_EQ(r.files.size(), 6U);
    const volent &e = r.files[0].e;
    EXPECT_EQ(e.h.prot, 0233U);
    EXPECT_TRUE(e.locked);
    EXPECT_EQ(e.usage, 3U);
    EXPECT_EQ(e.word4, 17U);
    EXPECT_EQ(e.size, 5 * 510U);
    EXPECT_EQ(r.files[0].bytes.size(), 5 * 510U);
    // In the order a, b, c, d, x, y. b.txt and c.dat are found unsound before their blocks are
    // read, since readvol copies the entry first; the lock and the odd fifth word of a.txt are no
    // damage.
    const bool sound[] = {true, false, false, true, true, true};
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(r.files[i].e.sound, sound[i]) << label(r.files[i].e);
}

// A DECtape ends where writing ended: its blocks past the end of the image read as zero bytes,
// so a file cut there ends at the link word 0 of its first block past the end.
TEST(VolRead, DECtapeBlocksPastTheImageReadAsZero)
{
    vimg::volume w(vimg::medium("dectape", vimg::DT16));
    w.step = 4;
    vimg::file f;
    f.name = "long";
    f.type = "txt";
    f.data = img::pattern(10 * 510);
    w.owners.push_back({1, 1, {f}, {}});
    w.build();
    const std::vector<unsigned> &chain = w.at(0, 0).chain;
    // Keeps the blocks below chain[5]: the directories and the file's first five blocks are
    // inside, its sixth is the first one outside.
    std::string image = w.image().substr(0, std::size_t{chain[5]} * 512);
    readout r = readvol(image);
    ASSERT_TRUE(r.opened) << r.why;
    ASSERT_EQ(r.files.size(), 1U);
    // Five blocks of data, then the sixth as it reads past the end: its link of 0 ends the chain,
    // and its other 510 bytes are zeros that still count as read, 3060 bytes in all.
    std::string want = w.expect(w.at(0, 0)).substr(0, 5 * 510) + std::string(510, '\0');
    EXPECT_TRUE(r.files[0].bytes == want);
    EXPECT_FALSE(r.files[0].whole);
    EXPECT_EQ(r.msgs, std::vector<std::string>{"! file [1,1]long.txt: its chain ends at block " +
                                               n(chain[5]) +
                                               ", after 6 of its 10 blocks; the file ends there"});
}

// Which images are volumes: tapes never, every volume of the table above always (there), a
// forced medium only where the image is one, a volume cut short where the directories are in.
TEST(VolDetection, TapesAreNoVolumes)
{
    // A missing fixture is passed over and does not skip the test, so the images made below are
    // tried in any case.
    for (const char *name : {"dos11_magtape.tap", "simh_dos11.tap", "simh_padded.tap"}) {
        std::string image = fileat(std::string(KELMOR_FIXTURES) + "/" + name);
        if (image.empty())
            continue;
        readout r = readvol(image);
        EXPECT_FALSE(r.opened) << name;
    }
    std::string text(2000, 'x');
    // The last two have exactly the size of a medium, so size alone cannot make an image a volume:
    // 2457600 bytes are 4800 blocks of 512.
    const std::string tapes[] = {
        img::file("a", "txt", 1, 1, text) + img::file("b", "mac", 1, 2, text) + img::mark(),
        img::totpc(img::file("a", "txt", 1, 1, text) + img::mark()),
        std::string(100, '\0') + img::mark(),              // marks alone
        img::record(std::string(512, '\0')) + img::mark(), // a zero record
        std::string(2457600, '\0'),                        // an RK05's size, all zero
        std::string(262144, '\0'),                         // a TU58's or a DECtape's
    };
    for (const std::string &t : tapes) {
        readout r = readvol(t);
        EXPECT_FALSE(r.opened) << t.size() << " bytes: " << r.why;
        EXPECT_FALSE(r.why.empty());
    }
}

struct forcedrow {
    const char *fixture;
    volmed force;
    // The full text of the refusal, so the article before the medium's name, as in "a TU58" and
    // "an RK05", is checked too.
    const char *why;
};

TEST(VolDetection, ForcedMediumOnAnImageOfAnotherIsRefused)
{
    // Two grounds of refusal: 2457600 bytes are more than the 578 * 512 = 295936 of a DECtape, so
    // the first row fails by size. The others get past that and fail at the block where the medium
    // keeps its master file directory, 64 on a DECtape and 1 on the others named here.
    const forcedrow rows[] = {
        {"dos11_rk05.dsk", MED_DECTAPE, "an image of 2457600 bytes is larger than a DECtape's"},
        {"dos11_rk05.dsk", MED_RP03, "as an RP03, block 1 is no master file directory block"},
        {"dos11_rk05.dsk", MED_RF11, "as an RF11, block 1 is no master file directory block"},
        {"dos11_dectape.dta", MED_RK05, "as an RK05, block 1 is no master file directory block"},
        {"dos11_dectape.dta", MED_TU58, "as a TU58, block 1 is no master file directory block"},
        {"dos11_magtape.tap", MED_DECTAPE,
         "as a DECtape, block 64 is no master file directory block"},
    };
    for (const forcedrow &row : rows) {
        std::string image = fileat(std::string(KELMOR_FIXTURES) + "/" + row.fixture);
        if (image.empty())
            GTEST_SKIP() << row.fixture << " is not there";
        readout r = readvol(image, row.force);
        EXPECT_FALSE(r.opened) << row.fixture;
        EXPECT_EQ(r.why, row.why) << row.fixture;
    }
}

TEST(VolDetection, VolumeCutShortIsReadAsFarAsItGoes)
{
    std::string image = fileat(std::string(KELMOR_FIXTURES) + "/dos11_rk05.dsk");
    if (image.empty())
        GTEST_SKIP() << "dos11_rk05.dsk is not there";
    image.resize(100 * 512); // within [200,200]'s 1000.TXT, before [100,100]'s directory
    readout r = readvol(image);
    ASSERT_TRUE(r.opened) << r.why;
    EXPECT_EQ(r.info.geo.med, MED_RK05);
    EXPECT_EQ(r.msgs, (std::vector<std::string>{
                          "! file [128,128]1000.txt: block 100 lies past the end of the image; "
                          "the file ends there",
                          "! directory of [64,64]: block 186 lies past the end of the image; its "
                          "files from there on are lost"}));
    // Six files of [1,1] and three of [128,128]; the three of [64,64] are lost with their
    // directory in block 186.
    ASSERT_EQ(r.files.size(), 9U);
    // Blocks 0 to 99 are left and 1000.txt starts at 98, so two blocks, 1020 bytes, are read of
    // it. The file before it ends at block 97 and is whole.
    EXPECT_EQ(r.files[8].bytes.size(), 2 * 510U);
    EXPECT_FALSE(r.files[8].whole);
    EXPECT_TRUE(r.files[7].whole);
    // An RL01 cut shorter than an RK05 is still the RL01 that its bitmap maps.
    vimg::volume rl = vimg::sample(vimg::medium("rl01"), false, true);
    // 1000 blocks are fewer than an RK05's 4800, so the size says nothing of an RL01; the 10240
    // blocks below have to come from the volume itself.
    r = readvol(rl.image().substr(0, 1000 * 512));
    ASSERT_TRUE(r.opened) << r.why;
    EXPECT_EQ(r.info.geo.med, MED_RL01);
    EXPECT_EQ(r.info.geo.nblks, 10240U);
    // Too short for the directories: no volume.
    image.resize(1000);
    // Block 1, where an RK05 keeps its first owners, would run to byte 1024.
    EXPECT_FALSE(readvol(image).opened);
    // A whole pack of 4872 sectors, of which DOS uses 4800.
    image = fileat(std::string(KELMOR_FIXTURES) + "/dos11_rk05.dsk");
    // Adds 72 blocks of zeros behind the 4800, which must neither be counted in nblks nor bring a
    // message.
    image.resize(2494464, '\0');
    r = readvol(image);
    ASSERT_TRUE(r.opened) << r.why;
    EXPECT_EQ(r.info.geo.med, MED_RK05);
    EXPECT_EQ(r.info.geo.nblks, 4800U);
    EXPECT_EQ(r.files.size(), 12U);
    EXPECT_EQ(r.msgs, std::vector<std::string>{});
}

TEST(VolDetection, MediumNames)
{
    // In the order of volmed, since i is compared with the value found and also indexes medtab; a
    // medium added there needs its name at the same place here.
    const char *names[] = {"rf11", "rk05", "rp03", "rk06", "rk07",   "rl01",
                           "rl02", "rx01", "rx02", "tu58", "dectape"};
    for (int i = 0; i < MED_COUNT; ++i) {
        volmed m = MED_NONE;
        EXPECT_TRUE(mednamed(names[i], &m));
        EXPECT_EQ(m, i);
        EXPECT_STREQ(medtab[i].name, names[i]);
    }
    volmed m = MED_NONE;
    // Names must match exactly: part of a name will not do, nor capitals.
    EXPECT_FALSE(mednamed("rk5", &m));
    EXPECT_FALSE(mednamed("RK05", &m));
}

// kelmor over volumes: the built binary run on images of every medium and on the real ones,
// its lines, files, digests and text against what the writer put in.
using Files = std::map<std::string, std::string>;

// Regular files below dir, keyed by their path relative to it, as "1,1/a.txt". A directory leaves
// no key, so an empty one goes unseen in the comparisons.
Files tree(const fs::path &dir)
{
    Files f;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            f[fs::relative(e.path(), dir).string()] = getfile(e.path());
    return f;
}

// The dates the writer gives its files, as --list shows them.
std::string day(unsigned date)
{
    // The thousands count years from 1970 and the rest is the day of the year: 28354 is day 354 of
    // 1998, 20 December. Another date gives "?", so one added to the writer's files shows up as a
    // mismatch until it is listed here.
    return date == 0 ? "-" : date == 9006 ? "1979-01-06" : date == 28354 ? "1998-12-20" : "?";
}

// Repeats --list's format column for column. Character 5, right behind "<233>", is the mark of
// damage, which VolProgramDamage later finds by its place.
std::string listline(unsigned prot, const std::string &uic, unsigned date, bool dmg,
                     unsigned long long blocks, unsigned long long bytes, const std::string &name)
{
    char line[256];
    std::snprintf(line, sizeof line, "<%03o>%c%-8s %-10s %6llu %7llu  %s\n", prot, dmg ? '!' : ' ',
                  uic.c_str(), day(date).c_str(), blocks, bytes, name.c_str());
    return line;
}

// What --text makes of a file: CR LF a LF, NUL and DEL dropped.
std::string untext(const std::string &s)
{
    std::string t;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A CR is dropped right before an LF and nowhere else, so one at the end of the data or
        // before a NUL stays.
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')
            continue;
        // Dropping NULs also takes away the zero fill behind the text in a file's last block.
        if (s[i] != '\0' && s[i] != '\x7f')
            t += s[i];
    }
    return t;
}

// What kelmor says of a volume and gives back from it, as the writer laid it out.
struct expected {
    std::string list;               // --list's lines
    std::string json;               // each file's JSON from "records" on, in order
    Files files;                    // --all-owners, by path
    // Kept apart from files, since a map sorts by path and would lose the order in which the
    // program prints its digests.
    std::vector<std::string> paths; // in directory order
    long long entries = 0;
    long long blocks = 0;
};

expected expect(const vimg::volume &w)
{
    expected x;
    // The same sum as in VolMedia, here for the total in the program's summary line.
    x.blocks = 1 + static_cast<long long>(w.maps.size() + w.mfd.size());
    for (const vimg::owner &o : w.owners) {
        x.blocks += static_cast<long long>(o.ufd.size());
        int proj = w.xxdp ? 1 : o.proj;
        int prog = w.xxdp ? 1 : o.prog;
        std::string uic = "[" + std::to_string(proj) + "," + std::to_string(prog) + "]";
        for (const vimg::file &f : o.files) {
            std::string name = f.name + "." + f.type;
            // With --all-owners the program puts files into a directory named by the UIC without
            // its brackets, as "128,128/a.txt".
            std::string path = std::to_string(proj) + "," + std::to_string(prog) + "/" + name;
            std::string data = w.expect(f);
            x.list += listline(f.prot, uic, f.date, false, f.chain.size(), data.size(), name);
            // A block counts as one record, so the chain's length stands under both "records" and
            // "blocks". damaged is written as false throughout, so this model suits unharmed
            // volumes alone.
            x.json += R"("records":)" + std::to_string(f.chain.size()) + R"(,"bytes":)" +
                      std::to_string(data.size()) + R"(,"contiguous":)" +
                      (f.contig ? "true" : "false") + R"(,"block":)" +
                      std::to_string(f.chain.empty() ? 0 : f.chain.front()) + R"(,"blocks":)" +
                      std::to_string(f.chain.size()) + R"(,"damaged":false)" + "\n";
            x.files[path] = data;
            x.paths.push_back(path);
            ++x.entries;
            x.blocks += static_cast<long long>(f.chain.size());
        }
    }
    return x;
}

// The part of each file object of kelmor's JSON lines from "records" on, up to "damaged".
std::string jsonfiles(const std::string &out)
{
    std::string got;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // Passes over the lines that are not about a file, such as the volume's own at the end.
        if (line.rfind(R"({"type":"file")", 0) != 0)
            continue;
        std::size_t a = line.find(R"("records":)");
        std::size_t b = line.find(R"("damaged":)");
        // Finds the comma or brace behind the value of "damaged", so the piece cut out ends with
        // that value and has the form of expected::json.
        std::size_t e = line.find_first_of(",}", b);
        got += line.substr(a, e - a) + "\n";
    }
    return got;
}

class VolProgram : public testing::TestWithParam<mediumrow>
{
};

TEST_P(VolProgram, ListedExtractedDigestedAndConverted)
{
    const mediumrow &row = GetParam();
    vimg::volume w =
        vimg::sample(vimg::medium(row.name, row.lay, row.platters), row.xxdp, row.bigcontig);
    expected x = expect(w);
    TempDir dir;
    putfile(dir / "v.img", w.image(row.wholeimg));
    // Goes to standard error behind the names of program and image; the status must still be 0.
    std::string note = row.xxdp ? "kelmor: v.img: the volume is XXDP+, whose files have no "
                                  "owner: they are shown as [1,1]'s\n"
                                : "";
    for (const char *force : {"--format=auto", row.name}) {
        SCOPED_TRACE(force);
        // The first value is already a whole option and begins with a dash; the second is a bare
        // medium name that needs the option put in front.
        std::string fmt = force[0] == '-' ? force : std::string("--format=") + force;
        // Emptied for each round, so files left by the first cannot stand in for any that the
        // second fails to write.
        fs::remove_all(dir / "out");
        fs::create_directory(dir / "out");
        // Runs inside the temporary directory, so messages and JSON name the image as plain v.img.
        Result r = runkelmor({fmt, "--list", "--all-owners", "--directory=out", "-f", "v.img"},
                             dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, note);
        EXPECT_EQ(r.out, x.list + summary(x.entries, x.blocks));
        EXPECT_TRUE(tree(dir / "out") == x.files);
    }
    // The digests, as sha256sum gives them of the files extracted.
    Result sum = runprog("/usr/bin/sha256sum", x.paths, dir / "out");
    // sha256sum ran on the files that the last round left in out, by the same relative paths and
    // in directory order, so the program's digests can be compared with its output line for line.
    ASSERT_EQ(sum.status, 0) << sum.err;
    fs::create_directory(dir / "sums");
    Result s =
        runkelmor({"--sha256", "--all-owners", "--directory=sums", "-f", "v.img"}, dir.path());
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.out, sum.out);
    // The JSON lines: each file's entry, and the volume's last.
    Result j = runkelmor({"--json", "-f", "v.img"}, dir.path());
    EXPECT_EQ(j.status, 0);
    EXPECT_EQ(jsonfiles(j.out), x.json);
    // The last brace that opens in the output begins the volume's line, since that object has no
    // other inside it.
    std::string last = j.out.substr(j.out.rfind('{'));
    EXPECT_EQ(last, R"({"type":"volume","image":"v.img","medium":")" + std::string(row.name) +
                        R"(","packed":null,"files":)" + std::to_string(x.entries) +
                        R"(,"owners":)" + std::to_string(w.owners.size()) + R"(,"entries":)" +
                        std::to_string(x.entries) + R"(,"blocks":)" + std::to_string(x.blocks) +
                        R"(,"damaged":false,"status":0})" + "\n");
    // The text files turned, the others as they are.
    fs::create_directory(dir / "text");
    Result t = runkelmor({"--text=ghi,txt", "--all-owners", "--directory=text", "-f", "v.img"},
                         dir.path());
    EXPECT_EQ(t.status, 0);
    Files want = x.files;
    // Files of the two types named are expected converted; all others must come through byte for
    // byte, as a CR or a zero byte may be data there.
    for (auto &[path, data] : want)
        if (path.ends_with(".ghi") || path.ends_with(".txt"))
            data = untext(data);
    EXPECT_TRUE(tree(dir / "text") == want);
}

INSTANTIATE_TEST_SUITE_P(Volumes, VolProgram, testing::ValuesIn(media), medianame);

// The real volumes through kelmor: listed, told by -v, extracted, turned as text, and the
// volume's JSON line, each as their README says.
TEST(VolProgram, FixturesAsTheirReadmeSays)
{
    struct fixrow {
        const char *name;
        const std::vector<fixfile> &files;
        unsigned date;
        const char *medium;
        unsigned owners;
        long long blocks; // the files' and the directories' and bitmaps'
    };
    // The RK05's files have 326 blocks and its directories and bitmap bring them to 336; on the
    // DECtape 167 become 172.
    const fixrow rows[] = {{"dos11_rk05.dsk", rk05files, 9006, "rk05", 3, 336},
                           {"dos11_dectape.dta", dtfiles, 0, "dectape", 1, 172}};
    for (const fixrow &row : rows) {
        SCOPED_TRACE(row.name);
        fs::path img = fs::path(KELMOR_FIXTURES) / row.name;
        if (!fs::exists(img))
            GTEST_SKIP() << img << " is not there";
        TempDir dir;
        std::string list;
        std::string vlines;
        Files files;
        Files text;
        auto n = static_cast<long long>(row.files.size());
        for (const fixfile &f : row.files) {
            std::string uic = "[" + std::to_string(f.proj) + "," + std::to_string(f.prog) + "]";
            list += listline(0233, uic, row.date, false, f.blocks, f.bytes, f.name);
            // -v ends its lines with CR LF where --list has LF alone.
            vlines += "Tape = " + img.string() + ",  File = " + f.name + ",  UIC = " + uic + "\r\n";
            std::string path = std::to_string(f.proj) + "," + std::to_string(f.prog) + "/" + f.name;
            files[path] = fixtext(f);
            // Just the numbered lines: --text drops the zero fill, and the lines hold no CR that
            // it could change.
            text[path] = fixtext(f).substr(0, f.text);
        }
        Result l = runkelmor({"--list", "-f", img.string()}, dir.path());
        EXPECT_EQ(l.status, 0);
        EXPECT_EQ(l.err, "");
        EXPECT_EQ(l.out, list + summary(n, row.blocks));
        Result v = runkelmor({"-v", "-f", img.string()}, dir.path());
        EXPECT_EQ(v.out, vlines + summary(n, row.blocks));
        // -u: each change of owner; --long-names, where no name has 9 characters, changes nothing.
        Result u = runkelmor({"-u", "-f", img.string()}, dir.path());
        // One line where the owner changes, in the volume's order and not sorted, so [128,128]
        // stands before [64,64].
        EXPECT_EQ(u.out, std::string(row.owners == 3 ? "UIC = [1,1]\r\nUIC = [128,128]\r\n"
                                                       "UIC = [64,64]\r\n"
                                                     : "UIC = [1,1]\r\n") +
                             summary(n, row.blocks));
        Result ln = runkelmor({"--long-names", "--list", "-f", img.string()}, dir.path());
        EXPECT_EQ(ln.out, l.out);
        EXPECT_EQ(ln.err, "");
        for (const char *how : {"", "--text"}) {
            fs::remove_all(dir / "out");
            fs::create_directory(dir / "out");
            std::vector<std::string> args = {"--all-owners", "--directory=out", "-f", img.string()};
            // The empty string stands for a plain extraction; it is left out, as the program would
            // otherwise get it as an empty argument.
            if (*how != '\0')
                args.insert(args.begin(), how);
            Result x = runkelmor(args, dir.path());
            EXPECT_EQ(x.status, 0);
            EXPECT_TRUE(tree(dir / "out") == (*how != '\0' ? text : files)) << how;
        }
        Result j = runkelmor({"--json", "-f", img.string()}, dir.path());
        EXPECT_EQ(j.out.substr(j.out.rfind('{')),
                  R"({"type":"volume","image":")" + img.string() + R"(","medium":")" + row.medium +
                      R"(","packed":null,"files":)" + std::to_string(n) + R"(,"owners":)" +
                      std::to_string(row.owners) + R"(,"entries":)" + std::to_string(n) +
                      R"(,"blocks":)" + std::to_string(row.blocks) +
                      R"(,"damaged":false,"status":0})" + "\n");
    }
}

// Which images kelmor reads as volumes, through every way an image comes: named, on a pipe,
// compressed, in an archive, forced to a kind, or not at all.
TEST(VolProgram, DetectionByContent)
{
    vimg::volume w = vimg::sample(vimg::medium("rk05"));
    expected x = expect(w);
    std::string listing = x.list + summary(x.entries, x.blocks);
    std::string image = w.image();
    TempDir dir;
    putfile(dir / "v.dsk", image);
    putfile(dir / "v.gz", pack::packed("gzip", image));
    putfile(dir / "v.zip", pack::packed("zip", "", {{"disk/v.dsk", image}}));
    putfile(dir / "t.tap", img::file("a", "txt", 1, 1, "text\r\n") + img::mark() + img::mark());
    putfile(dir / "cut.dsk", image.substr(0, 100 * 512));
    putfile(dir / "aa.dsk", std::string(image.size(), '\xaa'));
    // 2457600 + 39200000 = 41657600 bytes, just over the 41574400 that the message gives as the
    // limit.
    putfile(dir / "long.dsk", image + std::string(39200000, '\0'));
    // The end of the message for images that come by pipe or packed: a volume is read at any
    // place, which a stream does not allow, so the program makes a copy first.
    const std::string copied = " into an unlinked temporary file in " +
                               fs::temp_directory_path().string() +
                               " (2457600 bytes), to be read as a DOS-11 volume\n";
    struct row {
        const char *what;
        std::string cmd; // run by sh, "$0" the program
        int status;
        std::string out;
        std::string err;
    };
    // In the row forced to simh, the 512 zero bytes of block 0 read as 128 tape marks of 4 bytes,
    // which makes the next record number 129 at byte 512.
    const row rows[] = {
        {"named", "\"$0\" --list -f v.dsk", 0, listing, ""},
        {"on a pipe", "cat v.dsk | \"$0\" --list -f -", 0, listing,
         "kelmor: -: not a regular file: copied" + copied},
        {"compressed, on a pipe", "cat v.gz | \"$0\" --list -f -", 0, listing,
         "kelmor: -: in gzip: unpacked" + copied},
        {"in a zip", "\"$0\" --list -f v.zip", 0, listing,
         "kelmor: v.zip: in zip: unpacked" + copied},
        {"forced", "\"$0\" --list --format=rk05 -f v.dsk", 0, listing, ""},
        // An RK05's size of bytes that are neither: named, the volume's case is told too; on a
        // pipe, where no master file directory begins where a medium keeps one, nothing is
        // copied.
        {"neither", "\"$0\" -f aa.dsk", 2, summary(0, 0),
         "kelmor: aa.dsk: not a tape image in a layout kelmor reads (4-byte counts, padded or "
         "not, or TPC): first bytes aa aa aa aa aa aa aa aa; nor a DOS-11 volume (as an RK05, "
         "block 1 is no master file directory block)\n"},
        {"neither, on a pipe", "cat aa.dsk | \"$0\" -f -", 2, summary(0, 0),
         "kelmor: -: not a tape image in a layout kelmor reads (4-byte counts, padded or not, or "
         "TPC): first bytes aa aa aa aa aa aa aa aa\n"},
        {"longer than any volume, on a pipe", "cat long.dsk | \"$0\" -f -", 2, summary(0, 0),
         "kelmor: -: not a DOS-11 volume: it runs on past 41574400 bytes, more than any "
         "medium's image holds\n"},
        {"forced to another medium", "\"$0\" --list --format=dectape -f v.dsk", 2, summary(0, 0),
         "kelmor: v.dsk: not a DOS-11 volume: an image of 2457600 bytes is larger than a "
         "DECtape's\n"},
        // Its zero bytes are tape marks, its first bitmap block a broken record.
        {"forced to a tape's layout", "\"$0\" --list --format=simh -f v.dsk", 1, summary(0, 129),
         "kelmor: v.dsk: record 129 at byte 512: trailing count 201719543 differs from leading "
         "count 65538 (--salvage reads on past it)\n"},
        {"a tape forced to a medium", "\"$0\" --list --format=tu58 -f t.tap", 2, summary(0, 0),
         "kelmor: t.tap: not a DOS-11 volume: as a TU58, block 1 lies past the end of the "
         "image\n"},
        {"a tape", "\"$0\" --json -f t.tap 2>/dev/null | tail -1", 0,
         R"({"type":"tape","image":"t.tap","format":"simh","packed":null,"files":1,"headers":1,)"
         R"("records":5,"bytes":554,"damaged":false,"status":0})"
         "\n",
         ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // sh takes the argument behind the command text as $0, so that is the program's path. The
        // echo puts the status on standard output behind the listing; for a pipeline it is the
        // status of the last part, so in the row "a tape" it is tail's.
        Result got = runprog("/bin/sh", {"-c", r.cmd + "; echo $?", KELMOR_BIN}, dir.path());
        std::string want = r.out + std::to_string(r.status) + "\n";
        EXPECT_EQ(got.out, want);
        EXPECT_EQ(got.err, r.err);
    }
    // Cut short: the files whose blocks lie past its end are damaged, every other read.
    Result cut = runkelmor({"--list", "-f", "cut.dsk"}, dir.path());
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(cut.err, "kelmor: cut.dsk: file [1,1]9.: block 4798 lies past the end of the image; "
                       "the file ends there\n"
                       "kelmor: cut.dsk: file [1,1]big.dat: block 100 lies past the end of the "
                       "image; the file ends there\n"
                       "kelmor: cut.dsk: file [128,128]c.obj: block 4794 lies past the end of the "
                       "image; the file ends there\n");
    // The line shows what was read and not what the entry promised: the first block of 9. is gone,
    // so it has 0 blocks and 0 bytes.
    EXPECT_NE(cut.out.find("<233>![1,1]    -               0       0  9.\n"), std::string::npos)
        << cut.out;
    EXPECT_NE(cut.out.find("<233> [1,1]    1979-01-06      4    2040  012345.678\n"),
              std::string::npos);
    // A copy that finds no room is refused, and nothing read.
    Result full = runprog(KELMOR_BIN, {"--list", "-f", "-"}, dir.path(),
                          {.in = (dir / "v.gz").c_str(), .fsize = 65536});
    // The child may write no file larger than 65536 bytes, so a copy of 2457600 cannot succeed,
    // and the system's own text for that failure ends up in the message.
    EXPECT_EQ(full.status, 2);
    EXPECT_EQ(full.out, summary(0, 0));
    EXPECT_EQ(full.err, "kelmor: -: cannot copy it into a temporary file in " +
                            fs::temp_directory_path().string() +
                            " to read it as a DOS-11 volume, which is read at any place: File "
                            "too large (0 bytes copied)\n");
}

// The options that choose and place files work on a volume's as on a tape's.
TEST(VolProgram, OptionsAsOnTapes)
{
    vimg::volume w = vimg::sample(vimg::medium("rx02", vimg::RX));
    expected x = expect(w);
    TempDir dir;
    putfile(dir / "v.dsk", w.image());
    // at() throws where the path is not there, so a change to the sample's files shows here at
    // once.
    const std::string &c = x.files.at("128,128/c.obj");
    const std::string &a = x.files.at("128,128/a.txt");
    // Three ways to name one owner: 200 in octal is 128.
    for (const std::vector<std::string> &sel : {std::vector<std::string>{"-x", "128", "128"},
                                                {"-x", "128,128"},
                                                {"--octal", "-x", "200,200"}}) {
        // Each run starts in an empty directory of its own and names the image by its full path.
        // With one owner chosen the files land right there, with no "128,128" above them.
        TempDir out;
        std::vector<std::string> args = sel;
        args.insert(args.end(), {"-f", (dir / "v.dsk").string()});
        Result r = runkelmor(args, out.path());
        EXPECT_EQ(r.status, 0) << r.err;
        // e. has no data and must still be created as an empty file.
        EXPECT_TRUE(tree(out.path()) == (Files{{"a.txt", a}, {"c.obj", c}, {"e.", ""}}));
    }
    // c.obj is the one match among all owners, so standard output holds its bytes and nothing
    // else.
    Result r = runkelmor({"--name=c.*", "--all-owners", "--to-stdout", "-f", "v.dsk"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == c);
    // A file already there is kept, and so told.
    fs::create_directories(dir / "d/128,128");
    // Lies where the extraction would put a.txt, with other contents, so an overwriting would
    // show.
    putfile(dir / "d/128,128/a.txt", "mine");
    r = runkelmor(
        {"--keep-old-files", "--all-owners", "--directory=d", "--name=a.txt", "-f", "v.dsk"},
        dir.path());
    EXPECT_EQ(getfile(dir / "d/128,128/a.txt"), "mine");
    EXPECT_NE(r.err.find("a.txt"), std::string::npos) << r.err;
    // None of the owner asked for: told, status 1.
    r = runkelmor({"-x", "7,7", "-f", "v.dsk"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kelmor: no file of [7,7] on the volume; nothing extracted\n");
}

// Each damage through kelmor: told on standard error as the reader tells it, status 1, the
// damaged files marked in --list and JSON with what was read of them kept, every other whole.
class VolProgramDamage : public testing::TestWithParam<damage>
{
};

TEST_P(VolProgramDamage, ToldMarkedAndWhatWasReadKept)
{
    const damage &d = GetParam();
    vimg::volume w = base();
    d.harm(w);
    std::string image = w.image();
    if (d.cut != 0)
        image.resize(d.cut);
    TempDir dir;
    putfile(dir / "v.dsk", image);
    fs::create_directory(dir / "out");
    std::vector<std::string> args = {"--list", "--all-owners", "--directory=out", "-f", "v.dsk"};
    if (d.salvage)
        args.insert(args.begin(), "--salvage");
    Result r = runkelmor(args, dir.path());
    // Status 1 is due also in rows where a scan brings all the files back.
    EXPECT_EQ(r.status, 1);
    std::string err;
    // The mark is keep's own and not part of the message; the program writes damages and notes
    // alike, each behind its own name and the image's.
    for (const std::string &m : d.msgs(w))
        err += "kelmor: v.dsk: " + (m.rfind("! ", 0) == 0 ? m.substr(2) : m) + "\n";
    EXPECT_EQ(r.err, err);
    // Each file's --list line: marked where damaged, with the bytes read.
    std::istringstream lines(r.out);
    vimg::volume clean = base();
    Files files = tree(dir / "out");
    // The listing's lines come in the order of d.files; the summary behind them is left unread.
    for (const after &a : d.files) {
        SCOPED_TRACE(a.file);
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        std::string name = std::string(a.file).substr(std::string(a.file).find(']') + 1);
        EXPECT_EQ(line.substr(5, 1), a.whole ? " " : "!") << line;
        // The space ahead of the number keeps 1530 from matching the end of a longer one.
        EXPECT_TRUE(line.ends_with(" " + std::to_string(a.bytes) + "  " + name)) << line;
        std::string path = std::string(a.file).substr(1);
        // With its first bracket gone, "1,1]a.txt" becomes "1,1/a.txt", the path below out.
        path = path.replace(path.find(']'), 1, "/");
        // A file of which nothing could be read is still extracted, as an empty one.
        ASSERT_EQ(files.count(path), 1U);
        EXPECT_EQ(files[path].size(), a.bytes);
        for (const vimg::owner &o : clean.owners)
            for (const vimg::file &f : o.files)
                if (name == f.name + "." + f.type) {
                    EXPECT_TRUE(files[path].substr(0, a.good) == clean.expect(f).substr(0, a.good));
                }
    }
    // JSON: as many files damaged, and the volume so.
    args[0] = "--json";
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    Result j = runkelmor(args, dir.path());
    std::size_t bad = 0;
    for (const after &a : d.files)
        bad += a.whole ? 0 : 1;
    std::size_t marked = 0;
    // Counts the marks of files alone: in the volume's own line "status" follows the value and not
    // "extracted". Stepping one character past a match lets the search find the next.
    for (std::size_t at = 0;
         (at = j.out.find(R"("damaged":true,"extracted")", at)) != std::string::npos; ++at)
        ++marked;
    EXPECT_EQ(marked, bad);
    EXPECT_NE(j.out.find(R"("damaged":true,"status":1})"), std::string::npos) << j.out;
}

INSTANTIATE_TEST_SUITE_P(Volumes, VolProgramDamage, testing::ValuesIn(damages), damagename);

// The public API reads a volume as it reads a tape; its files say where their blocks lie.
TEST(VolApi, FilesOfTheRealVolumesWithTheirBlocks)
{
    struct row {
        const char *name;
        // nullptr leaves the medium to be found from the image; the DECtape's row names it, so
        // both ways are taken.
        const char *format;
        const std::vector<fixfile> &files;
        const char *medium;
        long long blocks;
    };
    const row rows[] = {{"dos11_rk05.dsk", nullptr, rk05files, "rk05", 336},
                        {"dos11_dectape.dta", "dectape", dtfiles, "dectape", 172}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = std::string(KELMOR_FIXTURES) + "/" + r.name;
        if (!fs::exists(path))
            GTEST_SKIP() << path << " is not there";
        kelmor::settings s;
        s.format = r.format;
        kelmor::image *im = kelmor::imgopen(path.c_str(), s);
        ASSERT_NE(im, nullptr);
        for (const fixfile &want : r.files) {
            SCOPED_TRACE(want.name);
            // The name, the owner and the place of the blocks are there before a byte is read;
            // ended, damaged, records and size are checked after the loop, once the file has been
            // read through.
            const kelmor::file *f = kelmor::imgfile(im);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(std::string(f->name) + "." + f->type, want.name);
            EXPECT_EQ(f->proj, want.proj);
            EXPECT_EQ(f->prog, want.prog);
            EXPECT_EQ(f->contiguous, want.contig);
            EXPECT_EQ(f->block, want.first);
            EXPECT_EQ(f->blocks, want.blocks);
            std::string bytes;
            // Neither a multiple of 510 nor of 512, so many calls end inside a block and the next
            // has to go on from there.
            char buf[1000];
            // Ends on 0 and on a negative result alike; the fields checked below tell a failure
            // from the end of the file.
            for (long long k = 0; (k = kelmor::imgread(im, buf, sizeof buf)) > 0;)
                bytes.append(buf, static_cast<std::size_t>(k));
            EXPECT_TRUE(bytes == fixtext(want));
            EXPECT_TRUE(f->ended);
            EXPECT_FALSE(f->damaged);
            EXPECT_EQ(f->records, want.blocks);
            EXPECT_EQ(f->size, want.bytes);
        }
        EXPECT_EQ(kelmor::imgfile(im), nullptr);
        EXPECT_STREQ(kelmor::imglayout(im), r.medium);
        EXPECT_EQ(kelmor::imgstatus(im), 0);
        EXPECT_EQ(kelmor::imgheaders(im), static_cast<long long>(r.files.size()));
        // Directory and bitmap blocks count as records too, so this is more than the files'
        // records together.
        EXPECT_EQ(kelmor::imgrecords(im), r.blocks);
        EXPECT_EQ(kelmor::imgmessage(im, 0), nullptr);
        kelmor::imgclose(im);
    }
    // A medium forced on the wrong image: told, nothing read; a name of no kind is refused.
    kelmor::settings s;
    s.format = "tu58";
    std::string path = std::string(KELMOR_FIXTURES) + "/dos11_rk05.dsk";
    kelmor::image *im = kelmor::imgopen(path.c_str(), s);
    // A medium that does not fit the image is no failure to open: the refusal comes at the first
    // imgfile, as a null file, status 2 and a message. A name that is no format at all, as below,
    // makes imgopen itself fail with EINVAL.
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(kelmor::imgfile(im), nullptr);
    EXPECT_EQ(kelmor::imgstatus(im), 2);
    EXPECT_STREQ(kelmor::imgmessage(im, 0),
                 "not a DOS-11 volume: an image of 2457600 bytes is larger than a TU58's");
    kelmor::imgclose(im);
    s.format = "rk5";
    EXPECT_EQ(kelmor::imgopen(path.c_str(), s), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// kelmor-mktape adds files to tapes only: a volume is left as it is.
TEST(VolProgram, AppendLeavesAVolumeAlone)
{
    vimg::volume w = vimg::sample(vimg::medium("tu58"));
    TempDir dir;
    putfile(dir / "v.dsk", w.image());
    putfile(dir / "a.txt", "text\n");
    Result r = runprog(KELMOR_MKTAPE, {"--append", "-o", "v.dsk", "a.txt"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kelmor-mktape: v.dsk: a DOS-11 volume (TU58), not a tape: kelmor-mktape "
                     "adds only to a tape; nothing added to v.dsk\n");
    // Compared byte for byte with the image written, so a change that keeps the file's length
    // would show as well.
    EXPECT_TRUE(getfile(dir / "v.dsk") == w.image());
}

// Where a volume's bytes lie in its image as they are, the API can read them again where each
// data event says; where they lie scattered, the image is read in one pass, as a stream is.
TEST(VolApi, ReadAgainWhereTheBytesLie)
{
    struct row {
        const char *name;
        vimg::layout lay;
        // True for LIN and DT16, false for RX and DT18.
        bool again;
    };
    for (const row &r : {row{"rk05", vimg::LIN, true}, row{"rx01", vimg::RX, false},
                         row{"dectape", vimg::DT18, false}, row{"dectape", vimg::DT16, true}}) {
        SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.lay));
        // The RX row is given an XXDP+ volume, the others DOS-11 ones.
        vimg::volume w = vimg::sample(vimg::medium(r.name, r.lay), r.lay == vimg::RX);
        TempDir dir;
        putfile(dir / "v.img", w.image());
        kelmor::image *im = kelmor::imgopen((dir / "v.img").c_str(), kelmor::settings{});
        ASSERT_NE(im, nullptr);
        kelmor::event e;
        std::size_t events = 0;
        // One buffer of RECSIZ bytes serves all the events, so no data event's e.len may be
        // greater.
        std::string back(RECSIZ, '\0');
        while (kelmor::imgnext(im, e)) {
            if (events++ == 0) {
                // A read of 0 bytes asks whether reading again is possible at all, without moving
                // any data: 0 says yes and -1 no.
                EXPECT_EQ(kelmor::imgreadat(im, nullptr, 0, 0), r.again ? 0 : -1);
            }
            if (e.kind != kelmor::EV_DATA || !r.again)
                continue;
            // Done between two calls of imgnext, so it also shows that reading at a place does not
            // disturb the pass under way.
            ASSERT_EQ(kelmor::imgreadat(im, back.data(), e.len, e.at),
                      static_cast<long long>(e.len));
            EXPECT_EQ(std::memcmp(back.data(), e.data, e.len), 0) << e.at;
        }
        EXPECT_EQ(kelmor::imgstatus(im), 0);
        kelmor::imgclose(im);
    }
    // A DECtape cut after its highest block written: the blocks past its end read as zeros.
    std::string path = std::string(KELMOR_FIXTURES) + "/dos11_dectape.dta";
    if (!fs::exists(path))
        GTEST_SKIP() << path << " is not there";
    kelmor::image *im = kelmor::imgopen(path.c_str(), kelmor::settings{});
    ASSERT_NE(im, nullptr);
    kelmor::event e;
    ASSERT_TRUE(kelmor::imgnext(im, e));
    // Blocks that the image does not hold have no place in it to be read from, so the whole image
    // counts as one that is read in a single pass; ESPIPE is the system's error for a seek where
    // none is possible.
    EXPECT_EQ(kelmor::imgreadat(im, nullptr, 0, 0), -1);
    EXPECT_EQ(errno, ESPIPE);
    kelmor::imgclose(im);
}

} // namespace
