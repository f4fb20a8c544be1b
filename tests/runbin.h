// Runs the built kelmor binary in a directory of its own and keeps what it printed.
#pragma once

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

// A fresh directory, removed with all it holds at the end of the test.
class TempDir
{
  public:
    TempDir()
    {
        std::string tmpl = (fs::temp_directory_path() / "kelmor-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir()
    {
        std::error_code ec;
        // A test may have made parts of it read-only.
        for (const auto &e : fs::recursive_directory_iterator(path_, ec))
            if (e.is_directory(ec) && !e.is_symlink(ec))
                fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path &path() const
    {
        return path_;
    }
    fs::path operator/(const std::string &name) const
    {
        return path_ / name;
    }

  private:
    fs::path path_;
};

inline void putfile(const fs::path &p, const std::string &bytes)
{
    std::ofstream f(p, std::ios::binary);
    f << bytes;
}

inline std::string getfile(const fs::path &p)
{
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct Result {
    std::string out;
    std::string err;
    int status = -1;
    long maxrss = 0; // the most memory the program held at once, in KiB
};

// How a program is started, beyond its words and its directory.
struct Spawn {
    const char *in = "/dev/null"; // standard input, or none: closed
    const char *out = "";         // standard output: kept in Result::out where "", else this
                                  // file, or none: closed
    bool noerr = false;           // standard error closed
    bool errout = false;          // standard error goes where standard output goes
    long long fsize = -1;         // a limit on the size of the files written; SIGXFSZ is left as
                                  // the shell leaves it, ending the process where not ignored
    int mask = -1;                // the umask, where not -1
    int nofile = -1;              // a limit on the descriptors open at once, where not -1
};

// Runs prog with the given words in dir; its stdout and stderr are kept apart from dir, so that
// dir holds only what the program itself wrote.
inline Result runprog(const std::string &prog, const std::vector<std::string> &args,
                      const fs::path &dir, const Spawn &how = {})
{
    static int seq = 0;
    fs::path outp = fs::temp_directory_path() /
                    ("kelmor-out-" + std::to_string(getpid()) + "-" + std::to_string(seq++));
    fs::path errp = outp;
    errp += ".err";

    std::vector<char *> argv;
    std::string argv0 = prog;
    argv.push_back(argv0.data());
    std::vector<std::string> words(args);
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    std::string outto = how.out == nullptr ? "" : *how.out != '\0' ? how.out : outp.string();
    Result r;
    pid_t pid = fork();
    if (pid == 0) {
        auto put = [](int fd, const char *name, int flags) {
            int k = open(name, flags, 0600);
            if (k < 0 || dup2(k, fd) < 0)
                _exit(126);
            if (k != fd)
                close(k);
        };
        constexpr int wr = O_WRONLY | O_CREAT | O_TRUNC;
        put(0, how.in != nullptr ? how.in : "/dev/null", O_RDONLY);
        put(1, outto.empty() ? "/dev/null" : outto.c_str(), wr);
        put(2, errp.c_str(), wr);
        if (how.errout && dup2(1, 2) < 0) // one open file, one offset: the lines in their order
            _exit(126);
        if (how.in == nullptr)
            close(0);
        if (how.out == nullptr)
            close(1);
        if (how.noerr)
            close(2);
        if (how.fsize >= 0) {
            struct rlimit rl = {static_cast<rlim_t>(how.fsize), static_cast<rlim_t>(how.fsize)};
            signal(SIGXFSZ, SIG_DFL);
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        if (how.nofile >= 0) {
            close_range(3, ~0U, 0); // what the test runner left open would count too
            struct rlimit rl = {static_cast<rlim_t>(how.nofile), static_cast<rlim_t>(how.nofile)};
            setrlimit(RLIMIT_NOFILE, &rl);
        }
        if (how.mask >= 0)
            umask(static_cast<mode_t>(how.mask));
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        execv(prog.c_str(), argv.data());
        _exit(127);
    }
    if (pid > 0) {
        int ws = 0;
        struct rusage ru = {};
        wait4(pid, &ws, 0, &ru);
        r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        r.maxrss = ru.ru_maxrss;
    }
    r.out = getfile(outp);
    r.err = getfile(errp);
    fs::remove(outp);
    fs::remove(errp);
    return r;
}

inline Result runkelmor(const std::vector<std::string> &args, const fs::path &dir)
{
    return runprog(KELMOR_BIN, args, dir);
}

// The fixed texts, as kelmor prints them.
inline const std::string BANNER = "\r\nKELMOR   V01.0  18-Sep-1999\r\n\r\n";
inline const std::string HELP = "\r\n"
                                "kelmor [?] [-d level] [-f filename] [-uvx]\r\n"
                                "\t?\t\tList this Help Text and Exit kelmor\r\n"
                                "\td  level\tDebug Level\r\n"
                                "\t\t1 -\tgetwrd()\r\n"
                                "\t\t2 -\tgetcnt()\r\n"
                                "\t\t4 -\tgetrec()\r\n"
                                "\t\t8 -\tr50toa()\r\n"
                                "\tf  filename\tInput Data File in Encoded Tape Format\r\n"
                                "\tu\t\tLog UICs\r\n"
                                "\tv\t\tVerbose Mode On\r\n"
                                "\tx  maj  min\tExtract Files [maj, min]\r\n"
                                "\r\n"
                                "\tDOS-11 File Extractor.\r\n";

// What --help prints: every option, short and long, one line each.
inline const std::string USAGE =
    "Usage: kelmor [?] [-d level] [-f filename] [-uvx] [OPTION]...\n"
    "List, log and extract the files of a DOS-11 magtape image.\n"
    "\n"
    "  ?                        show the banner and the help text and exit\n"
    "  -d, --debug=MASK         trace: 2 counts, 4 records, 8 RADIX-50, 16 file names\n"
    "  -f, --file=IMAGE         the tape image to read; - reads standard input\n"
    "  -u, --log-uics           log each change of owner (UIC)\n"
    "  -v, --verbose            list every file on the tape\n"
    "  -x, --extract=PROJ,PROG  extract the files of UIC [PROJ,PROG]; -x PROJ PROG\n"
    "      --quiet              no tape record summary\n"
    "      --list               a table of contents: a line for each file, its owner,\n"
    "                           date, protection, records and bytes\n"
    "      --long-names         names of up to 9 characters, from header bytes 12, 13\n"
    "      --name=PATTERN       only the files whose NAME.TYP matches; again for more\n"
    "      --all-owners         extract every owner's files, each into PROJ,PROG/\n"
    "      --directory=DIR      extract into DIR instead of the current directory\n"
    "      --text[=TYPE,...]    turn DOS-11 text (CR LF, fill) back into host text;\n"
    "                           =auto: the files whose bytes are text\n"
    "      --touch              extracted files keep their time of extraction\n"
    "      --keep-old-files     never replace a file that exists; tell each one\n"
    "      --octal              owners in octal, as DOS-11 writes them, both ways\n"
    "      --json               the listing and the messages as JSON lines\n"
    "      --sha256             each file's SHA-256 digest, as sha256sum writes it\n"
    "      --to-stdout          the chosen files' bytes to standard output, in turn\n"
    "      --format=KIND        auto (found from the image); a tape's layout: simh,\n"
    "                           tpc; a volume's medium: rf11, rk05, rp03, rk06, rk07,\n"
    "                           rl01, rl02, rx01, rx02, tu58, dectape\n"
    "      --member=PATTERN     the tape image of a zip, tar or 7z archive to read,\n"
    "                           by name or shell pattern; NAME;N the N-th so named\n"
    "      --all-members        read every tape image of the archive in turn\n"
    "      --salvage            read on past damage, to every file that survived\n"
    "      --help               show this help and exit\n"
    "      --version            show the version and exit\n"
    "\n"
    "Letters may be combined (-uv) and given in upper case; each takes its values\n"
    "from the words that follow it.  Wherever --json, --sha256 or --to-stdout stands,\n"
    "standard output holds only what it writes.  Exit status: 0 all read, 1 data lost\n"
    "or not written, or a word not understood, 2 nothing read.\n";

inline std::string summary(long long hdrs, long long recs)
{
    return "Tape Record Summary:\r\nFile Headers  = " + std::to_string(hdrs) +
           "\r\nRecords Read = " + std::to_string(recs) + "\r\n";
}
