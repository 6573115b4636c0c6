/*
 * Computes SHA-256 digests of bytes in memory and of regular files, as hex text. DigestContext
 * wraps libcrypto: any number of updates, then one hex() that reports the first failure among
 * them. sha256_of_file feeds it from read_regular_file piece by piece, so the file is not held in
 * memory as a whole.
 */
#include <host/io/sha256.h>

#include <host/io/exit_status.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace kel::host {
namespace {

// A SHA-256 digest. The first failure of libcrypto is kept: nothing more is digested, and the
// digest fails with it.
class DigestContext {
public:
    DigestContext() : ctx_(EVP_MD_CTX_new()) {
        // After a failure here the context may be null; update() and hex() test failure_ first and
        // so do not touch it.
        if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1)
            failure_ = "libcrypto cannot start a SHA-256 digest";
    }
    // EVP_MD_CTX_free accepts null, so a context that could not be created needs no test.
    ~DigestContext() { EVP_MD_CTX_free(ctx_); }
    // A copy would hold the same pointer and free it a second time.
    DigestContext(const DigestContext&) = delete;
    DigestContext& operator=(const DigestContext&) = delete;

    void update(const void* data, std::size_t size) {
        if (failure_ == nullptr && EVP_DigestUpdate(ctx_, data, size) != 1)
            failure_ = "libcrypto failed in a SHA-256 digest";
    }
    // Finalizes the context, so it is called once and after the last update. The 32 digest bytes
    // become 64 digits.
    Result<std::string> hex() {
        if (failure_ != nullptr) return fail(exit_host_failure, failure_);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(ctx_, digest, &length) != 1)
            return fail(exit_host_failure, "libcrypto failed to finish a SHA-256 digest");
        std::string out;
        out.reserve(2 * length);
        for (unsigned int i = 0; i < length; ++i)
            fmt::format_to(std::back_inserter(out), "{:02x}", digest[i]);
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
    const char* failure_ = nullptr;
};

} // namespace

std::string sha256_hex(std::string_view bytes) {
    DigestContext digest;
    digest.update(bytes.data(), bytes.size());
    Result<std::string> hex = digest.hex();
    // The signature has no place for an error, so the failure is thrown here, whereas
    // sha256_of_file returns it.
    if (!hex) throw std::runtime_error(hex.error().message);
    return std::move(*hex);
}

Result<void> read_regular_file(const std::string& path,
                               const std::function<void(std::string_view)>& piece) {
    // O_NONBLOCK: a FIFO never keeps the open waiting; only a regular file is read (a device
    // such as /dev/zero never ends).
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(exit_input, "{}: cannot open: {}", path, std::strerror(errno));
    struct stat info {};
    // Asks the open descriptor, not the path, so the file that is checked is the file that is read
    // even if the path changes meanwhile.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return fail(exit_input, "{}: not a regular file", path);
    }
    char buffer[1 << 16];
    while (true) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The message is made before close(), which may change errno.
            std::string why = fmt::format("{}: cannot read: {}", path, std::strerror(errno));
            close(fd);
            return fail(exit_input, std::move(why));
        }
        if (n == 0) break;
        // The view points into the buffer that the next read overwrites, so the callback must use
        // or copy the bytes before it returns.
        piece(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    close(fd);
    return {};
}

Result<std::string> sha256_of_file(const std::string& path) {
    DigestContext digest;
    Result<void> read = read_regular_file(
        path, [&digest](std::string_view bytes) { digest.update(bytes.data(), bytes.size()); });
    // A read error wins over the digest, so the digest of a half-read file is not returned.
    if (!read) return tl::unexpected(std::move(read.error()));
    return digest.hex();
}

} // namespace kel::host
