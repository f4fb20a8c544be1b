// libFuzzer target: kelmor-mktape in-process on a small set of host files and their settings,
// taken from the input, written as a new image or added to an old one that the input builds;
// the image it writes is read back with kelmor's reader and header decoder, and every name,
// owner, protection, date and byte must come back as it went in (the zero fill of the last
// record, which --exact-size leaves out of a binary file, and the text conversion accounted
// for), every old file as it was.
//
// The input, byte by byte: a mode (bit 0 --long-names, bit 1 --append onto the old image that
// follows, bit 2 --append where there is no image yet, bit 3 --exact-size, bit 4 --format=tpc);
// with bit 1, the old image: its number
// of entries (0 to 15) and each entry (below); then the number of files (1 to 4); then for each
// file a flag byte (bit 0 text, bits 1 and 2 the date: its own, none or given), the name's
// length (1 to 6, or 9 with --long-names) and characters, the type's length (0 to 3) and
// characters, project, programmer, protection (two bytes, octal 0 to 377), year (from 1970),
// month, day, and the length of its contents (two bytes); the contents are the bytes that
// follow, as far as there are any.
//
// An entry of the old image is a kind byte, then: 0, a file: its name (length 1 to 9, then the
// characters) and type (length 0 to 3, characters), project, programmer, the number of its
// records (0 to 3) and each record's length (two bytes, 1 to 9000) and bytes, then a tape mark;
// 1, a tape mark; 2, an erase gap; 3, a record flagged as read with an error (its length, one
// byte, and bytes); 4, raw bytes (their number, 0 to 15, and the bytes); 5, the end-of-medium
// marker.  Kinds 3 to 5, and records longer than 8192 bytes or of 14 bytes (a header to a
// reader where no tape mark follows), may make the image one that cannot be added to.
#include "fuzzdir.h"
#include "kelmor.h"
#include "mkrun.h"
#include "walk.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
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
    // Up to len bytes of the input; the rest of them zero where it ends.
    std::string bytes(std::size_t len)
    {
        std::string s(len, '\0');
        std::size_t k = std::min(len, n);
        std::memcpy(s.data(), p, k);
        p += k;
        n -= k;
        return s;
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

// NAME or NAME.TYP of 1 to max characters and a type of 0 to 3, from the input.
std::string getname(In &in, int max)
{
    std::string s;
    for (int k = 1 + in.next() % max; k > 0; --k)
        s += NAMECH[in.next() % (sizeof NAMECH - 1)];
    if (int t = in.next() % 4; t > 0) {
        s += '.';
        for (; t > 0; --t)
            s += NAMECH[in.next() % (sizeof NAMECH - 1)];
    }
    return s;
}

// As kelmor shows a name: lower case, with a period.
std::string shown(const std::string &name)
{
    return lower(name.find('.') == std::string::npos ? name + "." : name);
}

// The entries of an image, written out here rather than by the writer's own code.
std::string cnt(std::uint32_t n)
{
    std::string s(4, '\0');
    for (char &c : s) {
        c = static_cast<char>(n & 0xFFU);
        n >>= 8U;
    }
    return s;
}

std::string record(const std::string &data, std::uint32_t flag = 0)
{
    auto n = static_cast<std::uint32_t>(data.size()) | flag;
    return cnt(n) + data + cnt(n);
}

// A name as kelmor shows it with 9 characters, under its owner, as names are told apart.
std::string owned(int proj, int prog, const std::string &name)
{
    return std::to_string(proj) + "," + std::to_string(prog) + " " + name;
}

// The old image from the input; *odd is set where it may be one that cannot be added to, and
// names gets the names of its files as kelmor shows them with 9 characters, under their owners.
std::string oldtape(In &in, bool *odd, std::vector<std::string> *names)
{
    std::string s;
    bool ended = false; // the end-of-medium marker was written: nothing after it is seen
    for (int k = in.next() % 16; k > 0; --k) {
        switch (in.next() % 6) {
        case 0: {
            std::string name = getname(in, LNAMLEN);
            int proj = in.next();
            int prog = in.next();
            unsigned char hdr[HDRSIZ];
            if (!mkhdr(hdr, name.c_str(), proj, prog, 0233, 0, true))
                std::abort();
            s += record(std::string(reinterpret_cast<char *>(hdr), HDRSIZ));
            if (!ended)
                names->push_back(owned(proj, prog, shown(name)));
            for (int r = in.next() % 4; r > 0; --r) {
                std::size_t len =
                    1 + (in.next() | static_cast<std::size_t>(in.next()) << 8U) % 9000;
                *odd = *odd || len > RECSIZ || len == HDRSIZ;
                s += record(in.bytes(len));
            }
            s += cnt(CNT_TMK);
            break;
        }
        case 1:
            s += cnt(CNT_TMK);
            break;
        case 2:
            s += cnt(CNT_GAP);
            break;
        case 3:
            s += record(in.bytes(in.next()), CNT_ERR);
            *odd = true;
            break;
        case 4:
            s += in.bytes(in.next() % 16);
            *odd = true;
            break;
        default:
            s += cnt(CNT_EOM);
            ended = *odd = true;
        }
    }
    return s + cnt(CNT_TMK);
}

// The bytes kelmor gives back: text with CR LF, the last record filled with zeros but a binary
// file's with exact.
std::string stored(const File &f, bool exact)
{
    std::string s;
    bool cr = false;
    for (char c : f.bytes) {
        if (f.text && c == '\n' && !cr)
            s += '\r';
        s += c;
        cr = c == '\r';
    }
    if (f.text || !exact)
        s.resize((s.size() + 511) / 512 * 512, '\0');
    return s;
}

std::string getfile(const char *name)
{
    std::ifstream f(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void putfile(const char *name, const std::string &bytes)
{
    std::ofstream f(name, std::ios::binary);
    f << bytes;
    if (!f.flush())
        std::abort();
}

// Where the files of an old image end: after the tape mark that follows the last file's data,
// as the reader finds its records.
std::size_t filesend(const std::string &old)
{
    putfile("old.tap", old);
    tape t;
    if (!tapopen(t, "old.tap"))
        std::abort();
    std::size_t end = 0;
    bool owed = false;
    for (tfrstat stat = TFR_OK; stat != TFR_EOT;) {
        getrec(t, stat);
        if (stat == TFR_EOF && owed)
            end = t.tappos;
        owed = stat != TFR_EOF && stat != TFR_EOT;
    }
    tapclose(t);
    return end;
}

// Reads an image back, its layout found as kelmor finds it: each file's header and data, in
// order.
std::vector<std::pair<dhdr, std::string>> readback(const char *name)
{
    std::vector<std::pair<dhdr, std::string>> got;
    tape t; // the layout found, as kelmor finds it
    if (!tapopen(t, name))
        std::abort();
    bool atfile = true; // a file may begin here: a 14-byte record elsewhere may be data
    for (tfrstat stat = TFR_OK; stat != TFR_EOT; atfile = stat == TFR_EOF) {
        int len = getrec(t, stat);
        if (stat == TFR_INV || stat == TFR_TOBIG || t.tfrmsg[0] != '\0')
            std::abort(); // the writer wrote a broken record
        if (ishdr(t, len, atfile)) {
            got.emplace_back();
            gethdr(t.recdat, got.back().first, true);
        } else if (len > 0) {
            if (got.empty() || len > 512)
                std::abort();
            got.back().second.append(reinterpret_cast<const char *>(t.recdat),
                                     static_cast<std::size_t>(len));
        }
    }
    tapclose(t);
    return got;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static bool ready = (fuzzdir::enter("kelmor-fuzzmktape"), true);
    (void)ready;

    In in{data, size};
    std::uint8_t mode = in.next();
    bool nine = (mode & 1U) != 0;
    bool onto = (mode & 2U) != 0;        // added to an old image
    bool add = onto || (mode & 4U) != 0; // --append, onto an image or none
    bool exact = (mode & 8U) != 0;
    bool tpc = (mode & 16U) != 0 && !onto; // the layout of an image added to is its own
    bool odd = false;
    std::vector<std::string> oldnames;
    const std::string old = onto ? oldtape(in, &odd, &oldnames) : "";
    std::vector<File> files(1 + in.next() % 4);
    std::vector<std::string> words = {"kelmor-mktape", "-o", fuzzdir::TAPE};
    if (add)
        words.emplace_back("--append");
    if (nine)
        words.emplace_back("--long-names");
    if (exact)
        words.emplace_back("--exact-size");
    if (tpc)
        words.emplace_back("--format=tpc");
    int date = -1; // what -d gives the files that follow it: -1 their own
    for (std::size_t i = 0; i < files.size(); ++i) {
        File &f = files[i];
        std::uint8_t flags = in.next();
        f.text = (flags & 1U) != 0;
        f.name = getname(in, nine ? LNAMLEN : 6);
        f.want = shown(f.name);
        f.proj = in.next();
        f.prog = in.next();
        f.prot = (in.next() | static_cast<unsigned>(in.next()) << 8U) % 0400;
        int year = 1970 + in.next() * 2;
        int month = 1 + in.next() % 12;
        int day = 1 + in.next() % 28;
        std::size_t len = (in.next() | static_cast<std::size_t>(in.next()) << 8U) % 3000;
        f.bytes = in.bytes(std::min(len, in.n));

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

    // Two new files of one owner and name, or a new one of a name on the old image under the
    // same owner, are refused.
    bool clash = false;
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::string mine = owned(files[i].proj, files[i].prog, files[i].want);
        for (std::size_t j = 0; j < i; ++j)
            clash = clash || mine == owned(files[j].proj, files[j].prog, files[j].want);
        for (const std::string &o : oldnames)
            clash = clash || mine == o;
    }
    std::size_t kept = 0; // the bytes of the old image that stay
    if (onto) {
        kept = filesend(old);
        putfile(fuzzdir::TAPE, old);
    }
    int status = mktape(static_cast<int>(words.size()), argv.data());
    if (odd ? status != 0 && status != 2 : status != (clash ? 2 : 0))
        std::abort();
    const std::string tape = getfile(fuzzdir::TAPE);
    if (status != 0 && tape != old)
        std::abort(); // a refused image is left as it was

    if (status == 0) {
        if (tape.compare(0, kept, old, 0, kept) != 0)
            std::abort(); // an old file lost a byte
        putfile("new.tap", tape.substr(kept));
        auto got = readback("new.tap");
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
                h.date != static_cast<unsigned>(fdate) || got[i].second != stored(f, exact))
                std::abort();
        }
    }
    fuzzdir::clean(true);
    return 0;
}
