/*
 * Collects lines in a ".partial" file next to the wanted path and gives them the final name on
 * commit. The constructor locks the file and cuts it to its whole lines, append_line adds at the
 * end of those, and commit comes last, either renaming the file or compressing it into a new one.
 * The methods share the descriptor and complete_, the length in bytes of the whole lines, which
 * decides where to write, where to cut and how much to compress. Failures that stop the work are
 * thrown as OutputFailure.
 */
#include "host/results_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "host/compression.h"
#include "host/output.h"
#include "host/output_file.h"

namespace kel::host {
namespace {

// The error number is passed in because cleanup calls before the throw, such as close or remove,
// may change errno.
[[noreturn]] void fail(const std::string& what, int error) {
    throw OutputFailure(fmt::format("{}: {}", what, std::strerror(error)));
}

// The length of `fd`'s contents up to and including the last line feed.
std::uint64_t complete_lines_length(int fd, const std::string& path) {
    struct stat info {};
    if (fstat(fd, &info) != 0) fail("cannot read " + path, errno);
    std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
    char buffer[65536];
    // Searches backwards in chunks, so the cost depends on the length of the unfinished tail and
    // not on the whole file. With size 100000 the first read starts at 34464; a line feed at
    // buffer[9] gives i = 10 and the result 34474.
    while (size > 0) {
        std::uint64_t chunk = size < sizeof buffer ? size : sizeof buffer;
        ssize_t n = pread(fd, buffer, chunk, static_cast<off_t>(size - chunk));
        if (n < 0 && errno == EINTR) continue;
        // A short read sets no errno, so it is reported as EIO.
        if (n != static_cast<ssize_t>(chunk)) fail("cannot read " + path, n < 0 ? errno : EIO);
        for (std::uint64_t i = chunk; i > 0; --i)
            if (buffer[i - 1] == '\n') return size - chunk + i;
        size -= chunk;
    }
    return 0;
}

} // namespace

ResultsFile::ResultsFile(const std::string& path, bool resume)
    : path_(path), partial_(path + ".partial") {
    // No O_TRUNC: the lock is taken before anything is cut, so a second run never clobbers
    // the first one's lines.
    fd_ = open(partial_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) fail("cannot write " + partial_, errno);
    // LOCK_NB makes a second run fail at once instead of waiting for the first to end.
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        close(fd_);
        fd_ = -1;
        if (error == EWOULDBLOCK)
            throw OutputFailure(
                fmt::format("{} is locked: another kel bench is writing it", partial_));
        fail("cannot lock " + partial_, error);
    }
    // On resume a tail without a line feed is dropped: "a\nb\nhal" gives 4, and the next line
    // overwrites from there. Without resume the length 0 empties the file.
    complete_ = resume ? complete_lines_length(fd_, partial_) : 0;
    if (ftruncate(fd_, static_cast<off_t>(complete_)) != 0) fail("cannot write " + partial_, errno);
}

ResultsFile::~ResultsFile() {
    // The ".partial" file stays on disk, so a run that ends without commit can be resumed.
    if (fd_ >= 0) close(fd_);
}

void ResultsFile::append_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::size_t written = 0;
    while (written < text.size()) {
        // The offset is computed from complete_, so the descriptor's own position plays no part,
        // and a partial write goes on where it stopped.
        ssize_t n = pwrite(fd_, text.data() + written, text.size() - written,
                           static_cast<off_t>(complete_ + written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int error = n < 0 ? errno : ENOSPC;
            // Whatever part of the line got out is cut off again (if even that fails, the
            // error below is still the one to report).
            (void)ftruncate(fd_, static_cast<off_t>(complete_));
            fail("cannot write " + partial_, error);
        }
        written += static_cast<std::size_t>(n);
    }
    // Moved forward only once the whole line and its line feed are out; after a failure it still
    // marks the end of the last whole line.
    complete_ += text.size();
}

namespace {

// Writes the first `size` bytes of `fd` compressed into `path`. Throws OutputFailure.
void compress_into(int fd, std::uint64_t size, const std::string& path, Compression compression,
                   const std::string& source) {
    std::string error;
    std::unique_ptr<OutputFile> out = OutputFile::create(path, compression, &error);
    if (!out) throw OutputFailure(fmt::format("cannot write {}", error));
    std::vector<char> buffer(1 << 16);
    for (std::uint64_t at = 0; at < size;) {
        // Bounded by what is left of `size`, so bytes beyond the whole lines are never read.
        std::size_t chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
        ssize_t n = pread(fd, buffer.data(), chunk, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("cannot read " + source, n < 0 ? errno : EIO);
        out->stream().write(buffer.data(), n);
        at += static_cast<std::uint64_t>(n);
    }
    if (!out->close(&error)) throw OutputFailure(error);
}

} // namespace

void ResultsFile::commit() {
    // The data must reach the disk before the rename, or a crash could leave the final name on a
    // file with missing contents.
    if (fsync(fd_) != 0) fail("cannot write " + partial_, errno);
    Compression compression = compression_of_name(path_);
    if (compression == Compression::none) {
        if (std::rename(partial_.c_str(), path_.c_str()) != 0)
            fail(fmt::format("cannot rename {} to {}", partial_, path_), errno);
        return;
    }
    // The compressed copy grows under a third name, so path_ never shows a half-written file. The
    // ".partial" file is removed only after the last rename, so a failure before that keeps the
    // records.
    const std::string compressing = path_ + ".compressing";
    try {
        compress_into(fd_, complete_, compressing, compression, partial_);
    } catch (const OutputFailure&) {
        std::remove(compressing.c_str());
        throw;
    }
    if (std::rename(compressing.c_str(), path_.c_str()) != 0) {
        int error = errno;
        std::remove(compressing.c_str());
        fail(fmt::format("cannot rename {} to {}", compressing, path_), error);
    }
    std::remove(partial_.c_str());
}

} // namespace kel::host
