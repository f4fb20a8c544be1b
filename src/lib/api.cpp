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
#include <string>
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
    // The checks of a packed image: the stretches told as failed so far, their messages still
    // to be told, and the walk's event that waits for them.
    std::vector<std::pair<unsigned long long, unsigned long long>> bad;
    std::vector<std::string> pend;
    wev held;
    bool hasheld = false;
};

namespace {

// The messages of the checks of a packed image that have failed since they were last looked at:
// one each, queued as the next events; the file being read is damaged where one covers its bytes.
void polled(kelmor::image &im, std::vector<std::string> *out)
{
    unsigned long long from = 0;
    unsigned long long to = 0;
    char why[TFRMSGSIZ];
    bool any = false;
    while (unpbad(im.w.tap, &from, &to, why, sizeof why, &any)) {
        im.bad.emplace_back(from, to);
        char line[TFRMSGSIZ + 96];
        if (to == ~0ULL)
            std::snprintf(line, sizeof line,
                          "%s: the bytes from byte %llu of the image on may be "
                          "wrong",
                          why, from);
        else
            std::snprintf(line, sizeof line, "%s: bytes %llu to %llu of the image may be wrong",
                          why, from, to);
        out->emplace_back(line);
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
    walk &w = im.w;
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
        e.data = w.tap.recdat;
        e.len = static_cast<std::size_t>(we.len);
        e.reclen = w.tap.reclen;
        e.at = w.tap.recoff;
        if (e.f != nullptr) {
            ++im.cur.records;
            im.cur.size += e.len;
        }
        return true;
    case WE_LOST:
        im.cur.damaged = true;
        return false;
    case WE_FEND:
        im.cur.damaged = im.cur.damaged || we.file.dmg;
        if (w.vp != nullptr) // a volume's pieces are not its blocks
            im.cur.records = we.file.recs;
        im.cur.ended = true;
        im.incur = false;
        e.kind = EV_END;
        e.f = &im.cur;
        return true;
    case WE_EOT:
        unpfinish(w.tap);
        polled(im, &im.pend);
        im.status = std::max(im.status, w.status);
        im.done = true;
        e.kind = EV_DONE;
        return true;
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
        if (!im->pend.empty()) { // a check of the packing that failed, told first
            im->msgs.push_back(im->pend.front());
            im->pend.erase(im->pend.begin());
            e.kind = EV_MESSAGE;
            e.text = im->msgs.back().c_str();
            e.status = ST_LOST;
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
        wev we;
        if (!walknext(im->w, we)) {
            im->done = true;
            e.kind = EV_DONE;
            return true;
        }
        if (we.fresh && tappack(im->w.tap) != nullptr) {
            polled(*im, &im->pend);
            if (!im->pend.empty()) {
                im->held = we;
                im->hasheld = true;
                continue;
            }
        }
        if (told(*im, we, e))
            return true;
    }
}

const file *imgfile(image *im)
{
    im->rest = nullptr;
    im->nrest = 0;
    event e;
    while (imgnext(im, e))
        if (e.kind == EV_FILE)
            return e.f;
    return nullptr;
}

long long imgread(image *im, void *buf, std::size_t n)
{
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

std::size_t untext(unsigned char *to, const unsigned char *p, std::size_t n, bool *cr)
{
    return ::untext(to, p, n, cr);
}

} // namespace kelmor
