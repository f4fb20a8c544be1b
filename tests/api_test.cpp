// The library as a program that links it sees it, through kelmor/kelmor.h alone: every source of
// an image and every layout gives its files, their fields and their bytes; a damaged image gives
// the bytes, the damage, the messages and the status that kelmor gives of it; two images are
// read at once, event by event in one thread or each in a thread of its own.  Also built into
// the ThreadSanitizer binary of the tests (tests/CMakeLists.txt).
#include <kelmor/kelmor.h>

#include "packimg.h"
#include "runbin.h"
#include "tapeimg.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <pthread.h>

namespace {

using img::pattern;

// A file as the test writes it: its header's fields and its records.
struct Want {
    std::string name;
    std::string type;
    int proj;
    int prog;
    unsigned prot;
    unsigned date;
    std::vector<std::string> recs;
    int year = 0; // the day of its date word, 0 where it is none or no day
    int month = 0;
    int day = 0;
};

// DOS-11 text as it lies on a tape: CR LF line ends, the last record filled with zero bytes.
std::string dostext(const std::string &s)
{
    std::string t = s;
    t.resize(512, '\0');
    return t;
}

const std::vector<Want> &wants()
{
    static const std::vector<Want> w = {
        {"prog14", "sav", 1, 1, 0233, 28354, {pattern(512), pattern(14)}, 1998, 12, 20},
        {"example12",
         "mac",
         1,
         2,
         0233,
         28355,
         {dostext("\tMOV\tR0,R1\r\n\tHALT\r\n")},
         1998,
         12,
         21},
        {"odd", "obj", 3, 4, 0157, 0, {pattern(13), pattern(1001), "z"}},
        {"empty", "dat", 200, 200, 0233, 28400, {}}, // a date word that is no day
        {"big", "bin", 1, 1, 0233, 28354, {pattern(8192), pattern(777)}, 1998, 12, 20},
    };
    return w;
}

std::string bytesof(const Want &w)
{
    std::string s;
    for (const std::string &r : w.recs)
        s += r;
    return s;
}

enum Layout { PADDED, BARE, TPC };

// The tape of files in a layout, and where each file's header begins and its last record ends.
struct Built {
    std::string image;
    std::vector<std::pair<unsigned long long, unsigned long long>> at;
};

Built build(const std::vector<Want> &files, Layout lay)
{
    Built b;
    auto rec = [&](const std::string &data) {
        if (lay == TPC)
            return img::tpcrec(data);
        return lay == PADDED ? img::padrec(data, '\x5f') : img::record(data);
    };
    for (const Want &w : files) {
        unsigned long long from = b.image.size();
        std::string h = img::header9(w.name, w.type, w.proj, w.prog, w.prot, w.date);
        b.image += rec(h.substr(4, 14));
        for (const std::string &r : w.recs)
            b.image += rec(r);
        b.at.emplace_back(from, b.image.size());
        b.image += lay == TPC ? img::tpcmark() : img::mark();
    }
    b.image += lay == TPC ? img::tpcmark() : img::mark();
    return b;
}

enum Source { FILE_, DESCRIPTOR, PIPE, GZIP, ZSTD, ZIP, GZIP_PIPE };
const char *const SOURCES[] = {"File", "Descriptor", "Pipe", "Gzip", "Zstd", "Zip", "GzipPipe"};

// An image opened from a source: from a pipe, a thread of its own writes it.
struct Opened {
    kelmor::image *im = nullptr;
    std::thread writer;
    Opened() = default;
    Opened(const Opened &) = delete;
    Opened &operator=(const Opened &) = delete;
    ~Opened()
    {
        kelmor::imgclose(im);
        if (writer.joinable())
            writer.join();
    }
};

// Writes bytes into the pipe p[1] and closes it; a reader that stops early makes it stop.
void feed(int fd, std::string bytes)
{
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (std::size_t at = 0; at < bytes.size();) {
        ssize_t k = write(fd, bytes.data() + at, bytes.size() - at);
        if (k <= 0)
            break;
        at += static_cast<std::size_t>(k);
    }
    close(fd);
}

constexpr std::size_t JUNK = 1000; // bytes before the image in its file, where read from a
                                   // descriptor that stands after them

void openimg(Opened &o, Source src, const std::string &image, const kelmor::settings &s,
             const TempDir &dir, const std::string &name = "t")
{
    std::string bytes = image;
    if (src == GZIP || src == GZIP_PIPE)
        bytes = pack::packed("gzip", image);
    else if (src == ZSTD)
        bytes = pack::packed("zstd", image);
    else if (src == ZIP)
        bytes = pack::packed("zip", "", {{"readme.txt", "no tape"}, {"tapes/t.tap", image}});
    if (src == PIPE || src == GZIP_PIPE) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        o.writer = std::thread(feed, p[1], bytes);
        o.im = kelmor::imgopenfd(p[0], s);
    } else if (src == DESCRIPTOR) {
        putfile(dir / name, std::string(JUNK, '\x55') + bytes);
        int fd = ::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(lseek(fd, JUNK, SEEK_SET), static_cast<off_t>(JUNK));
        o.im = kelmor::imgopenfd(fd, s);
    } else {
        putfile(dir / name, bytes);
        kelmor::settings z = s;
        z.member = src == ZIP ? "*.tap" : s.member;
        o.im = kelmor::imgopen((dir / name).c_str(), z);
    }
    ASSERT_NE(o.im, nullptr) << std::strerror(errno);
}

// A file as the events gave it: its fields at its end, its bytes and where they lie.
struct Got {
    kelmor::file f;
    std::string bytes;
    std::vector<std::pair<unsigned long long, std::size_t>> where;
    bool began = false; // its EV_FILE came, with the fields of its header
};

struct Msg {
    std::string text;
    int status;
    unsigned long long from;
    unsigned long long to;
};

struct Read {
    std::vector<Got> files;
    std::vector<Msg> msgs;
    std::string order; // the kinds of the events, a letter each: F D E M and . for EV_DONE
    int status = -1;
};

// Reads the image to its end, event by event, and checks that the events come in their order.
Read events(kelmor::image *im)
{
    Read r;
    kelmor::event e;
    const kelmor::file *cur = nullptr;
    while (kelmor::imgnext(im, e)) {
        switch (e.kind) {
        case kelmor::EV_FILE:
            EXPECT_EQ(cur, nullptr);
            cur = e.f;
            r.files.push_back({*e.f, "", {}, true});
            EXPECT_FALSE(e.f->ended);
            r.order += 'F';
            break;
        case kelmor::EV_DATA:
            EXPECT_EQ(e.f, cur);
            if (e.f != nullptr) {
                r.files.back().bytes.append(reinterpret_cast<const char *>(e.data), e.len);
                r.files.back().where.emplace_back(e.at, e.len);
            }
            r.order += 'D';
            break;
        case kelmor::EV_END:
            EXPECT_EQ(e.f, cur);
            EXPECT_TRUE(e.f->ended);
            r.files.back().f = *e.f;
            for (const Msg &m : r.msgs) // a failed check told before its end, that covers it
                EXPECT_TRUE(e.f->damaged || m.to <= e.f->offset || e.f->end <= m.from) << m.text;
            cur = nullptr;
            r.order += 'E';
            break;
        case kelmor::EV_MESSAGE:
            r.msgs.push_back({e.text, e.status, e.from, e.to});
            r.order += 'M';
            break;
        case kelmor::EV_DONE:
            r.order += '.';
            break;
        }
    }
    EXPECT_EQ(cur, nullptr);
    EXPECT_TRUE(r.order.ends_with(".")) << r.order;
    EXPECT_EQ(r.order.find('.'), r.order.size() - 1) << r.order;
    EXPECT_FALSE(kelmor::imgnext(im, e)); // and nothing after
    r.status = kelmor::imgstatus(im);
    for (std::size_t i = 0; i < r.msgs.size(); ++i)
        EXPECT_EQ(r.msgs[i].text, kelmor::imgmessage(im, i));
    EXPECT_EQ(kelmor::imgmessage(im, r.msgs.size()), nullptr);
    return r;
}

// The same through imgfile and imgread, n bytes at a time.
std::vector<Got> files(kelmor::image *im, std::size_t n)
{
    std::vector<Got> v;
    std::vector<char> buf(n);
    EXPECT_EQ(kelmor::imgread(im, buf.data(), n), -1); // no file yet
    while (const kelmor::file *f = kelmor::imgfile(im)) {
        Got g{*f, "", {}, true};
        long long k = 0;
        while ((k = kelmor::imgread(im, buf.data(), n)) > 0) {
            EXPECT_LE(k, static_cast<long long>(n));
            g.bytes.append(buf.data(), static_cast<std::size_t>(k));
        }
        EXPECT_EQ(k, 0);
        EXPECT_TRUE(f->ended);
        EXPECT_EQ(kelmor::imgread(im, buf.data(), n), 0); // and still its end
        g.f = *f;
        v.push_back(g);
    }
    EXPECT_EQ(kelmor::imgread(im, buf.data(), n), -1);
    return v;
}

// Every source, in every layout: the files with their fields and bytes, and where the image is
// a plain file, its records read again where the events said they lie.
class Sources : public ::testing::TestWithParam<std::tuple<Source, Layout>>
{
};

TEST_P(Sources, GiveEveryFileWithItsFieldsAndBytes)
{
    auto [src, lay] = GetParam();
    TempDir dir;
    Built b = build(wants(), lay);
    kelmor::settings s;
    s.long_names = true;
    Opened o;
    openimg(o, src, b.image, s, dir);
    Read r = events(o.im);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.msgs.empty()) << r.msgs[0].text;
    EXPECT_STREQ(kelmor::imglayout(o.im), lay == TPC ? "tpc" : "simh");
    const char *packed[] = {nullptr, nullptr, nullptr, "gzip", "zstd", "zip", "gzip"};
    EXPECT_STREQ(kelmor::imgpacked(o.im), packed[src]);
    EXPECT_STREQ(kelmor::imgmember(o.im), src == ZIP ? "tapes/t.tap" : nullptr);
    EXPECT_EQ(kelmor::imgheaders(o.im), 5);
    EXPECT_EQ(kelmor::imgbytes(o.im), b.image.size());
    const bool again = src == FILE_ || src == DESCRIPTOR;
    errno = 0;
    EXPECT_EQ(kelmor::imgreadat(o.im, nullptr, 0, 0), again ? 0 : -1);
    EXPECT_EQ(errno, again ? 0 : ESPIPE);
    ASSERT_EQ(r.files.size(), wants().size());
    for (std::size_t i = 0; i < r.files.size(); ++i) {
        const Want &w = wants()[i];
        const kelmor::file &f = r.files[i].f;
        SCOPED_TRACE(w.name);
        EXPECT_EQ(f.name, w.name);
        EXPECT_EQ(f.type, w.type);
        EXPECT_EQ(f.proj, w.proj);
        EXPECT_EQ(f.prog, w.prog);
        EXPECT_EQ(f.prot, w.prot);
        EXPECT_EQ(f.date, w.date);
        EXPECT_EQ(std::tie(f.year, f.month, f.day), std::tie(w.year, w.month, w.day));
        EXPECT_EQ(f.index, static_cast<long long>(i + 1));
        EXPECT_EQ(f.offset, b.at[i].first);
        EXPECT_EQ(f.end, b.at[i].second);
        EXPECT_EQ(f.records, static_cast<long long>(w.recs.size()));
        EXPECT_EQ(r.files[i].bytes, bytesof(w));
        EXPECT_EQ(f.size, bytesof(w).size());
        EXPECT_FALSE(f.damaged);
        EXPECT_TRUE(f.ended);
        if (!again)
            continue;
        std::string reread;
        for (auto [at, len] : r.files[i].where) {
            std::string rec(len, '\0');
            EXPECT_EQ(kelmor::imgreadat(o.im, rec.data(), len, at), static_cast<long long>(len));
            reread += rec;
        }
        EXPECT_EQ(reread, bytesof(w));
    }
    // Through imgfile and imgread, in pieces of every size, the same.
    for (std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{8192}, std::size_t{65536}}) {
        Opened p;
        openimg(p, src, b.image, s, dir, "t" + std::to_string(n));
        std::vector<Got> v = files(p.im, n);
        ASSERT_EQ(v.size(), r.files.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            EXPECT_EQ(v[i].bytes, r.files[i].bytes) << n;
            EXPECT_EQ(v[i].f.size, r.files[i].f.size);
            EXPECT_EQ(v[i].f.records, r.files[i].f.records);
        }
        EXPECT_EQ(kelmor::imgstatus(p.im), 0);
    }
}

std::string casename(const ::testing::TestParamInfo<std::tuple<Source, Layout>> &p)
{
    const char *const lay[] = {"Padded", "Bare", "Tpc"};
    return std::string(SOURCES[std::get<0>(p.param)]) + lay[std::get<1>(p.param)];
}

INSTANTIATE_TEST_SUITE_P(Api, Sources,
                         ::testing::Combine(::testing::Values(FILE_, DESCRIPTOR, PIPE, GZIP, ZSTD,
                                                              ZIP, GZIP_PIPE),
                                            ::testing::Values(PADDED, BARE, TPC)),
                         casename);

// What cannot be opened, and what holds no tape.
TEST(Api, OpenFailsWithTheReason)
{
    TempDir dir;
    kelmor::settings s;
    errno = 0;
    EXPECT_EQ(kelmor::imgopen((dir / "nosuch.tap").c_str(), s), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(kelmor::imgopen(dir.path().c_str(), s), nullptr);
    EXPECT_EQ(errno, EISDIR);
    putfile(dir / "t.tap", build(wants(), PADDED).image);
    s.format = "dos";
    EXPECT_EQ(kelmor::imgopen((dir / "t.tap").c_str(), s), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Api, WhatHoldsNoTapeIsToldFirst)
{
    TempDir dir;
    struct Case {
        const char *name;
        std::string image;
        const char *member;
        std::vector<std::string> msgs;
        int status;
    } cases[] = {
        {"text",
         "Hello, world\n",
         nullptr,
         {"not a tape image in a layout kelmor reads (4-byte counts, padded or not, or TPC): "
          "first bytes 48 65 6c 6c 6f 2c 20 77"},
         2},
        {"empty", "", nullptr, {}, 0},
        {"archive",
         pack::packed("zip", "", {{"a.tap", img::mark()}, {"b.tap", img::mark()}}),
         nullptr,
         {"holds a.tap", "holds b.tap", "an archive of 2 files: choose one with --member=NAME"},
         2},
        {"member", img::mark(), "a.tap", {"--member=a.tap: the image is not an archive"}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kelmor::settings s;
        s.member = c.member;
        Opened o;
        openimg(o, FILE_, c.image, s, dir, c.name);
        Read r = events(o.im);
        std::vector<std::string> msgs;
        for (const Msg &m : r.msgs)
            msgs.push_back(m.text);
        EXPECT_EQ(msgs, c.msgs);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.order, std::string(c.msgs.size(), 'M') + ".");
        if (!r.msgs.empty()) {
            EXPECT_EQ(r.msgs.back().status, c.status);
        }
    }
}

// A zip whose file has a Unix mode without a file type (as Python's zipfile.writestr writes
// it) holds a file, as unzip reads it; one of another type (a link) is none.
TEST(Api, AZipFileOfAModeWithoutATypeIsAFile)
{
    TempDir dir;
    Built b = build(wants(), PADDED);
    std::string zip = pack::packed("zip", "", {{"t.tap", b.image}});
    std::size_t cd = zip.find("PK\x01\x02");
    ASSERT_NE(cd, std::string::npos);
    zip[cd + 5] = 3; // made on Unix
    for (auto [mode, files] : {std::pair{0600U, 5U}, std::pair{0120777U, 0U}}) {
        for (int i = 0; i < 4; ++i)
            zip[cd + 38 + static_cast<std::size_t>(i)] =
                static_cast<char>((mode << 16U) >> (8U * static_cast<unsigned>(i)));
        Opened o;
        putfile(dir / "t.zip", zip);
        o.im = kelmor::imgopen((dir / "t.zip").c_str(), kelmor::settings{});
        ASSERT_NE(o.im, nullptr);
        Read r = events(o.im);
        EXPECT_EQ(r.files.size(), files) << std::oct << mode;
        EXPECT_EQ(r.status, files > 0 ? 0 : 2);
    }
}

// A record longer than the 8192 bytes given of it: told, as kelmor tells it, and the file is not
// told whole.
TEST(Api, ALongRecordIsToldAndItsFileDamaged)
{
    TempDir dir;
    std::vector<Want> w = {{"long", "dat", 1, 2, 0233, 28354, {pattern(100), pattern(9000)}},
                           {"next", "dat", 1, 2, 0233, 28354, {pattern(10)}}};
    Opened o;
    openimg(o, FILE_, build(w, BARE).image, kelmor::settings{}, dir);
    Read r = events(o.im);
    ASSERT_EQ(r.files.size(), 2U);
    EXPECT_TRUE(r.files[0].f.damaged);
    EXPECT_EQ(r.files[0].f.size, 100U + 8192U);
    EXPECT_EQ(r.files[0].bytes, pattern(100) + pattern(9000).substr(0, 8192));
    EXPECT_FALSE(r.files[1].f.damaged);
    ASSERT_EQ(r.msgs.size(), 1U);
    EXPECT_EQ(r.msgs[0].text,
              "long.dat: record 3 is 9000 bytes long; only its first 8192 are given");
    EXPECT_EQ(r.msgs[0].status, 1);
    EXPECT_EQ(r.status, 1);
}

// What one reading gave, event by event, as text: two readings of one image give the same.
std::vector<std::string> trace(kelmor::image *im, std::size_t limit = ~std::size_t{0})
{
    std::vector<std::string> v;
    kelmor::event e;
    while (v.size() < limit && kelmor::imgnext(im, e)) {
        std::string s = std::to_string(e.kind);
        if (e.f != nullptr)
            s += " " + std::string(e.f->name) + "." + e.f->type + " " +
                 std::to_string(e.f->records) + " " + std::to_string(e.f->size) +
                 (e.f->damaged ? " damaged" : "");
        if (e.kind == kelmor::EV_DATA)
            s += " " + std::to_string(e.at) + " " +
                 std::string(reinterpret_cast<const char *>(e.data), e.len);
        if (e.kind == kelmor::EV_MESSAGE)
            s += std::string(" ") + e.text + " " + std::to_string(e.status);
        v.push_back(s);
    }
    return v;
}

// Images of every kind, damaged ones among them, read with and without --salvage.
struct Kind {
    std::string name;
    Source src;
    std::string image;
    bool salvage;
};

std::vector<Kind> kinds()
{
    Built b = build(wants(), PADDED);
    std::string damaged = b.image;
    damaged.insert(b.at[2].first, "no entry of a tape at all");
    std::vector<Kind> v;
    for (bool salvage : {false, true}) {
        std::string s = salvage ? "Salvage" : "";
        v.push_back({"File" + s, FILE_, damaged, salvage});
        v.push_back({"Pipe" + s, PIPE, damaged, salvage});
        v.push_back({"Gzip" + s, GZIP, damaged, salvage});
        v.push_back({"Zip" + s, ZIP, b.image, salvage});
        v.push_back({"Tpc" + s, PIPE, build(wants(), TPC).image, salvage});
    }
    return v;
}

// The settings that a kind's image is read with: salvage where it asks for it.
kelmor::settings setfor(const Kind &x, bool longnm)
{
    kelmor::settings s;
    s.salvage = x.salvage;
    s.long_names = longnm;
    return s;
}

// What each kind's image gives, read alone.
std::vector<std::vector<std::string>> readalone(const std::vector<Kind> &k, const TempDir &dir,
                                                bool longnm)
{
    std::vector<std::vector<std::string>> alone;
    for (std::size_t i = 0; i < k.size(); ++i) {
        Opened o;
        openimg(o, k[i].src, k[i].image, setfor(k[i], longnm), dir, "a" + std::to_string(i));
        alone.push_back(trace(o.im));
    }
    return alone;
}

// Two images at once, event by event in turn: each gives what it gives read alone.
TEST(Api, TwoImagesInTurnInOneThread)
{
    TempDir dir;
    std::vector<Kind> k = kinds();
    std::vector<std::vector<std::string>> alone = readalone(k, dir, true);
    for (std::size_t i = 0; i < k.size(); ++i) {
        for (std::size_t j = i; j < k.size(); ++j) {
            SCOPED_TRACE(k[i].name + " with " + k[j].name);
            Opened a;
            Opened b;
            openimg(a, k[i].src, k[i].image, setfor(k[i], true), dir, "x");
            openimg(b, k[j].src, k[j].image, setfor(k[j], false), dir, "y");
            std::vector<std::string> ta;
            std::vector<std::string> tb;
            for (bool more = true; more;) {
                std::vector<std::string> ea = trace(a.im, 1);
                std::vector<std::string> eb = trace(b.im, 1);
                ta.insert(ta.end(), ea.begin(), ea.end());
                tb.insert(tb.end(), eb.begin(), eb.end());
                more = !ea.empty() || !eb.empty();
            }
            EXPECT_EQ(ta, alone[i]);
            // (read without --long-names, the second's 9-character name is another)
            Opened c;
            openimg(c, k[j].src, k[j].image, setfor(k[j], false), dir, "z");
            EXPECT_EQ(tb, trace(c.im));
        }
    }
}

// Each image in a thread of its own, all at once: each gives what it gives read alone.
TEST(Api, EachImageInAThreadOfItsOwn)
{
    TempDir dir;
    std::vector<Kind> k = kinds();
    std::vector<std::vector<std::string>> alone = readalone(k, dir, false);
    std::vector<std::vector<std::string>> got(2 * k.size());
    std::vector<std::thread> threads;
    for (std::size_t n = 0; n < got.size(); ++n)
        threads.emplace_back([&, n] {
            const Kind &x = k[n % k.size()];
            Opened o;
            openimg(o, x.src, x.image, setfor(x, false), dir, "t" + std::to_string(n));
            got[n] = trace(o.im);
        });
    for (std::thread &t : threads)
        t.join();
    for (std::size_t n = 0; n < got.size(); ++n)
        EXPECT_EQ(got[n], alone[n % k.size()]) << k[n % k.size()].name;
}

// The value of "key": in a JSON line of kelmor's, up to the next comma or brace.
std::string jsonval(const std::string &line, const std::string &key)
{
    std::size_t at = line.find("\"" + key + "\":");
    if (at == std::string::npos)
        return "";
    at += key.size() + 3;
    if (line[at] == '"')
        return line.substr(at + 1, line.find('"', at + 1) - at - 1);
    return line.substr(at, line.find_first_of(",}", at) - at);
}

// Damaged images, read by the library and by kelmor, with and without --salvage: the same files
// with the same bytes, damaged where kelmor says so, the same status, and each message of the
// reading told by kelmor too.  The damage a check of the packing finds after a file's end is
// told with the bytes it covers, which are that file's.
TEST(Api, DamagedImagesGiveWhatKelmorExtracts)
{
    Built b = build(wants(), PADDED);
    std::string flipped = b.image;
    flipped[b.at[0].second - 3] ^= 1; // the trailing count of the last record of the first file
    std::string junk = b.image;
    junk.insert(b.at[2].first, "no entry of a tape at all");
    std::string gz = pack::packed("gzip", b.image);
    std::string crc = gz;
    crc[crc.size() - 6] = static_cast<char>(crc[crc.size() - 6] ^ 0x10);
    std::vector<std::pair<std::string, std::string>> images = {
        {"flipped", flipped},
        {"junk", junk},
        {"cut", b.image.substr(0, b.at[4].first + 600)},
        {"marks", b.image.substr(0, b.at[3].second)}, // no tape mark after the last file
        {"orphans", img::record(pattern(40)) + img::record(pattern(14)) + img::mark() + b.image},
        {"long",
         build({{"long", "dat", 1, 2, 0233, 28354, {pattern(9000), pattern(20)}}}, BARE).image},
        {"tpc", build(wants(), TPC).image.substr(0, b.at[3].first)},
        {"crc.gz", crc},
        {"cut.gz", gz.substr(0, gz.size() / 2)},
    };
    for (const char *name : {"simh_dos11.tap", "simh_padded.tap", "dos11_magtape.tap"}) {
        fs::path p = fs::path(KELMOR_FIXTURES) / name;
        if (fs::exists(p))
            images.emplace_back(name, getfile(p));
        else
            std::cout << "the real tape " << p << " is not there: not read\n";
    }
    for (const auto &[name, image] : images) {
        for (bool salvage : {false, true}) {
            SCOPED_TRACE(name + (salvage ? " with --salvage" : ""));
            TempDir dir;
            putfile(dir / "t.tap", image);
            fs::create_directory(dir / "out");
            std::vector<std::string> words = {"--all-owners", "--long-names", "--json",
                                              "--quiet",      "-f",           "../t.tap"};
            if (salvage)
                words.emplace_back("--salvage");
            Result k = runkelmor(words, dir / "out");
            kelmor::settings s;
            s.salvage = salvage;
            s.long_names = true;
            Opened o;
            o.im = kelmor::imgopen((dir / "t.tap").c_str(), s);
            ASSERT_NE(o.im, nullptr);
            Read r = events(o.im);
            EXPECT_EQ(r.status, k.status) << k.err;
            // Each file's line, in order: its bytes are what kelmor extracted.
            std::vector<std::string> lines;
            for (std::size_t at = 0, nl = 0; (nl = k.out.find('\n', at)) != std::string::npos;
                 at = nl + 1)
                if (jsonval(k.out.substr(at, nl - at), "type") == "file")
                    lines.push_back(k.out.substr(at, nl - at));
            ASSERT_EQ(lines.size(), r.files.size()) << k.out;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                const Got &g = r.files[i];
                std::string path = std::to_string(g.f.proj) + "," + std::to_string(g.f.prog) + "/" +
                                   g.f.name + "." + g.f.type;
                SCOPED_TRACE(path);
                EXPECT_EQ(jsonval(lines[i], "file"), path);
                EXPECT_EQ(getfile(dir / "out" / path), g.bytes);
                EXPECT_EQ(jsonval(lines[i], "records"), std::to_string(g.f.records));
                EXPECT_EQ(jsonval(lines[i], "offset"), std::to_string(g.f.offset));
                bool dmg = g.f.damaged;
                for (const Msg &m : r.msgs)
                    dmg = dmg || (m.from < m.to && m.from < g.f.end && g.f.offset < m.to);
                bool cut = k.err.find(path + ": record ") != std::string::npos; // a long one
                EXPECT_EQ(jsonval(lines[i], "damaged") == "true" || cut, dmg);
            }
            for (const Msg &m : r.msgs) {
                if (m.from < m.to || m.text.find("only its first 8192") != std::string::npos)
                    continue; // told by kelmor with the files it names
                bool told = k.err.find("kelmor: ../t.tap: " + m.text + "\n") != std::string::npos ||
                            k.err.find("kelmor: " + m.text + "\n") != std::string::npos;
                EXPECT_TRUE(told) << m.text << "\n" << k.err;
            }
            // imgfile and imgread give the same bytes.
            Opened p;
            p.im = kelmor::imgopen((dir / "t.tap").c_str(), s);
            std::vector<Got> v = files(p.im, 4096);
            ASSERT_EQ(v.size(), r.files.size());
            for (std::size_t i = 0; i < v.size(); ++i) {
                EXPECT_EQ(v[i].bytes, r.files[i].bytes);
                EXPECT_EQ(v[i].f.damaged, r.files[i].f.damaged);
            }
        }
    }
}

} // namespace
