// cat through user space: copies each FILE in turn to standard output in blocks of 128 KiB with
// read() and write(), as cat does where the kernel cannot copy for it.  The benchmark measures
// kelmor-mktape against it as well as against cat, which copies inside the kernel where it can.
//
//   ucat FILE... > OUT
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    static char buf[128 * 1024];
    for (int i = 1; i < argc; ++i) {
        int fd = open(argv[i], O_RDONLY);
        if (fd < 0) {
            std::perror(argv[i]);
            return 1;
        }
        for (ssize_t k; (k = read(fd, buf, sizeof buf)) > 0;)
            for (ssize_t done = 0; done < k;) {
                ssize_t w = write(1, buf + done, static_cast<std::size_t>(k - done));
                if (w < 0)
                    return 1;
                done += w;
            }
        close(fd);
    }
    return 0;
}
