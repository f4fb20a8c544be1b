// The walk from an image's records to its files, written once for every program: it reads its
// tape record by record, decides which record is a file header, which data belong to which
// file, where damage lost a file's data and where reading goes on past it, and tells its caller
// what happened, one event at a time, in the order in which it happened: a file begins, a data
// record, a tape mark, the file lost data, the file ends, the tape ends, and every message of
// the reading among them.  kelmor's listing and extraction, kelmor-mount's index and the append
// of kelmor-mktape are callers of it.  Each image read has a walk of its own.
#pragma once

#include "base.h"
#include "dos11.h"
#include "tape.h"
#include "volume.h"

#include <string>
#include <vector>

// What happened.
enum wevkind : int {
    WE_START, // the first read is made: how the image is packed and laid out is known
    WE_MSG,   // a message of the reading
    WE_HDR,   // a file begins: its header is the walk's hdr, its 14 bytes at the tape's recdat
    WE_DATA,  // a data record: len bytes of it at the tape's recdat, of the tape's reclen
    WE_MARK,  // a tape mark
    WE_NULL,  // a record that holds no byte: its count of 0 was flagged as read with an error
    WE_LOST,  // the file of the last header lost data: skipped bytes of the image passed over
    WE_FEND,  // the file of the last header ends
    WE_EOT,   // the tape has ended: no event follows
};

// Whose a data record is.
enum wwhose : int {
    WD_FILE,   // the file of the last header
    WD_ORPHAN, // none's: no header came before it
    WD_NONE,   // none's: the file of the last header ended at damage before it
};

// How a file lost data.
enum wlost : int {
    WL_SKIP, // bytes of the image were passed over, reading on past damage (skipped of them)
    WL_CUT,  // the image ends inside its record, whose bytes there are were kept
    WL_STOP, // reading ends at damage: what followed is lost
    WL_END,  // the image ends in its data, before the tape mark that ends a file
};

// Where a message tells that reading ends.
enum { WS_NONE, WS_RECORD, WS_MARKS };

constexpr std::size_t WEVMAX = 8; // events that one read may make

// What the file of the last header has had, as an event found it.
struct wfile {
    long long idx = 0;            // its number: its header's, counted from 1
    unsigned long long pos = 0;   // where its header begins in the image
    unsigned long long end = 0;   // where its last record ends
    long long recs = 0;           // its data records
    unsigned long long bytes = 0; // and their length on the tape
    bool dmg = false;             // data of it were lost
};

struct wev {
    wevkind kind = WE_EOT;
    bool fresh = false; // the first event of a read: a packed image's checks may be polled
    // WE_START: where the layout had to be guessed, which was taken and how to read the other
    const char *guess = nullptr;
    // WE_MSG
    char text[TFRMSGSIZ + 160] = ""; // the message, without the program's name or the image's
    bool onfile = false; // it is about a file, whose name begins it; else about the image
    int status = ST_OK;  // the exit status it means: ST_OK for a note
    bool hint = false;   // reading ends at damage that --salvage reads on past
    int stops = WS_NONE; // reading ends at what it tells: WS_RECORD a broken record, WS_MARKS
                         // more tape marks than any tape holds
    bool notape = false; // the image holds no tape: text says why
    bool ends = false;   // the reading ends at what it tells (with --salvage, goes on past it)
    // WE_DATA: nrun records of len bytes in a row, where the walk's runs allow more than one,
    // the first at the tape's recdat and each stride bytes after the one before
    int len = 0;
    int nrun = 1;
    std::size_t stride = 0;
    wwhose whose = WD_FILE;
    // WE_MARK: the file of the last header may still lose data at damage, as its own
    bool open = false;
    // WE_MARK and WE_FEND: the file of the last header
    wfile file;
    // WE_LOST
    wlost how = WL_SKIP;
    unsigned long long skipped = 0;
};

struct walk {
    // Settings, set before the first event.
    bool longnm = false;         // names of up to 9 characters, from header bytes 12 and 13
    bool marklimit = true;       // more tape marks in a row than a tape holds end the reading
                                 // (an endless source of zeros would be read forever)
    const char *prog = "kelmor"; // the program, as messages name it
    tape tap;                    // the image's reader, and its settings
    // Where the image holds no tape but a DOS-11 volume (volwalk.cpp), its files are told as a
    // tape's: each file's directory entry as its header, its blocks' data as its records.
    volmed volfmt = MED_NONE; // a medium forced (--format=rk05): a volume of it, no tape looked
                              // for (a layout forced in tap.tapfmt looks for no volume)
    int volbase = 10;         // owners in the volume's messages: 10, or 8
    int runs = 1; // a WE_DATA may tell up to that many records of one length in a row that lie
                  // whole in the reader's block (a caller's fast path)

    // What it has read.
    long long nrecs = 0; // records read, tape marks and broken records included
    long long nhdrs = 0; // file headers
    int status = ST_OK;  // what its messages meant, the worst
    bool damage = false; // bytes of the image were skipped, or its data were cut short

    // The volume read in place of a tape, or none; and the entry of the file of the last
    // header.  On a volume, nrecs counts the blocks read and nhdrs the directory entries.
    vol *vp = nullptr;
    volent vent{};

    // The file of the last header: its header is decoded as its WE_HDR is taken.
    dhdr hdr{};
    char outnam[LNAMLEN + 1 + 3 + 1] = ""; // name.type, as it is extracted
    wfile fil;                             // what it has had so far
    bool filseen = false;                  // its header came, and it has not ended
    bool filon = false; // the tape has not ended since its header: damage may be its own
    bool filtm = false; // a tape mark has come since its header: what follows may be another's

    // The walk's own, for walk.cpp alone.
    wev q[WEVMAX];          // the events of the last read, not yet taken
    int qhead = 0;          // the next to take
    int qlen = 0;           // and how many there are
    bool started = false;   // the first read is made
    bool begun = false;     // and what it found is told
    tfrstat stat1 = TFR_OK; // what it found, until then
    int len1 = 0;
    bool ended = false;                // the tape has ended
    bool atfile = true;                // a file may begin here
    bool afterbad = false;             // damage was read on past, and no tape mark has come since
    bool hinted = false;               // --salvage was named where reading ended at damage
    long long nmarks = 0;              // tape marks in a row, up to the last read
    unsigned long long markat = 0;     // where they began
    unsigned char cutbuf[RECSIZ] = {}; // what the image holds of a record it ends inside
    // The walk over a volume, volwalk.cpp's alone.
    struct vmsg {
        std::string text;
        int status;
        bool notape;
    };
    int vstate = 0;          // where the walk over it is
    int vcopy = -1;          // the copy of the image that it is read from, or -1
    std::vector<vmsg> vmsgs; // its messages, not yet told from vmsgat on
    std::size_t vmsgat = 0;
    const unsigned char *vrest = nullptr; // the piece of a file that volread gave, still to tell
    std::size_t vleft = 0;
    unsigned long long vat = 0; // and where it lies in the image
    bool vsuspect = false;      // a check of the packing failed: every file is taken as damaged
    bool vmode = false;         // the image is read as a volume (or could not be, as forced)
    char volwhy[TFRMSGSIZ + 32] = ""; // why the image is no volume either, told with that it is no
                                      // tape

    walk() = default;
    walk(const walk &) = delete;
    walk &operator=(const walk &) = delete;
    ~walk(); // closes the volume and its copy
};

// The next event of w into e; false once the tape has ended (WE_EOT was the last).
bool walknext(walk &w, wev &e);
// Back to the start of a walk, its settings kept: for the next file of an archive read in turn
// (after tapnextmember), or a new image (after tapinit).
void walkinit(walk &w);
// --all-members: the walk goes on at the next file of the archive that is chosen; false where
// none is left, else why it cannot be read in why (or nothing).
bool walkmember(walk &w, char *why, std::size_t size);
// --format: a layout of tapes (auto, simh, tpc) or a medium of volumes (rk05, ...), as a setting
// of the walk; false where name is neither.
bool walkformat(walk &w, const char *name);
// Every name that walkformat takes, as messages and help texts list them: "auto, simh, ...".
const char *walkformats();
// After WE_START: what is known of the volume the image is read as, or null where it is a tape.
const volinfo *walkvol(const walk &w);
// After WE_START: the bytes of each data event lie in the image as they are, at recoff: true of
// a tape, and of a volume whose blocks lie in order in an image that holds them all (not of a
// floppy's interleaved sectors, an 18-bit DECtape's cells or a DECtape's blocks past its end).
bool walkinplace(const walk &w);

// volwalk.cpp, for walk.cpp: the first step of a walk, where the image may be read as a volume:
// true where it is (or was forced to be, and cannot be: told), its first events made; then
// each step of the walk over it; and the end of it, its volume and copy closed.
bool volbegin(walk &w);
void volstep(walk &w);
// The next piece of a file's data straight into e, not through the queue, where that is what
// comes next; else false, and the step makes what comes.
bool volquick(walk &w, wev &e);
void volstop(walk &w);
// walk.cpp, for volwalk.cpp: the next event of the step being made.
wev &wpush(walk &w, wevkind k);

// walk.cpp: the record just read from t, of len bytes, is a file header; atfile: it follows a
// tape mark or begins the tape; afterbad: it follows damage that was read on past, with no tape
// mark since.
bool ishdr(tape &t, int len, bool atfile, bool afterbad = false);
// The read of t just made, of status stat, counted in the run of tape marks in a row that it ends
// or goes on with: *n of them, from byte *at; true where they are more than any tape holds.
constexpr long long TMKMAX = 1048576;
bool toomany(const tape &t, tfrstat stat, long long *n, unsigned long long *at);

constexpr const char *SALVHINT = " (--salvage reads on past it)"; // told where it would
