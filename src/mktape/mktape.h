// Run-wide state of kelmor-mktape, which writes tapes from host files.
//
// The command line (mkopts.cpp) takes the words into the items, one for each file, and the
// settings of the run; the walk over the items (mktape.cpp) checks every file, then writes each
// as records; where the image goes (mkimage.cpp) is a new file put in place when whole, or a
// descriptor written through, or the image itself added to in place (mkappend.cpp).  The writer
// shares the tape layout, the DOS-11 header and the host side's rules with kelmor (kelmor.h),
// but none of kelmor's settings.
#pragma once

#include "core.h"
#include "mkrun.h"

#include <csignal>
#include <cstddef>
#include <cstdint>

#include <sys/stat.h>

constexpr const char *PROG = "kelmor-mktape";
constexpr std::size_t BLKSIZ = 512; // bytes of a data record
constexpr int DATE_OWN = -1;        // a file's own modification date

// Exit statuses of the writer; ST_OK (0) is kelmor's.
constexpr int ST_FAIL = 1;  // reading a file or writing the image failed; nothing written
constexpr int ST_USAGE = 2; // a usage error or a refused file; nothing written
constexpr int ST_INFO = -1; // --help or --version was shown: nothing more is done

// What -u, -p, -d, -a and -b set for the files that follow them.
struct Sets {
    int proj = 1;
    int prog = 1;
    unsigned prot = 0233; // the DOS-11 default protection
    int date = DATE_OWN;  // a DOS-11 date, or DATE_OWN
    bool text = false;
};

// One FILE of the command line, or of a tree given as a directory, with the settings that stood
// before it.
constexpr std::size_t NAMESIZ = LNAMLEN + 5; // NAME.TYP, as kelmor names the file
struct Item {
    const char *arg;       // as given, or its path in a tree
    const char *path;      // the host file
    const char *name;      // its NAME.TYP on the tape
    char *mem;             // what arg and path take where they were made, freed with the item
    bool named;            // NAME.TYP was given, not taken from the host name
    char renamed[NAMESIZ]; // the host name as --rename maps it
    Sets sets;
    int fd; // a FIFO or device stays open from its check to its copy, as it reads only once
    unsigned char hdr[HDRSIZ];
    // The items whose names agree in their first six characters and their type, in their order:
    // the next one (0 where none), and on the first of them the last.
    std::size_t next6;
    std::size_t last6;
};

// mkopts.cpp: the command line, and its settings for the run
extern Item *items; // the files, those of trees in their place
extern std::size_t nitems;
extern const char *image; // the tape image to write, "-" for standard output
extern bool lnames;       // names of 7 to 9 characters, their end in header bytes 12 and 13
extern bool append;       // the files are added to those on the image
extern bool exact;        // a binary file's last record holds its last bytes alone
extern taplay layout;     // how the records lie: --format's, or that of the image added to
extern bool laygiven;     // --format was given
extern bool octown;       // owners in octal: -u's numbers and a tree's directories
extern bool remap;        // --rename: a host name that is no DOS-11 name is mapped to one
// Takes the command line into items and the settings: ST_OK, ST_INFO after --help or --version,
// or the exit status of a usage error, told.
int getargs(int argc, char **argv);
void argsend(); // gives back the items; the settings are as at the start again
// A decimal or octal number, all digits, no sign, at most max; -1 where it is none.
long number(const char *s, const char *end, int base, long max);

// mktape.cpp: the walk over the files
// One line on standard error: "kelmor-mktape: " and the text.
void mkwarn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The entry, in the writer's table of names (seenrec), of the name that the header hdr
// gives: whole, or where nine is not set as a reader of six-character names sees it; it holds
// 1 + the index of the first item of that name, or 0.  Its name as kelmor names the file goes
// to name, where not null, of NAMESIZ bytes.  Names are told apart by owner, as each owner's
// files are extracted on their own.  Null where no memory is left, or with find where no item
// has the name; the entry stays where it is until the next one is looked up.
// A name in space, where not 0, is one of a table of its own.
long long *seen(const unsigned char *hdr, bool nine, bool find, char *name = nullptr,
                int space = 0);
// A date of year, month and day that is written as the DOS-11 date date: where it lies after
// 1999, moved back so, told once the run writes (the first of them).
void latedate(long long year, int month, int day, int date);

// mkimage.cpp: where the image goes
extern const char *outnm; // its name in messages
extern int outfd;         // where the image is being written
extern int tgtfd;         // the image there was, open to be written: added to, or replaced
extern char *dest;        // the file that the new image replaces: the image, or where its
                          // links lead; null for the image's own name
extern struct stat img;   // what stands at the image's name, where haveimg
extern bool haveimg;
int imgcheck();                    // checks where the image goes: ST_OK or the status of a refusal
int cannotwrite(const char *name); // tells why name cannot be opened to be written; its status
int refused(int err);              // the status of a failure of err to write: refused, or failed
int imgopen(); // opens a new image, or the descriptor it is written through: ST_OK or a status
bool imgclose(bool ok); // ends the image: put in place where ok, else as it was
void imginit();         // gives back what the image held; as at the start again
void catchsigs();       // the signals that stop the writer leave the image as it was
void restoresigs();     // and do again what they did before
void holdsigs(sigset_t *was, bool hold); // held off, or let in again as they were in was

// mkappend.cpp: files added to the image in place
extern bool inplace; // the image is being added to in place
extern bool oddfill; // a record of odd length takes a filler byte: unless the image added to
                     // has shown that its own have none
int addopen();       // takes the image: ST_OK, or the status of a refusal or failure, told
std::size_t addhold(const unsigned char *p, std::size_t n); // the bytes of p kept to be last
bool addclose(bool ok); // joins the new files to the tape where ok, else puts back its end
bool putback();         // the image's old end and length back; safe in a signal handler
void addinit();         // gives back what the append held; as at the start again
