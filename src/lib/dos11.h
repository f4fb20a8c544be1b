// DOS-11 files: RADIX-50 names and file headers, both ways, their dates and owners
// (dos11.cpp).
#pragma once

#include <cstddef>
#include <cstdio>

constexpr int HDRSIZ = 14; // the length of a DOS-11 file header record
constexpr int LNAMLEN = 9; // characters of a name where bytes 12 and 13 hold three more

// A DOS-11 file header, decoded.
struct dhdr {
    char filnam[LNAMLEN + 1]; // the file's name, blanks removed: up to 6 characters, or 9
    char extnam[4];           // its type, blanks removed
    int uicmaj;               // the owner's project number
    int uicmin;               // and programmer number
    unsigned prot;            // the protection code
    unsigned date;            // (year - 1970) * 1000 + day of the year, or 0
    unsigned more;            // the word of characters 7 to 9 of the name, or 0 where none
    unsigned bad;             // the first word of the name or type that is no RADIX-50, or 0
};

// dos11.cpp: RADIX-50 and the file header both ways.  r50toa traces each decoding to trace
// where it is not null, and so does gethdr through it.
void r50toa(char *text, const unsigned char *words, int count, FILE *trace = nullptr);
void gethdr(const unsigned char *rec, dhdr &h, bool nine, FILE *trace = nullptr);
// A record of HDRSIZ bytes that decodes as a header would: RADIX-50 words that a name and a type
// hold, an owner of numbers that UICs have, a protection code of one byte, a date or none.
bool hdrlike(const unsigned char *rec);
bool ator50(unsigned char *words, const char *text, int count);
bool mkhdr(unsigned char *hdr, const char *nametyp, int proj, int prog, unsigned prot,
           unsigned date, bool nine);                        // nine: names of up to 9 characters
int dosdate(long long year, int month, int day);             // -1 for no day of the calendar
bool dosymd(unsigned date, int *year, int *month, int *day); // false for no day
// The header of a file that a volume's directory lists: words are its name's two RADIX-50 words
// and its type's, as they lie in the directory entry.
void dirhdr(unsigned char *hdr, const unsigned char *words, int proj, int prog, unsigned prot,
            unsigned date);
// An owner's number as kelmor shows it, in base 10, or 8 (--octal), into buf of UICNUMSIZ
// bytes; and a UIC, "[proj,prog]" or without the brackets "proj,prog" (its directory), into buf
// of UICSIZ.
constexpr std::size_t UICNUMSIZ = 24;
constexpr std::size_t UICSIZ = 2 * UICNUMSIZ + 4;
void numtxt(char *buf, std::size_t size, long long v, int base);
// A UIC in one word, as kelmor shows it and takes it: two numbers of base joined by a comma,
// optionally in brackets and with blanks around the numbers ("1,2", "[1, 2]"), into *maj and
// *min (held at a large bound where they are larger); false where the word is none.
bool cvtuic(const char *w, long long *maj, long long *min, int base);
const char *uictxt(char *buf, long long proj, long long prog, int base, bool brackets = true);
