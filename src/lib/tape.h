// The reader of one tape image, as an object: its settings, its source and buffer, and what its
// last read found.  Each image read has one, so that two images can be read at once, in one
// thread or in two; the reader keeps no state of its own outside it.  The functions that read
// (tape.cpp, unpack.cpp) take it first and are declared in kelmor.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <sys/types.h>

#include "base.h"
#include "dos11.h"

// What one read of the tape image found.
enum tfrstat : int {
    TFR_OK = 0,    // a data record of 1 to RECSIZ bytes, counts equal
    TFR_INV = 1,   // a broken record: trailing count missing or not equal to the leading one
    TFR_TOBIG = 2, // a data record longer than RECSIZ; its first RECSIZ bytes are kept
    TFR_EOF = 3,   // a tape mark
    TFR_EOT = 4,   // the end of the tape image
};

constexpr int RECSIZ = 8192;   // bytes of a record that recbuf holds
constexpr int TFRMSGSIZ = 256; // bytes of what a read lost, at most
constexpr int TAPKEEPMEM = 8;  // pieces of a stream kept for salvage that lie in memory
constexpr int TAPGAPRUNS = 64; // runs of gaps whose traces a look-ahead may owe
constexpr int TAPFIRST = 8;    // the image's first bytes, kept for the message that it is none

// How the records of an image lie: counts of 4 bytes before and after each record (the
// emulators' format, padded or not), or TPC, a count of 2 bytes before each record only.
enum taplay : int {
    LAY_AUTO, // decided at the first read, by the image's first entry
    LAY_SIMH,
    LAY_TPC,
};

// What the last read found broken, for reading on past it (--salvage).
enum tapbad {
    BAD_NONE,  // the last read found nothing broken
    BAD_ENTRY, // its entry is broken, and the image may read again after it
    BAD_CUT,   // the image ends inside its record, whose bytes that are there were kept
};

enum tapsource : int; // where the bytes come from (tape.cpp)
enum tapodd : int;    // how the image's records of odd length lie (tape.cpp)
struct unp;           // the reader of a packed image (unpack.cpp)

struct tape {
    // Settings, set before the first read; tapinit and tapclose keep them.
    const char *tapmbr = nullptr; // the file of an archive to read (a name or a shell pattern),
                                  // or null for its one
    // For an image that holds the bytes of an image kept (kelmor-mount's copy of a compressed
    // image or a pipe), where its stream broke off: why it ends where it does, as what a read
    // that runs into its end lost (else null).
    const char *tapcut = nullptr;
    // Told each file of an archive that is not read, and what the packing says beside its bytes
    // (lost: data lost); each with the ctx given with it, or not where null.
    void (*tapsay)(void *ctx, const char *member) = nullptr;
    void *sayctx = nullptr;
    void (*tapnote)(void *ctx, const char *line, bool lost) = nullptr;
    void *notectx = nullptr;
    FILE *trace = stdout;     // where the trace lines go
    int dbglvl = 0;           // the DBG_GETCNT and DBG_GETREC bits trace counts and reads
    taplay tapfmt = LAY_AUTO; // the layout to read, or LAY_AUTO to decide
    bool tapsalv = false;     // read on past damage: a record length with any of the bits of
                              // CNT_ODD set is broken at once, not read on through
    bool unpall = false;      // every file of the archive that tapmbr chooses, in turn
    bool tapraw = false;      // the image is read as it lies, no compression or archive looked for:
                              // the bytes of an image kept (tapcut)

    // The last read.
    FILE *tapfp = nullptr;                 // the tape image, or none
    const unsigned char *recdat = nullptr; // the last record's bytes: in the reader's block where
                                           // they lie whole in it, else in recbuf
    unsigned long long tappos = 0;         // bytes of the image consumed so far
    unsigned long long recpos = 0;         // where the entry of the last read began
    unsigned long long recoff = 0; // where the last record's data begin: set by every read that
                                   // returns data (offsets are of the image as decompressed)
    std::uint32_t reclen = 0;      // the last record's length on the tape, beyond RECSIZ too
    char tfrmsg[TFRMSGSIZ] = "";   // what the last read lost, or empty when it lost nothing

    // The reader's own, for tape.cpp alone (which says how it reads).  The source: the bytes
    // [tapbeg, tapend) of tapbuf are the next bytes of the image.
    unsigned char *tapblk = nullptr;      // the buffer, page-aligned, obtained by tapinit
    const unsigned char *tapbuf = recbuf; // the buffer, a mapped window, or a packed block
    std::size_t tapbeg = 0;
    std::size_t tapend = 0;
    std::size_t histbeg = 0; // bytes from here up to tapbeg were taken, and are still there to go
                             // back to
    off_t fdbase = -1;       // where the image begins in its file, where it can be sought in

    // The mapped image: no byte is copied, and memory holds one window.
    std::uint64_t tapsiz = 0; // its size
    void *win = nullptr;      // the window mapped, or none
    std::uint64_t winat = 0;  // where it begins in the image
    std::size_t winlen = 0;   // and its length; 0 where none is mapped

    // The packed image: its reader, made only for a packed image; its last block, and the part
    // of it not yet in tapbuf.
    unp *pack = nullptr;
    const unsigned char *pkblk = nullptr;
    std::size_t pklen = 0;
    const unsigned char *pkrest = nullptr;
    std::size_t pkleft = 0;

    // The end of the medium that the last read found, and what stands after the last tape mark.
    unsigned long long eomat = 0;
    unsigned long long mrkend = 0; // where the last tape mark ended: stray bytes there are padding
    // A stream that cannot be gone back in: whether --salvage would read on past the record at
    // lookat (or none: ~0), looked at before its bytes went.
    unsigned long long lookat = ~0ULL;
    bool lookon = false;

    // A stream's bytes kept for reading on past damage, in pieces: in memory, then in a file.
    unsigned char *kmem[TAPKEEPMEM] = {}; // the pieces in memory, obtained as first wanted
    std::size_t kfirst = 0;         // the slot of the first piece: slot i is kmem[i] or in the file
    std::size_t kn = 0;             // pieces in use
    std::uint64_t kbase = 0;        // the image's byte where the first piece begins
    std::uint64_t klen = 0;         // bytes kept from there
    std::uint64_t kfloor = 0;       // while the scan looks for a place to read again, its place
    std::uint64_t rpos = 0;         // where the reader is served from them, in a replay
    unsigned char *kread = nullptr; // bytes of a piece in the file, as they are served; obtained,
                                    // page-aligned, as first wanted

    // What the first read found.
    const char *howlaid = nullptr; // where the layout was guessed from a broken first entry:
                                   // which, and how to read it in the other; else null
    const char *packnm = nullptr;  // the compression or archive the image came in, or null
    std::size_t nfirst = 0;        // bytes of first

    // The gaps that a look-ahead for a tape mark stepped over, whose traces are owed.
    std::uint64_t gaprun[TAPGAPRUNS] = {};

    int taperr = 0;        // the reason a read of the image failed, or 0
    tapsource tapsrc{};    // where the bytes come from
    tapbad bad = BAD_NONE; // what the last read found broken
    tapodd oddseen{};      // how this image's records of odd length have shown they lie
    int kfd = -1;          // the file of the pieces kept, made as it is first wanted
    int cpfd = -1;         // a copy of the image's bytes read in place of its stream (tapagain)
    int gapruns = 0;       // runs of gaps owed; 0 when nothing is owed
    bool tapeof = true;    // the image has ended: nothing more is read from it
    bool pkbad = false;    // the packed image failed: unperr says why
    bool eomseen = false;  // the last read found the end of the medium
    bool keepok = false;   // the source is a stream, read with --salvage: bytes are kept
    bool keepfail = false; // they could not be: the reader goes back no further than its buffer
    bool replay = false;   // the reader is served from the pieces kept, from byte rpos
    bool liveeof = false;  // the stream had ended where the pieces kept end
    bool tapgo = false;    // the image's start was looked at: its packing and its layout
    bool taptpc = false;   // the records lie in the TPC layout
    bool guess = false;    // read in the 4-byte layout for want of another: the first read tells
                           // whether the image is a tape at all
    bool nonetape = false; // the image holds no tape that kelmor reads
    bool noneon = false;   // but reading on past its start, --salvage finds one
    bool packno = false;   // it is packed in what this build cannot read
    bool startno = false;  // its start, looked at before the first read (taprule), cannot be
                           // read: tfrmsg says why, and the first read tells it
    unsigned char first[TAPFIRST] = {}; // the image's first bytes, for the message that it is
                                        // no tape

    unsigned char recbuf[RECSIZ] = {}; // the last record's bytes, where they leave the buffer

    tape() = default;
    tape(const tape &) = delete; // recdat and tapbuf may point into it
    tape &operator=(const tape &) = delete;
    ~tape(); // tapclose
};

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
// The read of most entries: where the next is a record of 1 to RECSIZ bytes that lies whole in
// the reader's block, and no read is traced, takes it as getrec would (status TFR_OK), its
// length in len; else false, nothing taken, for getrec to read it.
bool getdat(tape &t, int &len);
// After getdat took a record of len bytes: the records of the same length, even and no header's,
// that follow it at once and lie whole in the block, taken with it, up to max of them; how many.
// Their bytes lie *stride apart from recdat on; recpos, recoff and reclen stay the first's.
int getrun(tape &t, int len, int max, std::size_t *stride);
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

// tape.cpp: for a walk that reads an image which is no tape as something else (a DOS-11
// volume).  Before the first read: what the image is packed in and how its records lie are
// found, and what that makes of its first entry told; nothing is taken.
enum tapfirst {
    TF_TAPE, // a tape: its first entry is valid and no tape mark, it is TPC, or a layout is
             // forced (or it cannot be read at all, which the first read tells)
    TF_MARK, // its first entry is a tape mark (as the zero bytes that begin a disk read)
    TF_NONE, // its first entry is broken in both layouts
};
tapfirst taprule(tape &t);
// The bytes of the image that the reader holds from its place on, up to TAPBLK of them, read
// there first where it holds fewer: their number, at *p.
std::size_t tapahead(tape &t, const unsigned char **p);
// The image is a regular file, read from its first byte, packed in nothing: its descriptor and
// its size; false where it is anything else (a pipe, a compression, a file read in part).
bool tapplain(const tape &t, int *fd, unsigned long long *size);
// After tapbytes gave every byte of the image (or all before its stream broke off), which the
// caller kept in the file fd: the reader starts again on fd, from its first byte, and owns it;
// what the image came packed in, the checks of the packing and how its records lie stay as
// they were found.  tapfp stays the image.
void tapagain(tape &t, int fd);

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
