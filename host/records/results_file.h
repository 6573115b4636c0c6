// The --out file of kel bench, written so that nothing is lost: the lines go to FILE.partial
// in the same folder, under an advisory lock (flock) that keeps a second run off it, and the
// partial file becomes FILE by a rename once the run is complete. FILE itself is never opened:
// a run that fails or is stopped leaves it as it was, and FILE.partial ends on a complete line.
// FILE.partial is never followed as a symbolic link, and one that holds lines is continued only
// with --resume. A FILE that exists and is not a regular file (a device, a FIFO: /dev/null,
// /dev/stdout) is written in place, line by line, and never renamed over; a folder is refused.
// A FILE named .gz, .xz, .zst, .bz2 or .lzma is written compressed as the run ends: its partial
// file is plain text (so that --resume can keep its lines), compressed into FILE.compressing
// beside it, which then becomes FILE by a rename. The path "-" is standard output: the lines are
// written there as they come, with no partial file, lock or rename.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <host/io/error.h>

namespace kel::host {

class ResultsFile {
public:
    // Opens and locks PATH.partial. With `resume` its complete lines are kept (a torn last line
    // is cut off); otherwise it must be absent or empty. A --out that kel refuses before any
    // call (a folder, a partial file without --resume) fails with exit_usage and says what to
    // do instead; a file that cannot be opened, read or locked with exit_host_failure.
    static Result<std::unique_ptr<ResultsFile>> open(const std::string& path, bool resume);
    ResultsFile(const ResultsFile&) = delete;
    ResultsFile& operator=(const ResultsFile&) = delete;
    ~ResultsFile(); // closes; the partial file stays unless commit() renamed it

    const std::string& partial_path() const { return partial_; }
    // Whether the lines go straight to FILE (not a regular file: no partial file, no rename).
    bool in_place() const { return in_place_; }
    bool is_standard_output() const { return fd_ < 0; }
    // The complete lines kept by a resume (0 for a fresh file).
    std::uint64_t kept_bytes() const { return complete_; }

    // Appends `line` and a line feed. On a failed write the file is cut back to its last
    // complete line and OutputFailure is thrown, as print_out throws it: a line is written from
    // deep in a run (as each call ends), and kel ends there.
    void append_line(std::string_view line);
    // Syncs the partial file and renames it to PATH, or compresses it into PATH and removes
    // it; fails with exit_host_failure.
    Result<void> commit();

private:
    explicit ResultsFile(std::string path) : path_(std::move(path)) {}
    Result<void> open_for(bool resume);
    void write_in_place(const std::string& text);

    std::string path_;
    std::string partial_;
    int fd_ = -1;
    std::uint64_t complete_ = 0; // bytes up to the end of the last complete line
    bool in_place_ = false;
};

} // namespace kel::host
