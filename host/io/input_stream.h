// A file read as a stream of bytes, decompressed on the way when its first bytes say it is
// compressed (gzip, xz, bzip2, zstd, lzma; libarchive's raw format does the decompression).
// Plain files are read with read(2) straight into the caller's buffer. Nothing here holds more
// than one buffer of the file, so /dev/zero, pipes and huge files are read like any other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <host/io/compression.h>
#include <host/io/error.h>

struct archive;

namespace kel::host {

class InputStream {
public:
    // The opened file, or an error (status exit_input) "PATH: is a directory",
    // "PATH: cannot open: REASON" or a compressed stream's first failure.
    static Result<std::unique_ptr<InputStream>> open(const std::string& path);
    ~InputStream();
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    // Up to `size` bytes of the (decompressed) content; 0 at its end. A failure is an error
    // (status exit_input) that says why without the path: "truncated compressed input (xz)",
    // "cannot read: REASON", ...
    Result<std::size_t> read(char* buffer, std::size_t size);

    Compression compression() const { return compression_; }
    // "" for plain files, otherwise " (xz-compressed input)", for the end of a message.
    std::string description() const;

private:
    InputStream(int fd, Compression compression);
    bool start_decompression();
    bool fail_from_archive();
    static long supply(archive* a, void* self, const void** block); // libarchive's la_ssize_t
    std::optional<std::size_t> read_fd(char* buffer, std::size_t size);

    int fd_ = -1;
    Compression compression_ = Compression::none;
    unsigned char head_[magic_bytes_max] = {};
    std::size_t head_size_ = 0, head_taken_ = 0; // the peeked first bytes, handed out first
    archive* archive_ = nullptr;
    std::unique_ptr<char[]> compressed_; // libarchive's input buffer
    bool ended_ = false;
    bool input_ended_ = false;         // the file itself ended (the compressed bytes)
    std::uint64_t input_supplied_ = 0; // compressed bytes handed to libarchive
    std::string error_;                // the reason of the first failure
};

} // namespace kel::host
