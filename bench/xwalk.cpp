// The bare extraction that kelmor's extraction of many small files is measured against: walks a
// tape image in blocks of 128 KiB with read(), takes every 14-byte record for a file header, and
// writes the files of one owner with the same names and bytes as kelmor does (a record's first
// 8192 bytes), with plain open, write and close, each record's bytes copied once into one buffer.
// The output directory must be empty.  The file system's cost of
// creating and filling the files is the same for both; the difference is kelmor's own.  With -
// for the owner, every file's bytes go to standard output instead, each file's last block
// written at its end, as kelmor --to-stdout writes them.
//
//   xwalk IMAGE PROJ PROG
//   xwalk IMAGE -
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

unsigned char in[128 * 1024];
std::size_t beg, end;
int infd;
unsigned char out[128 * 1024];
std::size_t outlen;
int outfd = -1;

// Takes n bytes of the image into to, or steps over them where to is none; false at its end.
bool take(unsigned char *to, std::uint64_t n)
{
    while (n > 0) {
        if (beg == end) {
            ssize_t k = read(infd, in, sizeof in);
            if (k <= 0)
                return false;
            beg = 0;
            end = static_cast<std::size_t>(k);
        }
        std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, end - beg));
        if (to != nullptr) {
            std::memcpy(to, in + beg, k);
            to += k;
        }
        beg += k;
        n -= k;
    }
    return true;
}

void flush()
{
    if (outfd >= 0 && outlen > 0 && write(outfd, out, outlen) != static_cast<ssize_t>(outlen))
        std::exit(1);
    outlen = 0;
}

} // namespace

int main(int argc, char **argv)
{
    static const char r50[] = " abcdefghijklmnopqrstuvwxyz$  0123456789  ";
    const bool tostd = argc == 3 && std::strcmp(argv[2], "-") == 0;
    infd = argc == 4 || tostd ? open(argv[1], O_RDONLY) : -1;
    if (infd < 0) {
        std::fprintf(stderr, "usage: xwalk IMAGE PROJ PROG | xwalk IMAGE -\n");
        return 2;
    }
    const int proj = tostd ? -1 : std::atoi(argv[2]);
    const int prog = tostd ? -1 : std::atoi(argv[3]);
    outfd = tostd ? 1 : -1;
    unsigned char c[4];
    unsigned char hdr[14];
    while (take(c, 4)) {
        std::uint32_t n = c[0] | c[1] << 8U | c[2] << 16U | static_cast<std::uint32_t>(c[3]) << 24U;
        if (n == 0)
            continue;
        std::uint32_t keep = std::min<std::uint32_t>(n, 8192);
        if (n != 14 && outfd >= 0) { // data, taken straight into the buffer
            if (outlen + keep > sizeof out)
                flush();
            if (!take(out + outlen, keep))
                break;
            outlen += keep;
        } else if (!take(n == 14 ? hdr : nullptr, keep)) {
            break;
        }
        if (!take(nullptr, n - keep + 4))
            break;
        if (n != 14)
            continue;
        flush();
        if (tostd)
            continue;
        if (outfd >= 0)
            close(outfd);
        outfd = -1;
        if (hdr[7] != proj || hdr[6] != prog)
            continue;
        char name[16];
        std::size_t k = 0;
        for (int w = 0; w < 3; ++w) {
            unsigned v = hdr[2 * w] | hdr[2 * w + 1] << 8U;
            for (unsigned d : {v / 1600, v / 40 % 40, v % 40})
                if (r50[d] != ' ')
                    name[k++] = r50[d];
            if (w == 1)
                name[k++] = '.';
        }
        name[k] = '\0';
        outfd = open(name, O_WRONLY | O_CREAT | O_EXCL, 0666);
    }
    flush();
    if (outfd >= 0 && !tostd)
        close(outfd);
    return 0;
}
