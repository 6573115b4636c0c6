/*
 * Runs the calls for a range of positions through a pool of workers. The pool's prepare step loads
 * the module once per worker, and its work step then builds the challenge, makes the call, judges
 * it and returns the record. Both steps share the module through captured locals, so prepare has
 * to succeed before any work.
 */
#include <host/run/generated_calls.h>

#include <optional>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include <host/run/call_scheduler.h>
#include <host/run/child_side.h>
#include <host/run/in_process_call.h>
#include <host/run/module_loader.h>

namespace kel::host {

int run_generated_calls(const GeneratedCalls& run, std::uint64_t start, std::uint64_t end,
                        const std::function<void(std::uint64_t, WorkedRecord)>& done) {
    std::optional<ModuleSymbols> module;       // in a worker: loaded
    std::optional<InProcessModule> in_process; // with in-process calls
    WorkerPoolPlan pool;
    pool.workers = run.jobs;
    pool.start = start;
    pool.end = end;
    pool.replace_ended_workers = run.in_process;
    if (run.in_process) pool.call_timeout = run.call.timeout_seconds;
    std::set<std::string> warned; // each reason once
    pool.warn = [&](std::uint64_t position, const std::string& why) {
        if (!warned.insert(why).second) return;
        fmt::print(stderr,
                   "kel: warning: {}: {}; the call was made again in a child process (as is "
                   "every such call; this is said once)\n",
                   run.challenge_of(position).name, why);
    };
    pool.prepare = [&] {
        std::string error;
        module = preload_module(run.call.file_to_load(), &error);
        if (!module) throw std::runtime_error(error);
        if (!run.in_process) return;
        in_process.emplace(*module);
        in_process->limit(run.call.max_memory, run.call.cpu_timeout_seconds);
        // Must come before the first call, which notes the files behind descriptors 0 to 3: a
        // later switch of descriptor 2 would look like the module's doing.
        quiet_standard_error(); // what the module writes in a call is not kel's
    };
    pool.work = [&](std::uint64_t position, bool in_child) {
        GeneratedChallenge wanted = run.challenge_of(position);
        Result<HeldChallenge> challenge = generate_challenge(wanted.seed, wanted.track);
        if (!challenge)
            throw InputRejected(fmt::format("{}: {}", wanted.name, challenge.error().message));
        // A copy for each call, whose pointers are good only while this step's challenge and the
        // worker's module live.
        CallRequest request = run.call;
        request.challenge = &challenge->raw();
        request.loaded_module = &*module;
        // A call made again has in_child set and so goes to run_call, where the escape check below
        // cannot send it back once more.
        bool here = in_process && !in_child;
        ChildResult result = here ? in_process->call(request) : run_call(request);
        // Asked before judging: if the first call began with 1 thread and 2 are left now, this
        // result is dropped.
        if (here)
            if (std::optional<std::string> why = in_process->escaped()) {
                WorkedRecord again;
                again.again_in_child = true;
                again.line = *why;
                return again;
            }
        if (stopped_from_outside(result)) end_worker_as_stopped(result.signal);
        SolveRecord record = judge(result, challenge->raw(), run.call.fuel);
        WorkedRecord worked{record.outcome, record.fuel_used, record.seconds, {}, false, false};
        worked.line = run.line_of(position, record, challenge->raw(), worked.mark);
        // The record still counts; only memory held in the worker itself matters here.
        worked.retire = here && in_process->leaked();
        return worked;
    };
    pool.done = done;
    return run_worker_pool(pool);
}

} // namespace kel::host
