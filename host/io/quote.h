// Text from outside (a file's bytes, a module's error text, a path) inside a one-line message:
// escaped, so that it can neither flood nor steer the terminal that shows the message.
#pragma once

#include <cstddef>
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

// `text` whole, for kel's own messages whose parts come from outside (paths, loader errors):
// control bytes and the bytes of invalid UTF-8 are written as \n, \t, \r or \xHH; valid UTF-8
// and everything else stays, so a message escaped once passes a second escape unchanged.
std::string escape_for_message(std::string_view text);

} // namespace kel::host
