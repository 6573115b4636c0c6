// Everything kel prints goes through here, so that every write is checked. A failed write of
// results throws OutputFailure (kel then exits with status 6 and the reason); a closed pipe
// on standard output ends kel quietly, as SIGPIPE ends other command-line tools.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <host/io/error.h>

namespace kel::host {

class OutputFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes to standard output (buffered); flush_out() at the end of a command.
void print_out(std::string_view text);
template <class... Args>
void print_out(fmt::format_string<Args...> format, Args&&... args) {
    print_out(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}
void flush_out();

// Writes "kel: MESSAGE" and a line feed to standard error. A failure to write standard error
// is ignored: there is nowhere left to say it.
void complain(std::string_view message);
template <class... Args>
void complain(fmt::format_string<Args...> format, Args&&... args) {
    complain(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}
// Says `error` as complain() does ("kel: MESSAGE") and gives its exit status: how the top of a
// command ends with an Error.
int complain_of(const Error& error);
// Writes raw bytes (a child's standard error) to standard error, failures ignored.
void pass_to_stderr(std::string_view bytes);

// Ends kel for a failed write to `what`: quietly for a closed pipe, else by OutputFailure.
[[noreturn]] void write_failed(std::string_view what, int error);

// `path` relative to the working directory when that is shorter, otherwise as given.
std::string shown_path(const std::string& path);

} // namespace kel::host
