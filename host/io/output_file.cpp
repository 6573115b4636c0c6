/*
 * Creates an output file behind one interface, either a plain ofstream or an ostream whose bytes
 * pass through a libarchive compression filter. Callers write to stream() and then call close(),
 * which is where a failure of any earlier write is reported. On the compressed path bytes go from
 * the ostream to ArchiveBuffer, and from there in blocks to the archive, which CompressedFile
 * owns.
 */
#include <host/io/output_file.h>

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <streambuf>
#include <vector>

#include <fmt/format.h>

#include <host/io/exit_status.h>

namespace kel::host {
namespace {

// Leaves both opening and writing errors in the stream's state: the constructor does not throw for
// them, so create() must ask opened() before handing the object out.
class PlainFile final : public OutputFile {
public:
    explicit PlainFile(std::string path) : path_(std::move(path)) {
        out_.open(path_, std::ios::binary | std::ios::trunc);
    }
    bool opened() const { return out_.is_open(); }
    std::ostream& stream() override { return out_; }
    Result<void> close() override {
        // A failed final flush sets failbit, and an earlier failed write has left its own bit set,
        // so the one test after closing covers the whole life of the file.
        out_.close();
        if (out_) return {};
        return fail(exit_host_failure, "{}: cannot write", path_);
    }

private:
    std::string path_;
    std::ofstream out_;
};

// A stream buffer whose bytes go through libarchive's compressing writer.
class ArchiveBuffer final : public std::streambuf {
public:
    // Borrows the archive, which must stay open while bytes are drained into it. The put area is
    // the whole buffer, so small writes are gathered into blocks of up to 64 KiB.
    explicit ArchiveBuffer(archive* a) : archive_(a), buffer_(64 * 1024) {
        setp(buffer_.data(), buffer_.data() + buffer_.size());
    }
    bool failed() const { return failed_; }

protected:
    // Called when the put area is full. Draining empties it, so there is room for c afterwards;
    // when c is eof there is nothing to store, and not_eof gives a value that still means success.
    int_type overflow(int_type c) override {
        if (!drain()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return drain() ? 0 : -1; }

private:
    // Hands the gathered bytes to libarchive and empties the buffer even on failure. A short or
    // failed write sets failed_ for good: later bytes are discarded, and overflow and sync keep
    // reporting the error to the ostream.
    bool drain() {
        std::size_t n = static_cast<std::size_t>(pptr() - pbase());
        if (n > 0 && !failed_ &&
            archive_write_data(archive_, pbase(), n) != static_cast<la_ssize_t>(n))
            failed_ = true;
        setp(buffer_.data(), buffer_.data() + buffer_.size());
        return !failed_;
    }

    archive* archive_;
    std::vector<char> buffer_;
    bool failed_ = false;
};

// Owns the archive from construction until close() or the destructor frees it. The members are
// declared in the order they are wired: the archive feeds the buffer, and the buffer feeds the
// stream.
class CompressedFile final : public OutputFile {
public:
    CompressedFile(std::string path, archive* a)
        : path_(std::move(path)), archive_(a), buffer_(a), out_(&buffer_) {}
    // Frees the archive when close() was not called. Bytes still in ArchiveBuffer are not drained
    // here, so a complete file needs close().
    ~CompressedFile() override {
        if (archive_ != nullptr) archive_write_free(archive_);
    }
    std::ostream& stream() override { return out_; }
    Result<void> close() override {
        // The flush must come before archive_write_close, which ends the compressed stream: the
        // last bytes are still in ArchiveBuffer until sync drains them.
        out_.flush();
        bool ok = !buffer_.failed() && out_.good();
        if (archive_write_close(archive_) != ARCHIVE_OK) ok = false;
        Result<void> closed;
        if (!ok) {
            // The error text belongs to the archive, so it is copied into the message before the
            // archive is freed.
            const char* why = archive_error_string(archive_);
            closed = fail(exit_host_failure, "{}: cannot write: {}", path_,
                          why != nullptr ? why : "the compressed stream failed");
        }
        archive_write_free(archive_);
        // Null tells the destructor that nothing is left to free. It also means that close() may
        // be called only once.
        archive_ = nullptr;
        return closed;
    }

private:
    std::string path_;
    archive* archive_;
    ArchiveBuffer buffer_;
    std::ostream out_;
};

// Callers accept ARCHIVE_OK alone, so a filter that libarchive adds with a mere warning is refused
// as well.
int add_filter(archive* a, Compression compression) {
    switch (compression) {
    case Compression::gzip:
        return archive_write_add_filter_gzip(a);
    case Compression::xz:
        return archive_write_add_filter_xz(a);
    case Compression::bzip2:
        return archive_write_add_filter_bzip2(a);
    case Compression::zstd:
        return archive_write_add_filter_zstd(a);
    case Compression::lzma:
        return archive_write_add_filter_lzma(a);
    case Compression::none:
        break;
    }
    return ARCHIVE_OK;
}

Result<std::unique_ptr<OutputFile>> create_compressed(const std::string& path,
                                                      Compression compression) {
    archive* a = archive_write_new();
    // Builds the error while the archive still holds its reason, then frees it. Until
    // CompressedFile takes over at the end, each failing step must leave through here or the
    // archive leaks.
    auto refused = [&](const char* what) -> tl::unexpected<Error> {
        const char* why = archive_error_string(a);
        tl::unexpected<Error> error = fail(exit_host_failure, "{}: cannot {}: {}", path, what,
                                           why != nullptr ? why : "unknown reason");
        archive_write_free(a);
        return error;
    };
    if (add_filter(a, compression) != ARCHIVE_OK) return refused("compress");
    if (archive_write_set_format_raw(a) != ARCHIVE_OK) return refused("compress");
    // No padding after the compressed stream (libarchive pads to whole blocks by default).
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) return refused("open");
    archive_entry* entry = archive_entry_new();
    archive_entry_set_filetype(entry, AE_IFREG);
    // The raw format wants one regular-file entry before any data. It writes the data alone, so
    // this name does not reach the file.
    archive_entry_set_pathname(entry, "formula.cnf");
    int status = archive_write_header(a, entry);
    // Freed before the status is looked at, so the failing path needs no release of its own.
    archive_entry_free(entry);
    if (status != ARCHIVE_OK) return refused("write");
    return std::make_unique<CompressedFile>(path, a);
}

} // namespace

Result<std::unique_ptr<OutputFile>> OutputFile::create(const std::string& path) {
    return create(path, compression_of_name(path));
}

Result<std::unique_ptr<OutputFile>> OutputFile::create(const std::string& path,
                                                       Compression compression) {
    if (compression != Compression::none) return create_compressed(path, compression);
    auto plain = std::make_unique<PlainFile>(path);
    if (!plain->opened())
        return fail(exit_host_failure, "{}: cannot open: {}", path, std::strerror(errno));
    return std::unique_ptr<OutputFile>(std::move(plain));
}

} // namespace kel::host
