// The reader of one tape image, as an object: its settings, its source and buffer, and what its
// last read found.  Each image read has one, so that two images can be read at once, in one
// thread or in two; the reader keeps no state of its own outside it.  The functions that read
// (tape.cpp, unpack.cpp) take it first and are declared in kelmor.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <sys/types.h>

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
    unsigned char first[TAPFIRST] = {}; // the image's first bytes, for the message that it is
                                        // no tape

    unsigned char recbuf[RECSIZ] = {}; // the last record's bytes, where they leave the buffer

    tape() = default;
    tape(const tape &) = delete; // recdat and tapbuf may point into it
    tape &operator=(const tape &) = delete;
    ~tape(); // tapclose
};
