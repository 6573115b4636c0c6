// Compressed DIMACS files: which compression a file's first bytes announce, which one an
// output file's name asks for, and how both are named in messages. The streams themselves are
// libarchive's (raw format, one filter per compression).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace kel::host {

enum class Compression { none, gzip, xz, bzip2, zstd, lzma };

// "gzip", "xz", ... ("none" for plain text).
const char* compression_name(Compression compression);

// The bytes that every compressed format here starts with fit in this many.
constexpr std::size_t magic_bytes_max = 6;

// The compression whose magic bytes `head` starts with (none for anything else). A plain
// DIMACS file never starts like any of them: each begins with a byte that is not text or
// with "BZh", "]\0\0", which no comment, header or clause line can start with.
Compression compression_of_content(std::span<const unsigned char> head);

// The compression that the file name's last suffix asks for: .gz, .xz, .bz2, .zst, .lzma.
Compression compression_of_name(std::string_view path);

} // namespace kel::host
