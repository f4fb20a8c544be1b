// The tape reader over images built in the test: every status, the bytes kept, the bytes
// consumed and the trace lines.
#include "kelmor.h"
#include "packimg.h"
#include "tapeimg.h"
#include "walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using img::badrec;
using img::cnt;
using img::gap;
using img::halfgap;
using img::mark;
using img::padrec;
using img::pattern;
using img::record;
using img::totpc;
using img::tpcmark;
using img::tpcrec;

namespace {

struct Read {
    tfrstat stat;
    int len;
    bool operator==(const Read &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Read &r)
{
    return os << "{" << r.stat << ", " << r.len << "}";
}

// A count of the TPC layout alone.
std::string tpccnt(std::uint32_t n)
{
    return cnt(n).substr(0, 2);
}

class Reader : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        t.tapfmt = LAY_SIMH; // the 4-byte layout's rules; the choice of a layout is tested apart
    }
    void TearDown() override
    {
        tapclose(t);
    }
    void load(const std::string &image)
    {
        FILE *fp = std::tmpfile();
        ASSERT_NE(fp, nullptr);
        std::fwrite(image.data(), 1, image.size(), fp);
        std::rewind(fp);
        tapinit(t, fp);
    }
    // Reads as the run does: up to the end of the tape or the first broken record.
    std::vector<Read> readall()
    {
        std::vector<Read> got;
        for (int i = 0; i < 100; ++i) {
            auto stat = static_cast<tfrstat>(77); // whatever the caller's variable held
            int len = getrec(t, stat);
            got.push_back({stat, len});
            if (stat == TFR_EOT || stat == TFR_INV)
                break;
        }
        return got;
    }
    tape t; // the tape read
};

struct Case {
    const char *name;
    std::string image;
    std::vector<Read> reads;
    bool lost;             // the last read reports lost data
    taplay lay = LAY_SIMH; // the layout it is read in
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class ReaderCases : public Reader, public ::testing::WithParamInterface<Case>
{
};

TEST_P(ReaderCases, GivesStatusesAndLengths)
{
    const Case &c = GetParam();
    t.tapfmt = c.lay;
    load(c.image);
    EXPECT_EQ(readall(), c.reads);
    EXPECT_EQ(t.tfrmsg[0] != '\0', c.lost) << t.tfrmsg;
}

const std::string p9000 = pattern(9000);

INSTANTIATE_TEST_SUITE_P(
    Tapes, ReaderCases,
    ::testing::Values(
        Case{"Empty", "", {{TFR_EOT, 0}}, false},
        Case{"OneStrayByte", "\x01", {{TFR_EOT, 0}}, false},
        Case{
            "ThreeStrayBytesAfterRecord", record("ab") + "xyz", {{TFR_OK, 2}, {TFR_EOT, 0}}, false},
        Case{"MarkThenRecord",
             mark() + record("hello"),
             {{TFR_EOF, 0}, {TFR_OK, 5}, {TFR_EOT, 0}},
             false},
        Case{"DoubleMark",
             mark() + mark() + record("a"),
             {{TFR_EOF, 0}, {TFR_EOF, 0}, {TFR_OK, 1}, {TFR_EOT, 0}},
             false},
        // The emulators' padded layout: a filler byte of any value after an odd length.
        Case{"FillerAfterOddRecord",
             padrec("hello", '\0') + mark(),
             {{TFR_OK, 5}, {TFR_EOF, 0}, {TFR_EOT, 0}},
             false},
        Case{"FillerAfterOneByte",
             padrec("a", '\x5F') + padrec("b", '\xFF') + record("cd"),
             {{TFR_OK, 1}, {TFR_OK, 1}, {TFR_OK, 2}, {TFR_EOT, 0}},
             false},
        Case{"FillerAfterThirteen",
             padrec(pattern(13), '\x6C') + padrec(pattern(13), '\0') + mark(),
             {{TFR_OK, 13}, {TFR_OK, 13}, {TFR_EOF, 0}, {TFR_EOT, 0}},
             false},
        // An image is in one layout: once a record of odd length has shown which, one that
        // reads only in the other lost a byte (or gained one), and is broken.
        Case{"NoFillerAfterFillers",
             padrec(pattern(13), '\x6C') + record(pattern(13)) + mark(),
             {{TFR_OK, 13}, {TFR_INV, 0}},
             true},
        Case{"FillerAfterNone",
             record("abc") + record("de") + padrec("xyz", '\x01') + mark(),
             {{TFR_OK, 3}, {TFR_OK, 2}, {TFR_INV, 0}},
             true},
        // Unless it is the first record of odd length that is broken: the next two show the
        // other layout, and it is the one told.
        Case{"FirstOddRecordLostItsByte",
             record("\x5F") + padrec("abc", '\0') + record("de") + padrec("x", '\x01') + mark(),
             {{TFR_INV, 0}},
             true},
        Case{"FirstOddRecordGainedAByte",
             cnt(3) + "abcd" + cnt(3) + record("xyz") + record("x") + mark(),
             {{TFR_INV, 0}},
             true},
        Case{"OneOddRecordAfterTheFirstDecidesNothing",
             record("\x5F") + padrec("abc", '\0') + mark(),
             {{TFR_OK, 1}, {TFR_INV, 0}},
             true},

        Case{"FillerAfterLongRecord",
             padrec(pattern(8193), '\xC4') + mark(),
             {{TFR_TOBIG, 8192}, {TFR_EOF, 0}, {TFR_EOT, 0}},
             false},
        Case{"FillerAfterBadRecord",
             cnt(0x80000003) + "abc" + '\x01' + cnt(0x80000003) + mark(),
             {{TFR_OK, 3}, {TFR_EOF, 0}, {TFR_EOT, 0}},
             false},
        Case{
            "FillerAfterEvenLengthIsBroken", cnt(4) + "abcd" + '\0' + cnt(4), {{TFR_INV, 0}}, true},
        Case{"OddCountAtNeitherPlace", cnt(5) + "hello" + '\0' + cnt(6), {{TFR_INV, 0}}, true},
        Case{"OddFillerThenImageEnds", cnt(5) + "hello" + '\0' + "\x05\0\0", {{TFR_INV, 0}}, true},
        Case{"LengthMaskHasAllItsBits", // 0x08000005: 134217733 bytes, not 5
             cnt(0x08000005) + "hello" + cnt(0x08000005),
             {{TFR_EOT, 9}},
             true},
        Case{"Exactly8192", record(pattern(8192)), {{TFR_OK, 8192}, {TFR_EOT, 0}}, false},
        Case{"Just8193",
             record(pattern(8193)) + mark(),
             {{TFR_TOBIG, 8192}, {TFR_EOF, 0}, {TFR_EOT, 0}},
             false},
        Case{"Max16BitSigned", record(pattern(32767)), {{TFR_TOBIG, 8192}, {TFR_EOT, 0}}, false},
        Case{"HighBitOfByte2StaysInStep",
             record(pattern(32768)) + record("abc"),
             {{TFR_TOBIG, 8192}, {TFR_OK, 3}, {TFR_EOT, 0}},
             false},
        Case{"Byte3StaysInStep",
             record(pattern(65536)) + record("abc"),
             {{TFR_TOBIG, 8192}, {TFR_OK, 3}, {TFR_EOT, 0}},
             false},
        Case{"MegabyteRecord",
             record(pattern(1U << 20U)) + mark(),
             {{TFR_TOBIG, 8192}, {TFR_EOF, 0}, {TFR_EOT, 0}},
             false},
        Case{"CountMostSignificantFirst",
             cnt(0x0E000000) + pattern(14) + cnt(0x0E000000),
             {{TFR_EOT, 18}},
             true},
        Case{"TrailingCountDiffers",
             cnt(14) + pattern(14) + cnt(15) + record("x"),
             {{TFR_INV, 0}},
             true},
        Case{"TrailingCountSmaller",
             cnt(14) + pattern(14) + cnt(13) + record("x"),
             {{TFR_INV, 0}},
             true},
        Case{"LongRecordTrailingCountDiffers", cnt(9000) + p9000 + cnt(9001), {{TFR_INV, 0}}, true},
        Case{"LongRecordTrailingCountWiderThan16Bits",
             cnt(9000) + p9000 + cnt(9000 + 65536),
             {{TFR_INV, 0}},
             true},
        Case{"NoTrailingCount", cnt(5) + "hello", {{TFR_INV, 0}}, true},
        Case{"PartOfTrailingCount", cnt(5) + "hello" + "\x05\x00", {{TFR_INV, 0}}, true},
        Case{"EndsInsideData", cnt(10) + "abc", {{TFR_EOT, 3}}, true},
        Case{"EndsRightAfterCount", record("ab") + cnt(10), {{TFR_OK, 2}, {TFR_EOT, 0}}, true},
        Case{"EndsInsideKeptPartOfLongRecord", cnt(10000) + pattern(5000), {{TFR_EOT, 5000}}, true},
        Case{"EndsInsideDroppedPartOfLongRecord", cnt(10000) + p9000, {{TFR_EOT, 8192}}, true},
        Case{"EndOfMediumEndsTape",
             record("ab") + cnt(0xFFFFFFFF) + record("cd"),
             {{TFR_OK, 2}, {TFR_EOT, 0}},
             false},
        Case{"GapsAreNoEntries",
             gap() + record("ab") + gap() + halfgap() + gap() + mark() + gap(),
             {{TFR_OK, 2}, {TFR_EOF, 0}, {TFR_EOT, 0}},
             false},
        Case{"UnknownMarkerEndsTape",
             record("ab") + cnt(0xFF000000) + record("cd"),
             {{TFR_OK, 2}, {TFR_EOT, 0}},
             true},
        Case{"HighestUnknownMarker", cnt(0xFFFFFFFD) + record("cd"), {{TFR_EOT, 0}}, true},
        Case{"BadRecordIsReadWhole",
             badrec("abc") + record("de"),
             {{TFR_OK, 3}, {TFR_OK, 2}, {TFR_EOT, 0}},
             false},
        Case{"BadRecordWithoutData",
             badrec("") + record("de"),
             {{TFR_OK, 0}, {TFR_OK, 2}, {TFR_EOT, 0}},
             false},
        Case{"LongBadRecord",
             badrec(p9000) + mark(),
             {{TFR_TOBIG, 8192}, {TFR_EOF, 0}, {TFR_EOT, 0}},
             false},
        Case{"BadRecordTrailerWithoutFlag",
             cnt(0x80000003) + "abc" + cnt(3) + record("de"),
             {{TFR_INV, 0}},
             true},
        Case{"HighestBadRecordLengthIsCut", cnt(0xFEFFFFFF) + pattern(100), {{TFR_EOT, 100}}, true},
        // The TPC layout: a 2-byte count, the data, a filler after an odd length, no count after.
        Case{"TpcEmpty", "", {{TFR_EOT, 0}}, false, LAY_TPC},
        Case{"TpcStrayByte", tpcrec("ab") + "\x01", {{TFR_OK, 2}, {TFR_EOT, 0}}, false, LAY_TPC},
        Case{"TpcMarkThenRecord",
             tpcmark() + tpcrec("hello") + tpcmark(),
             {{TFR_EOF, 0}, {TFR_OK, 5}, {TFR_EOF, 0}, {TFR_EOT, 0}},
             false,
             LAY_TPC},
        Case{"TpcFillerOfAnyValue",
             tpccnt(3) + "abc\xff" + tpcrec("a") + tpcrec(pattern(13)),
             {{TFR_OK, 3}, {TFR_OK, 1}, {TFR_OK, 13}, {TFR_EOT, 0}},
             false,
             LAY_TPC},
        Case{"TpcNoFillerAtTheEnd",
             tpcrec("ab") + tpccnt(3) + "abc",
             {{TFR_OK, 2}, {TFR_OK, 3}, {TFR_EOT, 0}},
             false,
             LAY_TPC},
        Case{"TpcLongRecords",
             tpcrec(pattern(8192)) + tpcrec(pattern(8193)) + tpcrec(pattern(65534)) + tpcmark(),
             {{TFR_OK, 8192}, {TFR_TOBIG, 8192}, {TFR_TOBIG, 8192}, {TFR_EOF, 0}, {TFR_EOT, 0}},
             false,
             LAY_TPC},
        Case{"TpcEndOfMedium",
             tpcrec("ab") + "\xff\xff" + tpcrec("cd"),
             {{TFR_OK, 2}, {TFR_EOT, 0}},
             false,
             LAY_TPC},
        Case{"TpcEndsInsideData", tpccnt(10) + "abc", {{TFR_EOT, 3}}, true, LAY_TPC},
        Case{"TpcEndsInsideLongRecord", tpccnt(10000) + p9000, {{TFR_EOT, 8192}}, true, LAY_TPC},
        Case{"TpcEndsAfterCount",
             tpcrec("ab") + tpccnt(10),
             {{TFR_OK, 2}, {TFR_EOT, 0}},
             true,
             LAY_TPC}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Reader, KeepsDataAndConsumesWholeEntries)
{
    const std::string data = pattern(8193);
    load(mark() + record("hello") + record(data) + cnt(14) + pattern(14) + cnt(15));
    tfrstat stat = TFR_OK;

    EXPECT_EQ(getrec(t, stat), 0);
    EXPECT_EQ(t.tappos, 4U);

    EXPECT_EQ(getrec(t, stat), 5);
    EXPECT_EQ(std::memcmp(t.recdat, "hello", 5), 0);
    EXPECT_EQ(t.recoff, 8U);
    EXPECT_EQ(t.tappos, 4U + 13U);

    EXPECT_EQ(getrec(t, stat), RECSIZ);
    EXPECT_EQ(stat, TFR_TOBIG);
    EXPECT_EQ(std::memcmp(t.recdat, data.data(), RECSIZ), 0);
    EXPECT_EQ(t.recpos, 17U);
    EXPECT_EQ(t.recoff, 21U);
    EXPECT_EQ(t.tappos, 17U + 8U + 8193U);

    // A broken record leaves its data at recdat all the same.
    EXPECT_EQ(getrec(t, stat), 0);
    EXPECT_EQ(stat, TFR_INV);
    EXPECT_EQ(std::memcmp(t.recdat, pattern(14).data(), 14), 0);
    EXPECT_EQ(t.tappos - t.recpos, 22U);
    EXPECT_STREQ(t.tfrmsg, "trailing count 15 differs from leading count 14");
}

TEST_F(Reader, TellsWhatEachMarkerLost)
{
    struct {
        std::string image;
        const char *msg; // after the first read
        unsigned long long pos;
    } const cases[] = {
        {gap() + halfgap() + gap() + cnt(0xFF123456), "unknown tape image marker 0xFF123456", 10},
        {gap() + badrec(pattern(14)), "marked as read with an error on the original tape", 4},
        {cnt(5) + "hello" + '\0' + cnt(6),
         "trailing count differs from leading count 5: 1536 at byte 9, 6 at byte 10 after a filler "
         "byte",
         0},
        {gap() + cnt(0x80000005) + "hello" + '\x07' + cnt(0x80000006),
         "trailing count differs from leading count 2147483653: 1543 at byte 13, 2147483654 at "
         "byte 14 after a filler byte",
         4},
        {cnt(5) + "hello" + cnt(6), "trailing count 6 differs from leading count 5", 0},
        {cnt(6) + "hello!" + '\0' + cnt(6), "trailing count 1536 differs from leading count 6", 0},
    };
    for (const auto &c : cases) {
        load(c.image);
        tfrstat stat = TFR_OK;
        getrec(t, stat);
        EXPECT_STREQ(t.tfrmsg, c.msg);
        EXPECT_EQ(t.recpos, c.pos) << c.msg;
        tapclose(t);
    }
}

// The reader takes the image in blocks of TAPBLK bytes, or in the blocks libarchive
// decompresses into (gzip's are of 64 KiB), and hands records out where they lie: wherever a
// record stands against the end of a block (its counts or its bytes cut there), its bytes are
// the same, and so are those of a long record whose rest is stepped over across the blocks, and
// of a 14-byte record when the look at the count after it needs the next block.  Records of a
// few blocks follow, so that reading the next blocks overwrites all of the first.  Records of
// odd length come in the padded layout, their filler byte and trailing count cut at the block's
// end like any other bytes; in TPC, whose entries all begin at even bytes, with the filler cut
// there.
TEST_F(Reader, RecordsAcrossTheBlocksKeepTheirBytes)
{
    struct Way {
        taplay lay;
        const char *filter;
        std::size_t blk; // a block ends here
    };
    for (const Way &w : {Way{LAY_SIMH, "", TAPBLK}, Way{LAY_TPC, "", TAPBLK},
                         Way{LAY_SIMH, "gzip", 4 << 16U}, Way{LAY_TPC, "gzip", 4 << 16U}}) {
        const bool tpc = w.lay == LAY_TPC;
        t.tapfmt = w.lay;
        bool padded =
            true; // an image is in one layout: entries of a padded one begin at even bytes
        auto rec = [&](const std::string &d, char filler) {
            return tpc ? tpcrec(d) : padded ? padrec(d, filler) : record(d);
        };
        auto upto = [&](std::size_t n) { // records that take the first n bytes of the image
            if (!tpc)
                return record(pattern(n - RECOVH));
            std::size_t q = n / 5 & ~std::size_t{1}; // TPC holds no record of a block
            std::string s;
            for (int i = 0; i < 4; ++i)
                s += tpcrec(pattern(q - TPCSIZ));
            return s + tpcrec(pattern(n - 4 * q - TPCSIZ));
        };
        for (std::size_t len : {std::size_t{14}, std::size_t{600}, std::size_t{RECSIZ + 100},
                                std::size_t{13}, std::size_t{RECSIZ + 101}}) {
            const std::string data = pattern(len);
            // Every place, or a spread of them; in TPC every even one.
            std::size_t step = len > RECSIZ ? 97 : *w.filter != '\0' && len > 14 ? 7 : 1;
            step = tpc ? (step + 1) & ~std::size_t{1} : step;
            for (std::size_t d = tpc ? 2 : 1; d <= len + 13; d += step) {
                SCOPED_TRACE(std::string(tpc ? "tpc " : "") + w.filter + " " + std::to_string(len) +
                             " " + std::to_string(d));
                // The records before put the record's leading count d bytes before the end.
                padded = (w.blk - d) % 2 == 0;
                std::string image = upto(w.blk - d) + rec(data, '\x5A') +
                                    (tpc ? tpcmark() : mark()) + rec("end", '\0');
                for (int i = 0; i < 3; ++i)
                    image += rec(std::string(60000, 'z'), '\0');
                load(*w.filter != '\0' ? pack::packed(w.filter, image) : image);
                tfrstat stat = TFR_OK;
                while (t.tappos < w.blk - d)
                    ASSERT_NE(getrec(t, stat), 0);
                int n = getrec(t, stat);
                ASSERT_EQ(n, static_cast<int>(std::min(len, std::size_t{RECSIZ})));
                if (len == 14) {
                    EXPECT_TRUE(nxtmrk(t));
                }
                ASSERT_EQ(std::string(reinterpret_cast<const char *>(t.recdat), n),
                          data.substr(0, n));
                EXPECT_EQ(t.recoff, w.blk - d + (tpc ? TPCSIZ : CNTSIZ));
                EXPECT_EQ(getrec(t, stat), 0);
                EXPECT_EQ(stat, TFR_EOF);
                EXPECT_EQ(getrec(t, stat), 3);
                EXPECT_EQ(std::string(reinterpret_cast<const char *>(t.recdat), 3), "end");
                EXPECT_EQ(getrec(t, stat), RECSIZ);
                EXPECT_EQ(std::string(reinterpret_cast<const char *>(t.recdat), RECSIZ),
                          std::string(RECSIZ, 'z'));
                tapclose(t);
            }
        }
    }
}

// A trailing count that stands both right after the data and one byte later: 0x01010101 is made
// of four equal bytes.  The layout without a filler wins, and the next entry, a record of 1 byte,
// begins with the fifth.  So read, the record shows no layout: the next record of odd length,
// which reads in one only, shows it, and one after that which reads only in the other is broken.
TEST_F(Reader, BothPlacesHoldTheCountTheUnpaddedLayoutWins)
{
    constexpr std::uint32_t n = 0x01010101;
    const std::string both = cnt(n) + pattern(n) + cnt(n);
    for (bool pad : {false, true}) {
        load(both + cnt(1) + "x" + (pad ? "\x77" : "") + cnt(1) + padrec("yz!", '\0') + mark());
        tfrstat stat = TFR_OK;
        EXPECT_EQ(getrec(t, stat), RECSIZ);
        EXPECT_EQ(stat, TFR_TOBIG);
        EXPECT_EQ(getrec(t, stat), 1);
        EXPECT_EQ(stat, TFR_OK);
        EXPECT_EQ(*t.recdat, 'x');
        EXPECT_EQ(getrec(t, stat), pad ? 3 : 0);
        EXPECT_EQ(stat, pad ? TFR_OK : TFR_INV);
        EXPECT_STREQ(t.tfrmsg, pad ? ""
                                   : "trailing count 3 after a filler byte, where this image's "
                                     "records of odd length have none");
        tapclose(t);
    }
}

// Gaps are no entries at any length: the look for a tape mark after a 14-byte record goes through
// more of them than a block holds, and the next read still traces each one, before its own count,
// and tells where its entry began.
TEST_F(Reader, LookThroughGapsLongerThanABlock)
{
    std::string gaps;
    for (int i = 0; i < 40000; ++i)
        gaps += i == 20000 ? halfgap() + gap() : gap();
    const std::string g = "getcnt(): byt1=254, byt2=255, byt3=255, byt4=255\r\n";
    const std::string h = "getcnt(): byt1=255, byt2=255, byt3=254, byt4=255\r\n";
    const std::string c14 = "getcnt(): byt1=14, byt2=0, byt3=0, byt4=0\r\n";
    for (const std::string &next : {mark(), record("ab")}) {
        for (std::int16_t lvl : {0, DBG_GETCNT}) {
            t.dbglvl = lvl;
            load(record(pattern(14)) + gaps + next);
            tfrstat stat = TFR_OK;
            testing::internal::CaptureStdout();
            ASSERT_EQ(getrec(t, stat), 14);
            EXPECT_EQ(nxtmrk(t), next == mark());
            std::string before = testing::internal::GetCapturedStdout(); // the look-ahead's
            testing::internal::CaptureStdout();
            getrec(t, stat);
            std::string after = testing::internal::GetCapturedStdout();
            EXPECT_EQ(t.recpos, 22U + gaps.size());
            EXPECT_EQ(stat, next == mark() ? TFR_EOF : TFR_OK);
            tapclose(t);
            if (lvl == 0)
                continue;
            std::string want;
            for (int i = 0; i < 40000; ++i)
                want += i == 20000 ? h + g : g;
            want += next == mark() ? "getcnt(): byt1=0, byt2=0, byt3=0, byt4=0\r\n"
                                   : std::string("getcnt(): byt1=2, byt2=0, byt3=0, byt4=0\r\n") +
                                         "getcnt(): byt1=2, byt2=0, byt3=0, byt4=0\r\n";
            EXPECT_EQ(before, c14 + c14);
            EXPECT_TRUE(after == want) << after.size() << " bytes traced, not " << want.size();
        }
    }
    t.dbglvl = 0;
}

// The walk over a mapped image, window by window, gives what the walk that reads it gives:
// every status, length, place and byte, also where a record, a filler, a count or the look for
// a tape mark after a 14-byte record lies across the end of a window.
TEST_F(Reader, MappedWalkGivesWhatTheReadOneGives)
{
    // A 14-byte record that ends where the first window ends, a tape mark after it.
    std::string image = record(pattern(TAPWIN - 30)) + record(pattern(14)) + mark();
    std::uint32_t seed = 12345;
    while (image.size() < 2 * TAPWIN + TAPWIN / 2) {
        seed = seed * 1103515245U + 12345U;
        std::uint32_t r = seed >> 8U;
        if (r % 17 == 0)
            image += mark();
        else if (r % 23 == 0)
            image += gap();
        else if (r % 5 == 0)
            image += record(pattern(14));
        else
            image += padrec(pattern(1 + r % 9000), static_cast<char>(r));
    }
    image += cnt(5) + "hello" + cnt(6); // a broken record ends it
    std::string path = testing::TempDir() + "mapped.tap";
    {
        FILE *fp = std::fopen(path.c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        std::fwrite(image.data(), 1, image.size(), fp);
        std::fclose(fp);
    }
    struct Entry {
        tfrstat stat;
        int len;
        unsigned long long pos;
        std::string bytes;
        bool mark; // after a 14-byte record: the next entry is a tape mark
        bool operator==(const Entry &) const = default;
    };
    auto walk = [&](bool (*open)(tape &, const char *)) {
        std::vector<Entry> got;
        EXPECT_TRUE(open(t, path.c_str()));
        for (tfrstat stat = TFR_OK; stat != TFR_EOT && stat != TFR_INV;) {
            int len = getrec(t, stat);
            Entry e{stat, len, t.tappos, std::string(reinterpret_cast<const char *>(t.recdat), len),
                    false};
            if (len == 14) {
                e.mark = nxtmrk(t);
                e.bytes += std::string(reinterpret_cast<const char *>(t.recdat), len);
            }
            got.push_back(e);
        }
        tapclose(t);
        return got;
    };
    std::vector<Entry> read = walk(tapopen);
    std::vector<Entry> mapped = walk(tapmap);
    ASSERT_EQ(read.size(), mapped.size());
    for (std::size_t i = 0; i < read.size(); ++i)
        ASSERT_TRUE(read[i] == mapped[i]) << "entry " << i << " at byte " << read[i].pos;
    EXPECT_EQ(read.back().stat, TFR_INV);
    std::remove(path.c_str());
}

TEST_F(Reader, ReadErrorIsNotEndOfTape)
{
    ASSERT_TRUE(tapopen(t, testing::TempDir().c_str())); // a directory opens, but won't read
    tfrstat stat = TFR_OK;
    EXPECT_EQ(getrec(t, stat), 0);
    EXPECT_EQ(stat, TFR_EOT);
    EXPECT_STREQ(t.tfrmsg, "read error: Is a directory");
}

struct Trace {
    const char *name;
    std::string image;
    const char *lines;     // printed by the first read under -d 6
    taplay lay = LAY_SIMH; // the layout it is read in
};

void PrintTo(const Trace &t, std::ostream *os)
{
    *os << t.name;
}

class ReaderTrace : public Reader, public ::testing::WithParamInterface<Trace>
{
};

TEST_P(ReaderTrace, PrintsCountsBeforeStatus)
{
    t.tapfmt = GetParam().lay;
    load(GetParam().image);
    t.dbglvl = DBG_GETCNT | DBG_GETREC;
    tfrstat stat = TFR_OK;
    testing::internal::CaptureStdout();
    getrec(t, stat);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Tapes, ReaderTrace,
    ::testing::Values(Trace{"Header", record(pattern(14)),
                            "getcnt(): byt1=14, byt2=0, byt3=0, byt4=0\r\n"
                            "getcnt(): byt1=14, byt2=0, byt3=0, byt4=0\r\n"
                            "getrec(): TFR_OK      00014\r\n"},
                      Trace{"Mark", mark(),
                            "getcnt(): byt1=0, byt2=0, byt3=0, byt4=0\r\n"
                            "getrec(): TFR_EOF     00000\r\n"},
                      Trace{"Empty", "", "getrec(): TFR_EOT     00000\r\n"},
                      Trace{"LongShowsRawBytes", record(pattern(0x8000)),
                            "getcnt(): byt1=0, byt2=128, byt3=0, byt4=0\r\n"
                            "getcnt(): byt1=0, byt2=128, byt3=0, byt4=0\r\n"
                            "getrec(): TFR_TOBIG   08192\r\n"},
                      Trace{"Differs", cnt(14) + pattern(14) + cnt(0x10000 + 14),
                            "getcnt(): byt1=14, byt2=0, byt3=0, byt4=0\r\n"
                            "getcnt(): byt1=14, byt2=0, byt3=1, byt4=0\r\n"
                            "getrec(): TFR_INV     00000\r\n"},
                      Trace{"PaddedShowsTheCountTaken", padrec("abc", '\x06'),
                            "getcnt(): byt1=3, byt2=0, byt3=0, byt4=0\r\n"
                            "getcnt(): byt1=3, byt2=0, byt3=0, byt4=0\r\n"
                            "getrec(): TFR_OK      00003\r\n"},
                      Trace{"NoTrailingCount", cnt(3) + "abc" + "\x03",
                            "getcnt(): byt1=3, byt2=0, byt3=0, byt4=0\r\n"
                            "getrec(): TFR_INV     00000\r\n"},
                      Trace{"CutData", cnt(300) + pattern(299),
                            "getcnt(): byt1=44, byt2=1, byt3=0, byt4=0\r\n"
                            "getrec(): TFR_EOT     00299\r\n"},
                      Trace{"EndOfMedium", cnt(0xFFFFFFFF) + record("a"),
                            "getcnt(): byt1=255, byt2=255, byt3=255, byt4=255\r\n"
                            "getrec(): TFR_EOT     00000\r\n"},
                      Trace{"GapsShowOnlyTheirCounts", gap() + halfgap() + gap() + mark(),
                            "getcnt(): byt1=254, byt2=255, byt3=255, byt4=255\r\n"
                            "getcnt(): byt1=255, byt2=255, byt3=254, byt4=255\r\n"
                            "getcnt(): byt1=254, byt2=255, byt3=255, byt4=255\r\n"
                            "getcnt(): byt1=0, byt2=0, byt3=0, byt4=0\r\n"
                            "getrec(): TFR_EOF     00000\r\n"},
                      Trace{"BadRecordWithoutData", badrec(""),
                            "getcnt(): byt1=0, byt2=0, byt3=0, byt4=128\r\n"
                            "getcnt(): byt1=0, byt2=0, byt3=0, byt4=128\r\n"
                            "getrec(): TFR_OK      00000\r\n"},
                      Trace{"UnknownMarker", cnt(0xFFFFFF00),
                            "getcnt(): byt1=0, byt2=255, byt3=255, byt4=255\r\n"
                            "getrec(): TFR_EOT     00000\r\n"},
                      // A TPC count is traced as the 4-byte count of its value, once: there is
                      // no count after the data.
                      Trace{"TpcHeader", tpcrec(pattern(14)),
                            "getcnt(): byt1=14, byt2=0, byt3=0, byt4=0\r\n"
                            "getrec(): TFR_OK      00014\r\n",
                            LAY_TPC},
                      Trace{"TpcOddRecord", tpcrec(pattern(0x8001)),
                            "getcnt(): byt1=1, byt2=128, byt3=0, byt4=0\r\n"
                            "getrec(): TFR_TOBIG   08192\r\n",
                            LAY_TPC},
                      Trace{"TpcMark", tpcmark(),
                            "getcnt(): byt1=0, byt2=0, byt3=0, byt4=0\r\n"
                            "getrec(): TFR_EOF     00000\r\n",
                            LAY_TPC},
                      Trace{"TpcEndOfMedium", "\xff\xff",
                            "getcnt(): byt1=255, byt2=255, byt3=0, byt4=0\r\n"
                            "getrec(): TFR_EOT     00000\r\n",
                            LAY_TPC},
                      Trace{"TpcStrayByte", "\x0e", "getrec(): TFR_EOT     00000\r\n", LAY_TPC}),
    [](const auto &info) { return std::string(info.param.name); });

// The same entries in TPC: each record's data begin 2 bytes after its count; an odd length takes
// its filler.
TEST_F(Reader, TpcKeepsDataAndConsumesWholeEntries)
{
    t.tapfmt = LAY_TPC;
    const std::string data = pattern(8193);
    load(tpcmark() + tpcrec("hello") + gap());
    tfrstat stat = TFR_OK;
    EXPECT_EQ(getrec(t, stat), 0);
    EXPECT_EQ(t.tappos, 2U);
    EXPECT_EQ(getrec(t, stat), 5);
    EXPECT_EQ(std::memcmp(t.recdat, "hello", 5), 0);
    EXPECT_EQ(t.recpos, 2U);
    EXPECT_EQ(t.recoff, 4U);
    EXPECT_EQ(t.tappos, 2U + 2U + 6U);
    // FE FF FF FF: a record of 65534 bytes in TPC, which the rest of the image cannot hold.
    EXPECT_EQ(getrec(t, stat), 2);
    EXPECT_EQ(stat, TFR_EOT);
    EXPECT_EQ(t.recoff, 12U);
    EXPECT_STREQ(t.tfrmsg, "tape image ends inside the record's data (2 of 65534 bytes)");
    tapclose(t);

    load(tpcrec(data) + tpccnt(14) + pattern(3));
    EXPECT_EQ(getrec(t, stat), RECSIZ);
    EXPECT_EQ(stat, TFR_TOBIG);
    EXPECT_EQ(std::memcmp(t.recdat, data.data(), RECSIZ), 0);
    EXPECT_EQ(t.tappos, 2U + 8194U);
    EXPECT_EQ(getrec(t, stat), 3);
    EXPECT_EQ(stat, TFR_EOT);
    EXPECT_EQ(t.recpos, 8196U);
    EXPECT_EQ(t.recoff, 8198U);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(t.recdat), 3), pattern(3));
}

// The layout is decided at the first entry, by one rule: valid in the 4-byte layout, read so;
// else TPC where every entry of the first 64 KiB is valid in TPC and the first is a 14-byte
// record; else the 4-byte layout, and where that finds the first entry broken, no tape at all.
struct Choice {
    const char *name;
    std::string image;
    taplay lay;              // the layout read
    bool none;               // no tape in any layout
    std::vector<Read> reads; // the reads, where given
    taplay fmt = LAY_AUTO;   // the layout asked for
    bool guessed = false;    // the first entry, broken in the 4-byte layout, left it to a guess
};

void PrintTo(const Choice &c, std::ostream *os)
{
    *os << c.name;
}

class LayoutChoice : public Reader, public ::testing::WithParamInterface<Choice>
{
};

TEST_P(LayoutChoice, FollowsTheFirstEntry)
{
    const Choice &c = GetParam();
    t.tapfmt = c.fmt;
    load(c.image);
    std::vector<Read> reads = readall();
    EXPECT_EQ(taplayout(t), c.lay);
    EXPECT_EQ(tapnone(t), c.none);
    if (!c.reads.empty()) {
        EXPECT_EQ(reads, c.reads);
    }
    if (c.none) {
        EXPECT_EQ(std::string(t.tfrmsg).rfind("not a tape image", 0), 0U) << t.tfrmsg;
    }
    EXPECT_EQ(tapguess(t) != nullptr, c.guessed) << (c.guessed ? "" : tapguess(t));
}

const std::string HDR = img::hdrbytes("tape", "dat", 1, 2);
std::string tpcfiles(std::size_t records) // a header, records of 512 bytes, a tape mark
{
    std::string s = tpcrec(HDR);
    for (std::size_t i = 0; i < records; ++i)
        s += tpcrec(pattern(512));
    return s + tpcmark();
}

// A 4-byte tape of files of a header and records of 512 bytes, size bytes or more; where
// byte at is given, its bit b flipped.
std::string fourfiles(std::size_t size, std::size_t at = 0, int b = -1)
{
    std::string s;
    while (s.size() < size) {
        s += record(HDR);
        for (int i = 0; i < 5; ++i)
            s += record(pattern(512));
        s += mark();
    }
    if (b >= 0)
        s[at] = static_cast<char>(s[at] ^ (1 << b));
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Images, LayoutChoice,
    ::testing::Values(
        Choice{"FourByteFirstRecordOf14",
               record(HDR) + mark(),
               LAY_SIMH,
               false,
               {{TFR_OK, 14}, {TFR_EOF, 0}, {TFR_EOT, 0}}},
        Choice{"FourByteHoweverItGoesOn",
               record(HDR) + cnt(5) + "hello" + cnt(6) + tpcfiles(3),
               LAY_SIMH,
               false,
               {{TFR_OK, 14}, {TFR_INV, 0}}},
        Choice{"FourByteAfterGaps",
               gap() + img::halfgap() + gap() + record(HDR),
               LAY_SIMH,
               false,
               {{TFR_OK, 14}, {TFR_EOT, 0}}},
        Choice{"FourByteMarkFirst", mark() + tpcfiles(1), LAY_SIMH, false, {}},
        // The flag of a record read with an error is no part of its length.  (Its first two
        // bytes, 0E 00, and what follows would read as TPC.)
        Choice{"FourByteFirstRecordFlagged",
               img::badrec(HDR) + record(std::string(512, '\0')) + std::string(520, '\0'),
               LAY_SIMH,
               false,
               {}},
        // Its trailing count lies beyond all that is looked at: not taken as valid, but no
        // TPC either, and the first read finds it whole.
        Choice{"FourByteFirstRecordBeyondTheLookAhead",
               record(pattern(200000)) + mark(),
               LAY_SIMH,
               false,
               {{TFR_TOBIG, 8192}, {TFR_EOF, 0}, {TFR_EOT, 0}}},
        // 0E 00 and the first RADIX-50 word: a 4-byte count far beyond the image.
        Choice{
            "TpcWhoseCountIsHugeIn4Byte",
            tpcfiles(2) + tpcmark(),
            LAY_TPC,
            false,
            {{TFR_OK, 14}, {TFR_OK, 512}, {TFR_OK, 512}, {TFR_EOF, 0}, {TFR_EOF, 0}, {TFR_EOT, 0}}},
        Choice{"TpcHeaderAlone", tpcrec(HDR), LAY_TPC, false, {{TFR_OK, 14}, {TFR_EOT, 0}}},
        Choice{"TpcEndOfMediumLast",
               tpcfiles(1) + "\xff\xff",
               LAY_TPC,
               false,
               {{TFR_OK, 14}, {TFR_OK, 512}, {TFR_EOF, 0}, {TFR_EOT, 0}}},
        // The end of the medium ends the look, whatever follows it: what a killed append wrote.
        Choice{"TpcEndOfMediumInside",
               tpcfiles(1) + "\xff\xff" + tpcfiles(1).substr(2),
               LAY_TPC,
               false,
               {{TFR_OK, 14}, {TFR_OK, 512}, {TFR_EOF, 0}, {TFR_EOT, 0}}},
        Choice{"TpcEndOfMediumFirst",
               "\xff\xff" + tpcfiles(2).substr(2),
               LAY_TPC,
               false,
               {{TFR_EOT, 0}}},
        Choice{"TpcFirstRecordNot14", tpcrec(pattern(15)) + tpcfiles(1), LAY_SIMH, true, {}},
        Choice{
            "TpcCutInItsFirst64KiB", tpcfiles(3) + tpccnt(512) + pattern(100), LAY_SIMH, true, {}},
        Choice{"TpcCutOneByteShort", tpcrec(HDR) + tpccnt(512) + pattern(511), LAY_SIMH, true, {}},
        // Only the first 64 KiB must hold: past them, a TPC image reads as TPC to its end.
        Choice{"TpcCutPastItsFirst64KiB",
               tpcfiles(140) + tpccnt(512) + pattern(100),
               LAY_TPC,
               false,
               {}},
        Choice{"UnknownMarkerFirst", cnt(0xFF000001) + tpcfiles(1), LAY_SIMH, true, {{TFR_EOT, 0}}},
        // A bit of the first header's counts flipped, where its count's low bytes still say 14:
        // valid as TPC, but what follows reads in the 4-byte layout, to 64 KiB and on.  A damaged
        // 4-byte image, and told so.
        Choice{"FourByteFirstTrailingCountBroken",
               fourfiles(200000, 18, 3),
               LAY_SIMH,
               false,
               {{TFR_INV, 0}},
               LAY_AUTO,
               true},
        Choice{"FourByteFirstCountsThirdByteBroken",
               fourfiles(200000, 2, 0),
               LAY_SIMH,
               false,
               {{TFR_INV, 0}},
               LAY_AUTO,
               true},
        // The layout of odd records holds for the whole image: a padded one whose odd record lost
        // a byte (its count then follows its data at once) is broken there, and so is an
        // unpadded one whose odd record gained one.
        Choice{"PaddedImageThatLostAByte",
               record(HDR) + padrec("abc", '\x11') + record(pattern(513)) + mark(),
               LAY_SIMH,
               false,
               {{TFR_OK, 14}, {TFR_OK, 3}, {TFR_INV, 0}}},
        Choice{"UnpaddedImageThatGainedAByte",
               record(HDR) + record("abc") + padrec(pattern(513), '\0') + mark(),
               LAY_SIMH,
               false,
               {{TFR_OK, 14}, {TFR_OK, 3}, {TFR_INV, 0}}},
        // A short TPC image whose data read as a 4-byte record and tape marks where the entry
        // after its header would be: a record or two tell nothing.
        Choice{"TpcWhoseDataHoldAFourByteRecord",
               tpcrec(HDR) + tpcrec("abcd" + record("xy") + mark() + mark()) + tpcmark() +
                   tpcmark(),
               LAY_TPC,
               false,
               {{TFR_OK, 14}, {TFR_OK, 22}, {TFR_EOF, 0}, {TFR_EOF, 0}, {TFR_EOT, 0}}},
        // What follows reads in the 4-byte layout for a while, then not, where TPC holds on: TPC
        // is taken, and told so.
        Choice{"FourByteOnlyAtFirstTpcTaken",
               fourfiles(100, 18, 3) + pattern(65536) + fourfiles(200000),
               LAY_TPC,
               false,
               {},
               LAY_AUTO,
               true},
        // A layout asked for is read, whatever the image.
        Choice{"SimhAskedOfTpc", tpcfiles(2), LAY_SIMH, false, {}, LAY_SIMH},
        Choice{"TpcAskedOfFourByte",
               record(HDR) + mark(),
               LAY_TPC,
               false,
               {{TFR_OK, 14}, {TFR_EOF, 0}, {TFR_EOT, 6}},
               LAY_TPC}),
    [](const auto &info) { return std::string(info.param.name); });

// An image of every kind of entry, from a fixed seed: tape marks, gaps, 14-byte records and
// records of up to 9000 bytes in the padded layout, size bytes or more.
std::string randtape(std::size_t size, bool gaps)
{
    std::string image;
    std::uint32_t seed = 12345;
    while (image.size() < size) {
        seed = seed * 1103515245U + 12345U;
        std::uint32_t r = seed >> 8U;
        if (r % 17 == 0)
            image += mark();
        else if (r % 23 == 0 && gaps)
            image += gap();
        else if (r % 5 == 0)
            image += record(pattern(14));
        else
            image += padrec(pattern(1 + r % 9000), static_cast<char>(r));
    }
    return image;
}

struct Entry {
    tfrstat stat;
    int len;
    unsigned long long pos; // where the next entry begins
    unsigned long long off; // where the record's data begin
    std::string bytes;
    bool mark; // after a 14-byte record: the next entry is a tape mark
    bool operator==(const Entry &) const = default;
};

// Reads the image open in t as the run reads it, keeping all that each read gives.
std::vector<Entry> walkall(tape &t)
{
    std::vector<Entry> got;
    for (tfrstat stat = TFR_OK; stat != TFR_EOT && stat != TFR_INV;) {
        int len = getrec(t, stat);
        Entry e{stat,
                len,
                t.tappos,
                len > 0 ? t.recoff : 0,
                std::string(reinterpret_cast<const char *>(t.recdat), len),
                false};
        if (len == 14) {
            e.mark = nxtmrk(t);
            e.bytes += std::string(reinterpret_cast<const char *>(t.recdat), len);
        }
        got.push_back(e);
    }
    tapclose(t);
    return got;
}

// The records of a compressed image are walked where they lie in libarchive's blocks, and
// copied where they cross a block's end: each gives what the plain image gives, from a file or
// a pipe, in either layout; and the TPC image the same records as the 4-byte one.
TEST_F(Reader, PackedWalkGivesWhatThePlainOneGives)
{
    const std::string simh = record(pattern(14)) + randtape(16 * TAPBLK + 12345, false) + mark();
    const std::string tpc = totpc(simh);
    std::string path = testing::TempDir() + "packed.tap";
    auto walk = [&](const std::string &image, bool pipe) {
        if (!pipe) {
            FILE *fp = std::fopen(path.c_str(), "wb");
            EXPECT_NE(fp, nullptr);
            std::fwrite(image.data(), 1, image.size(), fp);
            std::fclose(fp);
            EXPECT_TRUE(tapopen(t, path.c_str()));
            return walkall(t);
        }
        int fd[2];
        EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0);
        std::thread feed([&] {
            for (std::size_t at = 0; at < image.size();) {
                ssize_t k =
                    write(fd[1], image.data() + at, std::min<std::size_t>(5000, image.size() - at));
                if (k <= 0)
                    break;
                at += static_cast<std::size_t>(k);
            }
            close(fd[1]);
        });
        tapinit(t, fdopen(fd[0], "rb"));
        std::vector<Entry> got = walkall(t);
        feed.join();
        return got;
    };
    t.tapfmt = LAY_AUTO;
    const std::vector<Entry> plain = walk(simh, false);
    const std::vector<Entry> plaintpc = walk(tpc, false);
    ASSERT_EQ(plain.size(), plaintpc.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        ASSERT_EQ(plain[i].stat, plaintpc[i].stat) << i;
        ASSERT_EQ(plain[i].bytes, plaintpc[i].bytes) << i;
        ASSERT_EQ(plain[i].mark, plaintpc[i].mark) << i;
    }
    EXPECT_EQ(plain.back().stat, TFR_EOT);
    for (const char *filter : {"gzip", "zstd"}) {
        for (bool pipe : {false, true}) {
            SCOPED_TRACE(std::string(filter) + (pipe ? " from a pipe" : " from a file"));
            EXPECT_TRUE(walk(pack::packed(filter, simh), pipe) == plain);
            EXPECT_TRUE(walk(pack::packed(filter, tpc), pipe) == plaintpc);
        }
    }
    // A long record whose data, or whose count, begin where one of the decoder's blocks begins
    // (every 64 KiB or 128 KiB): its first bytes are kept before the block goes, also where the
    // rest of the record runs on through the blocks after it.
    for (std::size_t at :
         {std::size_t{65536}, std::size_t{65532}, std::size_t{131072}, std::size_t{131068}}) {
        for (std::size_t len : {std::size_t{70000}, std::size_t{300000}}) {
            const std::string edge = record(pattern(14)) + record(pattern(at - 34)) +
                                     record(pattern(len)) + record(pattern(14)) + mark();
            const std::vector<Entry> want = walk(edge, false);
            for (const char *filter : {"gzip", "zstd"}) {
                SCOPED_TRACE(std::string(filter) + " at " + std::to_string(at) + ", " +
                             std::to_string(len) + " bytes");
                EXPECT_TRUE(walk(pack::packed(filter, edge), false) == want);
            }
        }
    }
    std::remove(path.c_str());
}

} // namespace
