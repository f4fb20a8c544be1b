// The library's face to other programs (include/kelmor/kelmor.h): an image is the walk over its
// tape, whose events are told in the words of the public header, and nothing else of the
// library is seen.
#include "kelmor/kelmor.h"

#include "host.h"
#include "walk.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

struct kelmor::image {
    walk w;
    std::string name;              // as the image was named, for its messages
    file cur;                      // the file of the last header
    bool incur = false;            // its data are being given: it has begun and not ended
    bool began = false;            // imgfile has given it
    std::vector<std::string> msgs; // every message told, in order
    int status = 0;
    bool done = false; // EV_DONE was told
    // What imgread has of a data record still to give.
    const unsigned char *rest = nullptr;
    std::size_t nrest = 0;
    // Messages still to be told: the packing's, and those of its checks, with the stretch of
    // the image that a failed check covers; and the walk's event that waits for them.
    struct later {
        std::string text;
        int status;
        unsigned long long from;
        unsigned long long to;
    };
    std::deque<later> pend;
    // The stretches of the image that failed checks cover: a file that lies in one is damaged,
    // though it begins after the check was told (a small stream is checked at its first read).
    std::vector<std::pair<unsigned long long, unsigned long long>> bad;
    wev held;
    wev ev; // the walk's event being told: one, not one made (and cleared) for every record
    bool hasheld = false;
    bool eot = false;     // the tape has ended: EV_DONE follows the messages still to be told
    bool regular = false; // the image is a regular file (or a block device) of its own
    bool begun = false;   // its first read is made: how it is packed is known
};

namespace {

// The messages of the checks of a packed image that have failed since they were last looked at:
// one each, queued as the next events; the file being read is damaged where one covers its bytes.
void polled(kelmor::image &im)
{
    unsigned long long from = 0;
    unsigned long long to = 0;
    char why[TFRMSGSIZ];
    bool any = false;
    while (unpbad(im.w.tap, &from, &to, why, sizeof why, &any)) {
        char line[TFRMSGSIZ + 96];
        if (to == ~0ULL)
            std::snprintf(line, sizeof line,
                          "%s: the bytes from byte %llu of the image on may be "
                          "wrong",
                          why, from);
        else
            std::snprintf(line, sizeof line, "%s: bytes %llu to %llu of the image may be wrong",
                          why, from, to);
        im.pend.push_back({line, ST_LOST, from, to});
        im.bad.emplace_back(from, to);
        im.status = std::max(im.status, ST_LOST);
        if (im.incur && im.cur.offset < to && from < im.w.fil.end)
            im.cur.damaged = true;
    }
}

void fillfile(kelmor::image &im)
{
    const walk &w = im.w;
    kelmor::file &f = im.cur;
    f = {};
    std::snprintf(f.name, sizeof f.name, "%s", w.hdr.filnam);
    std::snprintf(f.type, sizeof f.type, "%s", w.hdr.extnam);
    f.proj = w.hdr.uicmaj;
    f.prog = w.hdr.uicmin;
    f.prot = w.hdr.prot;
    f.date = w.hdr.date;
    if (!dosymd(f.date, &f.year, &f.month, &f.day))
        f.year = f.month = f.day = 0;
    f.index = w.fil.idx;
    f.offset = w.fil.pos;
    if (w.vp != nullptr) { // a volume's file: its entry says where its blocks lie
        f.contiguous = w.vent.contig;
        f.block = w.vent.first;
        f.blocks = w.vent.blocks;
    }
    f.end = w.fil.end;
}

// What the packing tells beside the image's bytes: each file of an archive that holds several,
// and what it found (lost: data were lost), queued as the next events.
void saymbr(void *ctx, const char *name)
{
    static_cast<kelmor::image *>(ctx)->pend.push_back({std::string("holds ") + name, ST_OK, 0, 0});
}

void saynote(void *ctx, const char *line, bool lost)
{
    auto *im = static_cast<kelmor::image *>(ctx);
    im->pend.push_back({line, lost ? ST_LOST : ST_OK, 0, 0});
    if (lost)
        im->status = std::max(im->status, ST_LOST);
}

// A message of the walk, in kelmor's words.
std::string msgtext(const wev &e)
{
    std::string t = e.text;
    if (e.hint)
        t += SALVHINT;
    if (e.stops == WS_MARKS)
        t += "; reading stops";
    return t;
}

kelmor::image *made(kelmor::image *im, const kelmor::settings &s)
{
    tape &t = im->w.tap;
    if (s.format != nullptr && !walkformat(im->w, s.format)) {
        delete im;
        errno = EINVAL;
        return nullptr;
    }
    t.tapmbr = s.member;
    t.tapsay = saymbr;
    t.sayctx = im;
    t.tapnote = saynote;
    t.notectx = im;
    t.tapsalv = s.salvage;
    t.dbglvl = s.debug;
    t.trace = s.trace != nullptr ? s.trace : stdout;
    im->w.longnm = s.long_names;
    return im;
}

} // namespace

namespace kelmor {

const char *version()
{
    return KELMOR_VERSION;
}

image *imgopen(const char *path, const settings &s)
{
    if (std::strcmp(path, "-") == 0) {
        int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
        return fd < 0 ? nullptr : imgopenfd(fd, s);
    }
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    image *im = imgopenfd(fd, s);
    if (im != nullptr)
        im->name = path;
    return im;
}

image *imgopenfd(int fd, const settings &s)
{
    struct stat st = {};
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        errno = err;
        return nullptr;
    }
    FILE *fp = fdopen(fd, "rb");
    if (fp == nullptr) {
        int err = errno;
        ::close(fd);
        errno = err;
        return nullptr;
    }
    auto *im = new (std::nothrow) image;
    if (im == nullptr) {
        std::fclose(fp);
        errno = ENOMEM;
        return nullptr;
    }
    im = made(im, s);
    if (im == nullptr) {
        std::fclose(fp);
        return nullptr;
    }
    tapinit(im->w.tap, fp);
    im->name = "-";
    im->regular = S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
    return im;
}

void imgclose(image *im)
{
    if (im == nullptr)
        return;
    tapclose(im->w.tap);
    delete im;
}

// What walk event we makes of the public event e: false where it makes none.
bool told(image &im, const wev &we, event &e)
{
    tape &t = im.w.tap;
    switch (we.kind) {
    case WE_START:
        if (we.guess == nullptr)
            return false;
        im.msgs.emplace_back(we.guess);
        e.kind = EV_MESSAGE;
        e.text = im.msgs.back().c_str();
        return true;
    case WE_MSG:
        im.msgs.push_back(msgtext(we));
        im.status = std::max(im.status, we.status);
        e.kind = EV_MESSAGE;
        e.text = im.msgs.back().c_str();
        e.status = we.status;
        return true;
    case WE_HDR:
        fillfile(im);
        im.incur = true;
        e.kind = EV_FILE;
        e.f = &im.cur;
        return true;
    case WE_DATA:
        e.kind = EV_DATA;
        e.f = we.whose == WD_FILE ? &im.cur : nullptr;
        e.data = t.recdat;
        e.len = static_cast<std::size_t>(we.len);
        e.reclen = t.reclen;
        e.at = t.recoff;
        if (e.f != nullptr) {
            ++im.cur.records;
            im.cur.size += e.len;
            im.cur.end = im.w.fil.end;
            if (e.reclen > e.len) { // as kelmor tells it of a file it extracts
                char line[TFRMSGSIZ];
                std::snprintf(line, sizeof line,
                              "%s: record %lld is %llu bytes long; only its first %zu are given",
                              im.w.outnam, im.w.nrecs, e.reclen, e.len);
                im.pend.push_back({line, ST_LOST, 0, 0});
                im.status = std::max(im.status, ST_LOST);
                im.cur.damaged = true;
            }
        }
        return true;
    case WE_LOST:
        im.cur.damaged = true;
        return false;
    case WE_FEND:
        im.cur.damaged = im.cur.damaged || we.file.dmg;
        im.cur.end = we.file.end;
        for (auto [from, to] : im.bad)
            im.cur.damaged = im.cur.damaged || (im.cur.offset < to && from < im.cur.end);
        if (im.w.vp != nullptr) // a volume's pieces are not its blocks
            im.cur.records = we.file.recs;
        im.cur.ended = true;
        im.incur = false;
        e.kind = EV_END;
        e.f = &im.cur;
        return true;
    case WE_EOT: // the checks that the rest of the packing makes are told before its end
        unpfinish(t);
        polled(im);
        im.status = std::max(im.status, im.w.status);
        im.eot = true;
        return false;
    case WE_MARK:
    case WE_NULL:
        return false;
    }
    return false;
}

bool imgnext(image *im, event &e)
{
    e = {};
    for (;;) {
        if (!im->pend.empty()) { // what the packing told, first
            image::later &l = im->pend.front();
            im->msgs.push_back(std::move(l.text));
            e.kind = EV_MESSAGE;
            e.text = im->msgs.back().c_str();
            e.status = l.status;
            e.from = l.from;
            e.to = l.to;
            im->pend.pop_front();
            return true;
        }
        if (im->hasheld) {
            im->hasheld = false;
            if (told(*im, im->held, e))
                return true;
            continue;
        }
        if (im->done)
            return false;
        wev &we = im->ev;
        if (im->eot || !walknext(im->w, we)) {
            im->done = true;
            e.kind = EV_DONE;
            return true;
        }
        im->begun = true;
        if (we.fresh && tappack(im->w.tap) != nullptr)
            polled(*im);
        if (!im->pend.empty()) {
            im->held = we;
            im->hasheld = true;
            continue;
        }
        if (told(*im, we, e))
            return true;
    }
}

const file *imgfile(image *im)
{
    im->rest = nullptr;
    im->nrest = 0;
    im->began = false;
    event e;
    while (imgnext(im, e)) {
        if (e.kind == EV_FILE) {
            im->began = true;
            return e.f;
        }
    }
    return nullptr;
}

long long imgread(image *im, void *buf, std::size_t n)
{
    if (!im->began)
        return -1;
    auto *to = static_cast<unsigned char *>(buf);
    std::size_t got = 0;
    event e;
    while (got < n) {
        if (im->nrest > 0) {
            std::size_t k = std::min(n - got, im->nrest);
            std::memcpy(to + got, im->rest, k);
            im->rest += k;
            im->nrest -= k;
            got += k;
            continue;
        }
        if (!im->incur || !imgnext(im, e))
            break;
        if (e.kind == EV_DATA && e.f != nullptr) {
            im->rest = e.data;
            im->nrest = e.len;
        } else if (e.kind == EV_END || e.kind == EV_DONE) {
            break;
        }
    }
    return static_cast<long long>(got);
}

const char *imglayout(const image *im)
{
    if (const volinfo *vi = walkvol(im->w); vi != nullptr)
        return medtab[vi->geo.med].name;
    return layname(taplayout(im->w.tap));
}

const char *imgpacked(const image *im)
{
    return tappack(im->w.tap);
}

const char *imgmember(const image *im)
{
    return unpmember(im->w.tap);
}

int imgstatus(const image *im)
{
    return std::max(im->status, im->w.status);
}

long long imgrecords(const image *im)
{
    return im->w.nrecs;
}

long long imgheaders(const image *im)
{
    return im->w.nhdrs;
}

unsigned long long imgbytes(const image *im)
{
    return im->w.tap.tappos;
}

const char *imgmessage(const image *im, std::size_t i)
{
    return i < im->msgs.size() ? im->msgs[i].c_str() : nullptr;
}

long long imgreadat(const image *im, void *buf, std::size_t n, unsigned long long at)
{
    const tape &t = im->w.tap;
    if (!im->regular || t.tapfp == nullptr || t.fdbase < 0 || !im->begun || tappack(t) != nullptr ||
        !walkinplace(im->w)) { // a volume whose bytes lie scattered is read once, too
        errno = ESPIPE;
        return -1;
    }
    if (n == 0)
        return 0;
    off_t base = t.fdbase;
    if (at > static_cast<unsigned long long>(std::numeric_limits<off_t>::max() - base)) {
        errno = EINVAL;
        return -1;
    }
    ssize_t got = readall(fileno(t.tapfp), buf, n, base + static_cast<off_t>(at));
    return got;
}

std::size_t untext(unsigned char *to, const unsigned char *p, std::size_t n, bool *cr)
{
    return ::untext(to, p, n, cr);
}

} // namespace kelmor
