// The messages that the child process of a call sends to kel through its result pipe: a type
// byte, a 64-bit little-endian payload length and the payload. Shared by both sides.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kel::host {

enum ChildMessage : char {
    load_failed = 'L',       // payload: the reason
    report = 'R',            // payload: one byte per variable
    returned = 'E',          // payload: error flag, metering, the error's message
    stopped = 'X',           // payload: metering, read as the process ended inside the call
    allocation_failed = 'A', // payload: size, alignment, over-limit flag
    host_failed = 'H'        // payload: what failed on kel's side of the child
};

inline constexpr int result_fd = 3;
inline constexpr int status_after_message = 70; // the child wrote why it ends
inline constexpr int status_host_failure = 71;  // kel's side of the child failed
inline constexpr std::size_t header_bytes = 9;
inline constexpr std::size_t metering_bytes = 40;
inline constexpr std::uint64_t longest_kept_text = 1 << 20; // of a module's error message
// The most bytes kept of a message that is not a report: flag, metering and the longest text.
inline constexpr std::size_t text_message_bound = 1 + metering_bytes + longest_kept_text;

} // namespace kel::host
