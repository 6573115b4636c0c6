/*
 * Collects text in a 1024-byte buffer and hands it to standard output at a line feed or when full.
 * The lock is held for the whole of a write, flushes included. A last line without a line feed
 * stays in the buffer until later text completes it.
 */
#include <runtime/output/stdout_writer.h>

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <unistd.h>

#include <runtime/fatal/fatal.h>

namespace kel::rt {
namespace {

class LineWriter {
public:
    void write(std::string_view text) {
        std::lock_guard lock(mutex_);
        for (char c : text) {
            if (used_ == sizeof buffer_) flush();
            buffer_[used_++] = c;
            if (c == '\n') flush();
        }
    }

private:
    void flush() {
        std::size_t done = 0;
        while (done < used_) {
            ssize_t n = ::write(STDOUT_FILENO, buffer_ + done, used_ - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Emptied before the error is raised, so a later write does not send these bytes
                // again.
                used_ = 0;
                fatal("failed printing to stdout");
            }
            done += static_cast<std::size_t>(n);
        }
        used_ = 0;
    }

    std::mutex mutex_;
    std::size_t used_ = 0;
    char buffer_[1024] = {};
};

// Constant-initialised: no constructor runs at load.
constinit LineWriter stdout_writer;

} // namespace

void write_stdout(std::string_view text) {
    stdout_writer.write(text);
}

} // namespace kel::rt
