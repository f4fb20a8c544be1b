// The walk over a DOS-11 volume (walk.h): an image that holds no tape but a disk pack, a floppy,
// a TU58 cartridge or a DECtape of DOS-11's file structure is one more source of the walk's
// events.  Each file is told as a tape's is: it begins (its directory entry made the header a
// tape would hold), its blocks' data come as its records, in pieces of at most a record's
// length, and it ends whole or damaged, the volume's messages among them.  On a volume the walk
// counts the directory entries read as headers and the blocks read as records.
//
// Which images are volumes is decided once, at the first step, after the tape's rule: an image
// whose first entry is valid and no tape mark, or TPC, stays a tape, and so does every image
// where a layout is forced; a volume needs the image at any place, so a pipe or a compressed
// image is copied, decompressed, into an unlinked temporary file, and only once the tape's rule
// has turned it down (or, where its first entry is a tape mark, as a disk's zero bytes read,
// once its first bytes hold a master file directory where a medium keeps one).  Where the
// copy holds no volume either, the tape's reader reads the copy from its start, as it would
// have read the stream.
#include "walk.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>

#include <unistd.h>

namespace {

// Where the walk over a volume is.
enum {
    VS_ENTRY, // the next entry of its directories is to be read
    VS_HDR,   // the file of the last entry begins
    VS_DATA,  // its next piece is to be read
    VS_REST,  // the piece read is being told, a record's length at a time
    VS_END,   // the file has ended
    VS_EOT,   // the directories have ended: the walk ends
};

// A message of the volume's, or the walk's own, to be told as the next event.
void queue(walk &w, int status, bool notape, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void queue(walk &w, int status, bool notape, const char *fmt, ...)
{
    char text[sizeof wev::text];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    w.vmsgs.push_back({text, status, notape});
}

void said(void *ctx, const char *msg, bool damage)
{
    queue(*static_cast<walk *>(ctx), damage ? ST_LOST : ST_OK, false, "%s", msg);
}

// The image, as the reader gives its bytes from its first on, copied into an unlinked
// temporary file, into *fd and *size, how in how (of n bytes) for the note that tells it; false,
// told, where no copy can be made: where the temporary directory has no room, say.
bool copyimg(walk &w, int *fd, unsigned long long *size, char *how, std::size_t n)
{
    tape &t = w.tap;
    const char *dir = nullptr;
    const char *pack = tappack(t);
    long long at = t.fdbase;
    int to = tmpopen(&dir);
    if (to < 0) {
        queue(w, ST_NOREAD, true,
              "cannot make a temporary file in %s to read it as a DOS-11 volume, which is read "
              "at any place: %s",
              dir, std::strerror(errno));
        return false;
    }
    unsigned long long total = 0;
    const unsigned char *p = nullptr;
    std::size_t k = 0;
    int got = 0;
    const unsigned long long most = medmost();
    while ((got = tapbytes(t, &p, &k)) > 0) {
        if (total + k > most) { // no medium has images this large: nothing is read of it
            close(to);
            queue(w, ST_NOREAD, true,
                  "not a DOS-11 volume: it runs on past %llu bytes, more than any medium's image "
                  "holds",
                  most);
            return false;
        }
        if (!writeall(to, p, k)) {
            int err = errno;
            close(to);
            queue(w, ST_NOREAD, true,
                  "cannot copy it into a temporary file in %s to read it as a DOS-11 volume, "
                  "which is read at any place: %s (%llu bytes copied)",
                  dir, std::strerror(err), total);
            return false;
        }
        total += k;
    }
    if (got < 0) // what came before is read
        queue(w, ST_LOST, false, "%s; the %llu bytes before it are read", t.tfrmsg, total);
    if (pack != nullptr)
        std::snprintf(how, n, "in %s: unpacked", pack);
    else if (at > 0)
        std::snprintf(how, n, "read from byte %lld on: copied", at);
    else
        std::snprintf(how, n, "not a regular file: copied");
    std::snprintf(how + std::strlen(how), n - std::strlen(how),
                  " into an unlinked temporary file in %s (%llu bytes), to be read as a DOS-11 "
                  "volume",
                  dir, total);
    *fd = to;
    *size = total;
    return true;
}

// The checks of the packing that failed while the image was copied, each told: the bytes of
// every file may be wrong, and every file is taken as damaged.
void packbad(walk &w)
{
    tape &t = w.tap;
    unsigned long long from = 0;
    unsigned long long to = 0;
    char why[TFRMSGSIZ];
    bool any = false;
    unpfinish(t);
    while (unpbad(t, &from, &to, why, sizeof why, &any)) {
        if (to == ~0ULL)
            queue(w, ST_LOST, false,
                  "%s: the bytes from byte %llu of the image on may be wrong: every file of the "
                  "volume is taken as damaged",
                  why, from);
        else
            queue(w, ST_LOST, false,
                  "%s: bytes %llu to %llu of the image may be wrong: every file of the volume is "
                  "taken as damaged",
                  why, from, to);
        w.vsuspect = true;
    }
}

// The walk is over the volume from here on: its first event is made.
void begin(walk &w, int state)
{
    w.vmode = true;
    w.vstate = state;
    w.started = w.begun = true;
    wev &e = wpush(w, WE_START);
    e.guess = nullptr;
    e.fresh = true;
}

// What the volume has read, as the walk counts it.
void counted(walk &w)
{
    volcnt c = volcount(w.vp);
    w.nhdrs = c.entries;
    w.nrecs = c.blocks;
    w.damage = voldamaged(w.vp) || w.vsuspect;
}

// The messages not yet told, as many as the events of a step hold: false where none were.
bool flush(walk &w)
{
    bool any = false;
    for (; w.vmsgat < w.vmsgs.size() && w.qlen < static_cast<int>(WEVMAX); ++w.vmsgat) {
        const walk::vmsg &m = w.vmsgs[w.vmsgat];
        wev &e = wpush(w, WE_MSG);
        std::snprintf(e.text, sizeof e.text, "%s", m.text.c_str());
        e.onfile = e.hint = e.ends = false;
        e.stops = WS_NONE;
        e.notape = m.notape;
        e.status = m.status;
        w.status = std::max(w.status, m.status);
        any = true;
    }
    if (w.vmsgat == w.vmsgs.size()) {
        w.vmsgs.clear();
        w.vmsgat = 0;
    }
    return any;
}

// The next piece of the file being read, of at most a record's length, into e.
void piece(walk &w, wev &e)
{
    tape &t = w.tap;
    std::size_t k = std::min<std::size_t>(w.vleft, RECSIZ);
    t.recdat = w.vrest;
    t.reclen = static_cast<std::uint32_t>(k);
    t.recoff = w.vat;
    w.fil.bytes += k;
    e.kind = WE_DATA;
    e.fresh = false;
    e.len = static_cast<int>(k);
    e.whose = WD_FILE;
    w.vrest += k;
    w.vleft -= k;
    w.vat += k;
    if (w.vleft == 0)
        w.vstate = VS_DATA;
}

// The next piece that volread gives of the file being read, into e; false at its end.
bool nextpiece(walk &w, wev &e)
{
    const unsigned char *p = nullptr;
    std::size_t n = 0;
    if (volread(w.vp, &p, &n) == 0) {
        w.vstate = VS_END;
        counted(w);
        return false;
    }
    w.fil.recs += w.vent.contig ? static_cast<long long>(n / volabout(w.vp).geo.blksiz) : 1;
    w.vrest = p;
    w.vleft = n;
    w.vat = volat(w.vp);
    w.vstate = VS_REST;
    piece(w, e);
    return true;
}

} // namespace

bool volquick(walk &w, wev &e)
{
    if (w.vmsgat < w.vmsgs.size()) // the messages come first, by the queue
        return false;
    if (w.vstate == VS_REST) {
        piece(w, e);
        return true;
    }
    return w.vstate == VS_DATA && nextpiece(w, e);
}

bool volbegin(walk &w)
{
    tape &t = w.tap;
    w.volwhy[0] = '\0';
    if (t.tapfmt != LAY_AUTO) // a layout forced: a tape
        return false;
    bool forced = w.volfmt != MED_NONE;
    tapfirst rule = taprule(t);
    if (t.startno || (!forced && rule == TF_TAPE))
        return false;
    int fd = -1;
    unsigned long long size = 0;
    char how[PATH_MAX + 160] = "";
    bool copied = !tapplain(t, &fd, &size);
    if (copied) {
        const unsigned char *p = nullptr;
        std::size_t n = tapahead(t, &p);
        // Only where a master file directory begins where some medium keeps one, within the
        // first bytes: a stream that holds no tape is not copied to its end (/dev/urandom).
        if (!forced && !vollike(p, n))
            return false;
        if (!copyimg(w, &fd, &size, how, sizeof how)) {
            tapnotape(t); // nothing is read
            begin(w, VS_EOT);
            return true;
        }
        w.vcopy = fd;
    }
    char why[TFRMSGSIZ];
    w.vp = volopen(fd, size, w.volfmt, t.tapsalv, w.volbase, said, &w, why, sizeof why);
    if (w.vp == nullptr && forced) {
        tapnotape(t);
        queue(w, ST_NOREAD, true, "not a DOS-11 volume: %s", why);
        begin(w, VS_EOT);
        return true;
    }
    if (w.vp == nullptr) { // a tape after all, or no image kelmor reads
        w.vmsgs.clear();
        if (medwhole(size))
            std::snprintf(w.volwhy, sizeof w.volwhy, "; nor a DOS-11 volume (%s)", why);
        if (copied) {
            tapagain(t, w.vcopy);
            w.vcopy = -1; // the tape's now
        }
        return false;
    }
    // The note of the copy, and the checks of the packing that failed, come first.
    std::vector<walk::vmsg> opened;
    opened.swap(w.vmsgs);
    if (copied)
        queue(w, ST_OK, false, "%s", how);
    if (copied && tappack(t) != nullptr)
        packbad(w);
    w.vmsgs.insert(w.vmsgs.end(), opened.begin(), opened.end());
    t.tappos = size;
    t.recpos = 0;
    counted(w);
    begin(w, VS_ENTRY);
    return true;
}

void volstep(walk &w)
{
    if (flush(w))
        return;
    tape &t = w.tap;
    vol *v = w.vp;
    switch (w.vstate) {
    case VS_ENTRY:
        w.vstate = volentry(v, &w.vent) ? VS_HDR : VS_EOT;
        counted(w);
        return;
    case VS_HDR:
        volfile(v, w.vent);
        t.recdat = w.vent.hdr;
        t.reclen = HDRSIZ;
        t.recpos = volentat(v, w.vent);
        w.fil = {w.vent.index, t.recpos, t.tappos, 0, 0, false};
        w.filseen = true;
        wpush(w, WE_HDR);
        w.vstate = VS_DATA;
        return;
    case VS_DATA:
        if (!nextpiece(w, wpush(w, WE_DATA)))
            --w.qlen; // the file has ended: no piece
        return;
    case VS_REST:
        piece(w, wpush(w, WE_DATA));
        return;
    case VS_END:
        w.fil.dmg = !volwhole(v) || w.vsuspect;
        wpush(w, WE_FEND).file = w.fil;
        w.filseen = false;
        w.vstate = VS_ENTRY;
        return;
    default:
        if (v != nullptr)
            counted(w);
        wpush(w, WE_EOT);
        w.ended = true;
        return;
    }
}

void volstop(walk &w)
{
    if (w.vp != nullptr)
        volclose(w.vp);
    w.vp = nullptr;
    if (w.vcopy >= 0)
        close(w.vcopy);
    w.vcopy = -1;
    w.vent = {};
    w.vmode = w.vsuspect = false;
    w.vstate = VS_ENTRY;
    w.vmsgs.clear();
    w.vmsgat = 0;
    w.vrest = nullptr;
    w.vleft = 0;
    w.vat = 0;
    w.volwhy[0] = '\0';
}

bool walkinplace(const walk &w)
{
    if (w.vp == nullptr)
        return true;
    const medgeo &g = volabout(w.vp).geo;
    return g.lay == ML_LINEAR && g.size >= static_cast<unsigned long long>(g.nblks) * g.blksiz;
}

walk::~walk()
{
    volstop(*this);
}
