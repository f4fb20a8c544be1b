// What every part of kelmor's library and each of its programs share: the exit statuses, the
// trace bits, the libraries loaded only where a run needs them, and the programs' own lines on
// standard error.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include <dlfcn.h>

// Exit statuses.
constexpr int ST_OK = 0;     // help asked for, or the whole image read without a failure
constexpr int ST_LOST = 1;   // reading began but data were lost or could not be written
constexpr int ST_NOREAD = 2; // nothing could be read

// Bits of the -d debug mask; each turns on the trace lines of one step.
constexpr int DBG_GETWRD = 1; // named in the help text; nothing traces under it
constexpr int DBG_GETCNT = 2;
constexpr int DBG_GETREC = 4;
constexpr int DBG_R50TOA = 8;
constexpr int DBG_HDR = 16;

// The libraries that only some runs need (libarchive, libcrypto, zlib) are loaded then, not with
// the program, whose every run they would cost time: f gets the function name of the library h
// (from dlopen), or none where h is none or lacks it.  False where it is none.
template <class F>
bool libsym(void *h, const char *name, F &f)
{
    f = h != nullptr ? reinterpret_cast<F>(dlsym(h, name)) : nullptr;
    return f != nullptr;
}

// A message line, of size bytes, with the name of the image given to msgname shown as messages
// show it wherever it stands in it.
constexpr std::size_t MSGSIZ = 8192; // bytes of a message line at most
void msgline(char *line, std::size_t size);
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
// The length of the UTF-8 sequence that begins at p, or 0 where none does: no overlong form, no
// surrogate, nothing beyond U+10FFFF.
int utf8len(const unsigned char *p);
// Gives each of the standard descriptors that is closed something in its place, so that no file
// the program opens can take its number and receive its messages: standard input an empty
// sealed file, which reads as the end at once; standard output and error /dev/null, read-only,
// so that what is written to them fails as writes to a closed descriptor do.  Returns the
// closed ones, a bit each.  Both programs call it first.
int stdfill();
