// Builds tape images in memory: records, tape marks and raw counts, cut wherever a test wants.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace img {

// Four bytes, least significant first.
inline std::string cnt(std::uint32_t n)
{
    std::string s(4, '\0');
    for (char &c : s) {
        c = static_cast<char>(n & 0xFFU);
        n >>= 8U;
    }
    return s;
}

inline std::string record(std::string_view data)
{
    auto n = static_cast<std::uint32_t>(data.size());
    return cnt(n) + std::string(data) + cnt(n);
}

// A record as the emulators' padded layout stores it: an odd length is followed by one filler
// byte before the trailing count.
inline std::string padrec(std::string_view data, char filler)
{
    auto n = static_cast<std::uint32_t>(data.size());
    return cnt(n) + std::string(data) + ((n & 1U) != 0 ? std::string(1, filler) : "") + cnt(n);
}

// A record of n bytes that count up from 0, so that a lost or shifted byte shows.
inline std::string pattern(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 7 + i / 251);
    return s;
}

inline std::string mark()
{
    return cnt(0);
}

// An erase gap of the emulators' format: no record and no tape mark.
inline std::string gap()
{
    return cnt(0xFFFFFFFE);
}

// The first half of an erase gap: read with the gap that must follow it, its bytes FF FF FE FF
// are the half-gap marker, which takes 2 bytes and so falls back into step with the gap.
inline std::string halfgap()
{
    return "\xFF\xFF";
}

// A record flagged as read with an error on the original tape: bit 31 set in both counts.
inline std::string badrec(std::string_view data)
{
    auto n = static_cast<std::uint32_t>(data.size()) | 0x80000000U;
    return cnt(n) + std::string(data) + cnt(n);
}

// A record of the TPC layout: a 2-byte count, the data, and a zero filler after an odd length.
inline std::string tpcrec(std::string_view data)
{
    auto n = static_cast<std::uint32_t>(data.size());
    return cnt(n).substr(0, 2) + std::string(data) + ((n & 1U) != 0 ? std::string(1, '\0') : "");
}

inline std::string tpcmark()
{
    return std::string(2, '\0');
}

// The same tape in the TPC layout: a 4-byte image of records (padded or not), tape marks and
// gaps, read here on its own terms, up to its end of medium or a record cut short, which is cut
// short in TPC too.
inline std::string totpc(std::string_view simh)
{
    auto val = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = v << 8U | static_cast<unsigned char>(simh[at + static_cast<std::size_t>(i)]);
        return v;
    };
    std::string out;
    std::size_t at = 0;
    while (at + 4 <= simh.size()) {
        std::uint32_t c = val(at);
        at += c == 0xFFFEFFFF ? 2 : 4;
        if (c == 0) {
            out += tpcmark();
        } else if (c < 0xFF000000) {
            std::size_t n = c & 0x7FFFFFFFU;
            if (at + n > simh.size()) { // cut short: so in this layout too
                out += cnt(c).substr(0, 2) + std::string(simh.substr(at));
                break;
            }
            out += tpcrec(simh.substr(at, n));
            at += n;
            at += (n & 1U) != 0 && at + 5 <= simh.size() && val(at) != c ? 5 : 4;
        } else if (c != 0xFFFFFFFE) {
            break;
        }
    }
    return out;
}

// RADIX-50: three characters of " a-z$.?0-9" to a word, stored low byte first.
inline std::string r50(std::string_view text)
{
    static constexpr std::string_view tab = " abcdefghijklmnopqrstuvwxyz$.?0123456789";
    std::string s;
    for (std::size_t i = 0; i < text.size(); i += 3) {
        unsigned w = 0;
        for (std::size_t j = i; j < i + 3; ++j) {
            std::size_t c = j < text.size() ? tab.find(text[j]) : 0;
            w = w * 40 + static_cast<unsigned>(c == std::string_view::npos ? 0 : c);
        }
        s += static_cast<char>(w & 0xFFU);
        s += static_cast<char>(w >> 8U);
    }
    return s;
}

// The 14 bytes of a DOS-11 file header: name (6 characters), type (3), programmer, project and
// six bytes that kelmor does not read.
inline std::string hdrbytes(std::string_view name, std::string_view type, int proj, int prog)
{
    std::string n(name);
    std::string t(type);
    n.resize(6, ' ');
    t.resize(3, ' ');
    return r50(n) + r50(t) + static_cast<char>(prog) + static_cast<char>(proj) +
           std::string("\x9b\x00\x2e\x23\x00\x00", 6);
}

inline std::string header(std::string_view name, std::string_view type, int proj, int prog)
{
    return record(hdrbytes(name, type, proj, prog));
}

// A header with all its fields: a name of up to 9 characters (the 7th to 9th in bytes 12 and
// 13), the protection code and the date word.
inline std::string header9(std::string_view name, std::string_view type, int proj, int prog,
                           unsigned prot, unsigned date)
{
    std::string n(name);
    n.resize(9, ' ');
    std::string t(type);
    t.resize(3, ' ');
    std::string h = r50(n.substr(0, 6)) + r50(t) + static_cast<char>(prog) +
                    static_cast<char>(proj) + static_cast<char>(prot & 0xFFU) +
                    static_cast<char>(prot >> 8U) + static_cast<char>(date & 0xFFU) +
                    static_cast<char>(date >> 8U);
    return record(h + (name.size() > 6 ? r50(n.substr(6)) : std::string(2, '\0')));
}

// A file as DOS-11 writes it: its header, its text in 512-byte records (the last filled with
// zero bytes) and a tape mark.
inline std::string file(std::string_view name, std::string_view type, int proj, int prog,
                        std::string_view text)
{
    constexpr std::size_t blk = 512;
    std::string s = header(name, type, proj, prog);
    for (std::size_t i = 0; i < text.size(); i += blk) {
        std::string b(text.substr(i, blk));
        b.resize(blk, '\0');
        s += record(b);
    }
    return s + mark();
}

} // namespace img
