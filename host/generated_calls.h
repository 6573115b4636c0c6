// Generated challenges run in fork-server workers (host/worker_pool.h): each worker loads the
// module once and, for every position it is handed, generates the challenge, makes the call
// (in a child forked from the worker, or with in_process in the worker itself), judges it and
// makes the record's line. kel bench --workers fork-server and in-process, and the Python
// package's kel.bench, run through it.
#pragma once

#include <cstdint>
#include <functional>

#include "host/child_call.h"
#include "host/instances.h"
#include "host/seed.h"
#include "host/solve_record.h"
#include "host/worker_pool.h"

namespace kel::host {

struct GeneratedChallenge {
    Seed seed{};
    Track track;
    std::string name; // for a message about it: "nonce 5"
};

struct GeneratedCalls {
    unsigned jobs = 1;
    bool in_process = false; // the calls in the worker itself (weaker isolation)
    CallRequest call;        // every field but the challenge
    // In a worker: the challenge of a position, and the record's line of its judged call
    // (with a bit of the caller's own, WorkedRecord::mark). Throw InputRejected to refuse a
    // position.
    std::function<GeneratedChallenge(std::uint64_t position)> challenge_of;
    std::function<std::string(std::uint64_t position, const SolveRecord& record,
                              const kel_challenge& challenge, bool& mark)>
        line_of;
};

// Runs positions [start, end) and hands each record to `done`, in position order. Returns 0,
// or the signal that stopped the run; throws as run_worker_pool does.
int run_generated_calls(const GeneratedCalls& run, std::uint64_t start, std::uint64_t end,
                        const std::function<void(std::uint64_t, WorkedRecord)>& done);

} // namespace kel::host
