// Packs images in memory with libarchive's writer, as the archives hand them out: one stream in
// a compression, or an archive of files, compressed or not.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <zstd.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pack {

using Files = std::vector<std::pair<std::string, std::string>>; // name, bytes

inline la_ssize_t put(archive * /*unused*/, void *out, const void *buf, size_t n)
{
    static_cast<std::string *>(out)->append(static_cast<const char *>(buf), n);
    return static_cast<la_ssize_t>(n);
}

// format as libarchive names it ("raw", "zip", "7zip", "ustar"); filter one of its compressions
// ("gzip", "zstd", "compress", ...) or "" for none; options libarchive's, for them
// ("lz4:block-checksum").  "raw" takes one file; a name that ends in "/" is a directory.
inline std::string packed(const std::string &format, const std::string &filter, const Files &files,
                          const std::string &options = "")
{
    std::string out;
    archive *a = archive_write_new();
    auto check = [&](int r) {
        if (r < ARCHIVE_WARN)
            throw std::runtime_error(std::string("libarchive: ") + archive_error_string(a));
    };
    check(archive_write_set_format_by_name(a, format.c_str()));
    if (!filter.empty())
        check(archive_write_add_filter_by_name(a, filter.c_str()));
    if (!options.empty())
        check(archive_write_set_options(a, options.c_str()));
    check(archive_write_set_bytes_in_last_block(a, 1)); // no padding after the stream
    check(archive_write_open(a, &out, nullptr, put, nullptr));
    for (const auto &[name, bytes] : files) {
        archive_entry *e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        bool dir = !name.empty() && name.back() == '/'; // a directory
        archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
        archive_entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(e, dir ? 0755 : 0644);
        check(archive_write_header(a, e));
        if (!bytes.empty() && archive_write_data(a, bytes.data(), bytes.size()) !=
                                  static_cast<la_ssize_t>(bytes.size()))
            check(ARCHIVE_FATAL);
        archive_entry_free(e);
    }
    check(archive_write_close(a));
    archive_write_free(a);
    return out;
}

// One image in a compression.  (libarchive 3.6's lz4 writer fails on an empty stream: that one
// is the frame the lz4 program writes.)
inline std::string packed(const std::string &filter, const std::string &image)
{
    if (filter == "lz4" && image.empty())
        return std::string("\x04\x22\x4d\x18\x64\x40\xa7\x00\x00\x00\x00\x05\x5d\xcc\x02", 15);
    return packed("raw", filter, {{"t.tap", image}});
}

// A zstd frame as the zstd program writes a file: with its length and its checksum, which
// libarchive's writer leaves out.
inline std::string zstdframe(const std::string &image)
{
    std::string out(ZSTD_compressBound(image.size()), '\0');
    ZSTD_CCtx *c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
    std::size_t n = ZSTD_compress2(c, out.data(), out.size(), image.data(), image.size());
    ZSTD_freeCCtx(c);
    if (ZSTD_isError(n) != 0)
        throw std::runtime_error(std::string("libzstd: ") + ZSTD_getErrorName(n));
    out.resize(n);
    return out;
}

// Every compression that kelmor reads, by the name libarchive gives it.
inline const std::vector<std::string> FILTERS = {"gzip", "bzip2", "xz",      "lzip",
                                                 "zstd", "lz4",   "compress"};

} // namespace pack
