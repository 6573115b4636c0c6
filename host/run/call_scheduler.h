// Runs calls through an executor (host/run/executor.h), up to its capacity at once, from a
// stream of requests: the one path by which kel solve (one call), kel bench and the Python
// package run their calls. SIGINT and SIGTERM stop it: every call is killed and reaped before
// it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <host/io/error.h>
#include <host/run/child_call.h>
#include <host/run/executor.h>

namespace kel::host {

struct ScheduledCall {
    std::uint64_t tag = 0; // the caller's name for the call, handed back with its result
    CallRequest request;
};

// Asked for the next call whenever the executor has room; nullopt when there are no more.
using NextCall = std::function<std::optional<ScheduledCall>()>;
// Called once per finished call, in the order they finish.
using FinishedCall = std::function<void(std::uint64_t tag, ChildResult result)>;

// Runs every call from `next` through `executor`. Gives 0 once all have finished, or the
// number of the signal (SIGINT, SIGTERM) that stopped the run. Fails (exit_host_failure) when
// a call cannot be started or watched (pipe, fork, poll); the calls already running are
// killed first.
Result<int> run_calls(Executor& executor, const NextCall& next, const FinishedCall& finished);
// The same with at most `jobs` children at once, each forked from this process.
Result<int> run_calls(unsigned jobs, const NextCall& next, const FinishedCall& finished);

// Positions [start, end) through `executor`, each the request of request_of(position) (with a
// recipe: the executor judges it), at most `window` positions beyond the first one not yet
// done (a slow call holds back at most this many). `done` gets each ended call in position
// order. Gives 0, or the signal that stopped the run; fails with exit_input at a position
// whose challenge the generator refuses (once those before it are done; the message names
// it), and as run_calls does.
Result<int> run_in_order(Executor& executor, std::uint64_t start, std::uint64_t end,
                         std::uint64_t window,
                         const std::function<CallRequest(std::uint64_t position)>& request_of,
                         const std::function<void(std::uint64_t position, EndedCall call)>& done);

} // namespace kel::host
