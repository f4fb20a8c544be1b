// Touches MIB mebibytes of memory and exits, leaving that much memory free and ready for the run
// that follows.  On a virtual machine that hands free memory back to its host, the first touch
// of a page costs the host a fault, and a run that must take its page cache from such memory
// takes several times as long as one that finds it ready; the benchmark runs this before every
// timed run so that all of them meet memory in the same state.
//
//   prefault MIB
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    constexpr std::size_t PAGE = 4096;
    if (argc != 2) {
        std::fprintf(stderr, "usage: prefault MIB\n");
        return 2;
    }
    const std::size_t n = std::strtoull(argv[1], nullptr, 10) << 20U;
    auto *p = static_cast<volatile char *>(std::malloc(n));
    if (p == nullptr)
        return 1;
    for (std::size_t i = 0; i < n; i += PAGE)
        p[i] = 1;
    return 0;
}
