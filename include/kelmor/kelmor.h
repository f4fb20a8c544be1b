// libkelmor: DOS-11 tape images and DOS-11 volumes read as the files they hold.
//
// An image is opened with its settings and read once, from its start to its end, one event at a
// time: a file begins (its name, type, owner, protection and date, as its header gives them),
// its data come, it ends (with the number of its records and bytes, and whether damage lost some
// of them), and the messages of the reading (a broken record, bytes skipped past damage, a failed
// check of a compression) come where they happen.  The image may be a plain file, a pipe, a
// compressed image or a file of an archive; its records may lie in either of the emulators'
// 4-byte layouts or in TPC.  An image that holds no tape but a DOS-11 volume (a disk pack, a
// floppy, a TU58 cartridge, a DECtape) is read as one, its files told as a tape's: its
// directory entries are the headers, its blocks the records, and each data event a piece of a
// file's bytes as the volume holds them.  Nothing else of the library is seen: every object is
// opaque, made, used and given back by the functions below, and every one holds all its state, so
// that two images can be read at once, in one thread or in two (one image is read by one thread at
// a time).
//
//     kelmor::settings s;
//     kelmor::image *im = kelmor::imgopen("t.tap.gz", s);
//     for (const kelmor::file *f; (f = kelmor::imgfile(im)) != nullptr;)
//         std::printf("[%d,%d] %s.%s\n", f->proj, f->prog, f->name, f->type);
//     int status = kelmor::imgstatus(im);
//     kelmor::imgclose(im);
//
// Link with `pkg-config --cflags --libs kelmor`, or find_package(kelmor) and kelmor::kelmor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#define KELMOR_API __attribute__((visibility("default")))

namespace kelmor {

// The library's version, "MAJOR.MINOR".
KELMOR_API const char *version();

// How an image is read; given when it is opened, and fixed for its reading.
struct settings {
    const char *format = nullptr; // how its records lie: null or "auto" (found from the image),
                                  // "simh" (4-byte counts, padded or not) or "tpc"; or the
                                  // medium of a DOS-11 volume, read as one: "rf11", "rk05",
                                  // "rp03", "rk06", "rk07", "rl01", "rl02", "rx01", "rx02",
                                  // "tu58" or "dectape"
    const char *member = nullptr; // of an archive, the file to read: its path as the archive
                                  // holds it, a shell pattern, or NAME;N for the N-th of that
                                  // name; null for the one file it holds
    bool salvage = false;         // read on past damage, to where the image reads again
    bool long_names = false;      // names of up to 9 characters, from header bytes 12 and 13
    int debug = 0;                // trace lines: 2 each count, 4 each record, 8 each RADIX-50
    std::FILE *trace = nullptr;   // where they go (standard output where null)
};

// A file of the image, as its header gives it; what its data held is known at its end.
struct file {
    char name[10] = ""; // its name, blanks removed, in lower case: up to 6 characters, or 9
    char type[4] = "";  // its type
    int proj = 0;       // its owner: project number,
    int prog = 0;       // and programmer number
    unsigned prot = 0;  // the protection code
    unsigned date = 0;  // the DOS-11 date word: (year - 1970) * 1000 + day of the year; 0 none
    int year = 0;       // that date: 0 where it is none or no day of the calendar
    int month = 0;
    int day = 0;
    long long index = 0;           // its number on the image, from 1 (its header's)
    unsigned long long offset = 0; // where its header lies in the image (decompressed)
    // Known at its end (EV_END; imgfile's file, once the next is taken or imgread gave 0):
    long long records = 0;       // its data records (of a volume's file, its blocks read)
    unsigned long long size = 0; // the bytes of them that are given back
    unsigned long long end = 0;  // where its last record ends in the image
    // Damage lost data of it, a record of it was longer than 8192 bytes (its first 8192 alone
    // are given), or a check of the packing failed on its bytes.  Of a packed image, a check that
    // covers them may fail after its end still: an EV_MESSAGE with the bytes it covers tells it.
    bool damaged = false;
    bool ended = false; // its end has come: the four above are final, but for such a check
    // A DOS-11 volume's file, as its directory entry gives it (on a tape: false, 0 and 0):
    bool contiguous = false; // its blocks lie one after another, else each links to the next
    unsigned block = 0;      // its first block (0: it has none)
    unsigned blocks = 0;     // how many it has
};

// What the reading found next.
enum evkind : int {
    EV_FILE,    // a file begins: file
    EV_DATA,    // a data record of the file (or, where file is null, of none): data, len
    EV_END,     // the file ends: file, whole or damaged
    EV_MESSAGE, // something the reading tells: text, status
    EV_DONE,    // the image has been read to its end
};

struct event {
    evkind kind = EV_DONE;
    const file *f = nullptr;             // EV_FILE, EV_END, EV_DATA: the file, or null
    const unsigned char *data = nullptr; // EV_DATA: its bytes, valid until the next call
    std::size_t len = 0;                 //   (at most 8192 of a longer record)
    unsigned long long reclen = 0;       //   and the record's length on the tape
    unsigned long long at = 0;           // EV_DATA: where the record's data lie in the image
    const char *text = nullptr;          // EV_MESSAGE: the words, without program or image
                                         // name, valid until the next call
    int status = 0;                      // EV_MESSAGE: 0 a note, 1 data lost, 2 no tape read
    // EV_MESSAGE of a failed check of the packing: the bytes [from, to) of the image that may be
    // wrong (to ~0: to its end), a file's among them where it ends past from and its header lies
    // before to; else both 0.
    unsigned long long from = 0;
    unsigned long long to = 0;
};

struct image; // an image being read

// Opens the image named path ("-" for standard input) with settings s; null, errno set, where
// it cannot be opened (EISDIR for a directory; EINVAL for a format that is none of the three).
// The image is read from its first byte on, as the events are taken; that it holds no tape is
// told by the first event.
KELMOR_API image *imgopen(const char *path, const settings &s);
// The same for a descriptor of the caller's, which the image takes (closed with it).
KELMOR_API image *imgopenfd(int fd, const settings &s);
KELMOR_API void imgclose(image *im);

// The next event into e; false once the image has been read to its end (after EV_DONE).
KELMOR_API bool imgnext(image *im, event &e);

// Files one after another, for a caller that wants no more: the next file (its header's fields
// filled, those known at its end filled as it ends), or null at the end of the image.  Its data
// are taken with imgread until it gives 0, or passed over by the next imgfile.  The file is
// valid until the next imgfile.
KELMOR_API const file *imgfile(image *im);
// Up to n bytes of the data of the file last given by imgfile into buf: the bytes given, 0 at
// its end (where its records, size and damage are then known), -1 where there is none.
KELMOR_API long long imgread(image *im, void *buf, std::size_t n);

// What the reading has found so far.
// "simh" or "tpc", once the first is read; a volume's medium ("rk05", ...) once it is found
KELMOR_API const char *imglayout(const image *im);
KELMOR_API const char *imgpacked(const image *im); // "gzip", "zip", ... or null where plain
KELMOR_API const char *imgmember(const image *im); // the file of the archive read, or null
KELMOR_API int imgstatus(const image *im);         // 0, 1 where data were lost, 2 no tape read
KELMOR_API long long imgrecords(const image *im);  // records read, tape marks included
KELMOR_API long long imgheaders(const image *im);  // file headers read
// (of a volume: its blocks read, and its directory entries read)
KELMOR_API unsigned long long imgbytes(const image *im); // bytes of the image read
// The messages told so far, i-th from 0, or null beyond them.
KELMOR_API const char *imgmessage(const image *im, std::size_t i);

// An image that is a plain regular file (not compressed, not in an archive) can be read again
// where its records lie, EV_DATA's at and len telling where: up to n bytes of it from byte at
// into buf, the bytes read (fewer only at its end), or -1, errno set: ESPIPE for any other
// image, which is read in one pass (so is a volume whose blocks do not lie in order in its
// image: a floppy's, an 18-bit DECtape's, a DECtape cut short).  With n 0, whether it can: 0
// or -1.  Known once the first event is taken.
KELMOR_API long long imgreadat(const image *im, void *buf, std::size_t n, unsigned long long at);

// DOS-11 text back into host text: n bytes at p into to, which holds n + 65: CR LF to LF, NUL
// and DEL dropped; *cr is a CR that waits for the byte after it, from one call to the next (a CR
// still waiting at the file's end is the file's own, and is to be added).  Returns the bytes put.
KELMOR_API std::size_t untext(unsigned char *to, const unsigned char *p, std::size_t n, bool *cr);

} // namespace kelmor
