// The one error type of the host: what failed, said for a person, with the exit status that
// the command line ends with. Functions that can fail return Result<T>; only the command-line
// front end and the Python bindings print an Error or raise it.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace kel::host {

struct Error {
    int status = 1;      // the exit status of a command that ends with this error
    std::string message; // says what failed and where, without "kel: "
};

template <class T>
using Result = tl::expected<T, Error>;

// An Error as the failed value of any Result.
inline tl::unexpected<Error> fail(int status, std::string message) {
    return tl::unexpected<Error>(Error{status, std::move(message)});
}

template <class... Args>
tl::unexpected<Error> fail(int status, fmt::format_string<Args...> format, Args&&... args) {
    return fail(status, fmt::format(format, std::forward<Args>(args)...));
}

// The value of `result`, or nullopt when it failed: for a failure that is no error where it
// happens (the sha256 of a module file that cannot be read is unknown in its records).
template <class T>
std::optional<T> value_or_none(Result<T> result) {
    if (!result) return std::nullopt;
    return std::move(*result);
}

} // namespace kel::host
