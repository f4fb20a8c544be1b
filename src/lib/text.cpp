// DOS-11 text and host text: a DOS-11 text file ends its lines with CR LF and fills its last
// record with NUL (and may hold DEL, a rubout); host text ends them with LF alone.  Turning one
// back into the other is done a block of bytes at a time, by the widest vectors the processor
// has; and whether a file's bytes are text at all is told by looking at each.
#include "core.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// The run of bytes at q that stay as they are in a text, up to end or the first CR, NUL or DEL:
// copies it to t and moves both past it.  Most of a text is such runs, and they are looked at
// and copied a block at a time, the one that ends a run copied whole (so that up to 64 bytes
// beyond t are written over); the last bytes before end are looked at in blocks of their own,
// after them NULs, which end the run there.  BLK bytes at a time, for a machine with SSE2 or
// AVX2; one at a time elsewhere.
#if defined(__x86_64__)
[[gnu::always_inline]] inline unsigned look16(const unsigned char *b, unsigned char *t)
{
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(t), v);
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')),
                                            _mm_cmpeq_epi8(v, _mm_setzero_si128())),
                               _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
}

__attribute__((target("avx2"))) inline unsigned look32(const unsigned char *b, unsigned char *t)
{
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(t), v);
    __m256i hit = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\r')),
                                                  _mm256_cmpeq_epi8(v, _mm256_setzero_si256())),
                                  _mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x7F)));
    return static_cast<unsigned>(_mm256_movemask_epi8(hit));
}

// Two blocks of BLK bytes, looked at with LOOK: a bit for each CR, NUL or DEL among them.
template <std::size_t BLK, unsigned (*LOOK)(const unsigned char *, unsigned char *)>
[[gnu::always_inline]] inline void copyrun(unsigned char *&t, const unsigned char *&q,
                                           const unsigned char *end)
{
    std::uint64_t bits = 0;
    while (bits == 0 && end - q >= static_cast<std::ptrdiff_t>(2 * BLK)) {
        bits = LOOK(q, t) | std::uint64_t{LOOK(q + BLK, t + BLK)} << BLK;
        auto k = bits != 0 ? static_cast<std::size_t>(std::countr_zero(bits)) : 2 * BLK;
        q += k;
        t += k;
    }
    if (bits == 0 && q < end) {
        alignas(BLK) unsigned char last[2 * BLK] = {};
        std::memcpy(last, q, static_cast<std::size_t>(end - q));
        auto k = static_cast<std::size_t>(
            std::countr_zero(LOOK(last, t) | std::uint64_t{LOOK(last + BLK, t + BLK)} << BLK));
        q += k;
        t += k;
    }
}
#else
template <std::size_t, unsigned (*)(const unsigned char *, unsigned char *)>
inline void copyrun(unsigned char *&t, const unsigned char *&q, const unsigned char *end)
{
    for (; q < end && *q != '\r' && *q != '\0' && *q != 0x7F; ++q, ++t)
        *t = *q;
}
#endif

// DOS-11 text back into host text, from n bytes at p to to: each CR LF becomes LF, NUL and DEL
// (fill and rubouts) go, every other byte stays.  A CR waits for the byte after it, past any
// fill, also in the next record.  Returns the bytes put at to, at most n + 1; up to 64 more may
// be written over.
template <std::size_t BLK, unsigned (*LOOK)(const unsigned char *, unsigned char *)>
[[gnu::always_inline]] inline std::size_t untextby(unsigned char *to, const unsigned char *p,
                                                   std::size_t n, bool &cr)
{
    unsigned char *t = to;
    const unsigned char *q = p;
    const unsigned char *end = p + n;
    while (q < end) {
        if (!cr) {
            copyrun<BLK, LOOK>(t, q, end);
            if (q == end)
                break;
        }
        unsigned char c = *q++;
        if (c == '\0' || c == 0x7F)
            continue;
        if (cr && c != '\n')
            *t++ = '\r';
        cr = c == '\r';
        if (!cr)
            *t++ = c;
    }
    return static_cast<std::size_t>(t - to);
}

#if defined(__x86_64__)
std::size_t untext16(unsigned char *to, const unsigned char *p, std::size_t n, bool &cr)
{
    return untextby<16, look16>(to, p, n, cr);
}

__attribute__((target("avx2"))) std::size_t untext32(unsigned char *to, const unsigned char *p,
                                                     std::size_t n, bool &cr)
{
    return untextby<32, look32>(to, p, n, cr);
}

const bool avx2 = static_cast<bool>(__builtin_cpu_supports("avx2"));
#endif

} // namespace

std::size_t untext(unsigned char *to, const unsigned char *p, std::size_t n, bool *cr, bool narrow)
{
#if defined(__x86_64__)
    return avx2 && !narrow ? untext32(to, p, n, *cr) : untext16(to, p, n, *cr);
#else
    (void)narrow;
    return untextby<1, nullptr>(to, p, n, *cr);
#endif
}

void textscan(txtscan &s, const unsigned char *p, std::size_t n)
{
    // Printable ASCII, TAB, LF, VT, FF and CR; NUL and DEL are fill, which a CR LF may hold.
    for (std::size_t i = 0; i < n && !s.bad; ++i) {
        unsigned char c = p[i];
        if (c == '\0' || c == 0x7F)
            continue;
        s.bad = (c < ' ' || c > '~') && (c < '\t' || c > '\r');
        s.crlf = s.crlf || (s.cr && c == '\n');
        s.cr = c == '\r';
    }
}
