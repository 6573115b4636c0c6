// Offending input inside a one-line message: at most about 80 characters of it, with control
// characters (a terminal's escape sequences among them) escaped, so that a file's bytes or a
// module's error text can neither flood nor steer the terminal that shows the message.
#pragma once

#include <string>
#include <string_view>

namespace kel::host {

// `text` with every byte below 0x20, 0x7f and every byte of an invalid UTF-8 sequence written
// as \n, \t, \r, \e or \xHH (a message escaped once passes a second escape unchanged), cut after
// the first 80 shown characters with "... (N bytes)" appended.
std::string quote_for_message(std::string_view text);

// The same escapes without the cut: for kel's own messages, whose parts from outside (paths,
// loader errors) must not reach the terminal raw either.
std::string escape_for_message(std::string_view text);

} // namespace kel::host
