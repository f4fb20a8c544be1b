// RADIX-50 words decoded as they lie in a record, and the decoder's trace line.
#include "kelmor.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Word {
    unsigned char lo, hi;
    const char *text;
};

TEST(R50toa, DecodesThreeCharactersPerWord)
{
    const Word words[] = {
        {0xDB, 0x7D, "tes"}, {0x00, 0x7D, "t  "}, {0x6B, 0x51, "mac"}, {0x93, 0x06, "abc"}, // 1683
        {0x06, 0x93, "wt8"},                      // the same bytes the other way round: 37638
        {0x00, 0x00, "   "}, {0xFF, 0xF9, "999"}, // 63999, the highest valid word
        {0x00, 0xFA, "   "},                      // 64000: code 40 first
        {0xFF, 0xFF, " 8o"},                      // 65535
        {0x00, 0xAF, "   "},                      // 44800: code 28 first
        {0x40, 0xB5, "   "},                      // 46400: code 29 first
        {0x13, 0xAD, "$$$"},                      // code 27 three times: 27 * 1641
    };
    for (const Word &w : words) {
        char text[4] = "xxx";
        const unsigned char bytes[] = {w.lo, w.hi};
        r50toa(text, bytes, 1);
        EXPECT_STREQ(text, w.text) << std::hex << +w.lo << " " << +w.hi;
    }
}

TEST(R50toa, DecodesWordsAtAnyByte)
{
    const unsigned char bytes[] = {0xFF, 0xDB, 0x7D, 0x00, 0x7D};
    char text[7];
    r50toa(text, bytes + 1, 2);
    EXPECT_STREQ(text, "test  ");
}

TEST(R50toa, TracesOneLinePerCallBlanksIncluded)
{
    const unsigned char bytes[] = {0xDB, 0x7D, 0x00, 0x7D};
    char text[7] = "xxxxxx";
    testing::internal::CaptureStdout();
    r50toa(text, bytes, 2, stdout);
    r50toa(text, bytes, 0, stdout);
    r50toa(text, bytes, 1); // and no trace where none is asked for
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "r50toa(): [test  ]\r\nr50toa(): []\r\n");
    EXPECT_STREQ(text, "tes");
}

} // namespace
