#include "call_bindings.h"

#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include "challenges/satisfiability/track_text.h"
#include "host/call_scheduler.h"
#include "host/commands.h"
#include "host/instances.h"
#include "host/record.h"
#include "host/machine.h"
#include "host/seed.h"
#include "host/solve_record.h"
#include "kel-algorithms/src/satisfiability/filter_sat/mod.h"
#include "arguments.h"
#include "formula_bindings.h"

namespace py = pybind11;

namespace kel::python {
namespace {

namespace sat = challenges::satisfiability;
namespace filter = algorithms::satisfiability::filter_sat;

// The scheduler takes over SIGINT and SIGTERM for the length of a run and gives the former
// handlers back at its end; two runs at once (two Python threads) would give back each
// other's. So one run at a time, and the mutex is taken without the GIL.
std::mutex scheduler_mutex;

// The scheduler was stopped by `signal` after killing and reaping every child. The signal goes
// to the handler it would have reached had no run been going: Python's, for SIGINT, which
// makes it a KeyboardInterrupt here.
[[noreturn]] void stopped_by(int signal) {
    std::raise(signal);
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    throw std::runtime_error(fmt::format("the calls were stopped by signal {}", signal));
}

// Runs the calls from `next` through the host's scheduler, as kel solve and kel bench do,
// with the GIL released; `next` and `finished` take the GIL themselves if they need it.
void run_scheduled(unsigned jobs, const host::NextCall& next, const host::FinishedCall& finished) {
    int stopped = 0;
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(scheduler_mutex);
        stopped = host::run_calls(jobs, next, finished);
    }
    if (stopped != 0) stopped_by(stopped);
}

host::ChildResult run_one(const host::CallRequest& request) {
    std::optional<host::ChildResult> result;
    bool given = false;
    run_scheduled(
        1,
        [&]() -> std::optional<host::ScheduledCall> {
            if (given) return std::nullopt;
            given = true;
            return host::ScheduledCall{0, request};
        },
        [&](std::uint64_t, host::ChildResult r) { result = std::move(r); });
    return std::move(*result);
}

host::CallRequest solve_request(const CallSettings& settings, const kel_challenge& challenge) {
    host::CallRequest request;
    request.module_path = settings.module_path;
    request.challenge = &challenge;
    request.fuel = settings.fuel;
    request.hyperparameters = settings.hyperparameters;
    request.timeout_seconds = settings.timeout_seconds;
    request.max_memory = settings.max_memory;
    return request;
}

host::RecordLimits limits_of(const CallSettings& settings) {
    return {settings.timeout_seconds, settings.max_memory_given, settings.hyperparameters,
            std::nullopt};
}

bool passes_filter(const kel_challenge& challenge) {
    return !(filter::literal_balance(sat::view_challenge(challenge).clauses) <
             filter::balance_threshold());
}

std::string seed_text(const kel_challenge& challenge) {
    host::Seed seed{};
    for (std::size_t i = 0; i < seed.size(); ++i)
        seed[i] = challenge.seed[i];
    return host::format_seed(seed);
}

// One call, as `kel solve` makes it: (the JSON row of `kel solve --json`, whether the module
// could not be used, the child's standard error).
py::tuple solve(const PyFormula& f, const CallSettings& settings) {
    host::ChildResult child = run_one(solve_request(settings, f.formula.raw()));
    host::SolveRecord record = host::judge(child, f.formula.raw(), settings.fuel);
    host::RecordSource source;
    source.seed = seed_text(f.formula.raw());
    source.track = f.track;
    source.cnf = f.cnf;
    source.module_sha256 = settings.module_sha256;
    return py::make_tuple(host::record_json(host::record_of(source, record, limits_of(settings))),
                          record.module_unusable,
                          py::bytes(child.err));
}

// The load error of `module_path`, or None (kel bench checks this before its first call).
std::optional<std::string> probe(const std::string& module_path,
                                 std::optional<double> timeout_seconds) {
    host::CallRequest request;
    request.kind = host::CallRequest::Kind::probe;
    request.module_path = module_path;
    request.timeout_seconds = timeout_seconds; // a module whose loading never ends
    return run_one(request).load_error;
}

// One generated challenge of a bench: the base seed, the nonce and the track.
struct BenchItem {
    host::Seed base{};
    std::uint64_t nonce = 0;
    host::Track track;
};

// What a finished call of run_generated hands to Python: its index among the items, its JSON
// row as `kel bench --out` writes it, and whether its formula passes the literal-balance filter.
using FinishedItem = std::function<void(std::size_t, std::string, bool)>;

// Runs the generated challenges of `items` (base seed, nonce, track text), up to `jobs`
// children at once, and calls `finished` with the GIL once per call, in the order they finish.
// An exception of `finished` ends the run (the children still running are killed).
void run_generated(const std::vector<std::tuple<py::object, std::uint64_t, std::string>>& items,
                   const CallSettings& settings, unsigned jobs, const FinishedItem& finished) {
    std::vector<BenchItem> bench;
    for (const auto& [base, nonce, track] : items)
        bench.push_back({seed_argument(base), nonce, track_argument(track)});
    std::map<std::uint64_t, std::unique_ptr<host::HeldChallenge>> held; // until judged
    std::size_t next = 0;

    auto next_call = [&]() -> std::optional<host::ScheduledCall> {
        if (next == bench.size()) return std::nullopt;
        const BenchItem& item = bench[next];
        std::string error;
        std::optional<host::HeldChallenge> challenge = host::generate_challenge(
            host::nonce_seed(item.base, item.nonce), item.track, &error);
        if (!challenge) throw py::value_error(fmt::format("nonce {}: {}", item.nonce, error));
        auto& slot = held[next] = std::make_unique<host::HeldChallenge>(std::move(*challenge));
        return host::ScheduledCall{next++, solve_request(settings, slot->raw())};
    };
    auto finished_call = [&](std::uint64_t index, host::ChildResult child) {
        const BenchItem& item = bench[index];
        std::unique_ptr<host::HeldChallenge> challenge = std::move(held.at(index));
        held.erase(index);
        if (host::stopped_from_outside(child)) {
            // As in kel bench: a scheduler stopping the job signals every process of it, the
            // children often first. The call did not end by itself, so it has no result; the
            // signal stays pending until the scheduler waits again, and stops the run.
            std::raise(child.signal);
            return;
        }
        host::SolveRecord record = host::judge(child, challenge->raw(), settings.fuel);
        host::RecordSource source;
        source.nonce = item.nonce;
        source.base_seed = host::format_seed(item.base);
        source.module_file = std::filesystem::path(settings.module_path).filename().string();
        source.seed = host::format_seed(host::nonce_seed(item.base, item.nonce));
        source.track = sat::format_track(item.track);
        source.module_sha256 = settings.module_sha256;
        std::string row = host::record_json(host::record_of(source, record, limits_of(settings)));
        bool passes = passes_filter(challenge->raw());
        py::gil_scoped_acquire acquire;
        finished(index, std::move(row), passes);
    };
    run_scheduled(jobs, next_call, finished_call);
}

} // namespace

void bind_calls(py::module_& m) {
    py::class_<CallSettings>(m, "_CallSettings")
        .def(py::init(&call_settings), py::arg("module"), py::arg("fuel"),
             py::arg("hyperparameters") = py::none(), py::arg("timeout") = py::none(),
             py::arg("max_memory") = py::none())
        .def_property_readonly("timeout",
                               [](const CallSettings& s) { return s.timeout_seconds; })
        .def_property_readonly("max_memory", [](const CallSettings& s) { return s.max_memory; })
        // kel bench's default: without a limit given, each of `jobs` calls gets its share of
        // the machine's memory (which the records do not carry).
        .def("_take_machine_share", [](CallSettings& s, unsigned jobs) {
            if (!s.max_memory && host::machine_memory() != 0 && jobs != 0)
                s.max_memory = host::machine_memory() / jobs;
        });
    m.def("_solve", &solve, py::arg("formula"), py::arg("settings"));
    m.def("_probe", &probe, py::arg("module"), py::arg("timeout") = py::none());
    m.def("_run_generated", &run_generated, py::arg("items"), py::arg("settings"),
          py::arg("jobs"), py::arg("finished"));
    m.def("_machine_memory", &host::machine_memory);
    m.attr("DEFAULT_FUEL") = host::default_fuel;
    m.attr("DEFAULT_BENCH_TIMEOUT") = host::default_bench_timeout;
}

} // namespace kel::python
