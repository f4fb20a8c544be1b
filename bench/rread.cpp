// Reads 4 KiB at random offsets of a file, the same offsets in every run: the reads that a mounted
// file and an extracted copy of it are measured by.  Prints a sum of the bytes read, so that
// nothing goes unread.
//
//   rread FILE COUNT
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    constexpr std::size_t BLK = 4096;
    int fd = argc == 3 ? open(argv[1], O_RDONLY) : -1;
    struct stat st = {};
    if (fd < 0 || fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < BLK) {
        std::fprintf(stderr, "usage: rread FILE COUNT (a file of 4 KiB or more)\n");
        return 2;
    }
    const unsigned long count = std::strtoul(argv[2], nullptr, 10);
    std::mt19937_64 rng(27);
    std::uniform_int_distribution<std::uint64_t> at(0,
                                                    static_cast<std::uint64_t>(st.st_size) - BLK);
    static unsigned char buf[BLK];
    std::uint64_t sum = 0;
    for (unsigned long i = 0; i < count; ++i) {
        if (pread(fd, buf, BLK, static_cast<off_t>(at(rng))) != static_cast<ssize_t>(BLK)) {
            std::perror(argv[1]);
            return 1;
        }
        sum += buf[i % BLK];
    }
    std::printf("%llu\n", static_cast<unsigned long long>(sum));
    return 0;
}
