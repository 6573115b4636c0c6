/*
 * Sends text to standard output through stdio's buffer and to standard error by direct write
 * calls. Failures on standard output go to write_failed, which does not return; failures on
 * standard error are dropped.
 */
#include <host/io/output.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#include <host/io/quote.h>

namespace kel::host {

[[noreturn]] void write_failed(std::string_view what, int error) {
    if (error == EPIPE) {
        // The reader has gone: end as SIGPIPE ends a tool, with no message.
        std::signal(SIGPIPE, SIG_DFL);
        // With the default action restored the signal normally ends the process here. If SIGPIPE
        // is blocked, raise returns and _exit gives the status a shell would show, 141 for signal
        // 13.
        std::raise(SIGPIPE);
        _exit(128 + SIGPIPE);
    }
    throw OutputFailure(fmt::format("cannot write {}: {}", what, std::strerror(error)));
}

void print_out(std::string_view text) {
    // Cleared so that a failure which sets no errno is reported as EIO, not as some older error.
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
        write_failed("standard output", errno != 0 ? errno : EIO);
}

void flush_out() {
    errno = 0;
    // The stream's error flag also reveals a write that failed before this flush.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        write_failed("standard output", errno != 0 ? errno : EIO);
}

void pass_to_stderr(std::string_view bytes) {
    while (!bytes.empty()) {
        // One write may take only part of the bytes; the loop sends the rest, and an interrupted
        // call is repeated.
        ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

int complain_of(const Error& error) {
    complain(error.message);
    return error.status;
}

void complain(std::string_view message) {
    std::string line = "kel: ";
    line += escape_for_message(message);
    line += '\n';
    pass_to_stderr(line);
}

std::string shown_path(const std::string& path) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec || path.empty()) return path;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) return path;
    // With working directory /work/run, /work/run/ten.cnf is shown as ten.cnf.
    std::string relative = absolute.lexically_normal().lexically_proximate(cwd).string();
    return !relative.empty() && relative.size() < path.size() ? relative : path;
}

} // namespace kel::host
