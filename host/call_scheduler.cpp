/*
 * Runs child calls side by side in a single thread, with deadlines and stop signals. run_calls()
 * pulls requests from one callback, waits on the pipes and process descriptors of all running
 * children at once, and hands each result to the other callback in the order the calls end.
 * run_call() and run_challenge() use the same loop for a single call.
 */
#include "host/call_scheduler.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <poll.h>
#include <stdexcept>

#include <fmt/format.h>

#include "host/stop_signals.h"

namespace kel::host {
namespace {

struct Running {
    std::uint64_t tag;
    std::unique_ptr<ChildCall> call;
};

// How long poll may wait: until the earliest deadline, or for ever.
std::optional<timespec> wait_time(const std::vector<Running>& running) {
    std::optional<std::chrono::steady_clock::time_point> earliest;
    for (const Running& r : running)
        if (auto d = r.call->deadline(); d && (!earliest || *d < *earliest)) earliest = d;
    if (!earliest) return std::nullopt;
    auto left = *earliest - std::chrono::steady_clock::now();
    // A deadline already past gives a zero wait, since ppoll refuses a negative time.
    if (left < std::chrono::steady_clock::duration::zero()) left = {};
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // Splits nanoseconds into the two fields: 2,500,000,000 becomes 2 s and 500,000,000 ns.
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// expire() kills the child and clears its deadline, so a call expires at most once. It stays in
// the list until its descriptors are closed.
void expire_overdue(std::vector<Running>& running) {
    auto now = std::chrono::steady_clock::now();
    for (Running& r : running)
        if (auto d = r.call->deadline(); d && *d <= now && !r.call->done()) r.call->expire();
}

} // namespace

// Returns 0 when all calls are finished, or the number of the signal that stopped the run. After
// `next` has returned nullopt it is not asked again.
int run_calls(unsigned jobs, const NextCall& next, const FinishedCall& finished) {
    StopSignals signals;
    std::vector<Running> running; // destroyed children are killed and reaped
    std::vector<pollfd> fds;
    std::vector<std::size_t> first; // running[i] polls fds[first[i]] to fds[first[i + 1] - 1]
    bool more = true;
    if (jobs == 0) jobs = 1;
    for (;;) {
        while (more && running.size() < jobs && StopSignals::stopped() == 0) {
            std::optional<ScheduledCall> call = next();
            if (!call) {
                more = false;
                break;
            }
            running.push_back({call->tag, std::make_unique<ChildCall>(call->request)});
        }
        // Tested before the empty list, so a stop that arrives as the last call ends is still
        // reported.
        if (StopSignals::stopped() != 0) return StopSignals::stopped();
        if (running.empty()) return 0;

        fds.clear();
        first.clear();
        for (const Running& r : running) {
            first.push_back(fds.size());
            r.call->poll_fds(fds);
        }
        // The extra end entry closes the last range: calls with 4 and 2 open descriptors give 0,
        // 4, 6.
        first.push_back(fds.size());
        std::optional<timespec> wait = wait_time(running);
        // ppoll swaps in the waiting mask for the wait only, in one atomic step.
        if (ppoll(fds.data(), fds.size(), wait ? &*wait : nullptr, signals.waiting_mask()) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(fmt::format("poll: {}", std::strerror(errno)));
        }
        for (std::size_t i = 0; i < running.size(); ++i)
            for (std::size_t k = first[i]; k < first[i + 1]; ++k)
                running[i].call->handle(fds[k]);
        // Comes after the reads, so a child whose end was just seen does not count as timed out.
        expire_overdue(running);

        for (std::size_t i = 0; i < running.size();) {
            if (!running[i].call->done()) {
                ++i;
                continue;
            }
            // The call leaves the list before `finished` runs, so the list holds no emptied entry.
            Running done = std::move(running[i]);
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
            finished(done.tag, done.call->finish());
        }
    }
}

ChildResult run_call(const CallRequest& request) {
    std::optional<ChildResult> result;
    bool given = false;
    int stopped = run_calls(
        1,
        [&]() -> std::optional<ScheduledCall> {
            if (given) return std::nullopt;
            given = true;
            return ScheduledCall{0, request};
        },
        [&](std::uint64_t, ChildResult r) { result = std::move(r); });
    if (stopped != 0) {
        // The child is gone; kel ends as the signal would have ended it.
        signal(stopped, SIG_DFL);
        raise(stopped);
        // Reached only if the raised signal did not end the process.
        throw std::runtime_error(fmt::format("stopped by signal {}", stopped));
    }
    // A return of 0 means the one call was finished, so `result` is set.
    return std::move(*result);
}

// The request must point to a challenge, since judge() gets it by reference.
SolveRecord run_challenge(const CallRequest& request) {
    return judge(run_call(request), *request.challenge, request.fuel);
}

} // namespace kel::host
