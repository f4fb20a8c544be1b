// kelmor-mount: tapes mounted for real and read through ordinary system calls, against what
// kelmor --all-owners extracts from the same tapes.  Every mount is unmounted, and its process
// waited for, at the end of its test, whatever happened in it.
#include "kelmor.h"
#include "packimg.h"
#include "runbin.h"
#include "tapeimg.h"
#include "volimg.h"
#include "walk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

#include <dirent.h>
#include <sys/xattr.h>

namespace {

const fs::path FIX = KELMOR_FIXTURES;

// fusermount3's path, or empty where it is not installed.
std::string fusermount()
{
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(dirs, d, ':');)
        if (access((fs::path(d) / "fusermount3").c_str(), X_OK) == 0)
            return (fs::path(d) / "fusermount3").string();
    return {};
}

#define NEED_FUSE()                                                                                \
    do {                                                                                           \
        if (access("/dev/fuse", R_OK | W_OK) != 0 || fusermount().empty())                         \
            GTEST_SKIP() << "no /dev/fuse or no fusermount3 (package fuse3): mounts are not "      \
                            "tested here";                                                         \
    } while (0)

// True when something is mounted on dir.
bool mounted(const fs::path &dir)
{
    std::ifstream f("/proc/self/mountinfo");
    for (std::string line; std::getline(f, line);) {
        std::istringstream w(line);
        std::string id, parent, dev, root, point;
        w >> id >> parent >> dev >> root >> point;
        if (point == dir.string())
            return true;
    }
    return false;
}

// The mount options of the file system on dir, as the kernel shows them.
std::string mountopts(const fs::path &dir)
{
    std::ifstream f("/proc/self/mounts");
    for (std::string line; std::getline(f, line);) {
        std::istringstream w(line);
        std::string src, point, type, opts;
        w >> src >> point >> type >> opts;
        if (point == dir.string())
            return opts;
    }
    return {};
}

int unmount(const fs::path &dir)
{
    return runprog(fusermount(), {"-u", dir.string()}, "/").status;
}

// Waits up to 20 seconds for pid to end; its exit status, or -1 where it does not.
int reap(pid_t pid)
{
    for (int i = 0; i < 2000; ++i) {
        int ws = 0;
        pid_t k = waitpid(pid, &ws, WNOHANG);
        if (k == pid)
            return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        if (k < 0)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// What a mount is given beyond its words: as its standard input, bytes on a pipe or a file from
// one of its bytes on (else /dev/null), and where not empty its $TMPDIR.
struct Feed {
    const std::string *pipe = nullptr;
    std::string file;
    off_t at = 0;
    std::string tmpdir;
};

// kelmor-mount in the foreground, as a child of the test, with the image named (or given as
// standard input); ready once the mount point shows a mount.  The destructor unmounts it and
// waits for the child, also after a failed test.
class Mount
{
  public:
    Mount(const fs::path &dir, std::vector<std::string> args, const Feed &feed = {})
        : dir_(dir), errp_(fs::path(dir).concat(".err"))
    {
        fs::create_directories(dir);
        int fds[2] = {-1, -1};
        if (feed.pipe != nullptr && pipe(fds) != 0)
            return;
        args.insert(args.begin(), "-f");
        args.push_back(dir.string());
        std::vector<char *> argv;
        std::string prog = KELMOR_MOUNT;
        argv.push_back(prog.data());
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        for (char **e = environ; *e != nullptr; ++e)
            if (feed.tmpdir.empty() || std::strncmp(*e, "TMPDIR=", 7) != 0)
                env.emplace_back(*e);
        if (!feed.tmpdir.empty())
            env.push_back("TMPDIR=" + feed.tmpdir);
        std::vector<char *> envp;
        for (auto &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const char *infile = feed.file.empty() ? "/dev/null" : feed.file.c_str();
        pid_ = fork();
        if (pid_ == 0) {
            int err = open(errp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int in = feed.pipe != nullptr ? fds[0] : open(infile, O_RDONLY);
            if (err < 0 || in < 0 || (feed.at > 0 && lseek(in, feed.at, SEEK_SET) < 0) ||
                dup2(err, 2) < 0 || dup2(in, 0) < 0)
                _exit(126);
            if (feed.pipe != nullptr)
                close(fds[1]);
            execve(prog.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        if (feed.pipe != nullptr) {
            close(fds[0]);
            for (std::size_t done = 0; done < feed.pipe->size();) {
                ssize_t k = write(fds[1], feed.pipe->data() + done, feed.pipe->size() - done);
                if (k <= 0)
                    break;
                done += static_cast<std::size_t>(k);
            }
            close(fds[1]);
        }
        for (int i = 0; i < 2000 && pid_ > 0; ++i) {
            if (mounted(dir_)) {
                up_ = true;
                return;
            }
            int ws = 0;
            if (waitpid(pid_, &ws, WNOHANG) == pid_) { // it ended without mounting
                status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    Mount(const Mount &) = delete;
    Mount &operator=(const Mount &) = delete;
    ~Mount()
    {
        end();
    }

    // Unmounts it and waits for its process; the exit status.
    int end()
    {
        if (pid_ > 0) {
            if (mounted(dir_))
                unmount(dir_);
            status_ = reap(pid_);
            if (status_ < 0) { // it hangs: end it, and the mount with it
                kill(pid_, SIGKILL);
                status_ = reap(pid_);
                runprog(fusermount(), {"-u", "-z", dir_.string()}, "/");
            }
            pid_ = -1;
        }
        return status_;
    }
    bool up() const
    {
        return up_;
    }
    // Sends it sig, and goes on.
    void signal(int sig) const
    {
        if (pid_ > 0)
            kill(pid_, sig);
    }
    // It runs, and has not ended (its status is left to be waited for).
    bool running() const
    {
        siginfo_t si = {};
        return pid_ > 0 &&
               waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               si.si_pid == 0;
    }
    // Sends it sig and waits for it to end; its exit status.
    int stop(int sig)
    {
        if (pid_ > 0) {
            kill(pid_, sig);
            status_ = reap(pid_);
            pid_ = status_ < 0 ? pid_ : -1;
        }
        return end();
    }
    // What it said on standard error, but the line that every mount in the foreground says
    // once it is mounted, which said() keeps.
    std::string err() const
    {
        return std::regex_replace(said(),
                                  std::regex("kelmor-mount: [^\n]*: mounted on [^\n]*; "
                                             "serving it in the foreground [^\n]*\n"),
                                  "");
    }
    std::string said() const
    {
        return getfile(errp_);
    }

  private:
    fs::path dir_;
    fs::path errp_;
    pid_t pid_ = -1;
    bool up_ = false;
    int status_ = -1;
};

// What a tree holds: for each path below its root, the bytes (or "/" for a directory), the mode
// and the modification time.
struct Ent {
    std::string bytes;
    mode_t mode;
    time_t mtime;
    bool operator==(const Ent &) const = default;
};
using Tree = std::map<std::string, Ent>;

Tree tree(const fs::path &root)
{
    Tree t;
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        struct stat st = {};
        EXPECT_EQ(lstat(e.path().c_str(), &st), 0) << e.path();
        std::string rel = fs::relative(e.path(), root).string();
        bool dir = S_ISDIR(st.st_mode);
        std::string bytes = dir ? "/" : getfile(e.path());
        if (!dir) {
            EXPECT_EQ(static_cast<std::size_t>(st.st_size), bytes.size()) << rel;
        }
        t[rel] = {bytes, st.st_mode, dir ? 0 : st.st_mtime}; // a directory's is its own
    }
    return t;
}

// A mounted tree as extraction would write it: of the files of one name, NAME.TYP, NAME.TYP;2
// ..., the last, under NAME.TYP.
Tree latest(const Tree &t)
{
    Tree l;
    for (const auto &[name, e] : t) // in the order of their numbers: ;2 before ;3
        l[name.substr(0, name.rfind(';'))] = e;
    return l;
}

// The tree kelmor --all-owners extracts, with the words of a mode, and the modes a mount gives;
// *status gets kelmor's exit status.
Tree extracted(const TempDir &tmp, const fs::path &img, const std::vector<std::string> &words,
               int *status = nullptr)
{
    fs::path x = tmp / "x";
    fs::remove_all(x);
    fs::create_directory(x);
    std::vector<std::string> args = {"--all-owners", "--quiet", "-f", fs::absolute(img).string()};
    args.insert(args.end(), words.begin(), words.end());
    Result r = runkelmor(args, x);
    EXPECT_LE(r.status, 1) << r.err;
    if (status != nullptr)
        *status = r.status;
    Tree t = tree(x);
    for (auto &[name, e] : t)
        e.mode = e.bytes == "/" ? S_IFDIR | 0555 : S_IFREG | 0444;
    return t;
}

// A tree without the times of files that have no date on the tape, those since the test began:
// two mounts, or a mount and an extraction, may fall in different seconds.
Tree dated(Tree t, time_t since)
{
    for (auto &[name, e] : t)
        e.mtime = e.mtime >= since ? 0 : e.mtime;
    return t;
}

std::string show(const Tree &t)
{
    std::string s;
    for (const auto &[name, e] : t)
        s += name + " " + std::to_string(e.bytes == "/" ? 0 : e.bytes.size()) + " " +
             std::to_string(e.mtime) + "\n";
    return s;
}

// A mount of each fixture tape, in each mode, holds what extraction writes: the same names,
// bytes, sizes and times.
TEST(Mount, FixturesAsExtracted)
{
    NEED_FUSE();
    if (!fs::exists(FIX / "simh_dos11.tap"))
        GTEST_SKIP() << "no ../shared/fixtures beside the repository";
    const std::vector<std::vector<std::string>> modes = {{},
                                                         {"--long-names"},
                                                         {"--text"},
                                                         {"--long-names", "--text=MAC,b"},
                                                         {"--text=auto"},
                                                         {"--name=*.mac"}};
    for (const char *tape : {"dos11_magtape.tap", "simh_dos11.tap", "simh_padded.tap"}) {
        for (const auto &mode : modes) {
            TempDir tmp;
            int st = 0;
            Tree want = extracted(tmp, FIX / tape, mode, &st);
            std::vector<std::string> args = mode;
            args.push_back((FIX / tape).string());
            Mount m(tmp / "m", args);
            ASSERT_TRUE(m.up()) << m.err();
            Tree all = tree(tmp / "m");
            Tree got = latest(all);
            EXPECT_EQ(show(got), show(want)) << tape << " " << testing::PrintToString(mode);
            EXPECT_TRUE(got == want) << tape << " " << testing::PrintToString(mode);
            // Extraction loses the earlier of two files of one name; the mount loses nothing.
            EXPECT_EQ(m.end(), all.size() != got.size() ? 0 : st) << m.err();
        }
    }
}

// The lines of standard error as kelmor-mount says them, where kelmor said them.
std::string asmount(const std::string &err)
{
    return std::regex_replace(err, std::regex("^kelmor: ", std::regex::multiline),
                              "kelmor-mount: ");
}

// The line that tells a copy of the image into dir.
std::string copied(const std::string &image, const std::string &how, const fs::path &dir,
                   std::size_t bytes)
{
    return "kelmor-mount: " + image + ": " + how + " into an unlinked temporary file in " +
           dir.string() + " (" + std::to_string(bytes) + " bytes)\n";
}

// A tape of two owners, with dates, a clash and a file larger than the blocks that images are
// read and decompressed in.
std::string packtape()
{
    using namespace img;
    return file("a", "b", 1, 2, "first a.b\r\n") + header9("prog", "sav", 1, 1, 0233, 28355) +
           record(pattern(700)) + mark() + file("big", "bin", 3, 4, pattern(300000)) +
           file("a", "b", 1, 2, "second a.b\r\n") + mark();
}

// A compressed image, an archive's file and a TPC image mount as the plain tape extracts, from a
// file or a pipe; what is decompressed goes into $TMPDIR, where no name of it is seen.
TEST(Mount, PackedAsThePlainTapeExtracts)
{
    NEED_FUSE();
    TempDir tmp;
    const std::string tape = packtape();
    putfile(tmp / "t.tap", tape);
    const Tree want = extracted(tmp, tmp / "t.tap", {});
    struct Way {
        std::string name;
        std::string bytes;
        std::vector<std::string> args;
        std::string how; // what the line of the copy says, or "" for none
        std::size_t size;
        bool piped = false;
    };
    const std::string tpc = img::totpc(tape);
    const std::string zip2 =
        pack::packed("zip", "", {{"other.tap", img::record("x")}, {"dir/t.tap", tape}});
    std::vector<Way> ways = {
        {"zip", pack::packed("zip", "", {{"t.tap", tape}}), {}, "in zip: unpacked", tape.size()},
        {"member", zip2, {"--member=dir/t.tap"}, "in zip: unpacked", tape.size()},
        {"tpc", tpc, {}, "", 0},
        {"tpc.xz", pack::packed("xz", tpc), {}, "in xz: unpacked", tpc.size()},
        {"gzip-piped", pack::packed("gzip", tape), {}, "in gzip: unpacked", tape.size(), true},
        {"zip-piped", zip2, {"--member=dir/t.tap"}, "in zip: unpacked", tape.size(), true},
    };
    for (const std::string &f : pack::FILTERS)
        ways.push_back({f, pack::packed(f, tape), {}, "in " + f + ": unpacked", tape.size()});
    for (const Way &w : ways) {
        SCOPED_TRACE(w.name);
        fs::path img = tmp / ("t." + w.name);
        fs::path td = tmp / ("tmp." + w.name);
        fs::create_directory(td);
        putfile(img, w.bytes);
        std::vector<std::string> args = w.args;
        args.push_back(w.piped ? "-" : img.string());
        Feed feed;
        feed.pipe = w.piped ? &w.bytes : nullptr;
        feed.tmpdir = td;
        Mount m(tmp / ("m." + w.name), args, feed);
        ASSERT_TRUE(m.up()) << m.err();
        Tree got = latest(tree(tmp / ("m." + w.name)));
        EXPECT_EQ(show(got), show(want));
        EXPECT_TRUE(got == want);
        EXPECT_TRUE(fs::is_empty(td));
        EXPECT_EQ(m.err(), w.how.empty() ? ""
                                         : copied(w.piped ? "standard input" : img.string(), w.how,
                                                  td, w.size));
        EXPECT_EQ(m.end(), 0);
    }

    // Standard input that is a file read in part: the image begins where it stands.
    putfile(tmp / "at8.gz", "12345678" + pack::packed("gzip", tape));
    putfile(tmp / "at8.tap", "12345678" + tape);
    for (const char *name : {"at8.gz", "at8.tap"}) {
        Feed feed;
        feed.file = (tmp / name).string();
        feed.at = 8;
        Mount m(tmp / "m8", {"-"}, feed);
        ASSERT_TRUE(m.up()) << m.err();
        EXPECT_TRUE(latest(tree(tmp / "m8")) == want) << name;
        EXPECT_NE(m.err().find(name == std::string("at8.gz") ? "standard input: in gzip: unpacked"
                                                             : "standard input: read from byte 8 "
                                                               "on: copied"),
                  std::string::npos)
            << m.err();
    }
}

// What kelmor refuses to read, kelmor-mount refuses to mount, in kelmor's words, with nothing
// mounted: a --member that chooses nothing, or of what is no archive, no tape.
TEST(Mount, RefusedAsKelmorRefusesIt)
{
    TempDir tmp;
    const std::string tape = packtape();
    const std::string zip2 =
        pack::packed("zip", "", {{"other.tap", img::record("x")}, {"dir/t.tap", tape}});
    struct Case {
        const char *name;
        std::string bytes;
        std::vector<std::string> args;
    };
    std::vector<Case> cases = {
        {"none.zip", zip2, {"--member=t.tap"}},
        {"none.tgz",
         pack::packed("ustar", "gzip", {{"a.tap", tape}, {"b.tap", tape}}),
         {"--member=c*"}},
        {"plain.tap", tape, {"--member=t.tap"}},
        {"gz.tap", pack::packed("gzip", tape), {"--member=t.tap"}},
        {"passwd", "root:x:0:0:root:/root:/bin/bash\n", {}},
        {"text.bz2", pack::packed("bzip2", "root:x:0:0:root:/root:/bin/bash\n"), {}},
    };
    const std::string lzop = std::string("\x89LZO\0\r\n\x1a\n", 9) + std::string(100, 'x');
    bool can = true;
    packof(reinterpret_cast<const unsigned char *>(lzop.data()), lzop.size(), &can);
    if (!can)
        cases.push_back({"t.lzo", lzop, {}});
    fs::create_directory(tmp / "d");
    for (const Case &c : cases) {
        putfile(tmp / c.name, c.bytes);
        std::vector<std::string> words = c.args;
        words.insert(words.end(), {"--quiet", "--all-owners", "-f", c.name});
        Result k = runkelmor(words, tmp.path());
        EXPECT_EQ(k.status, 2) << c.name;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {c.name, (tmp / "d").string()});
        Result r = runprog(KELMOR_MOUNT, args, tmp.path());
        EXPECT_EQ(r.status, 2) << c.name;
        EXPECT_EQ(r.err, asmount(k.err)) << c.name;
        EXPECT_FALSE(mounted(tmp / "d"));
    }
}

// A check of the packing that fails is told before the tape is served, naming its files, as
// kelmor tells it; the bytes are shown as they came (status 1): a gzip member's, and a zstd
// frame's as the zstd program writes it, which fails once all of its bytes are out.
TEST(Mount, FailedCheckTold)
{
    NEED_FUSE();
    TempDir tmp;
    const std::string tape = img::file("a", "txt", 1, 2, "first") + img::mark();
    std::string gz = pack::packed("gzip", tape);
    gz[gz.size() - 6] = static_cast<char>(gz[gz.size() - 6] ^ 0x01);
    std::string zst = pack::zstdframe(tape);
    zst.back() = static_cast<char>(zst.back() ^ 0x01);
    for (const auto &[name, bytes, why] :
         {std::tuple{"t.gz", gz, "gzip: incorrect data check"},
          std::tuple{"t.zst", zst, "zstd: Restored data doesn't match checksum"}}) {
        SCOPED_TRACE(name);
        putfile(tmp / name, bytes);
        Result k = runkelmor({"--quiet", "-f", (tmp / name).string()}, tmp.path());
        EXPECT_EQ(k.status, 1);
        Feed feed;
        feed.tmpdir = tmp.path();
        Mount m(tmp / "m", {(tmp / name).string()}, feed);
        ASSERT_TRUE(m.up()) << m.err();
        std::string err = m.err();
        EXPECT_EQ(err.substr(err.find('\n') + 1), asmount(k.err));
        EXPECT_NE(err.find(std::string(why) + ": the bytes of 1,2/a.txt may be wrong"),
                  std::string::npos)
            << err;
        EXPECT_EQ(getfile(tmp / "m/1,2/a.txt").substr(0, 5), "first");
        EXPECT_EQ(m.end(), 1);
    }
}

// An archive of several tapes is mounted as kelmor --all-members extracts it: each tape's tree
// in a directory named for its file without the archive's directories (NAME;2 where two
// agree), a file that is no tape passed over, from a file or a pipe; --member chooses as for
// kelmor.  An archive of one tape shows its tree at the top, as ever.
TEST(Mount, ArchiveOfTapes)
{
    NEED_FUSE();
    TempDir tmp;
    const std::string a = img::file("a", "txt", 1, 2, "first") + img::mark();
    const std::string b = img::file("b", "txt", 3, 4, "second") + img::mark();
    const std::string c = img::file("c", "mac", 1, 2, "third") + img::mark();
    struct Case {
        const char *name;
        std::string bytes;
        std::vector<std::string> args;
        std::vector<std::string> words; // of kelmor, for the tree it extracts
        bool piped;
    };
    const std::string three = pack::packed(
        "ustar", "gzip", {{"t/a.tap", a}, {"u/a.tap", b}, {"notes.txt", "hello\n"}, {"c.tap", c}});
    const Case cases[] = {
        {"one.zip", pack::packed("zip", "", {{"a.tap", a}}), {}, {}, false},
        {"two.zip",
         pack::packed("zip", "", {{"a.tap", a}, {"dir/b.tap", b}}),
         {},
         {"--all-members"},
         false},
        {"three.tgz", three, {}, {"--all-members"}, false},
        {"three-piped.tgz", three, {}, {"--all-members"}, true},
        {"chosen.tar",
         pack::packed("ustar", "", {{"a.tap", a}, {"b.tap", b}, {"c.tap", c}}),
         {"--member=[ab].tap"},
         {"--all-members", "--member=[ab].tap"},
         false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        fs::path img = tmp / k.name;
        putfile(img, k.bytes);
        Tree want = extracted(tmp, img, k.words);
        std::vector<std::string> args = k.args;
        args.push_back(k.piped ? "-" : img.string());
        Feed feed;
        feed.pipe = k.piped ? &k.bytes : nullptr;
        feed.tmpdir = tmp.path();
        Mount m(tmp / "m", args, feed);
        ASSERT_TRUE(m.up()) << m.err();
        EXPECT_EQ(show(tree(tmp / "m")), show(want));
        EXPECT_TRUE(tree(tmp / "m") == want);
        EXPECT_EQ(m.end(), 0);
    }
}

// A tape of files of noise, larger than the blocks libarchive decompresses at a time.
std::string noisetape()
{
    std::mt19937 rng(23);
    std::string t;
    for (int f = 0; f < 40; ++f) {
        t += img::header9("f" + std::to_string(f), "dat", 1, 2, 0233, 28300 + f);
        for (int r = 0; r < 10; ++r) {
            std::string b(1 + (f * 37 + r * 101) % 3000, '\0');
            for (char &c : b)
                c = static_cast<char>(rng());
            t += img::record(b);
        }
        t += img::mark();
    }
    return t + img::mark();
}

// A compressed stream that breaks off: what was decompressed before the break is mounted, as
// kelmor extracts it, and the break is told where the tape comes to it, in libarchive's words;
// where nothing could be decompressed, nothing is mounted.
TEST(Mount, DamagedStream)
{
    NEED_FUSE();
    TempDir tmp;
    const std::string gz = pack::packed("gzip", noisetape());
    putfile(tmp / "cut.gz", gz.substr(0, gz.size() / 2));
    Tree want = extracted(tmp, tmp / "cut.gz", {});
    ASSERT_GT(want.size(), 5U);
    const std::string cut = (tmp / "cut.gz").string();
    Result k = runkelmor({"--quiet", "-f", cut}, tmp.path());
    ASSERT_EQ(k.status, 1);
    ASSERT_NE(k.err.find(": cannot decompress: truncated gzip input\n"), std::string::npos)
        << k.err;
    Feed feed;
    feed.tmpdir = tmp.path();
    Mount m(tmp / "m", {cut}, feed);
    ASSERT_TRUE(m.up()) << m.err();
    EXPECT_TRUE(latest(tree(tmp / "m")) == want) << show(tree(tmp / "m")) << show(want);
    std::string err = m.err();
    std::string first = err.substr(0, err.find('\n') + 1);
    EXPECT_EQ(first.rfind("kelmor-mount: " + cut +
                              ": in gzip: unpacked into an unlinked "
                              "temporary file in " +
                              tmp.path().string() + " (",
                          0),
              0U)
        << err;
    EXPECT_EQ(err.substr(first.size()), asmount(k.err));
    EXPECT_EQ(m.end(), 1);

    // Where nothing decompresses before the cut, nothing is mounted.
    fs::create_directory(tmp / "d");
    putfile(tmp / "short.gz", gz.substr(0, 20));
    Result r = runprog(KELMOR_MOUNT, {"short.gz", (tmp / "d").string()}, tmp.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kelmor-mount: short.gz: cannot decompress: truncated gzip input\n");
    EXPECT_FALSE(mounted(tmp / "d"));
}

// A layout forced reads the image in it, whatever it is, as kelmor reads it so.
TEST(Mount, FormatForced)
{
    NEED_FUSE();
    TempDir tmp;
    const std::string tape = packtape();
    putfile(tmp / "t.tap", tape);
    putfile(tmp / "t.tpc", img::totpc(tape));
    struct Case {
        const char *image;
        const char *format;
    };
    for (const Case &c : {Case{"t.tap", "--format=tpc"}, Case{"t.tpc", "--format=simh"},
                          Case{"t.tpc", "--format=tpc"}, Case{"t.tap", "--format=auto"}}) {
        SCOPED_TRACE(std::string(c.image) + " " + c.format);
        const std::string img = (tmp / c.image).string();
        time_t since = time(nullptr);
        int st = 0;
        Tree want = dated(extracted(tmp, img, {c.format}, &st), since);
        Result k = runkelmor({"--quiet", c.format, "-f", img}, tmp.path());
        Mount m(tmp / "m", {c.format, img});
        ASSERT_TRUE(m.up()) << m.err();
        Tree all = tree(tmp / "m");
        Tree got = dated(latest(all), since);
        EXPECT_TRUE(got == want) << show(got) << show(want);
        // What kelmor tells of the records, but for its word of --salvage, which the mount lacks.
        std::istringstream lines(std::regex_replace(
            asmount(k.err), std::regex(" \\(--salvage [^)]*\\)$", std::regex::multiline), ""));
        for (std::string line; std::getline(lines, line);) {
            if (line.find(": record ") != std::string::npos) {
                EXPECT_NE(m.err().find(line + "\n"), std::string::npos) << line << "\n" << m.err();
            }
        }
        EXPECT_EQ(m.end(), all.size() != got.size() ? 0 : st) << "a clash loses nothing here";
    }
    Result r = runprog(KELMOR_MOUNT, {"--format=tap", "t.tap", "m"}, tmp.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kelmor-mount: --format: 'tap' is not a layout or a medium: auto, simh, "
                     "tpc, rf11, rk05, rp03, rk06, rk07, rl01, rl02, rx01, rx02, tu58, dectape "
                     "(see kelmor-mount --help)\n");
}

// One tape with all that a mount shows beside plain files.
std::string oddtape()
{
    using namespace img;
    std::string t;
    t += record("orphan one") + record("orphan two") + mark(); // no header owns these
    t += record(pattern(100)) + mark();
    t += file("a", "b", 1, 2, "first a.b\r\n") + file("c", "d", 1, 2, "c.d\r\n");
    t += file("a", "b", 1, 2, "second a.b\r\n");
    t += file("a", "b", 3, 4, "a.b of [3,4]\r\n");
    t += file("a", "b", 1, 2, "third a.b\r\n");
    t += header("", "", 1, 2) + record("no name at all") + mark(); // "." is the directory's
    t += header9("nodate", "txt", 1, 2, 0233, 0) + record("undated\r\n") + mark();
    return t + mark();
}

// Two files of an owner with one name both appear, the later as ;2, ;3; data that no header
// owns appear under orphans/, a file for each run of records, named by where it begins.
TEST(Mount, ClashesAndOrphans)
{
    NEED_FUSE();
    TempDir tmp;
    fs::path img = tmp / "odd.tap";
    putfile(img, oddtape());
    Mount m(tmp / "m", {img.string()});
    ASSERT_TRUE(m.up()) << m.err();
    fs::path r = tmp / "m";
    std::vector<std::pair<std::string, std::string>> want = {
        {"orphans/0", "orphan oneorphan two"},
        {"orphans/40", img::pattern(100)},
        {"1,2/a.b", "first a.b\r\n" + std::string(512 - 11, '\0')},
        {"1,2/a.b;2", "second a.b\r\n" + std::string(512 - 12, '\0')},
        {"1,2/a.b;3", "third a.b\r\n" + std::string(512 - 11, '\0')},
        {"1,2/c.d", "c.d\r\n" + std::string(512 - 5, '\0')},
        {"3,4/a.b", "a.b of [3,4]\r\n" + std::string(512 - 14, '\0')},
        {"1,2/.;2", "no name at all"},
        {"1,2/nodate.txt", "undated\r\n"},
    };
    Tree got = tree(r);
    for (const auto &[name, bytes] : want)
        EXPECT_EQ(got[name].bytes, bytes) << name << "\n" << show(got);
    EXPECT_EQ(got.size(), want.size() + 3) << show(got); // and the directories 1,2 3,4 orphans
    struct stat st = {};
    ASSERT_EQ(stat((r / "1,2/nodate.txt").c_str(), &st), 0);
    EXPECT_LE(std::abs(st.st_mtime - time(nullptr)), 60) << "no date: the time of mounting";

    // The latest of the clashing files is the one extraction keeps.
    Tree x = extracted(tmp, img, {});
    EXPECT_EQ(x["1,2/a.b"].bytes, got["1,2/a.b;3"].bytes);
    EXPECT_EQ(x["1,2/a.b"].mtime, got["1,2/a.b;3"].mtime);

    // Chosen by name: only those files, and no orphans.
    Mount n(tmp / "n", {"--name=A.*", img.string()});
    ASSERT_TRUE(n.up()) << n.err();
    Tree some = tree(tmp / "n");
    EXPECT_EQ(show(some).find("orphans"), std::string::npos) << show(some);
    EXPECT_EQ(some.size(), 6U) << show(some);
    EXPECT_EQ(some["1,2/a.b;2"].bytes, got["1,2/a.b;2"].bytes);

    // Files of one name under owners of one project are no clash; an orphan is all of its
    // record, however long; and a file takes the blocks that hold it, its last one too.
    using namespace img;
    fs::path two = tmp / "two.tap";
    putfile(two, record(pattern(10000)) + file("a", "txt", 1, 2, "A") +
                     file("a", "txt", 1, 3, "B") + header("c", "bin", 1, 2) + record(pattern(100)) +
                     mark() + mark());
    Mount o(tmp / "o", {two.string()});
    ASSERT_TRUE(o.up()) << o.err();
    Tree own = tree(tmp / "o");
    EXPECT_EQ(own.count("1,2/a.txt") + own.count("1,3/a.txt"), 2U) << show(own);
    EXPECT_EQ(own.count("1,3/a.txt;2"), 0U) << show(own);
    EXPECT_EQ(own["orphans/0"].bytes, pattern(10000));
    EXPECT_EQ(own["1,2/c.bin"].bytes, pattern(100));
    ASSERT_EQ(stat((tmp / "o/1,2/c.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_blocks, 1);
    ASSERT_EQ(stat((tmp / "o/1,3/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_blocks, 1);
}

// A tape of irregular records: lengths of 1 to 8192 bytes and one longer than that, in the padded
// layout (as one writer writes a whole image), tape marks within a file, and text with CRs, LFs,
// fill and rubouts wherever they fall, several times the distance between two checkpoints long.
std::string bigtape(std::mt19937 &rng)
{
    using namespace img;
    auto bytes = [&](std::size_t n) {
        static const char text[] = "ab\r\n\r\n\0\x7f\r\rxyz\n";
        std::string s(n, '\0');
        for (char &c : s)
            c = rng() % 4 == 0 ? static_cast<char>(rng()) : text[rng() % (sizeof text - 1)];
        return s;
    };
    std::string t = header("big", "bin", 1, 2);
    for (int i = 0; i < 400; ++i) {
        std::size_t n = i % 50 == 7 ? 512 : 1 + rng() % 8192;
        t += padrec(bytes(n), i % 3 == 0 ? 'F' : '\0');
        for (int k = 0; k < 30 && i % 40 == 5; ++k) // a run of equal records
            t += record(bytes(512));
        if (i % 97 == 3)
            t += mark();
    }
    t += record(bytes(9000)) + mark(); // cut to 8192, as extraction cuts it
    t += header("text", "txt", 1, 2);
    for (int i = 0; i < 200; ++i)
        t += padrec(bytes(i % 2 == 0 ? 4096 : 1 + rng() % 8192), 'F');
    t += padrec("last\r", '\0') + mark() + mark();
    return t;
}

// Reads count ranges of a file at random, with several lengths, against the bytes extracted.
void randread(const fs::path &file, const std::string &want, unsigned seed, int count)
{
    std::mt19937 rng(seed);
    int fd = open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << file;
    std::string buf(300000, '\0');
    for (int i = 0; i < count; ++i) {
        std::size_t off = rng() % (want.size() + 100);
        std::size_t len = std::vector<std::size_t>{1, 7, 4096, 65536, 200000}[rng() % 5];
        ssize_t k = pread(fd, buf.data(), len, static_cast<off_t>(off));
        std::string exp = off < want.size() ? want.substr(off, len) : "";
        ASSERT_EQ(k, static_cast<ssize_t>(exp.size())) << file << " at " << off << "+" << len;
        ASSERT_EQ(buf.substr(0, exp.size()), exp) << file << " at " << off << "+" << len;
    }
    close(fd);
}

TEST(Mount, RandomReads)
{
    NEED_FUSE();
    TempDir tmp;
    std::mt19937 rng(27);
    fs::path img = tmp / "big.tap";
    putfile(img, bigtape(rng));
    for (const std::vector<std::string> &mode :
         {std::vector<std::string>{}, std::vector<std::string>{"--text=txt"},
          std::vector<std::string>{"--text=auto"}}) {
        Tree x = extracted(tmp, img, mode);
        std::vector<std::string> args = mode;
        args.push_back(img.string());
        Mount m(tmp / "m", args);
        ASSERT_TRUE(m.up()) << m.err();
        EXPECT_NE(m.err().find("only its first 8192 are shown"), std::string::npos) << m.err();
        for (const char *name : {"1,2/big.bin", "1,2/text.txt"}) {
            const std::string &want = x[name].bytes;
            ASSERT_GT(want.size(), 500000U) << name;
            EXPECT_EQ(fs::file_size(tmp / "m" / name), want.size()) << name;
            randread(tmp / "m" / name, want, 1, 400);
            EXPECT_EQ(getfile(tmp / "m" / name), want) << name;
        }
        EXPECT_EQ(m.end(), 1) << "a record longer than 8192 bytes lost its end";
    }
}

// Several processes read at once, each its own places.
TEST(Mount, ReadersAtOnce)
{
    NEED_FUSE();
    TempDir tmp;
    std::mt19937 rng(5);
    fs::path img = tmp / "big.tap";
    putfile(img, bigtape(rng));
    Tree x = extracted(tmp, img, {"--text=txt"});
    Mount m(tmp / "m", {"--text=txt", img.string()});
    ASSERT_TRUE(m.up()) << m.err();
    std::vector<pid_t> kids;
    for (unsigned i = 0; i < 8; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            const char *name = i % 2 == 0 ? "1,2/big.bin" : "1,2/text.txt";
            randread(tmp / "m" / name, x[name].bytes, 100 + i, 300);
            _exit(testing::Test::HasFailure() ? 1 : 0);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids)
        EXPECT_EQ(reap(pid), 0);
}

// Nothing changes a mounted tape: every call that would answers EROFS, and the tree stays.
TEST(Mount, ReadOnly)
{
    NEED_FUSE();
    TempDir tmp;
    fs::path img = tmp / "odd.tap";
    putfile(img, oddtape());
    Mount m(tmp / "m", {img.string()});
    ASSERT_TRUE(m.up()) << m.err();
    fs::path r = tmp / "m";
    Tree before = tree(r);
    std::string f = (r / "1,2/c.d").string();
    std::string d = (r / "1,2").string();
    std::string n = (r / "1,2/new").string();
    struct Try {
        const char *what;
        int (*call)(const std::string &, const std::string &, const std::string &);
    };
    const Try tries[] = {
        {"open for writing", [](auto &f, auto &, auto &) { return open(f.c_str(), O_WRONLY); }},
        {"open to read and write", [](auto &f, auto &, auto &) { return open(f.c_str(), O_RDWR); }},
        {"truncate on open",
         [](auto &f, auto &, auto &) { return open(f.c_str(), O_RDONLY | O_TRUNC); }},
        {"create",
         [](auto &, auto &, auto &n) { return open(n.c_str(), O_CREAT | O_WRONLY, 0644); }},
        {"mkdir", [](auto &, auto &, auto &n) { return mkdir(n.c_str(), 0755); }},
        {"rmdir", [](auto &, auto &d, auto &) { return rmdir(d.c_str()); }},
        {"unlink", [](auto &f, auto &, auto &) { return unlink(f.c_str()); }},
        {"rename", [](auto &f, auto &, auto &n) { return rename(f.c_str(), n.c_str()); }},
        {"link", [](auto &f, auto &, auto &n) { return link(f.c_str(), n.c_str()); }},
        {"symlink", [](auto &f, auto &, auto &n) { return symlink(f.c_str(), n.c_str()); }},
        {"mknod", [](auto &, auto &, auto &n) { return mknod(n.c_str(), S_IFIFO | 0644, 0); }},
        {"truncate", [](auto &f, auto &, auto &) { return truncate(f.c_str(), 0); }},
        {"chmod", [](auto &f, auto &, auto &) { return chmod(f.c_str(), 0666); }},
        {"chown", [](auto &f, auto &, auto &) { return chown(f.c_str(), 1, 1); }},
        {"utimes",
         [](auto &f, auto &, auto &) { return utimensat(AT_FDCWD, f.c_str(), nullptr, 0); }},
        {"setxattr",
         [](auto &f, auto &, auto &) { return setxattr(f.c_str(), "user.x", "1", 1, 0); }},
    };
    for (const Try &t : tries) {
        errno = 0;
        int k = t.call(f, d, n);
        EXPECT_EQ(k, -1) << t.what;
        EXPECT_EQ(errno, EROFS) << t.what << ": " << std::strerror(errno);
        if (k >= 0)
            close(k);
    }
    // The writer tells a read-only target as a target it may not write: status 2.
    putfile(tmp / "b.txt", "B\n");
    Result w = runprog(KELMOR_MKTAPE, {"-o", f, "b.txt"}, tmp.path());
    EXPECT_EQ(w.status, 2);
    EXPECT_EQ(w.err, "kelmor-mktape: " + f + ": cannot open for writing: Read-only file system\n");
    EXPECT_TRUE(tree(r) == before);
    EXPECT_NE(mountopts(r).find("ro"), std::string::npos);
    EXPECT_EQ(mountopts(r).find("allow_other"), std::string::npos) << "never by default";
}

// The tape ends where a broken record stands, as extraction ends there, and it is told; what
// came before is all there.
TEST(Mount, BrokenRecordEndsTheTape)
{
    NEED_FUSE();
    TempDir tmp;
    using namespace img;
    std::string t = file("one", "txt", 1, 2, "one\r\n") + header("two", "txt", 1, 2) +
                    record("two") + cnt(4) + "1234" + cnt(6) + file("three", "txt", 1, 2, "x");
    fs::path img = tmp / "broken.tap";
    putfile(img, t);
    Tree want = extracted(tmp, img, {});
    Mount m(tmp / "m", {img.string()});
    ASSERT_TRUE(m.up()) << m.err();
    EXPECT_TRUE(tree(tmp / "m") == want) << show(tree(tmp / "m")) << show(want);
    EXPECT_NE(m.err().find("broken.tap: record 6 at byte "), std::string::npos) << m.err();
    EXPECT_NE(m.err().find("trailing count 6 differs from leading count 4; nothing after it is "
                           "shown"),
              std::string::npos)
        << m.err();
    EXPECT_EQ(m.end(), 1);

    // No tape holds a million tape marks in a row: an endless source of zeros is no tape.
    putfile(img, file("one", "txt", 1, 2, "one\r\n") + std::string(4 * 1048576 + 8, '\0'));
    Mount z(tmp / "z", {img.string()});
    ASSERT_TRUE(z.up()) << z.err();
    EXPECT_EQ(getfile(tmp / "z/1,2/one.txt").substr(0, 5), "one\r\n");
    EXPECT_NE(
        z.err().find("more than 1048576 tape marks in a row from byte 542: no tape holds that "
                     "many; nothing after them is shown"),
        std::string::npos)
        << z.err();
    EXPECT_EQ(z.end(), 1);
}

// With --salvage the mount reads on past damage as kelmor --salvage extracts: the files after
// the broken record are there, and the file it broke too, with what came back of it.
TEST(Mount, SalvageReadsOnAsExtractionDoes)
{
    NEED_FUSE();
    TempDir tmp;
    using namespace img;
    std::string t = file("one", "txt", 1, 2, "one\r\n") + header("two", "txt", 1, 2) +
                    record("two") + cnt(4) + "1234" + cnt(6) + record("more") + mark() +
                    file("three", "txt", 1, 2, "x") + file("four", "txt", 3, 4, "y") + mark();
    fs::path img = tmp / "broken.tap";
    putfile(img, t);
    int status = 0;
    Tree want = extracted(tmp, img, {"--salvage"}, &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(want.count("3,4/four.txt"), 1U) << show(want);
    Mount m(tmp / "m", {"--salvage", img.string()});
    ASSERT_TRUE(m.up()) << m.err();
    EXPECT_TRUE(tree(tmp / "m") == want) << show(tree(tmp / "m")) << show(want);
    EXPECT_NE(m.err().find("skipped: no record could be read there; reading goes on at byte "),
              std::string::npos)
        << m.err();
    EXPECT_EQ(m.end(), 1);

    // A.BIN of [1,2] holds what extraction gives back: 512 bytes where a record cut by the end
    // of the image after its tape mark may be the next file's, and so may a record after damage
    // and a tape mark, and where a record lacks only its trailing count; 1024 where damage
    // after the tape had ended is no file's, and the record after it goes on into the last
    // file, as it does without damage.
    // (And an image the fuzzer found: A.TXT's header, two tape marks, a stray byte whose count
    // runs past the end, and A.TXT's header again; each is empty, and the second replaces the
    // first.)
    const std::string a = file("a", "bin", 1, 2, pattern(512));
    const std::string h = header("a", "txt", 1, 2);
    const std::tuple<std::string, std::string, std::string> damaged[] = {
        {a + cnt(512) + pattern(100), "1,2/a.bin", pattern(512)},
        {header("a", "bin", 1, 2) + cnt(512) + pattern(512) + cnt(513) + record(pattern(512)) +
             mark() + record(pattern(512)) + mark() + mark(),
         "1,2/a.bin", pattern(512)},
        {a.substr(0, 538), "1,2/a.bin", pattern(512)},
        {a + mark() + cnt(5) + "12345" + cnt(6) + record(pattern(512)) + mark() + mark(),
         "1,2/a.bin", pattern(512) + pattern(512)},
        {h + mark() + mark() + "\x0a" + h + mark(), "1,2/a.txt", ""},
    };
    for (const auto &[d, name, bytes] : damaged) {
        putfile(img, d);
        Tree x = extracted(tmp, img, {"--salvage"}, &status);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(x[name].bytes, bytes) << show(x);
        Mount n(tmp / "n", {"--salvage", img.string()});
        ASSERT_TRUE(n.up()) << n.err();
        EXPECT_TRUE(latest(tree(tmp / "n")) == x) << show(tree(tmp / "n")) << show(x);
        EXPECT_EQ(n.end(), 1);
    }
}

// A tape from a pipe is copied once, and told; then it mounts as the file would.
TEST(Mount, FromAPipe)
{
    NEED_FUSE();
    TempDir tmp;
    fs::path img = tmp / "odd.tap";
    std::string bytes = oddtape();
    putfile(img, bytes);
    time_t since = time(nullptr);
    Mount f(tmp / "f", {img.string()});
    Feed feed;
    feed.pipe = &bytes;
    Mount p(tmp / "p", {"-"}, feed);
    ASSERT_TRUE(f.up()) << f.err();
    ASSERT_TRUE(p.up()) << p.err();
    EXPECT_TRUE(dated(tree(tmp / "p"), since) == dated(tree(tmp / "f"), since));
    EXPECT_NE(p.err().find("kelmor-mount: standard input: not a regular file: copied into an "
                           "unlinked temporary file in "),
              std::string::npos)
        << p.err();
    EXPECT_EQ(p.end(), 0);
}

// The daemon of a mount in the background: the process of kelmor-mount whose words name dir.
pid_t daemonof(const fs::path &dir)
{
    for (const auto &e : fs::directory_iterator("/proc")) {
        std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string cmd = getfile(e.path() / "cmdline");
        if (cmd.rfind(std::string(KELMOR_MOUNT) + '\0', 0) == 0 &&
            cmd.find(dir.string() + '\0') != std::string::npos)
            return std::stoi(pid);
    }
    return -1;
}

// In the background: ready when kelmor-mount returns, and gone, mount and process, once
// unmounted; a signal to a mount in the foreground unmounts it.
TEST(Mount, UnmountLeavesNothing)
{
    NEED_FUSE();
    TempDir tmp;
    fs::path img = tmp / "odd.tap";
    putfile(img, oddtape());
    fs::path dir = tmp / "bg";
    fs::create_directory(dir);
    Result r = runprog(KELMOR_MOUNT, {img.string(), dir.string()}, tmp.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    ASSERT_TRUE(mounted(dir));
    pid_t pid = daemonof(dir);
    EXPECT_GT(pid, 0);
    EXPECT_EQ(getfile(dir / "1,2/c.d").substr(0, 5), "c.d\r\n");
    EXPECT_EQ(unmount(dir), 0);
    EXPECT_FALSE(mounted(dir));
    for (int i = 0; i < 2000 && pid > 0 && kill(pid, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(kill(pid, 0), 0) << "the daemon still runs";
    if (mounted(dir)) // whatever happened above
        runprog(fusermount(), {"-u", "-z", dir.string()}, "/");

    for (int sig : {SIGTERM, SIGINT}) {
        Mount m(tmp / "fg", {img.string()});
        ASSERT_TRUE(m.up()) << m.err();
        EXPECT_EQ(m.stop(sig), 0) << m.err();
        EXPECT_FALSE(mounted(tmp / "fg"));
    }
}

// In the foreground, it says so; an interrupt or a termination signal detaches the mount point
// at once, also where files are open in it, which read on until they are closed, and then the
// process ends; a second signal ends it at once.
TEST(Mount, ASignalDetachesAtOnceAndFilesOpenReadOn)
{
    NEED_FUSE();
    TempDir tmp;
    fs::path img = tmp / "odd.tap";
    putfile(img, oddtape());
    auto gone = [](const fs::path &dir) {
        for (int i = 0; i < 500 && mounted(dir); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !mounted(dir);
    };
    for (int sig : {SIGINT, SIGTERM}) {
        fs::path dir = tmp / ("fg" + std::to_string(sig));
        Mount m(dir, {img.string()});
        ASSERT_TRUE(m.up()) << m.err();
        EXPECT_EQ(m.said(), "kelmor-mount: " + img.string() + ": mounted on " + dir.string() +
                                "; serving it in the foreground until interrupted or unmounted "
                                "(fusermount3 -u " +
                                dir.string() + ")\n");
        int fd = open((dir / "1,2/c.d").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        m.signal(sig);
        EXPECT_TRUE(gone(dir)) << sig;
        EXPECT_TRUE(m.running()) << sig;
        char buf[8] = {};
        EXPECT_EQ(pread(fd, buf, 5, 0), 5) << sig;
        EXPECT_EQ(std::string(buf), "c.d\r\n") << sig;
        close(fd);
        EXPECT_EQ(m.end(), 0) << sig << m.err(); // it ends with the last file closed
    }
    fs::path dir = tmp / "twice";
    Mount m(dir, {img.string()});
    ASSERT_TRUE(m.up()) << m.err();
    int fd = open((dir / "1,2/c.d").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    m.signal(SIGINT);
    EXPECT_TRUE(gone(dir));
    m.signal(SIGINT);
    for (int i = 0; i < 500 && m.running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(m.running());
    char buf[8] = {};
    EXPECT_LT(pread(fd, buf, 5, 0), 0); // the file system is gone
    close(fd);
    EXPECT_EQ(m.end(), 0);
}

// --octal names the owners' directories in octal, as kelmor --all-owners --octal makes them.
TEST(Mount, OctalOwners)
{
    NEED_FUSE();
    TempDir tmp;
    fs::path img = tmp / "t.tap";
    putfile(img, img::file("a", "txt", 200, 8, "A") + img::mark());
    Mount m(tmp / "m", {"--octal", img.string()});
    ASSERT_TRUE(m.up()) << m.err();
    EXPECT_EQ(getfile(tmp / "m/310,10/a.txt").substr(0, 1), "A");
    EXPECT_EQ(m.end(), 0);
}

TEST(Mount, Options)
{
    NEED_FUSE();
    TempDir tmp;
    fs::path img = tmp / "odd.tap";
    putfile(img, oddtape());
    fs::create_directory(tmp / "d");
    putfile(tmp / "file", "");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err; // what standard error begins with
    };
    const std::string d = (tmp / "d").string();
    const std::string i = img.string();
    const Case cases[] = {
        {{"--bogus", i, d}, 2, "kelmor-mount: --bogus: unknown option (see kelmor-mount --help)\n"},
        {{"-x", i, d}, 2, "kelmor-mount: -x: unknown option"},
        {{i}, 2, "kelmor-mount: name a tape image and a mount point"},
        {{i, d, d}, 2, "kelmor-mount: too many words"},
        {{"--text=", i, d}, 2, "kelmor-mount: --text=: an empty list of types"},
        {{"--name", i}, 2, "kelmor-mount: name a tape image"},
        {{(tmp / "none.tap").string(), d},
         2,
         "kelmor-mount: " + (tmp / "none.tap").string() + ": No such file or directory\n"},
        {{tmp.path().string(), d}, 2, "kelmor-mount: " + tmp.path().string() + ": is a directory"},
        {{i, (tmp / "none").string()}, 2, "kelmor-mount: " + (tmp / "none").string() + ": No such"},
        {{i, (tmp / "file").string()},
         2,
         "kelmor-mount: " + (tmp / "file").string() +
             ": not a directory: nothing can be mounted on it\n"},
        {{"-o", "bogus", i, d}, 2, "fuse: unknown option"},
        // A name's control bytes are quoted as ls quotes them for a terminal.
        {{(tmp / "a\nb.tap").string(), d},
         2,
         "kelmor-mount: '" + tmp.path().string() + "/a'$'\\n''b.tap': No such file or directory\n"},
    };
    for (const Case &c : cases) {
        Result r = runprog(KELMOR_MOUNT, c.args, tmp.path());
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << r.err;
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(mounted(tmp / "d"));
    }

    Result v = runprog(KELMOR_MOUNT, {"--version"}, tmp.path());
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, std::string("kelmor-mount ") + KELMOR_VERSION +
                         "\nLicense MIT: see the LICENSE file; no warranty.\n");
    Result h = runprog(KELMOR_MOUNT, {"--help"}, tmp.path());
    EXPECT_EQ(h.status, 0);
    for (const char *opt : {"--foreground", "--long-names", "--name=", "--text[=", "--format=",
                            "--member=", "--help", "--version", "-o OPTION", "fusermount3 -u"})
        EXPECT_NE(h.out.find(opt), std::string::npos) << opt;
    for (const char *page : {"kelmor-mount.1", "README.md"}) {
        std::string doc = getfile(fs::path(KELMOR_SOURCE) / page);
        for (std::size_t at = 0; (at = doc.find("\\-", at)) != std::string::npos;)
            doc.erase(at, 1); // groff's minus signs
        for (const char *opt : {"foreground", "long-names", "name=", "text",
                                "format=", "member=", "octal", "help", "version"})
            EXPECT_NE(doc.find(std::string("--") + opt), std::string::npos)
                << page << " lacks --" << opt;
    }

    // -o goes to FUSE; it never makes the mount writable.
    Mount m(tmp / "m", {"-o", "allow_other,rw", img.string()});
    ASSERT_TRUE(m.up()) << m.err();
    EXPECT_NE(mountopts(tmp / "m").find("allow_other"), std::string::npos);
    EXPECT_EQ(mountopts(tmp / "m").rfind("ro", 0), 0U) << mountopts(tmp / "m");
}

// A DOS-11 volume of each layout of the media's images mounts as the writer laid out its
// files, and as kelmor extracts them: in place where its blocks lie in order in the image, from
// a copy where they do not (a floppy's sectors, an 18-bit DECtape's cells, a DECtape cut
// short); every read at any place gives the bytes extraction gives.
TEST(Mount, VolumesAsTheirWriterLaidThemOut)
{
    NEED_FUSE();
    struct row {
        const char *name;
        vimg::layout lay;
        unsigned platters;
        bool xxdp;
        bool bigcontig;
    };
    const row rows[] = {
        {"rk05", vimg::LIN, 1, false, true},    {"rf11", vimg::LIN, 3, false, false},
        {"rx01", vimg::RX, 1, true, false},     {"rx02", vimg::RX, 1, false, true},
        {"tu58", vimg::LIN, 1, true, false},    {"dectape", vimg::DT16, 1, false, false},
        {"dectape", vimg::DT18, 1, false, true}};
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.lay));
        vimg::volume w = vimg::sample(vimg::medium(r.name, r.lay, r.platters), r.xxdp, r.bigcontig);
        TempDir tmp;
        fs::path img = tmp / "v.dsk";
        putfile(img, w.image());
        for (const std::vector<std::string> &mode :
             {std::vector<std::string>{}, std::vector<std::string>{"--text=ghi,txt"},
              std::vector<std::string>{"--octal", "--name=*.*"}}) {
            SCOPED_TRACE(testing::PrintToString(mode));
            time_t since = time(nullptr);
            Tree want = dated(extracted(tmp, img, mode), since);
            std::vector<std::string> args = mode;
            args.push_back(img.string());
            Mount m(tmp / "m", args);
            ASSERT_TRUE(m.up()) << m.err();
            Tree got = dated(tree(tmp / "m"), since);
            EXPECT_EQ(show(got), show(want));
            EXPECT_TRUE(got == want);
            if (mode.empty()) { // the bytes as the writer put them in, at any place
                for (const vimg::owner &o : w.owners)
                    for (const vimg::file &f : o.files) {
                        int proj = r.xxdp ? 1 : o.proj;
                        int prog = r.xxdp ? 1 : o.prog;
                        std::string path = std::to_string(proj) + "," + std::to_string(prog) + "/" +
                                           f.name + "." + f.type;
                        std::string data = w.expect(f);
                        EXPECT_EQ(got[path].bytes.size(), data.size()) << path;
                        EXPECT_TRUE(got[path].bytes == data) << path;
                        if (data.size() > 1000)
                            randread(tmp / "m" / path, data, 3, 50);
                    }
            }
            EXPECT_EQ(m.end(), 0) << m.err();
            EXPECT_EQ(m.err(), r.xxdp ? "kelmor-mount: " + img.string() +
                                            ": the volume is XXDP+, whose files have no owner: "
                                            "they are shown as [1,1]'s\n"
                                      : "");
        }
    }
}

// The real volumes mount as kelmor extracts them, also from a pipe, compressed.
TEST(Mount, RealVolumes)
{
    NEED_FUSE();
    for (const char *vol : {"dos11_rk05.dsk", "dos11_dectape.dta"}) {
        if (!fs::exists(FIX / vol))
            GTEST_SKIP() << "no ../shared/fixtures beside the repository";
        for (const std::vector<std::string> &mode :
             {std::vector<std::string>{}, std::vector<std::string>{"--text"}}) {
            SCOPED_TRACE(std::string(vol) + " " + testing::PrintToString(mode));
            TempDir tmp;
            const time_t since = std::time(nullptr); // the DECtape holds undated files
            Tree want = dated(extracted(tmp, FIX / vol, mode), since);
            std::vector<std::string> args = mode;
            args.push_back((FIX / vol).string());
            {
                Mount m(tmp / "m", args);
                ASSERT_TRUE(m.up()) << m.err();
                EXPECT_TRUE(dated(tree(tmp / "m"), since) == want)
                    << show(tree(tmp / "m")) << show(want);
                EXPECT_EQ(m.end(), 0) << m.err();
            }
            const std::string gz = pack::packed("gzip", getfile(FIX / vol));
            args.back() = "-";
            Feed feed;
            feed.pipe = &gz;
            Mount p(tmp / "p", args, feed);
            ASSERT_TRUE(p.up()) << p.err();
            EXPECT_TRUE(dated(tree(tmp / "p"), since) == want) << show(tree(tmp / "p"));
            EXPECT_EQ(p.end(), 0);
            EXPECT_EQ(p.err(), copied("standard input", "in gzip: unpacked",
                                      fs::temp_directory_path(), fs::file_size(FIX / vol)));
        }
    }
    // A medium forced on an image of another is refused, as kelmor refuses it.
    TempDir tmp;
    fs::create_directory(tmp / "m");
    Result r = runprog(KELMOR_MOUNT, {"--format=dectape", (FIX / "dos11_rk05.dsk").string(), "m"},
                       tmp.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kelmor-mount: " + (FIX / "dos11_rk05.dsk").string() +
                         ": not a DOS-11 volume: an image of 2457600 bytes is larger than a "
                         "DECtape's\n");
}

} // namespace
