// The fork-server and in-process forms of the executor (host/run/executor.h): one worker
// process per job prepares once (loads the module) and then, for every call it is handed,
// does the whole of that call's work itself — generating the challenge from its recipe,
// making the call (in a child forked from the worker, or in-process in the worker itself),
// judging it — and sends kel the judged record. kel only hands out recipes and takes records.
//
// A worker is forked from kel, or (ExecutorOptions::server_program) started as a small
// program of its own, so that a big process (the Python interpreter) need not be copied for
// every call. Either way it reads the settings of every call from its socket first.
//
// Each fork-server call runs in a process of its own, forked from a worker that never called
// into the module: the module's memory in every child is as the loading left it, and nothing a
// call does reaches the worker, kel or another call. An in-process call that does not simply
// return ends its worker, which kel replaces; the call is made again in a child of its own.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <host/run/executor.h>

namespace kel::host {

class WorkerExecutor final : public Executor {
public:
    // Starts no worker yet: one per submitted call up to options.jobs.
    explicit WorkerExecutor(const ExecutorOptions& options);
    ~WorkerExecutor() override; // every worker and every child of a worker is reaped

    // Up to this many calls per worker wait while one runs.
    unsigned capacity() const override;
    std::size_t running() const override;
    // Only the recipe of the request is taken: the rest must be ExecutorOptions::every_call,
    // which every worker loaded once.
    Result<void> submit(std::uint64_t tag, const CallRequest& request) override;
    Result<std::optional<EndedCall>> next_finished() override;
    void cancel_all() override;

    struct Worker;
    struct Handed {
        std::uint64_t tag;
        ChallengeRecipe recipe;
        bool in_child; // its call in a child of its own (a call made again)
    };

private:
    Result<void> stopped();
    Result<std::unique_ptr<Worker>> start_worker();
    void hand_out();
    // One ppoll round: the signal of a worker stopped from outside, else 0; fails at kel's
    // failure (a worker that cannot be started or read, or that ended with calls of its own).
    Result<int> wait_once();
    Result<int> read_worker(std::size_t index); // as wait_once, for one worker
    void warn(const Handed& call, const std::string& why);

    ExecutorOptions options_;
    bool in_process_;
    std::string settings_; // the settings message every worker reads first
    StopSignals signals_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::deque<Handed> queue_; // not yet handed out (calls made again first)
    std::deque<EndedCall> done_;
    std::set<std::string> warned_; // each reason once
};

// main() of a fork server's program (ExecutorOptions::server_program), which kel starts with
// its socket as descriptor 3 and its own process id as the one argument: checks that it was
// so started, then serves calls until kel closes the socket. `mark` goes into each record.
int fork_server_main(int argc, char** argv, MarkOf mark);

// In a worker whose call was stopped from outside (a child ended by SIGINT or SIGTERM, as a
// scheduler stops a job): ends the worker by the same signal, and kel stops the run as it would
// for its own signal, with no record for that call.
[[noreturn]] void end_worker_as_stopped(int signal);

} // namespace kel::host
