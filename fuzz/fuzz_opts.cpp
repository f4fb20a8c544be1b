// libFuzzer target: the option parser on arbitrary words.  The input is split into words at
// zero bytes.  Words that could name anything outside the private directory (a slash, "..")
// become the name of the small tape image in it, so that no device or other file is ever opened
// or written.
#include "fuzzdir.h"
#include "kelmor.h"
#include "tapeimg.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static bool ready = [] {
        fuzzdir::enter("kelmor-fuzzopts");
        std::string tape = img::file("a", "txt", 1, 2, "A") + img::record("x") + img::mark();
        fuzzdir::puttape(tape.data(), tape.size());
        return true;
    }();
    (void)ready;

    std::vector<std::string> words{"kelmor"};
    std::string w;
    for (std::size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == '\0') {
            // Also --directory=.. names what is outside.
            bool inside = w.find('/') == std::string::npos && w.find("..") == std::string::npos;
            words.push_back(inside ? w : fuzzdir::TAPE);
            w.clear();
        } else {
            w += static_cast<char>(data[i]);
        }
    }
    std::vector<char *> argv;
    for (auto &s : words)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    int status = kelmor(static_cast<int>(words.size()), argv.data());
    if (status < 0 || status > 2)
        std::abort();
    fuzzdir::clean();
    return 0;
}
