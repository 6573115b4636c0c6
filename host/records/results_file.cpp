#include <host/records/results_file.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include <host/io/compression.h>
#include <host/io/error.h>
#include <host/io/exit_status.h>
#include <host/io/output.h>
#include <host/io/output_file.h>

namespace kel::host {
namespace {

// A system call on the results file failed: the host's failure (exit_host_failure).
tl::unexpected<Error> failed(const std::string& what, int error) {
    return fail(exit_host_failure, "{}: {}", what, std::strerror(error));
}

// A --out that kel refuses before any call: the message says what to do instead.
template <class... Args>
tl::unexpected<Error> refused(fmt::format_string<Args...> format, Args&&... args) {
    return fail(exit_usage, format, std::forward<Args>(args)...);
}

// A line that cannot be written: as print_out, it ends kel by OutputFailure.
[[noreturn]] void write_failed(const std::string& what, int error) {
    throw OutputFailure(fmt::format("{}: {}", what, std::strerror(error)));
}

// The length of `fd`'s contents up to and including the last line feed.
Result<std::uint64_t> complete_lines_length(int fd, const std::string& path) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return failed("cannot read " + path, errno);
    std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
    char buffer[65536];
    while (size > 0) {
        std::uint64_t chunk = size < sizeof buffer ? size : sizeof buffer;
        ssize_t n = pread(fd, buffer, chunk, static_cast<off_t>(size - chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(chunk))
            return failed("cannot read " + path, n < 0 ? errno : EIO);
        for (std::uint64_t i = chunk; i > 0; --i)
            if (buffer[i - 1] == '\n') return size - chunk + i;
        size -= chunk;
    }
    return std::uint64_t{0};
}

// Whether --out PATH is (or will be) a regular file, renamed into place at the end. A folder or
// a symbolic link to nothing is refused; a symbolic link to a regular file is replaced by its
// target's path, so that the rename replaces the file and not the link.
Result<bool> regular_target(std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        int error = errno;
        struct stat link {};
        if (error == ENOENT && lstat(path.c_str(), &link) == 0)
            return refused("--out {} is a symbolic link to nothing: name a file", path);
        if (error == ENOENT) return true;
        return failed("cannot write " + path, error);
    }
    if (S_ISDIR(info.st_mode)) return refused("--out {} is a folder: name a file", path);
    if (!S_ISREG(info.st_mode)) return false;
    std::error_code error;
    std::filesystem::path target = std::filesystem::canonical(path, error);
    if (error) return failed("cannot write " + path, error.value());
    path = target.string();
    return true;
}

// Opens PATH.partial, created afresh or as an earlier run left it, never through a symbolic
// link and never anything but a regular file (O_NONBLOCK keeps a FIFO from blocking the open).
Result<int> open_partial(const std::string& partial) {
    int fd = open(partial.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST)
        fd = open(partial.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP)
        return refused("{} is a symbolic link: kel never writes through one (remove it)", partial);
    if (fd < 0) return failed("cannot write " + partial, errno);
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        int error = errno;
        close(fd);
        return failed("cannot read " + partial, error);
    }
    if (!S_ISREG(info.st_mode)) {
        close(fd);
        return refused("{} is not a regular file (remove it)", partial);
    }
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        int error = errno;
        close(fd);
        return failed("cannot write " + partial, error);
    }
    return fd;
}

// Writes the first `size` bytes of `fd` compressed into `path`.
Result<void> compress_into(int fd, std::uint64_t size, const std::string& path,
                           Compression compression, const std::string& source) {
    Result<std::unique_ptr<OutputFile>> created = OutputFile::create(path, compression);
    if (!created) return fail(exit_host_failure, "cannot write {}", created.error().message);
    std::unique_ptr<OutputFile>& out = *created;
    std::vector<char> buffer(1 << 16);
    for (std::uint64_t at = 0; at < size;) {
        std::size_t chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
        ssize_t n = pread(fd, buffer.data(), chunk, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failed("cannot read " + source, n < 0 ? errno : EIO);
        out->stream().write(buffer.data(), n);
        at += static_cast<std::uint64_t>(n);
    }
    if (Result<void> closed = out->close(); !closed)
        return fail(exit_host_failure, closed.error().message);
    return {};
}

} // namespace

Result<std::unique_ptr<ResultsFile>> ResultsFile::open(const std::string& path, bool resume) {
    std::unique_ptr<ResultsFile> file(new ResultsFile(path));
    if (Result<void> opened = file->open_for(resume); !opened)
        return tl::unexpected(std::move(opened.error()));
    return file;
}

Result<void> ResultsFile::open_for(bool resume) {
    if (path_ == "-") {
        if (resume) return refused("--resume needs a file: --out - is standard output");
        in_place_ = true;
        partial_ = path_;
        return {};
    }
    Result<bool> regular = regular_target(path_);
    if (!regular) return tl::unexpected(std::move(regular.error()));
    if (!*regular) {
        if (resume)
            return refused("--out {} is not a regular file: --resume needs one to continue", path_);
        // A device or a FIFO: written in place as the lines come, never renamed over.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) return failed("cannot write " + path_, errno);
        in_place_ = true;
        partial_ = path_;
        return {};
    }
    partial_ = path_ + ".partial";
    Result<int> fd = open_partial(partial_);
    if (!fd) return tl::unexpected(std::move(fd.error()));
    fd_ = *fd;
    // The lock is taken before anything is read or cut, so a second run never clobbers the
    // first one's lines.
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        close(fd_);
        fd_ = -1;
        if (error == EWOULDBLOCK)
            return fail(exit_host_failure, "{} is locked: another kel bench is writing it",
                        partial_);
        return failed("cannot lock " + partial_, error);
    }
    struct stat info {};
    if (fstat(fd_, &info) != 0) return failed("cannot read " + partial_, errno);
    if (!resume && info.st_size > 0)
        return refused("{} holds {} bytes of an earlier run: pass --resume to continue it, or "
                       "remove it to start over",
                       partial_, info.st_size);
    if (resume) {
        Result<std::uint64_t> complete = complete_lines_length(fd_, partial_);
        if (!complete) return tl::unexpected(std::move(complete.error()));
        complete_ = *complete;
    }
    if (ftruncate(fd_, static_cast<off_t>(complete_)) != 0)
        return failed("cannot write " + partial_, errno);
    return {};
}

ResultsFile::~ResultsFile() {
    if (fd_ >= 0) close(fd_);
}

void ResultsFile::append_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    if (is_standard_output()) {
        print_out(text);
        return;
    }
    if (in_place_) return write_in_place(text);
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t n = pwrite(fd_, text.data() + written, text.size() - written,
                           static_cast<off_t>(complete_ + written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int error = n < 0 ? errno : ENOSPC;
            // Whatever part of the line got out is cut off again (if even that fails, the
            // error below is still the one to report).
            (void)ftruncate(fd_, static_cast<off_t>(complete_));
            write_failed("cannot write " + partial_, error);
        }
        written += static_cast<std::size_t>(n);
    }
    complete_ += text.size();
}

void ResultsFile::write_in_place(const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t n = write(fd_, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) write_failed("cannot write " + path_, n < 0 ? errno : ENOSPC);
        written += static_cast<std::size_t>(n);
    }
    complete_ += text.size();
}

Result<void> ResultsFile::commit() {
    if (is_standard_output()) {
        flush_out();
        return {};
    }
    if (in_place_) return {}; // every line is where it goes already
    if (fsync(fd_) != 0) return failed("cannot write " + partial_, errno);
    Compression compression = compression_of_name(path_);
    if (compression == Compression::none) {
        if (std::rename(partial_.c_str(), path_.c_str()) != 0)
            return failed(fmt::format("cannot rename {} to {}", partial_, path_), errno);
        return {};
    }
    // FILE.compressing is kel's own scratch file beside FILE: whatever a stopped run left there
    // is replaced.
    const std::string compressing = path_ + ".compressing";
    std::remove(compressing.c_str()); // never written through what is there
    if (Result<void> compressed = compress_into(fd_, complete_, compressing, compression, partial_);
        !compressed) {
        std::remove(compressing.c_str());
        return compressed;
    }
    if (std::rename(compressing.c_str(), path_.c_str()) != 0) {
        int error = errno;
        std::remove(compressing.c_str());
        return failed(fmt::format("cannot rename {} to {}", compressing, path_), error);
    }
    std::remove(partial_.c_str());
    return {};
}

} // namespace kel::host
