// Run-wide state of kelmor: its settings, set by the options once and only read afterwards, the
// walk of the image it reads and the extraction of the files it gives back, its counters and
// its streams.
//
// kelmor walks a tape image once: the driver (kelmor.cpp) takes the options (opts.cpp) and runs
// the record loop over the library's walk of the image (walk.h), whose events its handlers
// (lines.cpp) take: the file headers, the data records, the lines of --list, --json and
// --sha256; the library's host side (host.h) writes the files chosen, through an extraction
// object of the run's.
#pragma once

#include "base.h"
#include "dos11.h"
#include "host.h"
#include "tape.h"

#include <cstdint>
#include <cstdio>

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

// kelmor.cpp: the whole run; main only calls it.
int kelmor(int argc, char **argv);
void diag(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void jsonstr(FILE *fp, const char *s); // s as a JSON string, or null where none
// What kelmor prints for a person goes, from here on, to standard error, so that the standard
// output the run was given holds what is asked for alone: the files' bytes (data: --to-stdout,
// through datafd) or the lines of --json and --sha256 (mfp); false, told, where it cannot.
bool stdaside(bool data);
// A word in the old program's own lines (the image's name, an option's letters): as typed where
// they go to standard output, quoted as the messages quote it where stdaside sent them to
// standard error.  The text lasts until the next call.
const char *oldtext(const char *s);
const char *oldname(); // the image's name so
struct stat;
bool standin(const struct stat &st); // st is what stands in for a closed standard input
// opts.cpp: the command line, into the settings; false when the run ends here, with rval its
// status.
void optinit();
bool getopts(int argc, char **argv);
void optend();  // gives back what the settings hold
void imghint(); // where no image is named: tells a word that names a file, as the image
void puttxt(const char *const *txt);
extern const char *const bantxt[];
extern const char *const hlptxt[];

inline int uicbase() // the base that kelmor's owners are shown in
{
    return octal != 0 ? 8 : 10;
}

// lines.cpp: kelmor's handling of the walk's events: the header handler and the data writer,
// the lines of --list, --json and --sha256, and those held until a packed image's checks
// covering their files are known.
struct wev;
void dohdr();
void dodat(const wev &e);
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
