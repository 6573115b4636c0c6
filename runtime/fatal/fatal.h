// Fatal errors: a broken invariant ends the current operation abnormally.
//
// Raising writes the report (thread, source location, message) to standard error at once and
// then throws a small `FatalError`, which carries no payload that needs releasing. Unwinding
// releases every live object; in the module, `entry_point` is the only place that catches it.
//
// This is the lowest layer: it allocates nothing and uses no other layer, so every layer may
// raise (the random sources do, for an empty range). The plain build carries the same type to
// the host, which catches it around the generator to turn a rejected track into its error.
#pragma once

#include <cstdint>

namespace kel::rt {

struct SourceLocation {
    const char* file;
    std::uint32_t line;
    std::uint32_t column;

    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            std::uint32_t line = __builtin_LINE(),
                                            std::uint32_t column = __builtin_COLUMN()) {
        return {file, line, column};
    }
};

// The exception object; the C++ run-time allocates it outside the module.
struct FatalError {
    SourceLocation where;
};

// Reports `message` at `where` and throws FatalError.
[[noreturn]] void fatal(const char* message, SourceLocation where = SourceLocation::current());

// printf-style variant; the message is formatted into a bounded stack buffer.
[[noreturn]] __attribute__((format(printf, 2, 3))) void fatalf(SourceLocation where,
                                                               const char* format, ...);

// Reports that a fatal error reached a function that cannot pass it on, then aborts.
[[noreturn]] void abort_unwinding(const char* function) noexcept;

// Bounds check used by the solver's hot paths: cheap when it holds.
inline void check_index(std::uint64_t index, std::uint64_t size,
                        SourceLocation where = SourceLocation::current()) {
    if (index >= size) [[unlikely]]
        fatalf(where, "index out of bounds: the size is %llu but the index is %llu",
               static_cast<unsigned long long>(size), static_cast<unsigned long long>(index));
}

} // namespace kel::rt
