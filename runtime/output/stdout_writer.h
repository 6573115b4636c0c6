// The module's line-buffered standard-output stream: bytes collect in a fixed buffer and a
// complete line goes to the system as soon as its line feed is written. Writes of concurrent
// threads are serialised under the stream's own lock. A failed write is a fatal error.
#pragma once

#include <string_view>

namespace kel::rt {

void write_stdout(std::string_view text);

} // namespace kel::rt
