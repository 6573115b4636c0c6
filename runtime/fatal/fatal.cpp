/*
 * Formats a report on the stack, writes it to standard error and then leaves by throwing or
 * aborting. The printf-style function goes through the plain one, so both throw the same exception
 * after the same report.
 */
#include <runtime/fatal/fatal.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <sys/syscall.h>
#include <unistd.h>

namespace kel::rt {
namespace {

// One report is one write(2) call, so reports of concurrent threads do not interleave.
void write_report(const char* message, SourceLocation where) noexcept {
    char buffer[1536];
    long thread = syscall(SYS_gettid);
    int n = std::snprintf(buffer, sizeof buffer, "fatal error on thread %ld at %s:%u:%u:\n%s\n",
                          thread, where.file, where.line, where.column, message);
    if (n < 0) return;
    // snprintf returns the untruncated length: for 2000, only the 1535 characters that fit are
    // sent, without the NUL.
    std::size_t size = static_cast<std::size_t>(n) < sizeof buffer ? static_cast<std::size_t>(n)
                                                                   : sizeof buffer - 1;
    const char* p = buffer;
    while (size > 0) {
        ssize_t written = ::write(STDERR_FILENO, p, size);
        // A partial write continues with the rest; an error gives up on the report, and the caller
        // still throws or aborts.
        if (written <= 0) return;
        p += written;
        size -= static_cast<std::size_t>(written);
    }
}

} // namespace

void fatal(const char* message, SourceLocation where) {
    write_report(message, where);
    throw FatalError{where};
}

void fatalf(SourceLocation where, const char* format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    // A longer message is cut to 1023 characters and a NUL.
    std::vsnprintf(message, sizeof message, format, args);
    // Must precede fatal, which never returns here.
    va_end(args);
    fatal(message, where);
}

void abort_unwinding(const char* function) noexcept {
    // The function's name stands in for the file, so the location reads as name:0:0.
    write_report("a fatal error reached a function that cannot unwind", {function, 0, 0});
    std::abort();
}

} // namespace kel::rt
