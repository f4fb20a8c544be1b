// The private directory that a fuzz target runs in, and the standard output it discards.  The
// directory is removed when the target ends, also when it is stopped by a signal.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fuzzdir {

namespace fs = std::filesystem;

// The tape image in the directory; the only file that outlives a run.
constexpr const char *TAPE = "t.tap";

inline std::string &home()
{
    static std::string dir;
    return dir;
}

inline void remove()
{
    if (!home().empty()) {
        std::error_code ec;
        fs::remove_all(home(), ec);
        home().clear();
    }
}

inline void stopped(int sig)
{
    remove();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Moves into a new directory of its own and sends standard output nowhere: the traces are many.
// libFuzzer must then be given its corpora as absolute paths.  Called with the first input,
// after libFuzzer has set its own handlers, which these replace for the signals that stop it.
inline void enter(const char *prefix)
{
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(tmpl.data()) == nullptr || chdir(tmpl.c_str()) != 0)
        std::abort();
    home() = tmpl;
    std::atexit(remove);
    for (int sig : {SIGHUP, SIGINT, SIGTERM})
        std::signal(sig, stopped);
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

// Removes what a run wrote: everything but the tape image, or everything.
inline void clean(bool all = false)
{
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(".", ec))
        if (all || e.path().filename() != TAPE)
            fs::remove_all(e.path(), ec);
}

} // namespace fuzzdir
