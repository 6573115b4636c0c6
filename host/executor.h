// The executor of calls: submit a call request, take the next finished call, cancel all. It
// owns what every front end needs around a call: the deadline of each call (its process group
// is killed when its time is up), SIGINT and SIGTERM (while it lives they end the wait, every
// call is killed and reaped, and the caller learns the signal), and the reaping of every
// child, also when it is destroyed mid-run.
//
// ChildExecutor runs each call in a child forked from this process (kel solve, kel bench
// --workers per-call, kel verify --replay, the Python package's kel.solve). The fork servers
// and the in-process calls of kel bench are the worker pool's (host/worker_pool.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "host/child_call.h"
#include "host/error.h"
#include "host/stop_signals.h"

namespace kel::host {

struct EndedCall {
    std::uint64_t tag = 0; // the caller's name for the call, as submitted
    ChildResult result;
};

class ChildExecutor {
public:
    explicit ChildExecutor(unsigned capacity); // calls at once, at least 1
    ChildExecutor(const ChildExecutor&) = delete;
    ChildExecutor& operator=(const ChildExecutor&) = delete;
    ~ChildExecutor(); // cancels every call still running

    unsigned capacity() const { return capacity_; }
    // The calls submitted and not yet taken by next_finished (some may have ended).
    std::size_t running() const { return running_.size() + done_.size(); }
    bool full() const { return running() >= capacity_; }

    // Starts a call (forked at once: the request need not outlive this). Fails (exit_host_failure)
    // when the child cannot be started, or (128 + the signal) once the run was stopped.
    Result<void> submit(std::uint64_t tag, const CallRequest& request);

    // Waits for a call to end and returns it; nullopt when none is running. Fails with
    // 128 + the signal when SIGINT or SIGTERM stops the run (every call is killed and reaped
    // first), or with exit_host_failure when the calls cannot be watched.
    Result<std::optional<EndedCall>> next_finished();

    // Kills every running call's process group and reaps it.
    void cancel_all();

    // The signal that stopped the run, or 0.
    static int stop_signal() { return StopSignals::stopped(); }

private:
    struct Running {
        std::uint64_t tag;
        std::unique_ptr<ChildCall> call;
    };
    Result<void> stopped();
    void wait_once(); // one ppoll round: throws std::runtime_error

    unsigned capacity_;
    StopSignals signals_;
    std::vector<Running> running_;
    std::vector<EndedCall> done_; // ended, not yet taken
};

} // namespace kel::host
