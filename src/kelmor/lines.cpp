// kelmor's handling of the walk's events: the header handler and the data writer, which hand
// the selected files to the extraction, and the lines that tell each file: --list's, and the
// JSON objects or digests of --json and --sha256.  A line that carries whether its file was
// damaged waits, for a packed image, until every check of the packing that covers its bytes is
// known; a plain image's lines never wait.
#include "grow.h"
#include "kelmor.h"
#include "walk.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr unsigned R50MAX = 64000; // the first word that is no RADIX-50

// The file whose line --list owes, until its data end.
bool lstdue;

// The parts of the --list and JSON lines that were laid out for the last file, to be laid out
// anew in a new run, whose settings (--octal) may differ.
bool lststale;
bool filstale;

bool fildue;  // the file of the last header owes a line of --json or --sha256, at its end
bool filopen; // the file of the last header has not ended
unsigned long long filopos; // and its header begins here in the image

// The --list line of the file whose header is h: protection, owner, date, data records, their
// bytes, name.  The files of a tape mostly share the first three, which are laid out once.
void putlst(const dhdr &h, const char *name, long long recs, unsigned long long bytes,
            bool dmg = false)
{
    static char head[UICSIZ + 64];
    static unsigned prot = ~0U;
    static int uicmaj = -1;
    static int uicmin = -1;
    static unsigned date = ~0U;
    if (lststale || h.prot != prot || h.uicmaj != uicmaj || h.uicmin != uicmin || h.date != date) {
        lststale = false;
        prot = h.prot;
        uicmaj = h.uicmaj;
        uicmin = h.uicmin;
        date = h.date;
        char uic[UICSIZ];
        char day[16] = "-";
        int y = 0;
        int m = 0;
        int d = 0;
        uictxt(uic, h.uicmaj, h.uicmin, uicbase());
        if (dosymd(h.date, &y, &m, &d))
            std::snprintf(day, sizeof day, "%04d-%02d-%02d", y, m, d);
        else if (h.date != 0)
            std::snprintf(day, sizeof day, "[%u]", h.date);
        std::snprintf(head, sizeof head, "<%03o> %-8s %-10s", h.prot, uic, day);
    }
    if (dmg) { // a ! after the protection's > marks a file that lost data on the tape
        char *gt = std::strchr(head, '>');
        gt[1] = '!';
        std::printf("%s %6lld %7llu  %s\n", head, recs, bytes, name);
        gt[1] = ' ';
        return;
    }
    std::printf("%s %6lld %7llu  %s\n", head, recs, bytes, name);
}

// What a header shows that an option reads better: each told once in a run.
bool hint9;   // names of 9 characters, read without --long-names
bool hintr50; // a word that is no RADIX-50

void hints()
{
    const dhdr &hdr = wk.hdr;
    if (!hint9 && longnm == 0 && hdr.more != 0 && hdr.more < R50MAX) {
        hint9 = true;
        diag("%s: names on this tape have up to 9 characters; --long-names reads them", tapnam);
    }
    if (!hintr50 && hdr.bad != 0) {
        hintr50 = true;
        diag("%s: header at byte %llu: the name holds a word that is not RADIX-50 (0x%04X)", tapnam,
             tap.recpos, hdr.bad);
    }
}

// The image's name as a JSON string, made once for the run's lines.
char *imgjson;

// Text and numbers put one after another at *at, which moves past them: the JSON line of a file
// is put together so, and written at once.
void put(char *&at, const char *s)
{
    at = stpcpy(at, s);
}

void put(char *&at, unsigned long long v)
{
    at = std::to_chars(at, at + 24, v).ptr;
}

// The digests of the files extracted, held to the end of the run: a later file of the same name
// replaces one on the disk, and only the digest of what stays there is given, where the file
// that stays came on the tape.  (Without extraction, each is given as its file ends.)
std::vector<std::string> sums;
std::unordered_map<std::string, std::size_t> sumat; // the line of each path in sums

void sumline(const char *sum, const char *path)
{
    if (extract == 0 && allown == 0) {
        std::fprintf(mfp, "%s  %s\n", sum, path);
        return;
    }
    auto [at, isnew] = sumat.try_emplace(path, sums.size());
    if (!isnew) {
        sums[at->second].clear();
        at->second = sums.size();
    }
    sums.push_back(std::string(sum) + "  " + path + "\n");
}

// What the lines of a file say, taken when its data have ended: printed then, or, where a
// check of the image's packing that covers its bytes is not yet known, held until it is.
constexpr std::size_t SUMLEN = 64; // hex digits of a SHA-256 digest
struct fline {
    dhdr h;
    char nam[sizeof wk.outnam];
    bool lst; // its --list line is owed
    long long lrecs;
    unsigned long long lbytes;
    bool fil; // its JSON or digest line is owed
    long long idx;
    unsigned long long pos; // where its bytes lie in the image: from its header
    unsigned long long end; // to the end of its last record
    long long recs;
    unsigned long long bytes;
    bool dmg;            // data of it were lost
    bool unsure;         // a check of its bytes failed: they may be wrong
    bool whole;          // it was given back whole
    bool hassum;         // and its digest
    char dir[64];        // --all-members: the directory of its file of the archive
    const char *mbrname; // and that file's name, as shown
    int mbr;             // --all-members: the file of the archive it is on, whose offsets these are
    char sum[SUMLEN + 1];
    bool vol;        // a file of a volume, whose entry says more:
    bool contig;     // a contiguous file, else a linked one,
    unsigned block;  // its first block,
    unsigned blocks; // its length in blocks
};

// The digest of a file as sha256sum writes it, DIGEST and two blanks before the path it is
// extracted under; where its bytes may be wrong, that is told first.
void putsum(const fline &f)
{
    char name[LNAMLEN + 1 + UICSIZ + 8];
    char path[sizeof name + sizeof f.dir];
    outname(xt, name, sizeof name, f.h, f.nam);
    std::snprintf(path, sizeof path, "%s%s%s", f.dir, *f.dir != '\0' ? "/" : "", name);
    if (f.hassum && f.unsure)
        diag("%s: its digest is of bytes that may be wrong", path);
    if (f.hassum)
        sumline(f.sum, path);
}

// The line of a file whose data have ended: a JSON object, or its digest.
// What a volume's directory entry says of file f, beyond a tape's header, in its JSON line.
void putvol(char *&at, const fline &f)
{
    if (!f.vol)
        return;
    put(at, f.contig ? R"(,"contiguous":true,"block":)" : R"(,"contiguous":false,"block":)");
    put(at, f.block);
    put(at, R"(,"blocks":)");
    put(at, f.blocks);
}

void putfile(const fline &f)
{
    const dhdr &h = f.h;
    const char *sum = f.hassum ? f.sum : nullptr;
    if (json == 0) {
        putsum(f);
        return;
    }
    if (imgjson == nullptr) {
        std::size_t n = 0;
        FILE *fp = open_memstream(&imgjson, &n);
        if (fp != nullptr) {
            jsonstr(fp, tapnam);
            std::fclose(fp);
        }
        if (imgjson == nullptr)
            return; // no memory: no line
    }
    ++nfiles;
    // The files of a tape mostly share their owner, date and protection, which are laid out once.
    static int uicmaj = -1;
    static int uicmin = -1;
    static unsigned date = ~0U;
    static unsigned prot = ~0U;
    static char uic[UICSIZ];
    static char dir[UICSIZ];
    static char day[16];
    static char code[8];
    if (filstale || h.uicmaj != uicmaj || h.uicmin != uicmin) {
        uicmaj = h.uicmaj;
        uicmin = h.uicmin;
        uictxt(uic, uicmaj, uicmin, uicbase());
        uictxt(dir, uicmaj, uicmin, uicbase(), false);
    }
    if (filstale || h.date != date) {
        int y = 0;
        int m = 0;
        int d = 0;
        date = h.date;
        if (dosymd(date, &y, &m, &d))
            std::snprintf(day, sizeof day, "\"%04d-%02d-%02d\"", y, m, d);
        else
            std::snprintf(day, sizeof day, "null");
    }
    if (filstale || h.prot != prot) {
        prot = h.prot;
        std::snprintf(code, sizeof code, "%03o", prot);
    }
    filstale = false;
    char line[512];
    char *at = line;
    put(at, R"({"type":"file","image":)");
    std::fputs(line, mfp); // the image's name may be long
    std::fputs(imgjson, mfp);
    if (*f.dir != '\0') {
        std::fputs(R"(,"member":)", mfp);
        jsonstr(mfp, f.mbrname);
    }
    at = line;
    put(at, R"(,"index":)");
    put(at, static_cast<unsigned long long>(f.idx));
    put(at, R"(,"offset":)");
    put(at, f.pos);
    put(at, R"(,"owner":[)");
    put(at, static_cast<unsigned long long>(h.uicmaj));
    put(at, ",");
    put(at, static_cast<unsigned long long>(h.uicmin));
    put(at, R"(],"uic":")");
    put(at, uic);
    put(at, R"(","name":")");
    put(at, h.filnam);
    put(at, R"(","ext":")");
    put(at, h.extnam);
    put(at, R"(","file":")");
    if (allown != 0) {
        put(at, dir);
        put(at, "/");
    }
    put(at, f.nam);
    put(at, R"(","date":)");
    put(at, day);
    put(at, R"(,"dateword":)");
    put(at, h.date);
    put(at, R"(,"protection":")");
    put(at, code);
    put(at, R"(","records":)");
    put(at, static_cast<unsigned long long>(f.recs));
    put(at, R"(,"bytes":)");
    put(at, f.bytes);
    putvol(at, f);
    put(at, f.dmg || f.unsure ? R"(,"damaged":true)" : R"(,"damaged":false)");
    if (extract != 0 || allown != 0 || xfail != 0)
        put(at, f.whole ? R"(,"extracted":true)" : R"(,"extracted":false)");
    if (sum != nullptr) {
        put(at, R"(,"sha256":")");
        put(at, sum);
        put(at, "\"");
    }
    put(at, "}\n");
    std::fwrite(line, 1, static_cast<std::size_t>(at - line), mfp);
}

// Checks of the packing that failed, each told once the files with bytes in its stretch are
// known, and the lines held meanwhile.
struct failure {
    unsigned long long from;
    unsigned long long to;
    char why[TFRMSGSIZ];
    grow<char> names; // of the files with bytes in it, so far
    bool told;
    int mbr; // the file of the archive it covers, or -1: any that was read
};
int curmbr; // the file of the archive being read
grow<failure> fails;
grow<fline> held;
bool chkfail; // a check failed

void putline(const fline &f)
{
    if (f.lst)
        putlst(f.h, f.nam, f.lrecs, f.lbytes, f.dmg || f.unsure);
    if (f.fil)
        putfile(f);
}

// The file of line f, where a failed check covers its bytes: marked, and named in the failure.
void judge(fline &f, failure &x)
{
    if ((x.mbr >= 0 && x.mbr != f.mbr) || (x.mbr >= 0 && (f.pos >= x.to || x.from >= f.end)))
        return;
    f.unsure = true;
    char uic[UICSIZ];
    append(x.names, x.names.empty() ? "" : ", ");
    if (mbrdir != nullptr) {
        append(x.names, f.dir);
        append(x.names, "/");
    }
    append(x.names, uictxt(uic, f.h.uicmaj, f.h.uicmin, uicbase(), false));
    append(x.names, "/");
    append(x.names, f.nam);
}

void tellfail(failure &x)
{
    x.told = true;
    if (x.from >= x.to) // a hole before any byte of it: told as the read's failure alone
        return;
    if (!x.names.empty())
        diag("%s: %s: the bytes of %s may be wrong", tapnam, x.why, x.names.v);
    else if (x.to == ~0ULL)
        diag("%s: %s: the bytes from byte %llu of the image on, which hold no file's data, may "
             "be wrong",
             tapnam, x.why, x.from);
    else
        diag("%s: %s: bytes %llu to %llu of the image, which hold no file's data, may be wrong",
             tapnam, x.why, x.from, x.to);
}

// The file whose data have ended: its lines printed, or held where a check of the packing that
// covers its bytes is still to come, or where lines before it are held.  A file without lines
// is held too, to be named where such a check fails.
void emit(fline &f)
{
    for (failure &x : fails)
        judge(f, x);
    if (held.empty() && unpsure(tap) >= f.end)
        putline(f);
    else
        held.push(f);
}

} // namespace

void chkpoll(bool end)
{
    unsigned long long from = 0;
    unsigned long long to = 0;
    char why[TFRMSGSIZ];
    if (end)
        unpfinish(tap);
    bool any = false;
    while (unpbad(tap, &from, &to, why, sizeof why, &any)) {
        failure x = {from, to, "", {}, false, any ? -1 : curmbr};
        std::snprintf(x.why, sizeof x.why, "%s", why);
        fails.push(x);
        for (fline &f : held)
            judge(f, fails[fails.n - 1]);
        chkfail = true;
        rval = ST_LOST;
    }
    for (failure &x : fails) // told once no file with bytes in it is still to end
        if (!x.told &&
            (end || x.mbr != curmbr || (tap.tappos >= x.to && !(filopen && filopos < x.to))))
            tellfail(x);
    // The lines of an earlier file of the archive wait for all of its checks.
    unsigned long long sure = end ? ~0ULL : unpsure(tap);
    std::size_t n = 0;
    while (n < held.n && (held[n].mbr == curmbr ? held[n].end <= sure : sure == ~0ULL))
        putline(held[n++]);
    held.erase(0, n);
}

bool chkbad()
{
    return chkfail;
}

void chkmember(int k)
{
    curmbr = k;
}

void dohdr()
{
    const dhdr &hdr = wk.hdr;
    const char *outnam = wk.outnam;
    char uic[UICSIZ];
    hints();
    if (loguic == 1 && (hdr.uicmaj != lastmaj || hdr.uicmin != lastmin)) {
        lastmaj = hdr.uicmaj;
        lastmin = hdr.uicmin;
        std::printf("UIC = %s\r\n", uictxt(uic, hdr.uicmaj, hdr.uicmin, uicbase()));
    }
    if (verbose == 1)
        std::printf("Tape = %s,  File = %s,  UIC = %s\r\n", oldname(), outnam,
                    uictxt(uic, hdr.uicmaj, hdr.uicmin, uicbase()));
    bool sel = extract == 1 && selmaj == hdr.uicmaj && selmin == hdr.uicmin;
    nsel += sel ? 1 : 0;
    bool named = namesel(pats, outnam);
    typeseen(xt, hdr.extnam);
    // With --sha256 alone, every file chosen by name is given back, into its digest only.
    bool sums = sha256 != 0 && extract == 0 && xfail == 0 && allown == 0;
    if ((sel || allown != 0 || sums) && named)
        outopen(xt, hdr, outnam, wk.nrecs);
    lstdue = lstmode != 0 && named;
    fildue = named && mfp != nullptr;
    filopen = true;
    filopos = wk.fil.pos;
    if ((dbglvl & DBG_HDR) != 0)
        std::printf("Tape File =  %s\r\n", outnam);
}

void dodat(const wev &e)
{
    if (e.whose != WD_FILE || !outbusy(xt))
        return;
    if (tap.reclen > static_cast<std::uint32_t>(e.len)) {
        diag("%s: record %lld is %lu bytes long; only its first %d are extracted", outpath(xt),
             wk.nrecs, static_cast<unsigned long>(tap.reclen), e.len);
        rval = ST_LOST;
    }
    if (e.nrun > 1)
        outrun(xt, tap.recdat, static_cast<std::size_t>(e.len), e.stride, e.nrun);
    else
        outdata(xt, tap.recdat, static_cast<std::size_t>(e.len));
}

void fileend(const wev &e)
{
    fline f = {};
    f.h = wk.hdr;
    std::memcpy(f.nam, wk.outnam, sizeof wk.outnam);
    f.lst = lstdue;
    f.lrecs = e.file.recs;
    f.lbytes = e.file.bytes;
    lstdue = false;
    outclose(xt);
    f.fil = fildue;
    f.idx = e.file.idx;
    f.pos = e.file.pos;
    f.end = e.file.end;
    f.recs = e.file.recs;
    f.bytes = e.file.bytes;
    f.dmg = e.file.dmg;
    f.whole = outwhole(xt);
    f.mbr = curmbr;
    std::snprintf(f.dir, sizeof f.dir, "%s", mbrdir != nullptr ? mbrdir : "");
    f.mbrname = mbrname;
    f.vol = wk.vp != nullptr;
    f.contig = wk.vent.contig;
    f.block = wk.vent.first;
    f.blocks = wk.vent.blocks;
    if (const char *sum = outsum(xt); sum != nullptr && fildue) {
        f.hassum = true;
        std::snprintf(f.sum, sizeof f.sum, "%s", sum);
    }
    emit(f);
    fildue = filopen = false;
}

void lost(const wev &e)
{
    if (!outbusy(xt))
        return;
    if (e.how == WL_SKIP || e.how == WL_CUT)
        diag("%s: data lost at byte %llu of the file (%llu bytes of the image skipped)",
             outpath(xt), outsize(xt), e.skipped);
    else if (e.how == WL_STOP)
        diag("%s: data lost at byte %llu of the file: reading ends at the damage", outpath(xt),
             outsize(xt));
}

void sumflush()
{
    for (const std::string &line : sums)
        if (mfp != nullptr)
            std::fputs(line.c_str(), mfp);
    sums.clear();
    sumat.clear();
}

void lstinit()
{
    lstdue = fildue = filopen = false;
    std::free(imgjson);
    imgjson = nullptr;
    lststale = filstale = true;
    hint9 = hintr50 = false;
    sums.clear();
    sumat.clear();
    for (failure &x : fails)
        x.names.drop();
    fails.drop();
    held.drop();
    chkfail = false;
    curmbr = 0;
}
