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
    host_failed = 'H',       // payload: what failed on kel's side of the child
    // From here on everything is the module's doing: the call begins (no payload). A
    // host_failed message after it is no message of kel's.
    call_begins = 'C',
    long_report = 'Q',     // payload: the length of a report longer than the formula
    bad_report = 'B',      // payload: why the report cannot be read (the call ends)
    threw = 'T',           // payload: the exception that left the call (the call ends)
    signalled_itself = 'K' // payload: the signal (SIGINT, SIGTERM) the module sent itself
};

inline constexpr int result_fd = 3;
inline constexpr int status_after_message = 70; // the child wrote why it ends
inline constexpr int status_host_failure = 71;  // kel's side of the child failed
// The call ended, and its result could not be sent: the module closed or replaced the result
// descriptor (a status the module may exit with itself; either way it is the module's doing).
inline constexpr int status_result_lost = 72;
// An in-process call that has to be made again in a child of its own (fork_server.h).
inline constexpr int status_call_again_in_child = 73;
inline constexpr std::size_t header_bytes = 9;
inline constexpr std::size_t metering_bytes = 40;
inline constexpr std::uint64_t longest_kept_text = 1 << 20; // of a module's error message
// The most bytes kept of each of the child's standard output and error: their last bytes (a
// fuel stop's line is the last of standard output); the rest is counted and dropped.
inline constexpr std::size_t kept_output_bytes = 64 << 10;
// Of a help call, the first bytes are kept: its text up to this many.
inline constexpr std::size_t kept_help_bytes = 1 << 20;
// The most bytes kept of a message that is not a report: flag, metering and the longest text.
inline constexpr std::size_t text_message_bound = 1 + metering_bytes + longest_kept_text;

} // namespace kel::host
