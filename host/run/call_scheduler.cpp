#include <host/run/call_scheduler.h>

#include <csignal>
#include <stdexcept>

#include <fmt/format.h>

#include <host/run/executor.h>

namespace kel::host {
namespace {

// A stop is the signal's number; any other failure is thrown, as run_calls says.
int failed(const Error& error) {
    if (int signal = ChildExecutor::stop_signal(); signal != 0) return signal;
    throw std::runtime_error(error.message);
}

} // namespace

int run_calls(unsigned jobs, const NextCall& next, const FinishedCall& finished) {
    ChildExecutor executor(jobs); // at its end every child is killed and reaped
    bool more = true;
    for (;;) {
        while (more && !executor.full() && ChildExecutor::stop_signal() == 0) {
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
        throw std::runtime_error(fmt::format("stopped by signal {}", stopped));
    }
    return std::move(*result);
}

SolveRecord run_challenge(const CallRequest& request) {
    return judge(run_call(request), *request.challenge, request.fuel);
}

} // namespace kel::host
