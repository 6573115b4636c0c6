/*
 * Runs each call in a child process of its own and hands the ended calls back one at a time, after
 * choosing between this form and the worker form. A submitted call waits in running_ until a poll
 * round sees it done, then moves to done_, where next_finished takes it. Rounds run only inside
 * next_finished, so a caller that merely submits neither collects results nor enforces deadlines.
 * A stop signal, a failed start or a failed poll cancels every call, including ended ones not yet
 * taken.
 */
#include <host/run/executor.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <stdexcept>

#include <fmt/format.h>

#include <host/io/exit_status.h>
#include <host/run/deadlines.h>
#include <host/run/fork_server.h>

namespace kel::host {
namespace {

using Clock = std::chrono::steady_clock;

// How long poll may wait: until the earliest deadline of `calls`, or for ever.
template <class Calls>
std::optional<timespec> wait_time(const Calls& calls) {
    std::optional<Clock::time_point> earliest;
    for (const auto& r : calls)
        if (auto d = r.call->deadline(); d && (!earliest || *d < *earliest)) earliest = d;
    return poll_wait_until(earliest);
}

} // namespace

// Both worker kinds share one class, which tells them apart by options.kind.
std::unique_ptr<Executor> make_executor(const ExecutorOptions& options) {
    if (options.kind == ExecutorKind::per_call)
        return std::make_unique<ChildExecutor>(options.jobs, options.mark);
    return std::make_unique<WorkerExecutor>(options);
}

// A capacity of 0 becomes 1, since full() would otherwise hold with nothing running.
ChildExecutor::ChildExecutor(unsigned capacity, MarkOf mark)
    : capacity_(capacity == 0 ? 1 : capacity), mark_(mark) {}

ChildExecutor::~ChildExecutor() {
    cancel_all();
}

void ChildExecutor::cancel_all() {
    running_.clear(); // a destroyed ChildCall kills its group and reaps the child
    done_.clear();
}

Result<void> ChildExecutor::stopped() {
    cancel_all();
    int signal = stop_signal();
    // SIGINT, signal 2, gives 130.
    return fail(128 + signal, "stopped by signal {}", signal);
}

Result<void> ChildExecutor::submit(std::uint64_t tag, const CallRequest& request) {
    if (stop_signal() != 0) return stopped();
    std::unique_ptr<HeldChallenge> held;
    if (request.recipe) {
        Result<HeldChallenge> challenge =
            generate_challenge(request.recipe->seed, request.recipe->track);
        if (!challenge) {
            // A refusal is queued as an ended call, so the caller meets it in next_finished and
            // the run goes on.
            EndedCall refused;
            refused.tag = tag;
            refused.rejected =
                fmt::format("{}: {}", request.recipe->name, challenge.error().message);
            done_.push_back(std::move(refused));
            return {};
        }
        // Held on the heap so that the pointer put in the request stays good when the owner moves
        // into running_.
        held = std::make_unique<HeldChallenge>(std::move(*challenge));
    }
    CallRequest made = request;
    if (held) made.challenge = &held->raw();
    Result<std::unique_ptr<ChildCall>> call = ChildCall::start(made);
    if (!call) {
        cancel_all();
        return tl::unexpected(std::move(call.error()));
    }
    running_.push_back({tag, std::move(*call), std::move(held), request.fuel});
    return {};
}

Result<void> ChildExecutor::wait_once() {
    std::vector<pollfd> fds;
    std::vector<std::size_t> first; // running_[i] polls fds[first[i]] to fds[first[i + 1] - 1]
    for (const Running& r : running_) {
        first.push_back(fds.size());
        r.call->poll_fds(fds);
    }
    // The closing entry gives the last call an end too: calls with 3 and 2 descriptors give 0, 3,
    // 5.
    first.push_back(fds.size());
    std::optional<timespec> wait = wait_time(running_);
    if (ppoll(fds.data(), fds.size(), wait ? &*wait : nullptr, signals_.waiting_mask()) < 0) {
        // An interrupted wait counts as a round, and next_finished then checks for a stop signal.
        if (errno == EINTR) return {};
        return fail(exit_host_failure, "poll: {}", std::strerror(errno));
    }
    for (std::size_t i = 0; i < running_.size(); ++i)
        for (std::size_t k = first[i]; k < first[i + 1]; ++k)
            running_[i].call->handle(fds[k]);
    // Deadlines come after the descriptors, so a call whose end was just read is not expired for
    // being late.
    auto now = Clock::now();
    for (Running& r : running_)
        if (auto d = r.call->deadline(); d && *d <= now && !r.call->done()) r.call->expire();
    for (std::size_t i = 0; i < running_.size();) {
        if (!running_[i].call->done()) {
            ++i;
            continue;
        }
        // Moved out before the erase, which would destroy the child and its challenge before
        // judging. The index stays, as the next call slides into its place.
        Running finished = std::move(running_[i]);
        running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
        EndedCall call = ended(finished);
        // A child stopped from outside has no record: the signal, raised here, stays pending
        // until the next wait, which notes it and stops the run.
        if (finished.challenge && stopped_from_outside(call.result))
            raise(call.result.signal);
        else
            done_.push_back(std::move(call));
    }
    return {};
}

EndedCall ChildExecutor::ended(Running& r) {
    EndedCall call;
    call.tag = r.tag;
    call.result = r.call->finish();
    if (!r.challenge) return call;
    call.record = judge(call.result, r.challenge->raw(), r.fuel);
    if (mark_ != nullptr) call.mark = mark_(r.challenge->raw());
    return call;
}

Result<std::optional<EndedCall>> ChildExecutor::next_finished() {
    while (done_.empty()) {
        // With nothing running no wait follows, so a pending signal must be taken here or the run
        // would seem to end normally.
        if (running_.empty()) signals_.take_pending(); // (one raised for a call stopped)
        if (stop_signal() != 0) return tl::unexpected(stopped().error());
        if (running_.empty()) return std::nullopt;
        if (Result<void> waited = wait_once(); !waited) {
            cancel_all();
            return tl::unexpected(std::move(waited.error()));
        }
    }
    EndedCall call = std::move(done_.front());
    done_.erase(done_.begin());
    return call;
}

const char* executor_kind_name(ExecutorKind kind) {
    switch (kind) {
    case ExecutorKind::per_call:
        return "per-call";
    case ExecutorKind::fork_server:
        return "fork-server";
    case ExecutorKind::in_process:
        return "in-process";
    }
    return "fork-server";
}

} // namespace kel::host
