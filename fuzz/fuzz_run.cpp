// libFuzzer target: the whole run on arbitrary bytes as the tape image, with the listing, the
// UIC log, every trace bit and extraction on.  The UIC to extract is read from the input where
// a first file header would hold it, so that files really are written.
#include "fuzzdir.h"
#include "kelmor.h"

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static bool ready = (fuzzdir::enter("kelmor-fuzz"), true);
    (void)ready;
    fuzzdir::puttape(data, size);

    // A tape that begins with a file header has its UIC at bytes 10 (programmer) and 11.
    std::string maj = std::to_string(size > 11 ? data[11] : 0);
    std::string min = std::to_string(size > 10 ? data[10] : 0);
    std::string words[] = {"kelmor", "-d", "31", "-uv", "-x", maj, min, "-f", fuzzdir::TAPE};
    char *argv[std::size(words) + 1] = {};
    for (std::size_t i = 0; i < std::size(words); ++i)
        argv[i] = words[i].data();

    int status = kelmor(static_cast<int>(std::size(words)), argv);
    if (status < 0 || status > 2)
        std::abort();
    fuzzdir::clean();
    return 0;
}
