// kel bench's fork servers: one worker process per job, forked from kel before the first
// call, prepares once (loads the module) and then, for every position kel hands it, does the
// whole of that position's work itself — generating the challenge, forking a child for the
// call from itself, judging, the record's JSON line — and sends kel the finished line. kel
// only hands out positions and writes the lines in position order.
//
// Each call still runs in a process of its own, forked from a worker that never called into
// the module: the module's memory in every child is as the loading left it, and nothing a call
// does reaches the worker, kel or another call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "host/solve_record.h"

namespace kel::host {

// Thrown by a worker's work when the input of a position is refused (a challenge the generator
// rejects); kel throws it again, with the same message, once the positions before are written.
struct InputRejected : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What a worker sends back for one position.
struct WorkedRecord {
    Outcome outcome = Outcome::error;
    std::optional<std::int64_t> fuel_used;
    double seconds = 0;
    std::string line; // the record's JSON line, without a line feed
    bool retire = false; // the worker ends after sending it and kel starts another
    bool mark = false;   // a bit of the caller's own about the position
};

struct WorkerPoolPlan {
    unsigned workers = 1;
    std::uint64_t start = 0, end = 0; // the positions [start, end) are run
    // Runs once in each worker before its first position (loads the module); a failure
    // throws std::runtime_error.
    std::function<void()> prepare;
    // Runs in a worker: the record of a position. Throws InputRejected or std::runtime_error.
    // `in_child` asks for the call in a child process of its own (see replace_ended_workers).
    std::function<WorkedRecord(std::uint64_t position, bool in_child)> work;
    // Whether a worker that ends in the middle of a position is replaced by a new one, which
    // runs that position again with `in_child` (otherwise it is kel's failure). A worker that
    // ends in the middle of a position run in a child is kel's failure either way.
    bool replace_ended_workers = false;
    // Runs in kel: each record, in position order.
    std::function<void(std::uint64_t position, WorkedRecord record)> done;
    // The most positions handed out beyond the first one not yet done: bounds the records
    // that wait for an earlier one (a slow call holds back at most this many).
    std::uint64_t window = 0; // 0: 64 per worker
};

// Runs the plan. Returns 0 once every position is done, or the number of the signal (SIGINT,
// SIGTERM) that stopped it; every worker and every child of a worker is killed and reaped
// before it returns or throws. Throws InputRejected, or std::runtime_error when a worker
// cannot be started or fails.
int run_worker_pool(const WorkerPoolPlan& plan);

// In a worker whose call was stopped from outside (a child ended by SIGINT or SIGTERM, as a
// scheduler stops a job): ends the worker by the same signal, and kel stops the run as it would
// for its own signal, with no record for that call.
[[noreturn]] void end_worker_as_stopped(int signal);

} // namespace kel::host
