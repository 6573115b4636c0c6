#include <python/src/call_bindings.h>

#include <csignal>
#include <dlfcn.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <challenges/satisfiability/track_text/track_text.h>
#include <host/commands/commands.h>
#include <host/io/exit_status.h>
#include <host/io/formula.h>
#include <host/io/instances.h>
#include <host/io/seed.h>
#include <host/records/record.h>
#include <host/run/call_scheduler.h>
#include <host/run/executor.h>
#include <host/run/machine.h>
#include <host/run/solve_record.h>
#include <python/src/arguments.h>
#include <python/src/formula_bindings.h>

namespace py = pybind11;

namespace kel::python {
namespace {

namespace sat = challenges::satisfiability;

// The scheduler takes over SIGINT and SIGTERM for the length of a run and gives the former
// handlers back at its end; two runs at once (two Python threads) would give back each
// other's. So one run at a time, and the mutex is taken without the GIL.
std::mutex scheduler_mutex;

// Whether this thread is inside a run: its callbacks (kel.bench's on_result) run on it with
// the run's lock held and SIGINT and SIGTERM blocked, so a run started from one would wait
// for ever.
thread_local bool in_run = false;

void refuse_a_run_inside_a_run() {
    if (in_run)
        throw std::runtime_error("kel.solve and kel.bench cannot be called while a run is going "
                                 "(from its on_result callback); collect the results and call "
                                 "them after it");
}

// Holds the run lock for one run of this thread.
class RunLock {
public:
    RunLock() : lock_(scheduler_mutex) { in_run = true; }
    ~RunLock() { in_run = false; }
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

private:
    std::lock_guard<std::mutex> lock_;
};

// The scheduler was stopped by `signal` after killing and reaping every child. The signal goes
// to the handler it would have reached had no run been going: Python's, for SIGINT, which
// makes it a KeyboardInterrupt here.
[[noreturn]] void stopped_by(int signal) {
    std::raise(signal);
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    throw std::runtime_error(fmt::format("the calls were stopped by signal {}", signal));
}

// Runs `run` on the executor that `make` gives, as kel solve and kel bench do, with the GIL
// released; the callbacks of `run` take the GIL themselves if they need it. The executor takes
// SIGINT and SIGTERM over as it is made, with the GIL held: a SIGINT that Python's handler
// took before then (as the last run ended, or while the items were read) is a
// KeyboardInterrupt now, before any call starts, and one after it stops the run.
// A failed run as Python sees it: a challenge the generator refuses is a ValueError, a host
// that cannot start or watch its children a RuntimeError.
[[noreturn]] void raise_run_failure(const host::Error& error) {
    if (error.status == host::exit_input) throw py::value_error(error.message);
    throw std::runtime_error(error.message);
}

template <class Make, class Run>
void run_on_executor(const Make& make, const Run& run) {
    host::Result<int> stopped = 0;
    {
        refuse_a_run_inside_a_run();
        py::gil_scoped_release release;
        RunLock lock;
        std::unique_ptr<host::Executor> executor;
        {
            py::gil_scoped_acquire acquire;
            executor = make();
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
        stopped = run(*executor);
    }
    if (!stopped) raise_run_failure(stopped.error());
    if (*stopped != 0) stopped_by(*stopped);
}

host::ChildResult run_one(const host::CallRequest& request) {
    std::optional<host::ChildResult> result;
    bool given = false;
    run_on_executor([] { return std::make_unique<host::ChildExecutor>(1); },
                    [&](host::Executor& executor) {
                        return host::run_calls(
                            executor,
                            [&]() -> std::optional<host::ScheduledCall> {
                                if (given) return std::nullopt;
                                given = true;
                                return host::ScheduledCall{0, request};
                            },
                            [&](std::uint64_t, host::ChildResult r) { result = std::move(r); });
                    });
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

// A record as the dict of its members, in the order written (what json.loads of its line
// gives): the Python package's rows come from the one reader, never from parsing in Python.
py::dict row_of(const host::Record& record) {
    py::dict row;
    host::for_each_member(record, [&row](std::string_view name, const host::MemberValue& value) {
        py::str key(name.data(), name.size());
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::monostate>)
                    row[key] = py::none();
                else if constexpr (std::is_same_v<T, host::MemoryReading>) {
                    py::dict memory;
                    memory["total"] = v.total;
                    memory["current"] = v.current;
                    memory["peak"] = v.peak;
                    row[key] = memory;
                } else if constexpr (std::is_same_v<T, host::ProvenanceMembers>) {
                    py::dict members;
                    for (const auto& [k, text] : v)
                        members[py::str(k)] = text;
                    row[key] = members;
                } else
                    row[key] = v;
            },
            value);
    });
    return row;
}

// One line of a records file through the one reader; ValueError with its reason.
py::dict read_row(std::string_view line) {
    host::Result<host::Record> read = host::read_record(line);
    if (!read) throw py::value_error(read.error().message);
    return row_of(*read);
}

// One line of a results file through the one reader: ("metadata", its JSON text as kel writes
// it) for the run's metadata record, ("record", the row's dict) for a call's record; a record
// that the metadata text `of_run` (when given) does not describe is refused. ValueError with the
// reason.
py::tuple read_line(std::string_view line, std::optional<std::string_view> of_run) {
    host::Result<host::ResultLine> read = host::read_result_line(line);
    if (!read) throw py::value_error(read.error().message);
    if (const auto* metadata = std::get_if<host::RunMetadata>(&*read))
        return py::make_tuple("metadata", host::metadata_json(*metadata));
    const host::Record& record = std::get<host::Record>(*read);
    if (of_run) {
        host::Result<host::ResultLine> run = host::read_result_line(*of_run);
        if (!run || !std::holds_alternative<host::RunMetadata>(*run))
            throw py::value_error("the metadata given is not the run's metadata record");
        if (host::Result<void> of_run =
                host::record_against_metadata(record, std::get<host::RunMetadata>(*run));
            !of_run)
            throw py::value_error(of_run.error().message);
    }
    return py::make_tuple("record", row_of(record));
}

host::RecordLimits limits_of(const CallSettings& settings) {
    return {settings.timeout_seconds, settings.max_memory_given, settings.hyperparameters,
            std::nullopt};
}

std::string seed_text(const kel_challenge& challenge) {
    host::Seed seed{};
    for (std::size_t i = 0; i < seed.size(); ++i)
        seed[i] = challenge.seed[i];
    return host::format_seed(seed);
}

// One call, as `kel solve` makes it: (the row of `kel solve --json` as a dict, whether the
// module could not be used, the child's standard error).
py::tuple solve(const PyFormula& f, const CallSettings& settings) {
    host::ChildResult child = run_one(solve_request(settings, f.formula.raw()));
    host::SolveRecord record = host::judge(child, f.formula.raw(), settings.fuel);
    host::RecordSource source;
    source.seed = seed_text(f.formula.raw());
    source.track = f.track;
    source.cnf = f.cnf;
    source.module_sha256 = settings.module_sha256;
    source.module_provenance = settings.module_provenance;
    return py::make_tuple(row_of(host::record_of(source, record, limits_of(settings))),
                          record.module_unusable, py::bytes(child.err));
}

// As kel solve and kel bench refuse it before any call: ValueError when a report of
// `num_variables` variables (one byte each) cannot be made within the calls' memory limit (or,
// without one, the machine's memory); `what` names the formula or the track.
void refuse_too_large(std::uint64_t num_variables, const CallSettings& settings,
                      const std::string& what) {
    if (std::optional<std::string> problem =
            host::report_memory_problem(num_variables, settings.max_memory))
        throw py::value_error(fmt::format("{}: {}", what, *problem));
}

// The same for the challenges of `track` (text as kel's --track reads it).
void refuse_too_large_track(const std::string& track, const CallSettings& settings) {
    const host::Track parsed = track_argument(track);
    refuse_too_large(parsed.num_variables, settings,
                     fmt::format("the track {}", sat::format_track(parsed)));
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

using Items = std::vector<std::tuple<py::object, std::uint64_t, std::string>>;

// The fork server beside this extension (kel-fork-server, a small program of its own: each
// call's child is forked from it, not from a copy of the interpreter).
std::string fork_server_program() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&fork_server_program), &info) == 0 ||
        info.dli_fname == nullptr)
        throw std::runtime_error("cannot find where the kel extension was loaded from");
    std::filesystem::path program =
        std::filesystem::path(info.dli_fname).parent_path() / "kel-fork-server";
    if (access(program.c_str(), X_OK) != 0)
        throw std::runtime_error(fmt::format("kel's fork server {} is missing", program.string()));
    return program.string();
}

// The challenge at a position of a run.
using ItemOf = std::function<BenchItem(std::uint64_t position)>;

// What a finished call hands back: its position, its line as kel's one writer made it, and
// whether its formula passes the literal-balance filter.
using FinishedLine = std::function<void(std::uint64_t, const std::string&, bool)>;

// Runs the generated challenges at positions [0, count) (item_of: base seed, nonce, track)
// through the fork server, as `kel bench` does: `jobs` workers load the module once, and each
// call runs in a child forked from a worker. `done` is called with the GIL once per call, in
// position order; with `filter_member` each line carries "passes_filter" (the rows of a
// sweep). An exception of `done` ends the run (the workers and their calls are killed).
void run_items(std::uint64_t count, const ItemOf& item_of, const CallSettings& settings,
               unsigned jobs, bool filter_member, const FinishedLine& done) {
    if (count == 0) return;

    host::ExecutorOptions options;
    options.kind = host::ExecutorKind::fork_server;
    options.jobs = jobs;
    options.every_call.module_path = settings.module_path;
    options.every_call.fuel = settings.fuel;
    options.every_call.hyperparameters = settings.hyperparameters;
    options.every_call.timeout_seconds = settings.timeout_seconds;
    options.every_call.max_memory = settings.max_memory;
    options.server_program = fork_server_program();
    const std::string module_file = std::filesystem::path(settings.module_path).filename().string();
    auto request_of = [&](std::uint64_t index) {
        const BenchItem item = item_of(index);
        host::CallRequest request = options.every_call;
        request.recipe = host::ChallengeRecipe{host::nonce_seed(item.base, item.nonce), item.track,
                                               fmt::format("nonce {}", item.nonce)};
        return request;
    };
    auto finished = [&](std::uint64_t index, host::EndedCall call) {
        const BenchItem item = item_of(index);
        host::RecordSource source;
        source.nonce = item.nonce;
        source.base_seed = host::format_seed(item.base);
        source.module_file = module_file;
        source.seed = host::format_seed(host::nonce_seed(item.base, item.nonce));
        source.track = sat::format_track(item.track);
        source.module_sha256 = settings.module_sha256;
        source.module_provenance = settings.module_provenance;
        host::Record row = host::record_of(source, *call.record, limits_of(settings));
        if (filter_member) row.passes_filter = call.mark;
        std::string line = host::record_json(row);
        py::gil_scoped_acquire acquire;
        done(index, line, call.mark);
    };
    run_on_executor([&] { return host::make_executor(options); },
                    [&](host::Executor& executor) {
                        return host::run_in_order(executor, 0, count, 64u * jobs, request_of,
                                                  finished);
                    });
}

// kel.bench's form: finished(index, row as a dict, whether it passes the filter).
void run_generated(const Items& items, const CallSettings& settings, unsigned jobs,
                   const std::function<void(std::size_t, py::dict, bool)>& finished) {
    std::vector<BenchItem> bench;
    for (const auto& [base, nonce, track] : items)
        bench.push_back({seed_argument(base), nonce, track_argument(track)});
    run_items(
        bench.size(), [&bench](std::uint64_t index) { return bench[index]; }, settings, jobs, false,
        [&](std::uint64_t index, const std::string& line, bool passes) {
            finished(index, read_row(line), passes);
        });
}

// The sweep's form: nonces 0 to nonces-1 of each track in turn, from one base seed;
// finished(index, the line as written, with "passes_filter", as bytes with no line feed). No
// row is read back, and no item is held per challenge: the sweep writes what the one writer
// made, and the workers forked from this process copy no list of its challenges.
void run_generated_lines(const py::object& base, const std::vector<std::string>& tracks,
                         std::uint64_t nonces, const CallSettings& settings, unsigned jobs,
                         const std::function<void(std::size_t, py::bytes)>& finished) {
    const host::Seed seed = seed_argument(base);
    std::vector<host::Track> parsed;
    for (const std::string& track : tracks) {
        refuse_too_large_track(track, settings);
        parsed.push_back(track_argument(track));
    }
    run_items(
        parsed.size() * nonces,
        [&](std::uint64_t index) {
            return BenchItem{seed, index % nonces, parsed[index / nonces]};
        },
        settings, jobs, true,
        [&](std::uint64_t index, const std::string& line, bool) {
            finished(index, py::bytes(line));
        });
}

} // namespace

void bind_calls(py::module_& m) {
    py::class_<CallSettings>(m, "_CallSettings")
        .def(py::init(&call_settings), py::arg("module"), py::arg("fuel"),
             py::arg("hyperparameters") = py::none(), py::arg("timeout") = py::none(),
             py::arg("max_memory") = py::none())
        .def_property_readonly("timeout", [](const CallSettings& s) { return s.timeout_seconds; })
        .def_property_readonly("max_memory", [](const CallSettings& s) { return s.max_memory; })
        // kel bench's default: without a limit given, each of `jobs` calls gets its share of
        // the machine's memory (which the records do not carry).
        .def("_take_machine_share", [](CallSettings& s, unsigned jobs) {
            if (!s.max_memory && host::machine_memory() != 0 && jobs != 0)
                s.max_memory = host::machine_memory() / jobs;
        });
    m.def("_refuse_too_large", &refuse_too_large, py::arg("num_variables"), py::arg("settings"),
          py::arg("what"),
          "ValueError when a report of num_variables bytes exceeds the calls' memory limit");
    m.def("_refuse_too_large_track", &refuse_too_large_track, py::arg("track"), py::arg("settings"),
          "The same for the challenges of a track");
    m.def("_solve", &solve, py::arg("formula"), py::arg("settings"));
    m.def("_probe", &probe, py::arg("module"), py::arg("timeout") = py::none());
    m.def("_run_generated", &run_generated, py::arg("items"), py::arg("settings"), py::arg("jobs"),
          py::arg("finished"));
    m.def("_run_generated_lines", &run_generated_lines, py::arg("seed"), py::arg("tracks"),
          py::arg("nonces"), py::arg("settings"), py::arg("jobs"), py::arg("finished"),
          "The rows of nonces 0 to nonces-1 of each track in turn, as lines with passes_filter");
    m.def("_machine_memory", &host::machine_memory);
    m.def(
        "_write_row",
        [](std::string_view json_text) {
            host::Result<host::Record> read = host::read_record(json_text);
            if (!read) throw py::value_error(read.error().message);
            return host::record_json(*read);
        },
        py::arg("json_text"),
        "A row (as JSON text) in the one writer's form, the form of kel bench --out");
    m.def("_read_row", &read_row, py::arg("line"),
          "A line of kel's records as the dict of its members (ValueError with the reason)");
    m.def("_read_line", &read_line, py::arg("line"), py::arg("of_run") = py::none(),
          "A line of a results file: (\"metadata\", its JSON text) or (\"record\", the row's "
          "dict), a record checked against the metadata text of_run (ValueError with the reason)");
    m.attr("DEFAULT_FUEL") = host::default_fuel;
    m.attr("DEFAULT_BENCH_TIMEOUT") = host::default_bench_timeout;
}

} // namespace kel::python
