// Run-wide state of kelmor and the codes of one tape read.
//
// kelmor walks a tape image once: the driver (kelmor.cpp) takes the options (opts.cpp) and runs
// the record loop, the reader (tape.cpp) splits the image into records, unpacking a compressed
// or archived image first (unpack.cpp), the DOS-11 layer (dos11.cpp) gives meaning to file
// headers and data records, and the host side (host.cpp, host.h) writes the files chosen,
// converting text on the way (text.cpp), through an extraction object of its own.
// kelmor-mktape (mk*.cpp) and kelmor-mount (mount.cpp) are built on the same reader, the same
// DOS-11 layer and the host side's rules.  They share the few variables below; the options set
// the settings once, and everything after only reads them.
#pragma once

#include "host.h"
#include "tape.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include <ctime>
#include <dlfcn.h>

#include <sys/types.h>

// What one read of the tape image found.
enum tfrstat : int {
    TFR_OK = 0,    // a data record of 1 to RECSIZ bytes, counts equal
    TFR_INV = 1,   // a broken record: trailing count missing or not equal to the leading one
    TFR_TOBIG = 2, // a data record longer than RECSIZ; its first RECSIZ bytes are kept
    TFR_EOF = 3,   // a tape mark
    TFR_EOT = 4,   // the end of the tape image
};

constexpr int HDRSIZ = 14; // the length of a DOS-11 file header record

// The counts of the tape image, 4 bytes least significant first.  Counts from CNT_MRK up are
// markers of the emulators' format rather than records; below them, CNT_ERR flags a record that
// the drive read with an error, and CNT_LEN takes its length.
constexpr int CNTSIZ = 4;
constexpr int RECOVH = 2 * CNTSIZ;                      // the bytes a record adds to its data
constexpr std::size_t TAPBLK = std::size_t{128} * 1024; // bytes of the image read at a time
constexpr std::size_t TAPWIN = std::size_t{8} << 20U;   // or mapped, where it is only looked at
constexpr std::uint32_t CNT_TMK = 0;                    // a tape mark
constexpr std::uint32_t CNT_ERR = 0x80000000;           // the record was read with an error
constexpr std::uint32_t CNT_LEN = 0x7FFFFFFF;           // the length bits of a count
constexpr std::uint32_t CNT_MRK = 0xFF000000;           // the lowest marker
constexpr std::uint32_t CNT_FHGAP = 0xFFFEFFFF;         // half an erase gap: 2 bytes to step over
constexpr std::uint32_t CNT_GAP = 0xFFFFFFFE;           // an erase gap: no record, no tape mark
constexpr std::uint32_t CNT_EOM = 0xFFFFFFFF;           // the end of the medium
constexpr std::uint32_t CNT_ODD = 0x7F000000;           // length bits that no writer sets
constexpr std::uint32_t CUTMAX = 65535;                 // the longest plausible record
constexpr int TPCSIZ = 2;                               // a count of the TPC layout
constexpr std::uint32_t TPC_EOM = 0xFFFF;               // its end of the medium

// Bits of the -d debug mask; each turns on the trace lines of one step.
constexpr int DBG_GETWRD = 1; // named in the help text; nothing traces under it
constexpr int DBG_GETCNT = 2;
constexpr int DBG_GETREC = 4;
constexpr int DBG_R50TOA = 8;
constexpr int DBG_HDR = 16;

// Exit statuses.
constexpr int ST_OK = 0;     // help asked for, or the whole image read without a failure
constexpr int ST_LOST = 1;   // reading began but data were lost or could not be written
constexpr int ST_NOREAD = 2; // nothing could be read

// Run settings, set by the options only.
extern std::int16_t dbglvl;
extern int loguic;
extern int verbose;
extern int extract;
extern long long selmaj; // the UIC to extract, kept at full width so that no other one matches
extern long long selmin;
extern const char *tapnam;  // the tape image path as typed
extern int quiet;           // no summary
extern int xfail;           // the last selection did not get two numbers: nothing is extracted
extern int stdgone;         // the standard descriptors closed when the run began, a bit each
extern int lstmode;         // a table of contents, a line for each file
extern int touch;           // extracted files keep the time of their extraction
extern int keepold;         // a file that exists is never replaced
extern int octal;           // owners are shown and taken in octal
extern int json;            // the listing and the messages as JSON lines, on standard output
extern int sha256;          // the SHA-256 digest of each file given back
extern int tostdout;        // the files' bytes go to standard output
extern int datafd;          // with tostdout: the standard output the run was given; else -1
extern int longnm;          // names of up to 9 characters, from header bytes 12 and 13
extern const char *texttyp; // extracted files are turned back into host text: every one where
                            // "", those of the types of a list "mac,txt", or none where null
extern int allown;          // the files of every owner, each owner's into a directory of its own
extern const char *xdir;    // the directory to extract into, or null for the current one
extern namepats pats;       // only the files whose names match one of these shell patterns

// The tape, streams and counters of the run.
struct walk;
extern walk wk;        // the walk of the image read: its records, files and counters
extern tape &tap;      // its reader: its settings, its source, its last read
extern long long nsel; // file headers of the UIC selected
extern int rval;       // exit status, raised as failures happen
extern int lastmaj;    // the UIC last logged by -u
extern int lastmin;
extern const char *mbrname; // --all-members: the file of the archive being read, as shown
extern const char *mbrdir;  // and the directory its files go under, or null
extern FILE *mfp;           // --json, --sha256: where their lines go, the standard output
                            // that the run was given, whose descriptor 1 is now elsewhere
extern long long nfiles;    // files listed with --json
extern xtract xt;           // the extraction of the run's files, its settings the run's

// The libraries that only some runs need (libarchive, libcrypto, zlib) are loaded then, not with
// the program, whose every run they would cost time: f gets the function name of the library h
// (from dlopen), or none where h is none or lacks it.  False where it is none.
template <class F>
bool libsym(void *h, const char *name, F &f)
{
    f = h != nullptr ? reinterpret_cast<F>(dlsym(h, name)) : nullptr;
    return f != nullptr;
}

// kelmor.cpp: the whole run; main only calls it.
int kelmor(int argc, char **argv);
void diag(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// One line on standard error for the program prog: "prog: " and the rest; for kelmor-mktape and
// kelmor-mount, whose messages have no more to them.
void say(const char *prog, const char *fmt, va_list ap);
// A name as messages show it: as it is, or where it holds a control byte quoted as ls quotes it
// for a terminal ('a'$'\n''b'), into buf of size bytes.
const char *showname(char *buf, std::size_t size, const char *name);
// The image's name, or none: every message of diag and say shows it so wherever it stands.
void msgname(const char *name);
// What --version shows of each program: its name and version, then its licence.
void version(const char *prog);
void jsonstr(FILE *fp, const char *s); // s as a JSON string, or null where none
// The length of the UTF-8 sequence that begins at p, or 0 where none does: no overlong form, no
// surrogate, nothing beyond U+10FFFF.
int utf8len(const unsigned char *p);
// What kelmor prints for a person goes, from here on, to standard error, so that the standard
// output the run was given holds what is asked for alone: the files' bytes (data: --to-stdout,
// through datafd) or the lines of --json and --sha256 (mfp); false, told, where it cannot.
bool stdaside(bool data);
struct stat;
bool standin(const struct stat &st); // st is what stands in for a closed standard input
// Gives each of the standard descriptors that is closed something in its place, so that no file
// the program opens can take its number and receive its messages: standard input an empty
// sealed file, which reads as the end at once; standard output and error /dev/null, read-only,
// so that what is written to them fails as writes to a closed descriptor do.  Returns the
// closed ones, a bit each.  Both programs call it first.
int stdfill();

// opts.cpp: the command line, into the settings; false when the run ends here, with rval its
// status.
void optinit();
bool getopts(int argc, char **argv);
void optend();  // gives back what the settings hold
void imghint(); // where no image is named: tells a word that names a file, as the image
void puttxt(const char *const *txt);
// A UIC in one word, as kelmor shows it and takes it: two numbers of base joined by a comma,
// optionally in brackets and with blanks around the numbers ("1,2", "[1, 2]"), into *maj and
// *min (held at a large bound where they are larger); false where the word is none.
bool cvtuic(const char *w, long long *maj, long long *min, int base);
extern const char *const bantxt[];
extern const char *const hlptxt[];

// mktape.cpp: the whole of kelmor-mktape (its own state in mktape.h), which shares the tape,
// DOS-11 and host-side code but none of the run-wide state above.
int mktape(int argc, char **argv);

// mount.cpp: the whole of kelmor-mount, which shows a tape as a file system through FUSE; it
// shares the reader, the DOS-11 code and the host-side rules, but no setting above.
int mnttape(int argc, char **argv);

// tape.cpp: reading the image, through a tape (tape.h) whose settings are set before its first
// read.  What an image is packed in and how its records lie are found at its first read.
void tapinit(tape &t, FILE *fp);         // starts reading fp, or nothing, from its first byte
bool tapopen(tape &t, const char *name); // closes the image read so far and opens name
bool tapmap(tape &t, const char *name);  // the same, but looks at a regular file through mapped
                                         // windows, copying no byte: for a walk over counts and
                                         // headers only
void tapclose(tape &t); // closes the image, and gives back all that t holds but its settings
std::uint32_t getcnt(tape &t, tfrstat &stat);
int getrec(tape &t, tfrstat &stat);
bool nxtmrk(tape &t); // the next entry, past any gaps, is a tape mark; nothing taken or traced
int tapfail(const tape &t);      // the reason a read of the image failed, or 0
bool tapnone(const tape &t);     // after the first read: the image holds no tape kelmor reads;
                                 // tfrmsg said why
taplay taplayout(const tape &t); // after the first read: the layout it is read in
// After the first read: where the layout had to be guessed, the first entry being broken in the
// 4-byte layout and valid in TPC, which was taken and how to read it in the other; else null.
const char *tapguess(const tape &t);
// After a walk: the image's records of odd length have shown their trailing count right after
// their data, with no filler byte (and so must those added to it).
bool tapbare(const tape &t);
// After a read that found the end of the medium: true where bytes of the image follow it, *n of
// them after its mark at byte *at (a stream is read to its end to count them).  Nothing is read
// as the tape after it.
bool tappast(tape &t, unsigned long long *at, unsigned long long *n);
// After the first read: the compression or archive it came in, or null
const char *tappack(const tape &t);
bool laynamed(const char *name, taplay *lay); // the layout named (auto, simh, tpc), or false
const char *layname(taplay lay);              // and its name
// Instead of records, the bytes of the image itself, decompressed where it is compressed and the
// file chosen where it is an archive, for a caller that keeps them: 1 with the next *n of them
// at *p, valid until the next call, 0 at the end, -1 where they cannot be had (tfrmsg says why;
// tapnone where none could, as for a compression this build cannot read).
int tapbytes(tape &t, const unsigned char **p, std::size_t *n);

// tape.cpp: reading on past damage (tapsalv, --salvage).
tapbad tapdamage(const tape &t);
// After a read of status stat and length len that found its record cut (BAD_CUT): the bytes of
// it that are there, at recdat, those of one that lacks only its trailing count included; else
// -1.
int tapcutlen(const tape &t, tfrstat stat, int len);
// After a read whose entry was broken: goes back to the byte after where the entry began, and
// on to the first place where the image reads again; true, *to that place, or false where the
// image ends first, *to its end.
bool tapresume(tape &t, unsigned long long *to);
void tapnotape(tape &t); // tfrmsg: the image is no tape that kelmor reads
// Without --salvage, after a read that found damage (tapdamage), or no tape (tapnone): whether
// --salvage would read on past it, as far as a look ahead tells; reading is over then.
bool tapreads(tape &t);
constexpr const char *SALVHINT = " (--salvage reads on past it)"; // told where it would
// With --salvage, after more tape marks in a row than a tape holds: steps over the tape marks
// (and gaps) that follow; *to where the next entry begins.  False where the image ends there.
bool tapmarks(tape &t, unsigned long long *to);
// --all-members: the reader starts again on the next file of the archive; false where none is
// left, else why it cannot be read in why (or nothing).
bool tapnextmember(tape &t, char *why, std::size_t size);

// tape.cpp: laying out entries of an image, for kelmor-mktape; each returns the bytes laid at p,
// at most RECOVH + n + 1 for a record (a filler byte after an odd length, where fill, and always
// in TPC)
std::size_t mkrec(unsigned char *p, const unsigned char *data, std::uint32_t n,
                  taplay lay = LAY_SIMH, bool fill = true);
std::size_t mkmrk(unsigned char *p, taplay lay = LAY_SIMH); // a tape mark
std::size_t mkeom(unsigned char *p, taplay lay);            // the end of the medium

// unpack.cpp: images in a compression or an archive, for the reader.
// The compression or archive that an image's first n bytes show, or null; *can: this build
// reads it.
const char *packof(const unsigned char *b, std::size_t n, bool *can);
// The packed reader belongs to the tape, which makes it only for a packed image; for a plain
// one, these tell that nothing is packed (no failure, every check known, no member).
// Starts handing out the bytes of the image at descriptor fd, or of the file tapmbr of its
// archive (a name or a shell pattern; null: the one file it holds): a file whose image begins
// at byte at, read again there, or where at is -1 a pipe, whose first npeek bytes, taken
// already, are peek.  Each file of an archive that is not read goes to tapsay, where not null.
// Returns why the image cannot be read so, or null; a failure later is told by unpnext.
const char *unpopen(tape &t, int fd, off_t at, const unsigned char *peek, std::size_t npeek);
// The next block: 1, 0 at the end, -1 failed.
int unpnext(tape &t, const unsigned char **p, std::size_t *n);
const char *unperr(const tape &t); // the words for the failure
// After unpnext failed at a hole in the decompressed bytes: the bytes go on after it, where the
// packing holds more that can be read; false where they cannot.
bool unpagain(tape &t);
// The checks that a compression or an archive makes, in offsets of the bytes handed out: every
// check of the bytes before unpsure() is known (all, for an image that has none), and unpbad
// takes the next stretch [*from, *to) whose check failed (*to ~0: to the end), why in what.
unsigned long long unpsure(const tape &t);
// *any: the stretch lies in an earlier file of the archive (--all-members), which one unknown.
bool unpbad(tape &t, unsigned long long *from, unsigned long long *to, char *what, std::size_t size,
            bool *any);
// The file of the archive being read, as messages show it (bytes that are no UTF-8 as \xNN), or
// null where the image is no archive.
const char *unpmember(const tape &t);
// With unpall (--all-members), every file of the archive that the pattern chooses is read in
// turn: after the end of one, on to the next.  False where none is left; else true, and *why
// says why it cannot be read, or is empty.
bool unpnextmember(tape &t, char *why, std::size_t size);
// Where reading ended before the packing did (at damage), the rest of it is read, thrown away,
// so that every check of the bytes given out is known.
void unpfinish(tape &t);
void unpclose(tape &t); // and gives back the packed reader

constexpr int LNAMLEN = 9; // characters of a name where bytes 12 and 13 hold three more

// A DOS-11 file header, decoded.
struct dhdr {
    char filnam[LNAMLEN + 1]; // the file's name, blanks removed: up to 6 characters, or 9
    char extnam[4];           // its type, blanks removed
    int uicmaj;               // the owner's project number
    int uicmin;               // and programmer number
    unsigned prot;            // the protection code
    unsigned date;            // (year - 1970) * 1000 + day of the year, or 0
    unsigned more;            // the word of characters 7 to 9 of the name, or 0 where none
    unsigned bad;             // the first word of the name or type that is no RADIX-50, or 0
};

// dos11.cpp: RADIX-50 and the file header both ways.  r50toa traces each decoding to trace
// where it is not null, and so does gethdr through it.
void r50toa(char *text, const unsigned char *words, int count, FILE *trace = nullptr);
void gethdr(const unsigned char *rec, dhdr &h, bool nine, FILE *trace = nullptr);
// A record of HDRSIZ bytes that decodes as a header would: RADIX-50 words that a name and a type
// hold, an owner of numbers that UICs have, a protection code of one byte, a date or none.
bool hdrlike(const unsigned char *rec);
bool ator50(unsigned char *words, const char *text, int count);
bool mkhdr(unsigned char *hdr, const char *nametyp, int proj, int prog, unsigned prot,
           unsigned date, bool nine);                        // nine: names of up to 9 characters
int dosdate(long long year, int month, int day);             // -1 for no day of the calendar
bool dosymd(unsigned date, int *year, int *month, int *day); // false for no day
// The header of a file that a volume's directory lists: words are its name's two RADIX-50 words
// and its type's, as they lie in the directory entry.
void dirhdr(unsigned char *hdr, const unsigned char *words, int proj, int prog, unsigned prot,
            unsigned date);
// An owner's number as kelmor shows it, in base 10, or 8 (--octal), into buf of UICNUMSIZ
// bytes; and a UIC, "[proj,prog]" or without the brackets "proj,prog" (its directory), into buf
// of UICSIZ.
constexpr std::size_t UICNUMSIZ = 24;
constexpr std::size_t UICSIZ = 2 * UICNUMSIZ + 4;
void numtxt(char *buf, std::size_t size, long long v, int base);
const char *uictxt(char *buf, long long proj, long long prog, int base, bool brackets = true);
inline int uicbase() // the base that kelmor's owners are shown in
{
    return octal != 0 ? 8 : 10;
}
// walk.cpp: the record just read from t, of len bytes, is a file header; atfile: it follows a
// tape mark or begins the tape; afterbad: it follows damage that was read on past, with no tape
// mark since.
bool ishdr(tape &t, int len, bool atfile, bool afterbad = false);
// The read of t just made, of status stat, counted in the run of tape marks in a row that it ends
// or goes on with: *n of them, from byte *at; true where they are more than any tape holds.
constexpr long long TMKMAX = 1048576;
bool toomany(const tape &t, tfrstat stat, long long *n, unsigned long long *at);

// lines.cpp: kelmor's handling of the walk's events: the header handler and the data writer,
// the lines of --list, --json and --sha256, and those held until a packed image's checks
// covering their files are known.
struct wev;
void dohdr();
void dodat(const wev &e);
void domrk(const wev &e);   // a tape mark: the --list line owed
void fileend(const wev &e); // the file whose header came last ends: its lines, its output
void lost(const wev &e);    // it lost data: told where it is being given back
void sumflush();            // the digests held to the end of the run (--sha256 with extraction)
void lstinit();             // no line owed
// The checks of a packed image: the stretches whose check failed, told with the files that have
// bytes in them, and the lines held until the checks of their bytes are known let go; at the
// end, all of them.  chkbad: a check failed.
void chkpoll(bool end);
bool chkbad();
void chkmember(int k); // the files that follow are of the archive's k-th file read
