/*
 * Turns positions into judged records by filling a WorkerPoolPlan with closures and handing it to
 * run_worker_pool. prepare loads the module and, for in-process calls, wraps, limits and quiets
 * it; work then makes one challenge, runs the call, judges it and writes its line. The two share
 * the optionals module and in_process, so prepare has to succeed in a worker before work runs
 * there.
 */
#include "host/generated_calls.h"

#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "host/call_scheduler.h"
#include "host/child_side.h"
#include "host/in_process_call.h"
#include "host/module_loader.h"

namespace kel::host {

int run_generated_calls(const GeneratedCalls& run, std::uint64_t start, std::uint64_t end,
                        const std::function<void(std::uint64_t, WorkedRecord)>& done) {
    std::optional<ModuleSymbols> module;       // in a worker: loaded
    std::optional<InProcessModule> in_process; // with in-process calls
    WorkerPoolPlan pool;
    pool.workers = run.jobs;
    pool.start = start;
    pool.end = end;
    // A call made in the worker can end the worker itself, so only in-process runs ask for
    // replacements.
    pool.replace_ended_workers = run.in_process;
    pool.prepare = [&] {
        std::string error;
        module = preload_module(run.call.module_path, &error);
        if (!module) throw std::runtime_error(error);
        if (!run.in_process) return;
        in_process.emplace(*module);
        in_process->limit(run.call.timeout_seconds, run.call.max_memory,
                          run.call.cpu_timeout_seconds);
        quiet_standard_error(); // what the module writes in a call is not kel's
    };
    pool.work = [&](std::uint64_t position, bool in_child) {
        GeneratedChallenge wanted = run.challenge_of(position);
        std::string error;
        std::optional<HeldChallenge> challenge =
            generate_challenge(wanted.seed, wanted.track, &error);
        if (!challenge) throw InputRejected(fmt::format("{}: {}", wanted.name, error));
        CallRequest request = run.call;
        request.challenge = &challenge->raw();
        request.loaded_module = &*module;
        // in_child forces a forked call even in an in-process run, which is how a call that ended
        // its worker can still get a record.
        bool here = in_process && !in_child;
        ChildResult result = here ? in_process->call(request) : run_call(request);
        if (stopped_from_outside(result)) end_worker_as_stopped(result.signal);
        SolveRecord record = judge(result, challenge->raw(), run.call.fuel);
        WorkedRecord worked{record.outcome, record.fuel_used, record.seconds, {}, false, false};
        worked.line = run.line_of(position, record, challenge->raw(), worked.mark);
        // Only a call made here can leave bytes in this worker's allocator; a forked child takes
        // its own along when it exits.
        worked.retire = here && in_process->leaked();
        return worked;
    };
    pool.done = done;
    return run_worker_pool(pool);
}

} // namespace kel::host
