// Offending input inside an error message: short, and safe to print on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace kel::host {

// How many bytes of the input a message quotes at most.
constexpr std::size_t quoted_bytes_max = 80;

// `text` in single quotes for a one-line message. Printable ASCII stays as it is; a quote, a
// backslash, every control byte and every byte from 0x80 up is escaped (\', \\, \n, \t, \r,
// \xHH), so a file's bytes cannot carry terminal escape sequences into the message. Beyond
// the first quoted_bytes_max bytes the text is cut and the quote ends with "... (N bytes)".
std::string quote_for_message(std::string_view text);

} // namespace kel::host
