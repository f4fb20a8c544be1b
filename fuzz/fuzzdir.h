// The private directory that a fuzz target runs kelmor in, and the standard output it discards.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fuzzdir {

namespace fs = std::filesystem;

// The tape image in the directory; the only file that outlives a run.
constexpr const char *TAPE = "t.tap";

// Moves into a new directory of its own and sends standard output nowhere: the traces are many.
// libFuzzer must then be given its corpora as absolute paths.
inline void enter(const char *prefix)
{
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(tmpl.data()) == nullptr || chdir(tmpl.c_str()) != 0)
        std::abort();
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
}

inline void puttape(const void *data, std::size_t size)
{
    FILE *fp = std::fopen(TAPE, "wb");
    if (fp == nullptr)
        std::abort();
    std::fwrite(data, 1, size, fp);
    if (std::fclose(fp) != 0)
        std::abort();
}

// Removes what a run extracted.
inline void clean()
{
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(".", ec))
        if (e.path().filename() != TAPE)
            fs::remove_all(e.path(), ec);
}

} // namespace fuzzdir
