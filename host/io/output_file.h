// A file that `kel generate --out` (and kel bench --out, as it ends) writes: plain, or
// compressed when its name ends in .gz, .xz, .bz2, .zst or .lzma (libarchive's raw format with
// that filter, written as a stream).
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include <host/io/compression.h>
#include <host/io/error.h>

namespace kel::host {

class OutputFile {
public:
    // The created (truncated) file, or an error "PATH: reason" (status exit_host_failure).
    static Result<std::unique_ptr<OutputFile>> create(const std::string& path);
    // The same with the compression given rather than told by the name.
    static Result<std::unique_ptr<OutputFile>> create(const std::string& path,
                                                      Compression compression);
    virtual ~OutputFile() = default;

    virtual std::ostream& stream() = 0;
    // Flushes and closes; an error "PATH: reason" (status exit_host_failure) when anything
    // failed.
    virtual Result<void> close() = 0;
};

} // namespace kel::host
