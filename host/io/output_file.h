// A file that `kel generate --out` (and kel bench --out, as it ends) writes: plain, or
// compressed when its name ends in .gz, .xz, .bz2, .zst or .lzma (libarchive's raw format with
// that filter, written as a stream).
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include <host/io/compression.h>

namespace kel::host {

class OutputFile {
public:
    // The created (truncated) file, or nullptr with `error` set to "PATH: reason".
    static std::unique_ptr<OutputFile> create(const std::string& path, std::string* error);
    // The same with the compression given rather than told by the name.
    static std::unique_ptr<OutputFile> create(const std::string& path, Compression compression,
                                              std::string* error);
    virtual ~OutputFile() = default;

    virtual std::ostream& stream() = 0;
    // Flushes and closes; false with `error` set to "PATH: reason" when anything failed.
    virtual bool close(std::string* error) = 0;
};

} // namespace kel::host
