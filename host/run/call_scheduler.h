// Runs child calls, up to a number at once, from a stream of requests: the one path by which
// kel solve (one call) and kel bench (many) run their children. SIGINT and SIGTERM stop it:
// every child is killed and reaped before it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <host/run/child_call.h>

namespace kel::host {

struct ScheduledCall {
    std::uint64_t tag = 0; // the caller's name for the call, handed back with its result
    CallRequest request;
};

// Asked for the next call whenever a child slot is free; nullopt when there are no more.
using NextCall = std::function<std::optional<ScheduledCall>()>;
// Called once per finished call, in the order they finish.
using FinishedCall = std::function<void(std::uint64_t tag, ChildResult result)>;

// Runs every call from `next` with at most `jobs` children at once. Returns 0 once all have
// finished, or the number of the signal (SIGINT, SIGTERM) that stopped the run. Throws
// std::runtime_error when a child cannot be started or watched (pipe, fork, poll); the
// children already running are killed first.
int run_calls(unsigned jobs, const NextCall& next, const FinishedCall& finished);

} // namespace kel::host
