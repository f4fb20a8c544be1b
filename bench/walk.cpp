// The bare record walk that kelmor's listing is measured against: reads a tape image in blocks
// of 128 KiB with read() and steps over every count, taking no record's bytes; prints how many
// records and tape marks it found.
//
//   walk IMAGE
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    static unsigned char buf[128 * 1024];
    int fd = argc == 2 ? open(argv[1], O_RDONLY) : -1;
    if (fd < 0) {
        std::fprintf(stderr, "usage: walk IMAGE\n");
        return 2;
    }
    std::size_t have = 0;   // bytes in buf
    std::uint64_t skip = 0; // bytes still to step over before the next count
    unsigned long long n = 0;
    for (ssize_t k; (k = read(fd, buf + have, sizeof buf - have)) > 0;) {
        have += static_cast<std::size_t>(k);
        std::size_t p = 0;
        for (;;) {
            if (skip > 0) {
                std::size_t s = skip < have - p ? skip : have - p;
                p += s;
                skip -= s;
                if (skip > 0)
                    break;
            }
            if (have - p < 4)
                break;
            std::uint32_t c = buf[p] | buf[p + 1] << 8U | buf[p + 2] << 16U |
                              static_cast<std::uint32_t>(buf[p + 3]) << 24U;
            p += 4;
            skip = c == 0 ? 0 : std::uint64_t{c} + 4;
            ++n;
        }
        std::memmove(buf, buf + p, have - p);
        have -= p;
    }
    std::printf("%llu\n", n);
    return 0;
}
