// The executor of calls: submit a call request, take the next finished call, cancel all. It
// owns what every front end needs around a call: the deadline of each call (its process is
// killed when its time is up), SIGINT and SIGTERM (while it lives they end the wait, every
// call is killed and reaped, and the caller learns the signal), and the reaping of every
// process it started, also when it is destroyed mid-run.
//
// Three forms, one picked by make_executor (kel bench --workers):
//   per-call child: each call in a child forked from this process (ChildExecutor);
//   fork server:    one worker process per job loads the module once and forks each call's
//                   child from itself (host/run/fork_server.h);
//   in-process:     the worker makes the calls itself, the module's memory put back after
//                   each (host/run/in_process_call.h).
// kel solve, kel bench, kel verify --replay and the Python package all run through it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <host/io/error.h>
#include <host/run/child_call.h>
#include <host/run/stop_signals.h>

namespace kel::host {

// A bit of the caller's own about a generated challenge, computed where the challenge is
// (the Python package's literal-balance filter).
using MarkOf = bool (*)(const kel_challenge& challenge);

struct EndedCall {
    std::uint64_t tag = 0; // the caller's name for the call, as submitted
    // What the call's process left behind (the per-call form; the worker forms judge the call
    // in the worker and keep only `record`).
    ChildResult result;
    // The judged call, for a request with a recipe.
    std::optional<SolveRecord> record;
    // The generator refused the recipe ("nonce 5: <why>"): no call was made.
    std::optional<std::string> rejected;
    bool mark = false; // MarkOf of the generated challenge, when the executor has one
};

class Executor {
public:
    virtual ~Executor() = default;
    Executor() = default;
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    virtual unsigned capacity() const = 0;
    // The calls submitted and not yet taken by next_finished (some may have ended).
    virtual std::size_t running() const = 0;
    bool full() const { return running() >= capacity(); }

    // Starts a call, or queues it for a worker (the request need not outlive this; its tag
    // must differ from those of the calls not yet taken). Fails (exit_host_failure) when the
    // call cannot be started, or (128 + the signal) once the run was stopped.
    virtual Result<void> submit(std::uint64_t tag, const CallRequest& request) = 0;

    // Waits for a call to end and returns it; nullopt when none is running. Fails with
    // 128 + the signal when SIGINT or SIGTERM stops the run (every call is killed and reaped
    // first), or with exit_host_failure when the calls cannot be made or watched.
    virtual Result<std::optional<EndedCall>> next_finished() = 0;

    // Kills every running call and reaps it.
    virtual void cancel_all() = 0;

    // The signal that stopped the run, or 0.
    static int stop_signal() { return StopSignals::stopped(); }
};

enum class ExecutorKind { per_call, fork_server, in_process };
// Its name on the command line and in the metadata record: "per-call", "fork-server",
// "in-process".
const char* executor_kind_name(ExecutorKind kind);

struct ExecutorOptions {
    ExecutorKind kind = ExecutorKind::per_call;
    unsigned jobs = 1; // calls at once (workers), at least 1
    // The worker forms: the module and settings of every call, loaded once per worker (each
    // submitted request is this one with its recipe, of which they read only the recipe).
    CallRequest every_call;
    // The fork server: the program each worker runs (a small process of its own, cheap to
    // fork each call's child from), or empty to fork the worker from this process.
    std::string server_program;
    MarkOf mark = nullptr;
};

std::unique_ptr<Executor> make_executor(const ExecutorOptions& options);

// The per-call form.
class ChildExecutor final : public Executor {
public:
    explicit ChildExecutor(unsigned capacity, MarkOf mark = nullptr); // at least 1
    ~ChildExecutor() override; // cancels every call still running

    unsigned capacity() const override { return capacity_; }
    std::size_t running() const override { return running_.size() + done_.size(); }
    // A request with a recipe has its challenge generated here (a refusal comes back as an
    // ended call) and is judged here; a child stopped from outside (stopped_from_outside)
    // then stops the run as the signal would, with no record.
    Result<void> submit(std::uint64_t tag, const CallRequest& request) override;
    Result<std::optional<EndedCall>> next_finished() override;
    void cancel_all() override;

private:
    struct Running {
        std::uint64_t tag;
        std::unique_ptr<ChildCall> call;
        std::unique_ptr<HeldChallenge> challenge; // generated from the recipe, until judged
        std::int64_t fuel = 0;
    };
    Result<void> stopped();
    Result<void> wait_once(); // one ppoll round; fails when ppoll does
    EndedCall ended(Running& r);

    unsigned capacity_;
    MarkOf mark_;
    StopSignals signals_;
    std::vector<Running> running_;
    std::vector<EndedCall> done_; // ended, not yet taken
};

} // namespace kel::host
