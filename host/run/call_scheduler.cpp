/*
 * Keeps an executor filled from a source of requests and hands back the calls that end. Both loops
 * work alike: submit while there is room and no stop signal, then wait for one call to end.
 * run_calls passes results on as they arrive, while run_in_order holds early ones in a map until
 * their position is due. run_call feeds a single request through run_calls, and run_challenge
 * judges what it returns.
 */
#include <host/run/call_scheduler.h>

#include <csignal>
#include <map>

#include <fmt/format.h>

#include <host/io/exit_status.h>

namespace kel::host {
namespace {

// A stop is the signal's number; any other failure is the host's, as run_calls says.
Result<int> failed(const Error& error) {
    // The signal is looked at first, so an error that coincides with a stop is reported as the
    // stop and its message is dropped.
    if (int signal = Executor::stop_signal(); signal != 0) return signal;
    return fail(exit_host_failure, error.message);
}

} // namespace

Result<int> run_calls(Executor& executor, const NextCall& next, const FinishedCall& finished) {
    // Remembers that `next` gave nullopt, so it is not asked again while the remaining calls
    // finish.
    bool more = true;
    for (;;) {
        while (more && !executor.full() && Executor::stop_signal() == 0) {
            std::optional<ScheduledCall> call = next();
            if (!call) {
                more = false;
                break;
            }
            if (Result<void> started = executor.submit(call->tag, call->request); !started)
                return failed(started.error());
        }
        Result<std::optional<EndedCall>> ended = executor.next_finished();
        if (!ended) return failed(ended.error());
        if (!*ended) return 0; // nothing runs and nothing more comes
        finished((*ended)->tag, std::move((*ended)->result));
    }
}

Result<int> run_calls(unsigned jobs, const NextCall& next, const FinishedCall& finished) {
    ChildExecutor executor(jobs); // at its end every child is killed and reaped
    return run_calls(executor, next, finished);
}

Result<int> run_in_order(Executor& executor, std::uint64_t start, std::uint64_t end,
                         std::uint64_t window,
                         const std::function<CallRequest(std::uint64_t position)>& request_of,
                         const std::function<void(std::uint64_t position, EndedCall call)>& done) {
    std::map<std::uint64_t, EndedCall> finished; // ended out of order: fewer than `window`
    // Positions below `undone` have been handed to `done`; those from `undone` up to `next` are
    // running or wait in `finished`.
    std::uint64_t next = start, undone = start;
    // With a window of 0 no position could ever start.
    if (window == 0) window = 1;
    while (undone < end) {
        // With start 0 and window 4, positions 0 to 3 start. If 1, 2 and 3 end first they wait in
        // the map and nothing new starts; once 0 ends, all four are handed on and 4 to 7 may
        // start.
        while (next < end && next < undone + window && !executor.full() &&
               Executor::stop_signal() == 0) {
            if (Result<void> started = executor.submit(next, request_of(next)); !started)
                return failed(started.error());
            ++next;
        }
        Result<std::optional<EndedCall>> ended = executor.next_finished();
        if (!ended) return failed(ended.error());
        // Unlike in run_calls, an empty answer is no normal end here: undone < end means that a
        // position is still owed.
        if (!*ended) return fail(exit_host_failure, "the executor lost a call");
        const std::uint64_t position = (*ended)->tag;
        finished.emplace(position, std::move(**ended));
        // The map is sorted, so its first entry is the lowest position; the loop stops at the
        // first gap.
        for (auto it = finished.begin(); it != finished.end() && it->first == undone;
             it = finished.erase(it), ++undone) {
            // Tested when its turn comes, not on arrival: if 5 is rejected while 3 still runs, 3
            // and 4 are handed on before the error is returned.
            if (it->second.rejected) return fail(exit_input, *it->second.rejected);
            done(it->first, std::move(it->second));
        }
    }
    return 0;
}

Result<ChildResult> run_call(const CallRequest& request) {
    std::optional<ChildResult> result;
    bool given = false;
    Result<int> stopped = run_calls(
        1,
        [&]() -> std::optional<ScheduledCall> {
            // The second request for a call gets nullopt, which lets run_calls end after the one
            // result.
            if (given) return std::nullopt;
            given = true;
            return ScheduledCall{0, request};
        },
        [&](std::uint64_t, ChildResult r) { result = std::move(r); });
    if (!stopped) return tl::unexpected(std::move(stopped.error()));
    if (*stopped != 0) {
        // The child is gone; kel ends as the signal would have ended it.
        signal(*stopped, SIG_DFL);
        raise(*stopped);
        // Reached only if raise returns, for example with the signal blocked; the status follows
        // the shell convention, 130 for SIGINT.
        return fail(128 + *stopped, "stopped by signal {}", *stopped);
    }
    return std::move(*result);
}

// request.challenge is dereferenced for judging, so it must be set. An error from run_call passes
// through map unjudged.
Result<SolveRecord> run_challenge(const CallRequest& request) {
    return run_call(request).map([&request](const ChildResult& result) {
        return judge(result, *request.challenge, request.fuel);
    });
}

} // namespace kel::host
