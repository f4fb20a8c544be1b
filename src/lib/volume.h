// DOS-11 volumes: disk packs, floppies, TU58 cartridges and DECtapes, read as a file structure.
//
// Two layers that never meet: the media (media.cpp) say how big a block is and where block b
// lies in an image of a medium; the file structure (volume.cpp) reads the DOS-11 or XXDP+
// directories and files in those blocks.  An open volume is an object of its own, so that two
// may be read at once; it reads its image through pread alone and keeps no state elsewhere.
#pragma once

#include "core.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// media.cpp: the media, in the order --format lists them.
enum volmed : int {
    MED_NONE = -1,
    MED_RF11,
    MED_RK05,
    MED_RP03,
    MED_RK06,
    MED_RK07,
    MED_RL01,
    MED_RL02,
    MED_RX01,
    MED_RX02,
    MED_TU58,
    MED_DECTAPE,
    MED_COUNT,
};

// How the blocks of a medium lie in its image.
enum medlay : int {
    ML_LINEAR, // block b at b times the block size
    ML_RX,     // floppy sectors in physical order: interleaved and skewed, track 0 unused
    ML_DT18,   // DECtape of 18-bit words: each word in a cell of 4 bytes, a block in 1024
};

struct medium {
    const char *name;          // as --format takes it: "rk05"
    const char *title;         // as messages show it: "RK05"
    unsigned blksiz;           // bytes of a block of the file structure
    unsigned nblks;            // blocks of the file structure (of a platter, for the RF11)
    unsigned long long imgsiz; // bytes of a whole image (of a platter)
    unsigned long long altsiz; // another size a whole image comes in, or 0
    unsigned units;            // platters an image may hold (RF11), else 1
    unsigned secsiz;           // bytes of a floppy's sector, else 0
    medlay lay;                // how its images lie
    medlay alt;                // another way some of them lie, or lay again where none
    bool zeros;                // blocks past the end of a short image read as zero bytes
};
extern const medium medtab[MED_COUNT];
bool mednamed(const char *name, volmed *med); // the medium of a --format name, or false

constexpr unsigned MEDMAXBLK = 1024; // the largest block of any medium
constexpr unsigned MEDMAXN = 65535;  // the most blocks a volume has: a block number is a word

// A medium read from an image of a given size in a given layout.
struct medgeo {
    volmed med;
    medlay lay;
    unsigned blksiz;
    unsigned nblks;          // blocks of the volume
    unsigned long long size; // bytes of the image
};
// How an image of size bytes fits med in layout lay: not at all, as a short (cut) image, or as
// an image of the size the medium's images have; *g its geometry where it fits.
enum medfit { FIT_NONE, FIT_CUT, FIT_WHOLE };
medfit medsize(volmed med, medlay lay, unsigned long long size, medgeo *g);
const char *laytxt(medlay lay); // "linear", "interleaved", "18-bit", for messages
// Some medium has images of size bytes, whole, in some layout of them (a DECtape's, which may
// end anywhere, only at its full length).
bool medwhole(unsigned long long size);
// The bytes of the largest whole image of any medium, in any layout.
unsigned long long medmost();
// Where byte k of block b lies in an image of geometry g.
unsigned long long medoff(const medgeo &g, unsigned b, unsigned k);
// Block b of an image of geometry g, put together into out (of g.blksiz bytes) from the first
// n bytes of the image, at img; false where they do not hold all of it.
bool medpeek(const medgeo &g, unsigned b, const unsigned char *img, std::size_t n,
             unsigned char *out);

// Reading blocks of an image through a window of it, read at a time with pread: a block of a
// medium that scatters it (floppies, 18-bit DECtape) is put together in a buffer of its own.
struct medrd {
    int fd = -1;
    medgeo g{};
    std::vector<unsigned char> win; // the window's room: bytes of the image from winpos,
    unsigned char *buf = nullptr;   // at its first page boundary
    unsigned long long winpos = 0;
    std::size_t winlen = 0;
    std::size_t want = 0; // bytes that the reads to come want from where they begin, 0 many
    unsigned char blk[MEDMAXBLK]{};
};
enum medst {
    MS_OK,   // the block is there
    MS_PAST, // it lies, wholly or in part, past the end of a short image of a disk
    MS_ERR,  // the image could not be read (errno says why)
};
void medinit(medrd &r, int fd, const medgeo &g);
// The reads to come want about so many blocks from where they begin (0: many): the window is
// read no larger, so that a small file far from the last costs no more than itself.
void medwant(medrd &r, unsigned long long blocks);
// Block b's bytes, valid until the next call, or null with *st why not.  b is inside the volume.
const unsigned char *medblk(medrd &r, unsigned b, medst *st);
// Up to n blocks from b that lie one after another in the image, as many as can be had in one
// piece (at least 1, *got of them), valid until the next call; or null with *st why not.
const unsigned char *medrun(medrd &r, unsigned b, unsigned n, unsigned *got, medst *st);

// volume.cpp: the DOS-11 file structure and its XXDP+ variant.
enum volkind : int {
    VK_DOS,  // a master file directory of owners, each with a directory of files
    VK_XXDP, // one directory, no owners
};

struct volinfo {
    medgeo geo;
    volkind kind;
    unsigned mfd;        // where the master file directory begins
    unsigned interleave; // as the master file directory gives it
    unsigned mapped;     // blocks the bitmap maps
    unsigned owners;     // the owners whose files are read (of an XXDP+ volume, the one)
};

// What the walk over a volume has read, for the summary: directory entries in use, and blocks.
struct volcnt {
    long long entries;
    long long blocks;
};

// A file of the volume, as its directory entry tells it.
struct volent {
    dhdr h;                    // as a tape's file header gives it: name, type, owner, date...
    unsigned char hdr[HDRSIZ]; // that header's bytes
    long long index;           // its number, 1 up in directory order (a scan's files after)
    bool contig;               // a contiguous file, else a linked one
    bool locked;               // open for writing when the volume was last used
    unsigned usage;            // the usage count
    unsigned first;            // its first block, 0 where it has none
    unsigned blocks;           // its length in blocks
    unsigned last;             // its last block
    unsigned word4;            // the entry's fifth word, as it lies (no length)
    unsigned long long size;   // the bytes it holds: whole blocks, less the link words
    unsigned dirblk;           // the directory block that holds the entry,
    unsigned dirslot;          // and its place there, from 0
    bool sound;                // nothing the entry says shows damage; reading it tells more
    bool found;                // its directory block was found by a scan (salvage)
};

// Every message of a volume: its text, without the program's name or the image's, and whether
// it tells damage (the run's status is then 1) or only a note.
using volsay = void (*)(void *ctx, const char *msg, bool damage);

struct vol;
// A volume on descriptor fd (left open; read with pread alone), whose image is size bytes long:
// the medium forced, or where MED_NONE found by its contents.  salvage: a broken directory chain
// is read on past by a scan for directory blocks; base: owners in messages in 10, or 8.  Null
// where the image holds no volume, with why in why (whysiz bytes); every message later goes to
// say.
vol *volopen(int fd, unsigned long long size, volmed force, bool salvage, int base, volsay say,
             void *ctx, char *why, std::size_t whysiz);
void volclose(vol *v);
// The first n bytes of an image, at b, hold at the place of some medium, in some layout of its
// images, a block that begins a master file directory: the image may be a volume, which only
// volopen can tell, with the whole image at hand.  For a stream, before it is copied.
bool vollike(const unsigned char *b, std::size_t n);
const volinfo &volabout(const vol *v);
volcnt volcount(const vol *v);
bool voldamaged(const vol *v); // damage has been told

// The next file in directory order, into *e; false at the end of the directories.  The owner of
// an XXDP+ volume's files is VOLXPROJ, VOLXPROG, as a note at the open says.
constexpr int VOLXPROJ = 1;
constexpr int VOLXPROG = 1;
bool volentry(vol *v, volent *e);
// Starts reading the bytes of the file of e (from volentry, of this volume, at any time and as
// often as asked); then each volread gives the next piece, *n bytes at *p valid until the next
// call: 1, or 0 at its end, where its damage is told; volwhole then says whether it was read
// whole.  A file started ends the one read before, whose end is then not told.
void volfile(vol *v, const volent &e);
int volread(vol *v, const unsigned char **p, std::size_t *n);
bool volwhole(const vol *v);
// Where the first byte of the piece that volread gave last lies in the image; on a medium whose
// images hold its blocks one after another (ML_LINEAR) its bytes lie there as they are, unless
// they lie past the end of a short image, which reads as zero bytes.
unsigned long long volat(const vol *v);
// Where the entry of e lies in the image.
unsigned long long volentat(const vol *v, const volent &e);
