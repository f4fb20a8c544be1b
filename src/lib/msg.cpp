// The programs' own lines on standard error, and what they show of the names in them: one line
// each, "program: " and the rest, with the name of the image a program reads shown as ls shows
// a name for a terminal where it holds a control byte, so that no name can break a line or send
// a terminal a control sequence.  The standard descriptors a program was started without get
// something in their place.
#include "base.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

const char *msgimg;  // the image as named, where it holds a control byte; or none
char msgesc[MSGSIZ]; // and as messages show it

bool isctl(unsigned char c)
{
    return c < ' ' || c == 0x7F;
}

} // namespace

void msgline(char *line, std::size_t size)
{
    if (msgimg == nullptr || std::strstr(line, msgimg) == nullptr)
        return;
    std::string fixed;
    std::size_t n = std::strlen(msgimg);
    for (const char *p = line; *p != '\0';) {
        const char *at = std::strstr(p, msgimg);
        if (at == nullptr) {
            fixed += p;
            break;
        }
        fixed.append(p, static_cast<std::size_t>(at - p));
        fixed += msgesc;
        p = at + n;
    }
    std::snprintf(line, size, "%s", fixed.c_str());
}

int utf8len(const unsigned char *p)
{
    constexpr unsigned char lead2 = 0xC2;
    constexpr unsigned char lead3 = 0xE0;
    constexpr unsigned char lead4 = 0xF0;
    constexpr unsigned char last = 0xF4;
    constexpr unsigned char cont = 0xC0; // the bits that mark a byte that continues one
    if (*p < 0x80)
        return 1;
    if (*p < lead2 || *p > last)
        return 0;
    int n = 2 + (*p >= lead3 ? 1 : 0) + (*p >= lead4 ? 1 : 0);
    for (int i = 1; i < n; ++i)
        if ((p[i] & cont) != 0x80)
            return 0;
    bool bad3 = n == 3 && ((*p == lead3 && p[1] < 0xA0) || (*p == 0xED && p[1] >= 0xA0));
    bool bad4 = n == 4 && ((*p == lead4 && p[1] < 0x90) || (*p == last && p[1] >= 0x90));
    return bad3 || bad4 ? 0 : n;
}

void say(const char *prog, const char *fmt, va_list ap)
{
    char line[MSGSIZ];
    std::vsnprintf(line, sizeof line, fmt, ap);
    msgline(line, sizeof line);
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", prog, line);
}

const char *showname(char *buf, std::size_t size, const char *name)
{
    const auto *b = reinterpret_cast<const unsigned char *>(name);
    if (std::none_of(b, b + std::strlen(name), isctl))
        return name;
    // As ls quotes it for a terminal: in single quotes, the control bytes as $'\n' between them.
    enum { IN_PLAIN, IN_CTL } in = IN_PLAIN;
    std::string q = "'";
    for (; *b != '\0'; ++b) {
        if (isctl(*b)) {
            static const char named[] = "abtnvfr"; // \a to \r, bytes 7 to 13
            q += in == IN_PLAIN ? "'$'" : "";
            char esc[8];
            if (*b >= '\a' && *b <= '\r')
                std::snprintf(esc, sizeof esc, "\\%c", named[*b - '\a']);
            else
                std::snprintf(esc, sizeof esc, "\\%03o", *b);
            q += esc;
            in = IN_CTL;
            continue;
        }
        q += in == IN_CTL ? "''" : "";
        q += *b == '\'' ? std::string("'\\''") : std::string(1, static_cast<char>(*b));
        in = IN_PLAIN;
    }
    q += "'";
    std::snprintf(buf, size, "%s", q.c_str());
    return buf;
}

void msgname(const char *name)
{
    msgimg = name != nullptr && showname(msgesc, sizeof msgesc, name) != name ? name : nullptr;
}

void version(const char *prog)
{
    std::printf("%s %s\nLicense MIT: see the LICENSE file; no warranty.\n", prog, KELMOR_VERSION);
}

int stdfill()
{
    int gone = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        gone |= 1 << fd;
        int k = fd == 0 ? memfd_create("kelmor-closed-stdin", MFD_ALLOW_SEALING) : -1;
        if (k >= 0)
            fcntl(k, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
        else
            open("/dev/null", O_RDONLY); // takes the lowest free number: fd
    }
    return gone;
}
