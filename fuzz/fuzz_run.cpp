// libFuzzer target: the whole run on arbitrary bytes as the tape image, with the listing, the
// table of contents, the UIC log, every trace bit and extraction on.  The UIC to extract is read
// from the input where a first file header would hold it, so that files really are written.
#include "fuzzdir.h"
#include "kelmor.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static bool ready = (fuzzdir::enter("kelmor-fuzz"), true);
    (void)ready;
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
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    int status = kelmor(static_cast<int>(words.size()), argv.data());
    if (status < 0 || status > 2)
        std::abort();
    fuzzdir::clean();
    return 0;
}
