// The layers that unpack an image, shared by unpack.cpp (the stack and the file below it),
// decode.cpp (the compressions) and archive.cpp (tar and zip).
//
// Each layer is a source of blocks, as unpnext hands them out, over the layer below it: the
// file, a compression's decoder, the file of an archive.  Each also says how far the checks
// of what it handed out are known (sure), and which stretches of it failed one (bad), in
// offsets of its own bytes, so that the layer above can carry them up to the tape.
#pragma once

#include "core.h"
#include "grow.h"

#include <cstdint>

constexpr std::uint64_t ALLSURE = ~std::uint64_t{0}; // every check is known; to the end

// A stretch of a layer's bytes that a check failed: from, to (ALLSURE: to the end), and why.
struct badrun {
    std::uint64_t from;
    std::uint64_t to;
    char why[TFRMSGSIZ];
    bool any; // it lies in an earlier file of an archive, which one unknown
};

struct layer;
using nextfn = int (*)(layer &l, const unsigned char **p, std::size_t *n);

struct layer {
    nextfn next = nullptr;             // the next block: 1, 0 at the end, -1 failed (why says why)
    void (*done)(layer &l) = nullptr;  // gives back what st holds, or null
    bool (*again)(layer &l) = nullptr; // after -1: goes on past the hole where it can, or null
    void (*lift)(layer &l) = nullptr;  // takes below's checks into its own, or null
    layer *below = nullptr;            // where its bytes come from, or none: the file
    std::uint64_t out = 0;             // bytes handed out
    std::uint64_t sure = 0;            // the checks of its bytes up to here are known
    grow<badrun> bad;                  // failed checks, not yet taken by the layer above
    char why[TFRMSGSIZ] = "";          // why it failed
    const unsigned char *in = nullptr; // the bytes of the block from below not yet taken
    std::size_t nin = 0;
    bool inend = false; // below has ended, or failed (inbad)
    bool inbad = false;
    void *st = nullptr; // the layer's own state
};

// unpack.cpp
// The next block from below where l has no bytes of one left: false where below has ended,
// or failed (inbad, its words in l.why).
bool pull(layer &l);
// Takes the failed checks of src, and how far its checks are known, into l, whose bytes are
// src's own from byte base on, n of them: for a layer that hands out a part of src's bytes as
// they are (a file of a tar).
void liftsame(layer &l, layer &src, std::uint64_t base, std::uint64_t n);
// The same for a layer that makes its bytes of what it took of src, taken bytes so far: its
// bytes up to *lsure are those that src's known checks cover, and a failure of src's,
// conservatively, fails all of l's bytes.
void liftmade(layer &l, layer &src, std::uint64_t taken, std::uint64_t *lsure);
void badadd(layer &l, std::uint64_t from, std::uint64_t to, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void layfree(layer *l); // the layer and its state
// Where l is the file itself, its bytes from byte at on: a zip read through its directory.
void fileseek(layer &l, std::uint64_t at);
// The same, where l is a file that holds that byte: false, nothing done, where it is not.
bool fileskip(layer &l, std::uint64_t at);

// decode.cpp: compressions read by their own libraries.
// The compression whose first bytes are b (n of them), or -1.
int codecof(const unsigned char *b, std::size_t n);
const char *codecname(int c);
// A layer that decompresses below's bytes in compression c; null, why said, where its library
// cannot be loaded.
layer *decoder(int c, layer *below, char *why, std::size_t size);
// Raw deflate, as a zip stores its files, for archive.cpp: a decoder that the caller feeds.
struct inflate_;
inflate_ *inflnew(); // null where zlib cannot be loaded
// Decodes from *in (*nin bytes, moved past those used) into out (nout bytes): the bytes made,
// *end set where the stream ended, or -1 with *why where it is broken.
long inflrun(inflate_ *s, const unsigned char **in, std::size_t *nin, unsigned char *out,
             std::size_t nout, bool *end, const char **why);
void inflfree(inflate_ *s);
bool zcrc(std::uint32_t *crc, const unsigned char *p, std::size_t n); // CRC-32, by zlib

// archive.cpp: tar and zip, read as they come, entry after entry.
enum { ARC_TAR, ARC_ZIP };
int archiveof(const unsigned char *b, std::size_t n); // ARC_*, or -1
const char *archivename(int kind);
// An entry of an archive, as its header says.
struct entry {
    const char *name = ""; // as stored, whatever its encoding (valid until the next entry is
                           // read, unless kept)
    bool file = false;     // a regular file, or a hard link to one (link)
    const char *link = ""; // the file a hard link of a tar shares its bytes with
    std::uint64_t size = 0;
    std::uint64_t at = 0;    // where its header begins in the archive
    bool cut = false;        // the archive ends inside it
    int method = 0;          // zip: how its bytes are stored
    bool readable = true;    // kelmor reads that way of storing them itself
    bool sparse = false;     // tar: a sparse file, whose holes its data leave out
    std::uint32_t crc = 0;   // zip: their CRC-32
    std::uint64_t csize = 0; // zip: the bytes they take in the archive
    std::uint16_t flags = 0; // zip: its flags
};
struct arc;
arc *arcnew(int kind, layer *stream); // the archive whose bytes stream gives, from its start
// The next entry, past the bytes of the one before: 1 with e, 0 at the archive's end, -1
// where it ends early or is broken, why said (e then holds what was read of a cut entry).
int arcnext(arc *a, entry &e, char *why, std::size_t size);
// The bytes of the entry last read, as a layer, their CRC and length checked (zip); the walk
// goes on after them.  Where the archive lies in a file, cd is what its central directory
// says of the entry (zip), or null.
layer *arcdata(arc *a, const entry *cd);
// The file below it was sought in: its walk goes on from there (a zip's local header).
void arcreset(arc *a);
void arcfree(arc *a);
// The entries of the zip in the file fd, whose first byte is at base, from its central
// directory; false where it has none that can be read (a zip cut short).
// Their names are kept (strdup); entkeep keeps those of an entry, entfree gives them back.
bool zipdir(int fd, std::uint64_t base, grow<entry> &ents);
bool entkeep(entry &e);
void entfree(entry &e);
