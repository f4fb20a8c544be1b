// libFuzzer target: kelmor-mktape in-process on a small set of host files and their settings,
// taken from the input; the image it writes is read back with kelmor's reader and header
// decoder, and every name, owner, protection, date and byte must come back as it went in (the
// zero fill of the last record and the text conversion accounted for).
//
// The input, byte by byte: the number of files (1 to 4); then for each file a flag byte (bit 0
// text, bits 1 and 2 the date: its own, none or given), the name's length (1 to 6) and
// characters, the type's length (0 to 3) and characters, project, programmer, protection (two
// bytes, octal 0 to 377), year (from 1970), month, day, and the length of its contents (two
// bytes); the contents are the bytes that follow, as far as there are any.
#include "fuzzdir.h"
#include "kelmor.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

struct In {
    const std::uint8_t *p;
    std::size_t n;
    std::uint8_t next()
    {
        if (n == 0)
            return 0;
        --n;
        return *p++;
    }
};

struct File {
    std::string name; // NAME.TYP as given, upper case
    std::string want; // lower case, as kelmor shows it
    bool text;
    int date; // -1 its own
    int proj, prog;
    unsigned prot;
    std::string bytes;
};

constexpr char NAMECH[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789$";

std::string lower(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The bytes kelmor gives back: text with CR LF, the last record filled with zeros.
std::string stored(const File &f)
{
    std::string s;
    bool cr = false;
    for (char c : f.bytes) {
        if (f.text && c == '\n' && !cr)
            s += '\r';
        s += c;
        cr = c == '\r';
    }
    s.resize((s.size() + 511) / 512 * 512, '\0');
    return s;
}

unsigned char buf[RECSIZ];

// Reads the image back: each file's header and data, in order.
std::vector<std::pair<dhdr, std::string>> readback()
{
    std::vector<std::pair<dhdr, std::string>> got;
    FILE *fp = std::fopen(fuzzdir::TAPE, "rb");
    if (fp == nullptr)
        std::abort();
    dbglvl = 0;
    recbuf = buf;
    tapinit(fp);
    for (tfrstat stat = TFR_OK; stat != TFR_EOT;) {
        int len = getrec(stat);
        if (stat == TFR_INV || stat == TFR_TOBIG || tfrmsg[0] != '\0')
            std::abort(); // the writer wrote a broken record
        if (len == HDRSIZ) {
            got.emplace_back();
            gethdr(recdat, got.back().first, false);
        } else if (len > 0) {
            if (got.empty() || len != 512)
                std::abort();
            got.back().second.append(reinterpret_cast<const char *>(recdat), 512);
        }
    }
    tapclose();
    recbuf = nullptr;
    return got;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static bool ready = (fuzzdir::enter("kelmor-fuzzmktape"), true);
    (void)ready;

    In in{data, size};
    std::vector<File> files(1 + in.next() % 4);
    std::vector<std::string> words = {"kelmor-mktape", "-o", fuzzdir::TAPE};
    int date = -1; // what -d gives the files that follow it: -1 their own
    for (std::size_t i = 0; i < files.size(); ++i) {
        File &f = files[i];
        std::uint8_t flags = in.next();
        f.text = (flags & 1U) != 0;
        for (int k = 1 + in.next() % 6; k > 0; --k)
            f.name += NAMECH[in.next() % (sizeof NAMECH - 1)];
        if (int t = in.next() % 4; t > 0) {
            f.name += '.';
            for (; t > 0; --t)
                f.name += NAMECH[in.next() % (sizeof NAMECH - 1)];
        }
        f.want = lower(f.name.find('.') == std::string::npos ? f.name + "." : f.name);
        f.proj = in.next();
        f.prog = in.next();
        f.prot = (in.next() | static_cast<unsigned>(in.next()) << 8U) % 0400;
        int year = 1970 + in.next() * 2;
        int month = 1 + in.next() % 12;
        int day = 1 + in.next() % 28;
        std::size_t len = (in.next() | static_cast<std::size_t>(in.next()) << 8U) % 3000;
        len = std::min(len, in.n);
        f.bytes.assign(reinterpret_cast<const char *>(in.p), len);
        in.p += len;
        in.n -= len;

        char prot[8];
        std::snprintf(prot, sizeof prot, "%o", f.prot);
        words.insert(words.end(), {"-u", std::to_string(f.proj) + "," + std::to_string(f.prog),
                                   "-p", prot, f.text ? "-a" : "-b"});
        switch (flags >> 1U & 3U) {
        case 0: // the date that -d set before, or until then its own
            f.date = date;
            break;
        case 1:
            f.date = date = 0;
            words.insert(words.end(), {"-d", "none"});
            break;
        default: {
            char d[16];
            std::snprintf(d, sizeof d, "%04d-%02d-%02d", year, month, day);
            f.date = date = dosdate(year, month, day);
            words.insert(words.end(), {"-d", d});
        }
        }
        std::string host = "f" + std::to_string(i);
        std::ofstream(host, std::ios::binary) << f.bytes;
        words.push_back(host + "=" + f.name);
    }
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    bool clash = false;
    for (std::size_t i = 0; i < files.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            clash = clash || files[i].want == files[j].want;
    int status = mktape(static_cast<int>(words.size()), argv.data());
    if (status != (clash ? 2 : 0))
        std::abort();

    if (!clash) {
        auto got = readback();
        if (got.size() != files.size())
            std::abort();
        for (std::size_t i = 0; i < files.size(); ++i) {
            const File &f = files[i];
            const dhdr &h = got[i].first;
            std::string name = std::string(h.filnam) + "." + h.extnam;
            int fdate = f.date;
            if (fdate < 0) { // its own modification date, in local time
                struct stat sb = {};
                std::tm tm = {};
                if (stat(("f" + std::to_string(i)).c_str(), &sb) != 0 ||
                    localtime_r(&sb.st_mtime, &tm) == nullptr)
                    std::abort();
                fdate = dosdate(tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday);
            }
            if (name != f.want || h.uicmaj != f.proj || h.uicmin != f.prog || h.prot != f.prot ||
                h.date != static_cast<unsigned>(fdate) || got[i].second != stored(f))
                std::abort();
        }
    }
    fuzzdir::clean(true);
    return 0;
}
