// Files added to a tape image in place, after its last file, as a drive appends to a tape.
//
// The old image is walked once, as kelmor reads it, under a lock that takes appends one at a
// time: every entry must be sound, no new name may be on it already, and the new files go
// where its files end, after the tape mark that follows the last one's data.  They are written
// in an order that leaves an image that reads whole, and takes another append, whenever the
// run is stopped, even by kill -9: an end of the medium where they begin, then all but the
// bytes of their first count; once those are on the disk, the count that turns the end of the
// medium into the first new header's count.  Until the run is done, a failure or a signal puts
// back the bytes that followed the old files and the old length.
#include "mktape.h"
#include "walk.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

bool inplace;
bool oddfill = true;

namespace {

std::uint64_t cut;                   // where the old files end
std::uint64_t oldsize;               // the image's length before
unsigned char *oldtail;              // its bytes from cut to its end
std::size_t tailsiz;                 // their number
unsigned char held[CNTSIZ];          // the first bytes of the new entries, written last
std::size_t nheld;                   // of them, taken so far
volatile std::sig_atomic_t changing; // the image is being changed in place

// The bytes of a count, and of a tape mark, in the image's layout.
std::size_t holdsiz()
{
    return layout == LAY_TPC ? TPCSIZ : CNTSIZ;
}

// Tells where a name on the image that the files are added to is given again: the same name is
// refused, the same first six characters and type are warned of, for each new file that has
// them.  Returns the exit status of a refusal, or ST_OK.
int oldname(const unsigned char *rec)
{
    int st = ST_OK;
    char name[NAMESIZ];
    std::size_t same = nitems; // the item of the same name, or none
    if (const long long *e = seen(rec, true, true, name); e != nullptr && *e != 0) {
        same = static_cast<std::size_t>(*e - 1);
        mkwarn("%s: %s is on %s already: kelmor would extract one over the other; give it "
               "another name with FILE=NAME.TYP",
               items[same].arg, items[same].name, image);
        st = ST_USAGE;
    }
    if (const long long *e = seen(rec, false, true); e != nullptr && *e != 0) {
        for (auto i = static_cast<std::size_t>(*e - 1);; i = items[i].next6) {
            if (i != same)
                mkwarn("%s: agrees with %s on %s in its first six characters and its type: a "
                       "reader of six-character names sees one name for both; written all the "
                       "same",
                       items[i].arg, name, image);
            if (items[i].next6 == 0)
                break;
        }
    }
    return st;
}

// Tells what makes the image that the files are added to one that cannot be kept, as the walk
// over it found it (e, where its reading ends: a broken record, an end inside a record, an
// unknown marker, a read error, no tape at all): its words and nothing added.  Returns the exit
// status of the refusal.
int oldbad(const walk &w, const char *what)
{
    mkwarn("%s: %s; nothing added to %s", image, what, image);
    return tapfail(w.tap) != 0 ? ST_FAIL : ST_USAGE;
}

// The n bytes at b hold nothing of a file: tape marks and ends of the medium in the layout lay,
// and fewer bytes than a count after them.
bool nofile(const unsigned char *b, std::size_t n, taplay lay)
{
    unsigned char mrk[CNTSIZ];
    unsigned char eom[CNTSIZ];
    std::size_t nm = mkmrk(mrk, lay);
    std::size_t ne = mkeom(eom, lay);
    std::size_t at = 0;
    while (n - at >= nm) {
        if (std::memcmp(b + at, mrk, nm) == 0)
            at += nm;
        else if (std::memcmp(b + at, eom, ne) == 0)
            at += ne;
        else
            return false;
    }
    return true;
}

// The n bytes at b are what a run of kelmor-mktape --append that was killed left after the end
// of the medium it put where the new files begin: the rest of their first entry, a header as the
// writer makes one, the end of its record where the layout has one.
bool killedleft(const unsigned char *b, std::size_t n, taplay lay)
{
    if (n < static_cast<std::size_t>(HDRSIZ))
        return false;
    dhdr h = {};
    gethdr(b, h, true);
    char name[NAMESIZ];
    unsigned char hdr[HDRSIZ];
    unsigned char rec[RECOVH + HDRSIZ + 1];
    std::snprintf(name, sizeof name, "%s.%s", h.filnam, h.extnam);
    if (h.bad != 0 || !mkhdr(hdr, name, h.uicmaj, h.uicmin, h.prot, h.date, true) ||
        std::memcmp(hdr, b, HDRSIZ) != 0)
        return false;
    std::size_t lead = mkeom(rec, lay); // a count's bytes, where the end of the medium stands
    std::size_t len = mkrec(rec, b, HDRSIZ, lay) - lead;
    return std::memcmp(rec + lead, b, std::min(n, len)) == 0;
}

// The end of the medium that ended old's walk at byte at stands in the middle of the image, size
// bytes long: the bytes after it may be another tape's, joined to it, which the new files would
// write over.  They are refused unless they hold no file, or are what a killed append left where
// the old files end (cut).  Returns the exit status of the refusal, or ST_OK.
int aftereom(const tape &old, std::uint64_t at, std::uint64_t end, std::uint64_t size)
{
    static unsigned char buf[TAPBLK];
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - end, sizeof buf));
    ssize_t k = readall(tgtfd, buf, n, static_cast<off_t>(end));
    if (k < 0) {
        mkwarn("%s: read error: %s", image, std::strerror(errno));
        return ST_FAIL;
    }
    taplay lay = taplayout(old);
    auto got = static_cast<std::size_t>(k);
    if ((got == size - end && nofile(buf, got, lay)) || (at == cut && killedleft(buf, got, lay)))
        return ST_OK;
    mkwarn("%s: %llu bytes follow the end-of-medium mark at byte %llu: kelmor-mktape would write "
           "over them; nothing added",
           image, static_cast<unsigned long long>(size - end), static_cast<unsigned long long>(at));
    return ST_USAGE;
}

// What event e of the walk w over the image that the files are added to, size bytes long, says of
// it: the exit status of a refusal, told, or ST_OK; cut moves to after each tape mark that
// follows records (*owed).
int oldevent(const walk &w, const wev &e, std::uint64_t size, bool *owed)
{
    const tape &old = w.tap;
    int bad = ST_OK;
    if (const volinfo *vi = e.kind == WE_START ? walkvol(w) : nullptr; vi != nullptr) {
        mkwarn("%s: a DOS-11 volume (%s), not a tape: kelmor-mktape adds only to a tape; nothing "
               "added to %s",
               image, medtab[vi->geo.med].title, image);
        bad = ST_USAGE;
    } else if (e.kind == WE_START && tappack(old) != nullptr) {
        mkwarn("%s: in %s: kelmor-mktape adds only to an image that is not compressed; nothing "
               "added to %s",
               image, tappack(old), image);
        bad = ST_USAGE;
    } else if (e.kind == WE_MSG && (e.ends || e.notape)) {
        bad = oldbad(w, e.text);
    } else if (e.kind == WE_DATA && old.reclen > static_cast<std::uint32_t>(RECSIZ)) {
        char what[TFRMSGSIZ + 64];
        std::snprintf(what, sizeof what,
                      "record %lld at byte %llu: a record of %lu bytes, longer than %d", w.nrecs,
                      old.recpos, static_cast<unsigned long>(old.reclen), RECSIZ);
        bad = oldbad(w, what);
    } else if (e.kind == WE_MARK && *owed) {
        cut = old.tappos;
    } else if (e.kind == WE_EOT && old.eomseen && old.tappos < size) {
        // An end of the medium is the only end that leaves the walk before the image's end.
        bad = aftereom(old, old.recpos, old.tappos, size);
    }
    if (e.kind == WE_HDR || e.kind == WE_DATA || e.kind == WE_NULL || e.kind == WE_MARK)
        *owed = e.kind != WE_MARK;
    return bad;
}

// Reads the image that the files are added to, as kelmor reads it.  Every entry must be sound
// (gaps and records flagged as read with an error are kept as they are, but none longer than a
// record kelmor reads whole), and no name on it may be given again.  cut gets where its files
// end: after the tape mark that follows the last file's data.  Returns the exit status of a
// refusal or a failure, or ST_OK.
int oldtape()
{
    struct stat sb = {};
    cut = 0;
    walk w;              // read as kelmor reads it, the layout found from it: no setting changed
    w.marklimit = false; // a file ends, however many tape marks it holds
    tape &old = w.tap;
    if (!tapmap(old, dest != nullptr ? dest : image)) {
        mkwarn("%s: cannot open: %s", image, std::strerror(errno));
        return ST_FAIL;
    }
    if (fstat(fileno(old.tapfp), &sb) != 0 || sb.st_dev != img.st_dev || sb.st_ino != img.st_ino) {
        mkwarn("%s: replaced by another program meanwhile; nothing added to %s; try again", image,
               image);
        tapclose(old);
        return ST_FAIL;
    }
    int st = ST_OK;
    int bad = ST_OK;   // the image cannot be kept: why is told, and the walk ends
    bool owed = false; // records since the last tape mark
    wev e;
    while (bad == ST_OK && walknext(w, e)) {
        bad = oldevent(w, e, static_cast<std::uint64_t>(sb.st_size), &owed);
        if (e.kind == WE_HDR)
            st = std::max(st, oldname(old.recdat));
    }
    st = bad != ST_OK ? bad : st;
    if (st == ST_OK && owed) {
        mkwarn("%s: no tape mark after its last file; nothing added to %s", image, image);
        st = ST_USAGE;
    }
    // The new files are written in the layout of the old ones, where any are kept.
    if (st == ST_OK && cut > 0 && laygiven && taplayout(old) != layout) {
        mkwarn("%s: its records lie in the %s layout; nothing added to %s with --format=%s", image,
               layname(taplayout(old)), image, layname(layout));
        st = ST_USAGE;
    }
    if (cut > 0)
        layout = taplayout(old);
    oddfill = !tapbare(old); // an image is read in one layout: its records of odd length alike
    tapclose(old);
    return st;
}

// Until the new files are joined, an end of the medium stands where they begin, on the disk
// before any of their bytes, so that a reader stops there whenever the run is stopped: the old
// files read whole, and a later run adds to them.  In the TPC layout, whose records have no
// count after them that shows them broken, it also keeps the new bytes from being read as data
// of the last old file.  False where it cannot be written.
bool eomend()
{
    unsigned char eom[CNTSIZ];
    std::size_t n = mkeom(eom, layout);
    return writeall(tgtfd, eom, n, static_cast<off_t>(cut)) && fdatasync(tgtfd) == 0;
}

} // namespace

// A run that replaced the image meanwhile leaves the lock to a file that the name no longer
// leads to: then the image is opened anew.  Its end is kept, to be put back.
int addopen()
{
    const char *path = dest != nullptr ? dest : image;
    for (;;) {
        struct stat now = {};
        while (flock(tgtfd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                mkwarn("%s: cannot lock: %s", image, std::strerror(errno));
                return ST_FAIL;
            }
        }
        if (fstat(tgtfd, &img) != 0) {
            mkwarn("%s: cannot open: %s", image, std::strerror(errno));
            return ST_FAIL;
        }
        if (stat(path, &now) == 0 && now.st_dev == img.st_dev && now.st_ino == img.st_ino)
            break;
        close(tgtfd);
        tgtfd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (tgtfd < 0)
            return cannotwrite(image);
    }
    if (int st = oldtape(); st != ST_OK)
        return st;
    oldsize = static_cast<std::uint64_t>(img.st_size);
    tailsiz = static_cast<std::size_t>(oldsize - cut);
    oldtail = static_cast<unsigned char *>(std::malloc(std::max<std::size_t>(tailsiz, 1)));
    if (oldtail == nullptr) {
        mkwarn("%s: cannot obtain memory for the %zu bytes after its last file", image, tailsiz);
        return ST_FAIL;
    }
    ssize_t k = readall(tgtfd, oldtail, tailsiz, static_cast<off_t>(cut));
    if (k != static_cast<ssize_t>(tailsiz)) {
        mkwarn("%s: read error: %s", image, k < 0 ? std::strerror(errno) : "it has shrunk");
        return ST_FAIL;
    }
    if (lseek(tgtfd, static_cast<off_t>(cut + holdsiz()), SEEK_SET) < 0) {
        mkwarn("%s: cannot write: %s", image, std::strerror(errno));
        return ST_FAIL;
    }
    outfd = tgtfd;
    inplace = true;
    changing = 1;
    if (!eomend()) {
        mkwarn("%s: cannot write: %s", image, std::strerror(errno));
        return ST_FAIL;
    }
    return ST_OK;
}

std::size_t addhold(const unsigned char *p, std::size_t n)
{
    std::size_t k = std::min(n, holdsiz() - nheld);
    std::memcpy(held + nheld, p, k);
    nheld += k;
    return k;
}

// The rest of the new entries and the image's new length on the disk, where it was longer,
// then the count that joins them to the tape, in place of the end of the medium.
bool addclose(bool ok)
{
    off_t end = lseek(outfd, 0, SEEK_CUR);
    if (ok &&
        (end < 0 || (static_cast<std::uint64_t>(end) < oldsize && ftruncate(outfd, end) != 0) ||
         fdatasync(outfd) != 0 || !writeall(outfd, held, holdsiz(), static_cast<off_t>(cut)) ||
         fdatasync(outfd) != 0)) {
        mkwarn("%s: cannot write: %s", outnm, std::strerror(errno));
        ok = false;
    }
    if (!ok && !putback())
        mkwarn("%s: cannot put back what followed its last file: %s", image, std::strerror(errno));
    changing = 0;
    outfd = -1; // it is tgtfd, closed with the run
    return ok;
}

// The old bytes behind the end of the medium first, and the old length; the bytes where it
// stands last, so that the old files read whole at every step.
bool putback()
{
    if (changing == 0)
        return true;
    std::size_t first = std::min(tailsiz, holdsiz());
    bool ok = writeall(tgtfd, oldtail + first, tailsiz - first, static_cast<off_t>(cut + first)) &&
              ftruncate(tgtfd, static_cast<off_t>(oldsize)) == 0 && fdatasync(tgtfd) == 0 &&
              writeall(tgtfd, oldtail, first, static_cast<off_t>(cut)) && fdatasync(tgtfd) == 0;
    changing = 0;
    return ok;
}

void addinit()
{
    std::free(oldtail);
    inplace = false;
    oddfill = true;
    cut = oldsize = 0;
    oldtail = nullptr;
    tailsiz = nheld = 0;
    changing = 0;
}
