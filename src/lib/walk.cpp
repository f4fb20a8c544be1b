// The walk from an image's records to its files (walk.h): every record read once, in order,
// each told as what it is to the file it belongs to, and damage told where it lost a file's
// data.  One read of the tape makes a few events, kept in order until the caller takes them; a
// header is decoded (and its names traced) only as its event is taken, so that what the caller
// does at the end of the file before comes first.
#include "walk.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>

namespace {

// The next event of the read being made; the first of them says so.
wev &push(walk &w, wevkind k)
{
    wev &e = w.q[(w.qhead + w.qlen) % static_cast<int>(WEVMAX)];
    e.kind = k;
    e.fresh = false;
    ++w.qlen;
    return e;
}

// A message, of exit status st.
wev &msg(walk &w, int st, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
wev &msg(walk &w, int st, const char *fmt, ...)
{
    wev &e = push(w, WE_MSG);
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(e.text, sizeof e.text, fmt, ap);
    va_end(ap);
    e.onfile = e.hint = e.notape = e.ends = false;
    e.stops = WS_NONE;
    e.status = st;
    w.status = std::max(w.status, st);
    return e;
}

// The file of the last header ends: a header ends it, the end of the tape, or damage after its
// tape mark, as the records after may be another file's.
void fileend(walk &w)
{
    if (w.filseen)
        push(w, WE_FEND).file = w.fil;
    w.filseen = w.filon = w.filtm = w.fil.dmg = false;
}

// A data record of len bytes, to the file of the last header, or none's, told in e.
void datrec(walk &w, wev &e, int len)
{
    const tape &t = w.tap;
    ++w.fil.recs;
    w.fil.bytes += t.reclen;
    w.fil.end = t.tappos;
    e.len = len;
    e.nrun = 1;
    e.whose = w.filseen ? WD_FILE : w.nhdrs == 0 ? WD_ORPHAN : WD_NONE;
}

void dodat(walk &w, int len)
{
    datrec(w, push(w, WE_DATA), len);
}

// The file of the last header lost data, in the way how; after a tape mark the damage may be its
// own (a count broken into one) or the next file's header: it is taken as damaged, and ends.
// Where the tape had ended (two tape marks since the header), the damage is no file's.
void damaged(walk &w, wlost how, unsigned long long skipped)
{
    if (!w.filon)
        return;
    w.fil.dmg = true;
    wev &e = push(w, WE_LOST);
    e.how = how;
    e.skipped = skipped;
    if (w.filtm && (how == WL_SKIP || how == WL_CUT))
        fileend(w);
}

// The image has ended: a file whose data no tape mark ended lost their end, told; false where
// none did.
bool endcut(walk &w)
{
    if (!w.filon || w.filtm)
        return false;
    msg(w, ST_LOST,
        "%s: the tape image ends in its data, before the tape mark that ends a file; what "
        "followed is lost",
        w.outnam)
        .onfile = true;
    damaged(w, WL_END, 0);
    return true;
}

// A record that the image ends inside, whose keep bytes that are there are kept as data (after a
// tape mark, it may be the next file's header); or one that only lacks its trailing count.
void cutrec(walk &w, int keep, unsigned long long pos, unsigned long long off)
{
    tape &t = w.tap;
    t.recdat = w.cutbuf;
    t.reclen = static_cast<std::uint32_t>(std::max(keep, 0)); // what is given back of it
    t.recpos = pos;
    t.recoff = off;
    if (keep > 0 && !w.filtm)
        dodat(w, keep);
    damaged(w, WL_CUT, 0); // the image was cut: what followed is lost
}

// Reads on past the entry that the last read (of status stat, len bytes) found broken, to where
// the image reads again, and tells what was skipped: true where reading goes on.  A record that
// the image ends inside (keep of its bytes are there) is broken where the image reads again
// after its count, which must then be wrong; else it was cut, told as such, nothing skipped, its
// bytes kept.  Where the image's first entry is broken and nothing after it reads, the image is
// no tape, as without --salvage.
bool readon(walk &w, tfrstat stat, int len)
{
    tape &t = w.tap;
    int keep = tapcutlen(t, stat, len);
    unsigned long long from = t.recpos;
    unsigned long long off = t.recoff;
    unsigned long long to = 0;
    char what[TFRMSGSIZ];
    std::snprintf(what, sizeof what, "%s", t.tfrmsg);
    if (keep > 0)
        std::memcpy(w.cutbuf, t.recdat, static_cast<std::size_t>(keep));
    bool found = tapresume(t, &to);
    if (!found && keep >= 0) {
        msg(w, ST_LOST, "record %lld at byte %llu: %s", w.nrecs, from, what);
        w.damage = true;
        cutrec(w, keep, from, off);
        return false;
    }
    if (!found && w.nrecs == 1) {
        tapnotape(t);
        msg(w, ST_NOREAD, "%s%s", t.tfrmsg, w.volwhy).notape = true;
        return false;
    }
    msg(w, ST_LOST, "record %lld at byte %llu: %s", w.nrecs, from, what);
    if (found)
        msg(w, ST_LOST,
            "bytes %llu to %llu (%llu bytes) skipped: no record could be read there; reading "
            "goes on at byte %llu",
            from, to, to - from, to);
    else
        msg(w, ST_LOST,
            "bytes %llu to %llu (%llu bytes) skipped: no record could be read there; the image "
            "ends there",
            from, to, to - from);
    w.damage = true;
    damaged(w, WL_SKIP, to - from);
    return found;
}

// More tape marks in a row than a tape holds, from byte markat on: reading stops there; with
// --salvage, they are damage like any other, skipped and told.  False where reading ends.
bool manymarks(walk &w)
{
    unsigned long long from = w.markat;
    if (!w.tap.tapsalv) {
        msg(w, ST_LOST,
            "more than %lld tape marks in a row from byte %llu: no tape holds that many", TMKMAX,
            from)
            .stops = WS_MARKS;
        return false;
    }
    unsigned long long to = 0;
    bool more = tapmarks(w.tap, &to);
    msg(w, ST_LOST, "more than %lld tape marks in a row from byte %llu: no tape holds that many",
        TMKMAX, from);
    if (more)
        msg(w, ST_LOST,
            "bytes %llu to %llu (%llu bytes) skipped: nothing but tape marks there; reading goes "
            "on at byte %llu",
            from, to, to - from, to);
    else
        msg(w, ST_LOST,
            "bytes %llu to %llu (%llu bytes) skipped: nothing but tape marks there; the image "
            "ends there",
            from, to, to - from);
    w.damage = true;
    damaged(w, WL_SKIP, to - from);
    return more;
}

// Tells what the last read (of status stat) found wrong, with a hint at --salvage the first
// time that reading ends at damage it would read on past.
void tell(walk &w, tfrstat stat, tapbad bad)
{
    tape &t = w.tap;
    if (tapnone(t)) { // no tape at all: said once, nothing read
        wev &e = msg(w, ST_NOREAD, "%s%s", t.tfrmsg, w.volwhy);
        e.notape = true;
        e.hint = tapreads(t);
        return;
    }
    bool hint = bad != BAD_NONE && !w.hinted && !t.tapsalv && tapreads(t);
    wev &e = msg(w, ST_LOST, "record %lld at byte %llu: %s", w.nrecs + 1, t.recpos, t.tfrmsg);
    e.hint = hint;
    e.ends = stat == TFR_EOT || stat == TFR_INV;
    e.stops = stat == TFR_INV ? WS_RECORD : WS_NONE;
    w.hinted = w.hinted || hint;
}

// Bytes that an end of the medium leaves unread.
void tellpast(walk &w)
{
    unsigned long long at = 0;
    unsigned long long n = 0;
    if (tappast(w.tap, &at, &n))
        msg(w, ST_OK,
            "%llu bytes follow the end-of-medium mark at byte %llu: %s does not read them", n, at,
            w.prog);
}

// Tells what the last read, of status stat, found wrong, and what it cost: without --salvage,
// reading ends at damage, and the file it cut short lost data.  True where the tape has ended.
bool told(walk &w, tfrstat stat, tapbad bad)
{
    const tape &t = w.tap;
    bool cut = t.tfrmsg[0] != '\0' && (stat == TFR_EOT || stat == TFR_INV);
    if (t.tfrmsg[0] != '\0')
        tell(w, stat, bad);
    if (cut && !t.tapsalv && !tapnone(t)) {
        damaged(w, WL_STOP, 0);
        w.damage = true;
    }
    if (stat == TFR_EOT && t.tapsalv)
        w.damage = endcut(w) || w.damage;
    if (stat == TFR_EOT)
        tellpast(w);
    return stat == TFR_EOT;
}

void dohdr(walk &w)
{
    const tape &t = w.tap;
    ++w.nhdrs;
    fileend(w); // a header ends the file before it
    w.filseen = w.filon = true;
    w.filtm = false;
    w.fil = {w.nhdrs, t.recpos, t.tappos, 0, 0, false};
    push(w, WE_HDR);
}

void domrk(walk &w)
{
    wev &e = push(w, WE_MARK);
    e.open = w.filon;
    e.file = w.fil;
    if (w.fil.dmg) // a damaged file ends at a tape mark: the records after it may be another's
        fileend(w);
    w.filon = !w.filtm; // two in a row end the tape
    w.filtm = true;
}

// The tape has ended.
void tapend(walk &w)
{
    fileend(w);
    push(w, WE_EOT);
    w.ended = true;
}

// What one read, of status stat and len bytes, makes of the tape: its records to their files,
// damage read on past or ending the tape.
void onread(walk &w, tfrstat stat, int len)
{
    tape &t = w.tap;
    tapbad bad = tapdamage(t);
    if (t.tapsalv && bad != BAD_NONE) { // read on past it, where the image reads again
        ++w.nrecs;
        if (!readon(w, stat, len)) {
            tapend(w);
            return;
        }
        w.atfile = false;
        w.afterbad = true;
        w.nmarks = 0;
        return;
    }
    if (told(w, stat, bad)) {
        tapend(w);
        return;
    }
    ++w.nrecs;
    if (w.marklimit && toomany(t, stat, &w.nmarks, &w.markat)) {
        if (!manymarks(w)) {
            tapend(w);
            return;
        }
        w.atfile = true;
        w.afterbad = false;
        w.nmarks = 0;
        return;
    }
    if (ishdr(t, len, w.atfile, w.afterbad)) {
        dohdr(w);
        w.afterbad = false;
    } else if (len != 0) {
        dodat(w, len);
    } else if (stat == TFR_EOF) {
        domrk(w);
        w.afterbad = false;
    } else if (stat == TFR_INV) {
        tapend(w);
        return;
    } else {
        push(w, WE_NULL);
    }
    w.atfile = stat == TFR_EOF;
}

// One read, and the events it makes; the first of them says so.  The first read of the image
// tells only that it was made, so that the caller can look at what the reader found at the
// image's start before any record is told; what the read found follows with the next step.
void step(walk &w)
{
    if (w.vmode) {
        volstep(w);
        return;
    }
    if (!w.started && volbegin(w))
        return;
    if (w.started && !w.begun) {
        w.begun = true;
        onread(w, w.stat1, w.len1);
        return;
    }
    tfrstat stat = TFR_OK;
    int len = getrec(w.tap, stat);
    int first = w.qlen;
    if (!w.started) {
        w.started = true;
        w.stat1 = stat;
        w.len1 = len;
        push(w, WE_START).guess = tapguess(w.tap);
    } else {
        onread(w, stat, len);
    }
    if (w.qlen > first)
        w.q[(w.qhead + first) % static_cast<int>(WEVMAX)].fresh = true;
}

// Most reads are of a data record that lies whole in the reader's block: told at once, as
// onread tells it, but straight into e, not through the queue, whose events are copied out
// whole.  A record of a header's length goes the queue's way, where onread decides what it is.
// False where the queue tells the read, or where none was made.
bool quick(walk &w, wev &e)
{
    int len = 0;
    if (!getdat(w.tap, len))
        return false;
    if (len == HDRSIZ) {
        onread(w, TFR_OK, len);
        w.q[w.qhead].fresh = true;
        return false;
    }
    ++w.nrecs;
    w.nmarks = 0; // (no tape mark)
    w.atfile = false;
    e.kind = WE_DATA;
    e.fresh = true;
    datrec(w, e, len);
    tape &t = w.tap;
    if (int more = getrun(t, len, w.runs - 1, &e.stride); more > 0) { // the records after it
        e.nrun += more;
        w.nrecs += more;
        w.fil.recs += more;
        w.fil.bytes += static_cast<unsigned long long>(more) * t.reclen;
        w.fil.end = t.tappos;
    }
    return true;
}

} // namespace

wev &wpush(walk &w, wevkind k)
{
    return push(w, k);
}

bool walknext(walk &w, wev &e)
{
    if (w.qlen == 0 && w.begun && !w.ended && (w.vmode ? volquick(w, e) : quick(w, e)))
        return true;
    while (w.qlen == 0) {
        if (w.ended)
            return false;
        step(w);
    }
    e = w.q[w.qhead];
    w.qhead = (w.qhead + 1) % static_cast<int>(WEVMAX);
    --w.qlen;
    if (e.kind == WE_HDR) { // decoded now, after what the caller did at the end of the last file
        tape &t = w.tap;
        gethdr(t.recdat, w.hdr, w.longnm, (t.dbglvl & DBG_R50TOA) != 0 ? t.trace : nullptr);
        std::snprintf(w.outnam, sizeof w.outnam, "%.9s.%.3s", w.hdr.filnam, w.hdr.extnam);
    }
    return true;
}

void walkinit(walk &w)
{
    w.nrecs = w.nhdrs = 0;
    w.status = ST_OK;
    w.damage = false;
    w.hdr = {};
    w.outnam[0] = '\0';
    w.fil = {};
    w.filseen = w.filon = w.filtm = false;
    w.qhead = w.qlen = 0;
    w.started = w.begun = w.ended = w.afterbad = w.hinted = false;
    w.atfile = true;
    w.nmarks = 0;
    w.markat = 0;
    volstop(w);
}

bool walkmember(walk &w, char *why, std::size_t size)
{
    bool more = tapnextmember(w.tap, why, size);
    walkinit(w);
    return more;
}

bool walkformat(walk &w, const char *name)
{
    volmed med = MED_NONE;
    if (laynamed(name, &w.tap.tapfmt)) {
        w.volfmt = MED_NONE;
        return true;
    }
    if (!mednamed(name, &med))
        return false;
    w.tap.tapfmt = LAY_AUTO;
    w.volfmt = med;
    return true;
}

const char *walkformats()
{
    static const std::string all = [] {
        std::string s;
        for (taplay lay : {LAY_AUTO, LAY_SIMH, LAY_TPC})
            s += std::string(s.empty() ? "" : ", ") + layname(lay);
        for (const medium &m : medtab)
            s += std::string(", ") + m.name;
        return s;
    }();
    return all.c_str();
}

const volinfo *walkvol(const walk &w)
{
    return w.vp != nullptr ? &volabout(w.vp) : nullptr;
}

// A file begins at the beginning of the tape or after a tape mark, and its last record stands
// right before a tape mark; writers store that record short.  So a 14-byte record that stands
// where no file begins, right before a tape mark, is the last record of its file's data.  Every
// other 14-byte record is a file header, also one inside data, where a tape mark was lost.  But
// after damage, where the tape mark before it may be what was lost, one that decodes as a header
// is an empty file's.
bool ishdr(tape &t, int len, bool atfile, bool afterbad)
{
    return len == HDRSIZ && (atfile || !nxtmrk(t) || (afterbad && hdrlike(t.recdat)));
}

// No tape holds a million tape marks in a row: an endless source of zeros (/dev/zero) would be
// read as tape marks forever, so reading stops there.
bool toomany(const tape &t, tfrstat stat, long long *n, unsigned long long *at)
{
    if (*n == 0)
        *at = t.recpos;
    *n = stat == TFR_EOF ? *n + 1 : 0;
    return *n > TMKMAX;
}
