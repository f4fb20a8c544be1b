// The host side of the tape's files: extraction, the table of names seen, the name patterns,
// text conversion and the host's times and files.
//
// Nothing here reads or writes a program's state: an extraction is an object of its own, with
// its settings, its files and its messages, so that two can run at once, in one thread or two.
// Its messages go to a callback, and the exit status it raises is a member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <sys/types.h>

struct dhdr;

// Where the host side tells a message: one line, without the program's name, and the ctx that
// came with the callback.
using hostsay = void (*)(void *ctx, const char *line);

// The table of the files seen, by owner and name, each with a record number of its user's: an
// open-addressed table, grown when three quarters full.  Made empty ({}), and freed by its user.
struct nameent;
struct names {
    nameent *tab = nullptr;
    std::size_t cap = 0; // slots, a power of 2
    std::size_t num = 0; // slots in use
};
// The entry of this name of owner uic (0 where it is new), or null where no memory is left.
long long *seenrec(names &t, const char *name, int uic);
// The same, or null where it is not there: nothing is added.
long long *seenfind(const names &t, const char *name, int uic);
void namesfree(names &t);

// The shell patterns of --name: a file is chosen where its NAME.TYP matches one of them, or
// where there are none.  Made empty ({}), and freed by its user.
struct namepat {
    const char *pat;
    bool seen; // it chose a file
};
struct namepats {
    namepat *v = nullptr;
    std::size_t n = 0;
    std::size_t cap = 0;
};
bool patadd(namepats &p, const char *pat);              // false where no memory is left
bool namesel(namepats &p, const char *name);            // the file is chosen
bool patend(const namepats &p, hostsay say, void *ctx); // tells each that chose no file:
                                                        // false where one did not
void patfree(namepats &p);

// text.cpp: DOS-11 text and host text
// DOS-11 text back into host text, n bytes at p to to (which has room for n + 65): CR LF to LF,
// NUL and DEL dropped; *cr is the CR that waits for the next byte, from one call to the next.
// By the widest vectors the processor has, or where narrow is set by 16 bytes (to test both).
std::size_t untext(unsigned char *to, const unsigned char *p, std::size_t n, bool *cr,
                   bool narrow = false);
// What the bytes of a file have been, looked at a piece at a time: it is DOS-11 text where
// every byte is printable ASCII, TAB, LF, VT, FF or CR, or NUL and DEL, which are fill, and it
// holds at least one CR LF.  This is how --text=auto chooses the files it turns.
struct txtscan {
    bool bad;  // a byte that text does not hold
    bool crlf; // a CR LF was seen
    bool cr;   // the last byte that was no fill was a CR
};
constexpr const char *TEXTAUTO = "auto"; // --text=auto, which no type of 3 characters can be
void textscan(txtscan &s, const unsigned char *p, std::size_t n);
inline bool istext(const txtscan &s)
{
    return !s.bad && s.crlf;
}

// What an extraction gives back of the files it is given.
enum xtwhat : int {
    XT_OWNER,  // their files, into its directory
    XT_OWNERS, // their files, each owner's into a directory PROJ,PROG of its own in it
    XT_SUMS,   // nothing but their digests (--sha256 alone)
};

struct xtbufs;                                // host.cpp's buffers, per extraction
struct evplib;                                // libcrypto's functions
struct evp_md_ctx_st;                         // a digest of libcrypto's
constexpr std::size_t SUMHEXSIZ = 2 * 64 + 1; // a digest in hex digits, the longest there is

// The extraction of one image's files.
struct xtract {
    // Its settings, set before its first file.
    xtwhat what = XT_OWNER;
    bool keepold = false;       // a file that exists is never replaced (--keep-old-files)
    bool touch = false;         // the files keep the time of their extraction (--touch)
    const char *text = nullptr; // turned into host text: every file where "", those of the
                                // types of a list "mac,txt", by their bytes "auto", or none
    int base = 10;              // owners in directory names and messages: 10, or 8 (--octal)
    bool longnm = false;        // names of up to 9 characters are read (--long-names)
    int tofd = -1;              // where not -1, every file's bytes go there in turn (--to-stdout)
    bool sha256 = false;        // the SHA-256 digest of each file given back
    int imgfd = -1;             // the tape image, which is never opened to be written, or -1
    hostsay say = nullptr;      // told every message, with ctx
    void *ctx = nullptr;
    int status = 0; // the exit status: ST_OK, raised as failures happen

    // What it holds as it works: host.cpp's alone.
    int basefd = AT_FDCWD;   // the directory extracted into
    int ownfd = -1;          // the directory of the owner whose files are extracted (XT_OWNERS)
    int ownuic = -1;         // that owner, project * 256 + programmer
    names seen;              // the files extracted, with the record of their header
    bool *typseen = nullptr; // which types of the --text list some file had, one flag each
    xtbufs *buf = nullptr;   // made at its first file
    const evplib *evp = nullptr;
    evp_md_ctx_st *shactx[2] = {}; // made at the first file that wants them
    // The file being given back.
    int filefd = -1;               // the file it is written to, or its temporary copy on its way
    char path[64] = "";            // its name in messages: PROJ,PROG/name.type or name.type
    int sink = 0;                  // where its bytes go
    int how = 0;                   // as they are or turned into text (TXT_)
    bool dated = false;            // it gets a time of its own,
    time_t mtime = 0;              // the tape's date, local midnight, before 1970 too
    bool cr = false;               // a CR waits for the byte after it, the next record's maybe
    bool cr2 = false;              // and for the digest of the text, as it goes
    bool spilt = false;            // under TXT_AUTO: some bytes went out as they are
    txtscan scan = {};             // under TXT_AUTO: what its bytes have been so far
    std::size_t len = 0;           // bytes gathered, to be written
    unsigned long long got = 0;    // bytes of it given back so far
    evp_md_ctx_st *sha = nullptr;  // the digest of its bytes as they go out,
    evp_md_ctx_st *sha2 = nullptr; // and of them turned into text (TXT_AUTO, digests alone)
    char hex[SUMHEXSIZ] = "";      // the digest of the file last given back, or empty
    bool whole = false;            // it was given back whole
    bool datedwas = false;         // the date of the last file that had one, as hosttime made it:
    unsigned datewas = 0;          // the files of one date cost one conversion (each looks at
    time_t timewas = 0;            // the zone file)
};

// Extraction goes into dir, or the current directory for null; false, told, where it cannot.
bool outbase(xtract &x, const char *dir);
// libcrypto's digests are there for x.sha256 (loaded once in a process); false, told, where not.
bool sumload(xtract &x);
// The file of h, named name, from the header at record rec, is given back (or only its digest);
// then its bytes, and its end.
void outopen(xtract &x, const dhdr &h, const char *name, long long rec);
void outdata(xtract &x, const unsigned char *p, std::size_t n);
// The same for count records of n bytes each, stride bytes apart from p on.
void outrun(xtract &x, const unsigned char *p, std::size_t n, std::size_t stride, int count);
void outclose(xtract &x);
unsigned long long outsize(const xtract &x); // the bytes given back of the file so far
bool outbusy(const xtract &x);               // a file is being given back
const char *outpath(const xtract &x);        // the file being given back, as messages name it
const char *outsum(const xtract &x);         // the digest of the file last given back, or none
bool outwhole(const xtract &x);              // it was given back whole
// The file of h, named name, as extraction names it: PROJ,PROG/name.typ under XT_OWNERS.
void outname(const xtract &x, char *buf, std::size_t size, const dhdr &h, const char *name);
// Forgets the files extracted, the owners refused and the types seen, and gives back all that
// it holds, its directory too; its settings and status stay.
void outinit(xtract &x);
void typeseen(xtract &x, const char *typ); // a file of type typ is on the tape, for --text
void typeend(xtract &x);                   // tells the types of the --text list none has

// The rules that a mounted tape, and the writer, follow as extraction does
bool namematch(const char *pat, const char *name); // a shell pattern, in either case
bool hosttime(unsigned date, time_t *t); // the tape's date as local midnight; false for none
// A time of the host as the tape's date: the day it falls on in local time; 0 before 1970,
// which a header cannot hold, and -1 beyond the calendar.
int tapedate(time_t t);
// How files of type typ are written, by a list of types ("" all, "auto" by their bytes, null
// none): as they are, turned back into host text, or turned where all their bytes are text.
enum { TXT_BYTES, TXT_TEXT, TXT_AUTO };
int textual(const char *types, const char *typ);
// n bytes at p written to fd, or read from it, whole through interruptions, at offset at where
// it is not -1.  writeall: false, errno set, on a failure; readall: the bytes read, fewer only
// where the file ends, or -1, errno set.
bool writeall(int fd, const void *p, std::size_t n, off_t at = -1);
ssize_t readall(int fd, void *p, std::size_t n, off_t at);
// An unlinked temporary file, read and written, in $TMPDIR or else /tmp (*dir), on a file
// system that makes them unnamed or not; -1, errno set, where none can be made.
int tmpopen(const char **dir);
