// Deadlines of calls, for the executor (host/run/executor.h) and its watch of the calls made in a
// worker itself (host/run/fork_server.h): one way of turning a time limit into a
// deadline, and the earliest deadline into ppoll's wait.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>

namespace kel::host {

using DeadlineClock = std::chrono::steady_clock;

// `seconds` after `from`.
inline DeadlineClock::time_point deadline_after(DeadlineClock::time_point from, double seconds) {
    return from + std::chrono::duration_cast<DeadlineClock::duration>(
                      std::chrono::duration<double>(seconds));
}

// How long ppoll may wait for `earliest` (nothing once it has passed); nullopt, for ever, when
// there is no deadline.
inline std::optional<timespec> poll_wait_until(std::optional<DeadlineClock::time_point> earliest) {
    if (!earliest) return std::nullopt;
    auto left = *earliest - DeadlineClock::now();
    if (left < DeadlineClock::duration::zero()) left = {};
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

} // namespace kel::host
