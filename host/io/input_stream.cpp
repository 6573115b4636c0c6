/*
 * Opens a path or standard input, peeks at its first bytes to choose a decompressor, and then
 * hands out the content in pieces. Both routes draw on read_fd(), which replays the peeked bytes
 * before it goes on with the descriptor: plain input calls it directly, while for compressed input
 * libarchive pulls blocks through supply(). The reason of a failure is kept in error_ without the
 * path, which open() puts in front and read() leaves to its caller.
 */
#include <host/io/input_stream.h>

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <host/io/exit_status.h>

namespace kel::host {
namespace {

constexpr std::size_t compressed_block = 64 * 1024;
// No stream of the five formats, header and trailer, is shorter than this.
constexpr std::uint64_t shortest_stream = 32;

void add_filter(archive* a, Compression compression) {
    switch (compression) {
    case Compression::gzip:
        archive_read_support_filter_gzip(a);
        break;
    case Compression::xz:
        archive_read_support_filter_xz(a);
        break;
    case Compression::bzip2:
        archive_read_support_filter_bzip2(a);
        break;
    case Compression::zstd:
        archive_read_support_filter_zstd(a);
        break;
    case Compression::lzma:
        archive_read_support_filter_lzma(a);
        break;
    case Compression::none:
        break;
    }
}

// libarchive's messages for input that ends inside a compressed stream.
bool says_truncated(const char* message) {
    if (message == nullptr) return true; // a missing trailer fails without a message
    // The missing first letter lets one search match both "Truncated" and "truncated".
    std::string_view m(message);
    return m.find("runcated") != std::string_view::npos ||
           m.find("No progress is possible") != std::string_view::npos ||
           m.find("Premature end") != std::string_view::npos;
}

} // namespace

InputStream::InputStream(int fd, Compression compression) : fd_(fd), compression_(compression) {}

// The descriptor stays ours to close, because libarchive is given no close callback.
InputStream::~InputStream() {
    if (archive_ != nullptr) archive_read_free(archive_);
    if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<InputStream>> InputStream::open(const std::string& path) {
    // "-" is standard input (a descriptor of its own, so that closing the stream leaves it).
    int fd = path == "-" ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                         : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(exit_input, "{}: cannot open: {}", path, std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return fail(exit_input, "{}: is a directory", path);
    }
    // From here on the stream owns `fd`, so the error returns below close it through the
    // destructor; the directory case above had to do so by hand.
    std::unique_ptr<InputStream> in(new InputStream(fd, Compression::none));
    // Peek at the first bytes (a pipe may hand them out one at a time).
    while (in->head_size_ < magic_bytes_max) {
        ssize_t n = ::read(fd, in->head_ + in->head_size_, magic_bytes_max - in->head_size_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(exit_input, "{}: cannot read: {}", path, std::strerror(errno));
        // Input shorter than the peek is no error: head_size_ records how much there was, possibly
        // nothing.
        if (n == 0) break;
        in->head_size_ += static_cast<std::size_t>(n);
    }
    in->compression_ = compression_of_content({in->head_, in->head_size_});
    if (in->compression_ != Compression::none && !in->start_decompression())
        return fail(exit_input, "{}: {}", path, in->error_);
    return in;
}

std::string InputStream::description() const {
    if (compression_ == Compression::none) return "";
    return fmt::format(" ({}-compressed input)", compression_name(compression_));
}

// Returns 0 at the end of the input and nullopt on failure, with the reason in error_. A short
// count is not the end: with 6 peeked bytes and a `size` of 4, the calls give 4, then 2, and only
// the third reads the descriptor.
std::optional<std::size_t> InputStream::read_fd(char* buffer, std::size_t size) {
    if (head_taken_ < head_size_) {
        std::size_t n = std::min(size, head_size_ - head_taken_);
        std::memcpy(buffer, head_ + head_taken_, n);
        head_taken_ += n;
        return n;
    }
    for (;;) {
        ssize_t n = ::read(fd_, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        error_ = fmt::format("cannot read: {}", std::strerror(errno));
        return std::nullopt;
    }
}

// The callback through which libarchive asks for compressed bytes: a count, 0 at the end, or -1 on
// failure. Each call overwrites the same buffer, so a block lasts only until the next one.
long InputStream::supply(archive* a, void* self, const void** block) {
    auto* in = static_cast<InputStream*>(self);
    std::optional<std::size_t> n = in->read_fd(in->compressed_.get(), compressed_block);
    *block = in->compressed_.get();
    if (!n) {
        archive_set_error(a, EIO, "%s", in->error_.c_str());
        return -1;
    }
    // start_decompression() uses these two records to tell a file that stops early from one with
    // wrong content.
    if (*n == 0) in->input_ended_ = true;
    in->input_supplied_ += *n;
    return static_cast<long>(*n);
}

// The result is always false, so that start_decompression() can return it directly. A null message
// counts as truncation and therefore never reaches the formatting of the corrupt case.
bool InputStream::fail_from_archive() {
    const char* message = archive_error_string(archive_);
    if (!error_.empty()) return false; // our own read failed; its reason is kept
    if (says_truncated(message))
        error_ = fmt::format("truncated compressed input ({})", compression_name(compression_));
    else
        error_ = fmt::format("corrupt compressed input ({}): {}", compression_name(compression_),
                             message);
    return false;
}

bool InputStream::start_decompression() {
    // The buffer must exist before the archive is opened, since libarchive may call supply() from
    // then on.
    compressed_.reset(new char[compressed_block]);
    archive_ = archive_read_new();
    if (archive_ == nullptr) {
        error_ = "cannot start the decompression";
        return false;
    }
    add_filter(archive_, compression_);
    // The raw format presents the whole decompressed content as a single entry, whose header has
    // to be read before any data.
    archive_read_support_format_raw(archive_);
    // libarchive keeps `this` for its callbacks, so the object must stay at its address; it is
    // held by unique_ptr and cannot be copied.
    int status = archive_read_open(archive_, this, nullptr, &InputStream::supply, nullptr);
    archive_entry* entry = nullptr;
    if (status == ARCHIVE_OK) status = archive_read_next_header(archive_, &entry);
    // The raw format takes any content but none: no format for a decompressed empty file.
    bool empty = status == ARCHIVE_FATAL && archive_filter_count(archive_) >= 2 &&
                 archive_filter_code(archive_, 0) != ARCHIVE_FILTER_NONE &&
                 archive_format(archive_) == 0;
    // Empty content is a success: with ended_ set, read() returns 0 without asking the archive.
    if (status == ARCHIVE_EOF || empty) {
        ended_ = true;
        return true;
    }
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return fail_from_archive();
    // libarchive's own test of the stream disagreed with the magic bytes: the file ends
    // before a whole stream header, or what follows the magic is not one.
    if (archive_filter_count(archive_) < 2 ||
        archive_filter_code(archive_, 0) == ARCHIVE_FILTER_NONE) {
        // A file of 10 bytes that has ended is called truncated; one that has already supplied
        // 5000 bytes is called corrupt.
        if (input_ended_ && input_supplied_ < shortest_stream)
            error_ = fmt::format("truncated compressed input ({})", compression_name(compression_));
        else
            error_ = fmt::format("corrupt compressed input ({0}): not a {0} stream",
                                 compression_name(compression_));
        return false;
    }
    return true;
}

// `size` must be at least 1, because a count of 0 means the end of the content to the caller, and
// for compressed input it also sets ended_ for good.
Result<std::size_t> InputStream::read(char* buffer, std::size_t size) {
    if (compression_ == Compression::none) {
        std::optional<std::size_t> n = read_fd(buffer, size);
        if (!n) return fail(exit_input, error_);
        return *n;
    }
    if (ended_) return 0;
    la_ssize_t n = archive_read_data(archive_, buffer, size);
    if (n < 0) {
        // Only the reason it leaves in error_ matters here; the returned false is dropped.
        fail_from_archive();
        return fail(exit_input, error_);
    }
    if (n == 0) ended_ = true;
    return static_cast<std::size_t>(n);
}

} // namespace kel::host
