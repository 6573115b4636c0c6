/*
 * Maps compressions to names and recognises them by a file's first bytes or by its name's suffix,
 * from two small tables. Both lookups walk their table and return the first match, or none.
 */
#include <host/io/compression.h>

#include <algorithm>
#include <array>

namespace kel::host {
namespace {

struct Magic {
    Compression compression;
    // Filled from sv literals, which keep zero bytes inside; a plain C string would end at the
    // first one.
    std::string_view bytes;
};

using namespace std::string_view_literals;

// The .lzma format has no magic number: its first byte is the usual properties byte 0x5d and
// the next four the dictionary size, whose top bytes are 0 for every size that xz writes.
const std::array<Magic, 5> magics = {{
    {Compression::gzip, "\x1f\x8b"sv},
    {Compression::xz, "\xfd"
                      "7zXZ\0"sv},
    {Compression::bzip2, "BZh"sv},
    {Compression::zstd, "\x28\xb5\x2f\xfd"sv},
    {Compression::lzma, "\x5d\x00\x00"sv},
}};

struct Suffix {
    Compression compression;
    std::string_view suffix;
};

const std::array<Suffix, 5> suffixes = {{
    {Compression::gzip, ".gz"},
    {Compression::xz, ".xz"},
    {Compression::bzip2, ".bz2"},
    {Compression::zstd, ".zst"},
    {Compression::lzma, ".lzma"},
}};

} // namespace

const char* compression_name(Compression compression) {
    switch (compression) {
    case Compression::none:
        return "none";
    case Compression::gzip:
        return "gzip";
    case Compression::xz:
        return "xz";
    case Compression::bzip2:
        return "bzip2";
    case Compression::zstd:
        return "zstd";
    case Compression::lzma:
        return "lzma";
    }
    return "none";
}

Compression compression_of_content(std::span<const unsigned char> head) {
    // The entries differ in their first byte, so at most one can match and their order does not
    // matter.
    for (const Magic& m : magics) {
        // A file shorter than the magic cannot match it, and an empty one gives none.
        if (head.size() < m.bytes.size()) continue;
        if (std::equal(m.bytes.begin(), m.bytes.end(), head.begin(),
                       [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; }))
            return m.compression;
    }
    return Compression::none;
}

Compression compression_of_name(std::string_view path) {
    // The strict comparison means a bare ".gz" has no compression, while "a.cnf.gz" is gzip. Case
    // counts: "a.GZ" is none.
    for (const Suffix& s : suffixes)
        if (path.size() > s.suffix.size() && path.ends_with(s.suffix)) return s.compression;
    return Compression::none;
}

} // namespace kel::host
