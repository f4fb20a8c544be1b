// The tape reader over images built in the test: every status, the bytes kept, the bytes
// consumed and the trace lines.
#include "kelmor.h"
#include "tapeimg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using img::badrec;
using img::cnt;
using img::gap;
using img::halfgap;
using img::mark;
using img::padrec;
using img::pattern;
using img::record;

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

unsigned char buf[RECSIZ];

class Reader : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dbglvl = 0;
        tapfmt = LAY_SIMH; // the 4-byte layout's rules; the choice of a layout is tested apart
        recbuf = buf;
    }
    void TearDown() override
    {
        tapclose();
        tapfmt = LAY_AUTO;
        recbuf = nullptr;
    }
    void load(const std::string &image)
    {
        FILE *fp = std::tmpfile();
        ASSERT_NE(fp, nullptr);
        std::fwrite(image.data(), 1, image.size(), fp);
        std::rewind(fp);
        tapinit(fp);
    }
    // Reads as the run does: up to the end of the tape or the first broken record.
    std::vector<Read> readall()
    {
        std::vector<Read> got;
        for (int i = 0; i < 100; ++i) {
            auto stat = static_cast<tfrstat>(77); // whatever the caller's variable held
            int len = getrec(stat);
            got.push_back({stat, len});
            if (stat == TFR_EOT || stat == TFR_INV)
                break;
        }
        return got;
    }
};

struct Case {
    const char *name;
    std::string image;
    std::vector<Read> reads;
    bool lost; // the last read reports lost data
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
    load(c.image);
    EXPECT_EQ(readall(), c.reads);
    EXPECT_EQ(tfrmsg[0] != '\0', c.lost) << tfrmsg;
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
             padrec(pattern(13), '\x6C') + record(pattern(13)) + mark(),
             {{TFR_OK, 13}, {TFR_OK, 13}, {TFR_EOF, 0}, {TFR_EOT, 0}},
             false},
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
        Case{
            "HighestBadRecordLengthIsCut", cnt(0xFEFFFFFF) + pattern(100), {{TFR_EOT, 100}}, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Reader, KeepsDataAndConsumesWholeEntries)
{
    const std::string data = pattern(8193);
    load(mark() + record("hello") + record(data) + cnt(14) + pattern(14) + cnt(15));
    tfrstat stat = TFR_OK;

    EXPECT_EQ(getrec(stat), 0);
    EXPECT_EQ(tappos, 4U);

    EXPECT_EQ(getrec(stat), 5);
    EXPECT_EQ(std::memcmp(recdat, "hello", 5), 0);
    EXPECT_EQ(tappos, 4U + 13U);

    EXPECT_EQ(getrec(stat), RECSIZ);
    EXPECT_EQ(stat, TFR_TOBIG);
    EXPECT_EQ(std::memcmp(recdat, data.data(), RECSIZ), 0);
    EXPECT_EQ(recpos, 17U);
    EXPECT_EQ(tappos, 17U + 8U + 8193U);

    // A broken record leaves its data at recdat all the same.
    EXPECT_EQ(getrec(stat), 0);
    EXPECT_EQ(stat, TFR_INV);
    EXPECT_EQ(std::memcmp(recdat, pattern(14).data(), 14), 0);
    EXPECT_EQ(tappos - recpos, 22U);
    EXPECT_STREQ(tfrmsg, "trailing count 15 differs from leading count 14");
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
        getrec(stat);
        EXPECT_STREQ(tfrmsg, c.msg);
        EXPECT_EQ(recpos, c.pos) << c.msg;
        tapclose();
    }
}

// The reader takes the image in blocks of TAPBLK bytes and hands records out where they lie:
// wherever a record stands against the end of a block (its counts or its bytes cut there), its
// bytes are the same, and so are those of a long record whose rest is stepped over across the
// blocks, and of a 14-byte record when the look at the count after it needs the next block.  A
// record of a whole block follows, so that reading the next block overwrites all of the first.
// Records of odd length come in the padded layout, their filler byte and trailing count cut at
// the block's end like any other bytes.
TEST_F(Reader, RecordsAcrossTheBlocksKeepTheirBytes)
{
    for (std::size_t len : {std::size_t{14}, std::size_t{600}, std::size_t{RECSIZ + 100},
                            std::size_t{13}, std::size_t{RECSIZ + 101}}) {
        const std::string data = pattern(len);
        const std::size_t step = len > RECSIZ ? 97 : 1; // every offset, or a spread of them
        for (std::size_t d = 1; d <= len + 13; d += step) {
            // A filler record puts the record's leading count d bytes before the block's end.
            load(record(pattern(TAPBLK - d - 8)) + padrec(data, '\x5A') + mark() + record("end") +
                 record(std::string(TAPBLK, 'z')));
            tfrstat stat = TFR_OK;
            getrec(stat);
            ASSERT_EQ(stat, TFR_TOBIG) << d;
            int n = getrec(stat);
            ASSERT_EQ(n, static_cast<int>(std::min(len, std::size_t{RECSIZ}))) << len << " " << d;
            if (len == 14) {
                EXPECT_TRUE(nxtmrk()) << d;
            }
            ASSERT_EQ(std::string(reinterpret_cast<const char *>(recdat), n), data.substr(0, n))
                << len << " " << d;
            EXPECT_EQ(getrec(stat), 0);
            EXPECT_EQ(stat, TFR_EOF);
            EXPECT_EQ(getrec(stat), 3);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(recdat), 3), "end");
            EXPECT_EQ(getrec(stat), RECSIZ);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(recdat), RECSIZ),
                      std::string(RECSIZ, 'z'));
            tapclose();
        }
    }
}

// A trailing count that stands both right after the data and one byte later: 0x01010101 is made
// of four equal bytes.  The layout without a filler wins, and the next entry, a record of 1 byte,
// begins with the fifth.
TEST_F(Reader, BothPlacesHoldTheCountTheUnpaddedLayoutWins)
{
    constexpr std::uint32_t n = 0x01010101;
    load(cnt(n) + pattern(n) + cnt(n) + cnt(1) + "x" + cnt(1));
    tfrstat stat = TFR_OK;
    EXPECT_EQ(getrec(stat), RECSIZ);
    EXPECT_EQ(stat, TFR_TOBIG);
    EXPECT_EQ(getrec(stat), 1);
    EXPECT_EQ(stat, TFR_OK);
    EXPECT_EQ(*recdat, 'x');
    EXPECT_EQ(getrec(stat), 0);
    EXPECT_EQ(stat, TFR_EOT);
    EXPECT_STREQ(tfrmsg, "");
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
            dbglvl = lvl;
            load(record(pattern(14)) + gaps + next);
            tfrstat stat = TFR_OK;
            testing::internal::CaptureStdout();
            ASSERT_EQ(getrec(stat), 14);
            EXPECT_EQ(nxtmrk(), next == mark());
            std::string before = testing::internal::GetCapturedStdout(); // the look-ahead's
            testing::internal::CaptureStdout();
            getrec(stat);
            std::string after = testing::internal::GetCapturedStdout();
            EXPECT_EQ(recpos, 22U + gaps.size());
            EXPECT_EQ(stat, next == mark() ? TFR_EOF : TFR_OK);
            tapclose();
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
    dbglvl = 0;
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
    auto walk = [&](bool (*open)(const char *)) {
        std::vector<Entry> got;
        EXPECT_TRUE(open(path.c_str()));
        for (tfrstat stat = TFR_OK; stat != TFR_EOT && stat != TFR_INV;) {
            int len = getrec(stat);
            Entry e{stat, len, tappos, std::string(reinterpret_cast<const char *>(recdat), len),
                    false};
            if (len == 14) {
                e.mark = nxtmrk();
                e.bytes += std::string(reinterpret_cast<const char *>(recdat), len);
            }
            got.push_back(e);
        }
        tapclose();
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
    ASSERT_TRUE(tapopen(testing::TempDir().c_str())); // a directory opens, but won't read
    tfrstat stat = TFR_OK;
    EXPECT_EQ(getrec(stat), 0);
    EXPECT_EQ(stat, TFR_EOT);
    EXPECT_STREQ(tfrmsg, "read error: Is a directory");
}

struct Trace {
    const char *name;
    std::string image;
    const char *lines; // printed by the first read under -d 6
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
    load(GetParam().image);
    dbglvl = DBG_GETCNT | DBG_GETREC;
    tfrstat stat = TFR_OK;
    testing::internal::CaptureStdout();
    getrec(stat);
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
                            "getrec(): TFR_EOT     00000\r\n"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
