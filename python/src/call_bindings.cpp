#include "call_bindings.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <pybind11/stl.h>

#include "challenges/satisfiability/track_text.h"
#include "host/child_call.h"
#include "host/commands.h"
#include "host/instances.h"
#include "host/json_output.h"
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

constexpr int poll_milliseconds = 100; // how often Python's signal handlers get to run

host::CallRequest solve_request(const CallSettings& settings, const kel_challenge& challenge) {
    host::CallRequest request;
    request.module_path = settings.module_path;
    request.challenge = &challenge;
    request.fuel = settings.fuel;
    request.hyperparameters = settings.hyperparameters;
    return request;
}

// Waits for the children's output without the GIL (at most poll_milliseconds) and hands every
// ready descriptor to its call; then runs Python's signal handlers, so a KeyboardInterrupt
// leaves through here.
void wait_for(const std::vector<host::ChildCall*>& calls) {
    int poll_errno = 0;
    {
        py::gil_scoped_release release;
        std::vector<pollfd> fds;
        for (host::ChildCall* call : calls)
            call->poll_fds(fds);
        int ready = poll(fds.data(), fds.size(), poll_milliseconds);
        if (ready < 0) poll_errno = errno;
        for (host::ChildCall* call : calls)
            for (const pollfd& p : fds)
                if (ready > 0) call->handle(p);
    }
    if (poll_errno != 0 && poll_errno != EINTR)
        throw std::runtime_error(fmt::format("poll: {}", std::strerror(poll_errno)));
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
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
    host::CallRequest request = solve_request(settings, f.formula.raw());
    host::ChildCall call(request);
    while (!call.done())
        wait_for({&call});
    host::ChildResult child = call.finish();
    host::SolveRecord record = host::judge(child, f.formula.raw(), settings.fuel);
    host::RecordSource source;
    source.seed = seed_text(f.formula.raw());
    source.track = f.track;
    source.cnf = f.cnf;
    source.module_sha256 = settings.module_sha256;
    return py::make_tuple(host::record_json(source, record), record.module_unusable,
                          py::bytes(child.err));
}

// The load error of `module_path`, or None (kel bench checks this before its first call).
std::optional<std::string> probe(const std::string& module_path) {
    host::CallRequest request;
    request.kind = host::CallRequest::Kind::probe;
    request.module_path = module_path;
    host::ChildCall call(request);
    while (!call.done())
        wait_for({&call});
    return call.finish().load_error;
}

// One generated challenge of a bench: the base seed, the nonce and the track.
struct BenchItem {
    host::Seed base{};
    std::uint64_t nonce = 0;
    host::Track track;
};

// Many generated challenges, in order of their index, up to `jobs` children at once.
class Runner {
public:
    Runner(const std::vector<std::tuple<py::object, std::uint64_t, std::string>>& items,
           CallSettings settings, unsigned jobs)
        : settings_(std::move(settings)), jobs_(jobs == 0 ? 1 : jobs) {
        for (const auto& [base, nonce, track] : items)
            items_.push_back({seed_argument(base), nonce, track_argument(track)});
    }

    std::size_t size() const { return items_.size(); }

    // The calls that finished since the last step, each (index, JSON row as `kel bench --out`
    // writes it, whether the formula passes the literal-balance filter); empty once every
    // call has finished.
    std::vector<std::tuple<std::size_t, std::string, bool>> step() {
        std::vector<std::tuple<std::size_t, std::string, bool>> finished;
        while (finished.empty()) {
            start_calls();
            if (running_.empty()) break;
            std::vector<host::ChildCall*> calls;
            for (Running& r : running_)
                calls.push_back(r.call.get());
            wait_for(calls);
            for (std::size_t i = 0; i < running_.size();) {
                if (!running_[i].call->done()) {
                    ++i;
                    continue;
                }
                finished.push_back(judged(running_[i]));
                running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        return finished;
    }

    // Kills the children still running.
    void close() {
        next_ = items_.size();
        running_.clear();
    }

private:
    struct Running {
        std::size_t index;
        std::unique_ptr<host::HeldChallenge> challenge; // lives until the call is judged
        std::unique_ptr<host::ChildCall> call;
    };

    void start_calls() {
        py::gil_scoped_release release;
        while (running_.size() < jobs_ && next_ < items_.size()) {
            const BenchItem& item = items_[next_];
            std::string error;
            std::optional<host::HeldChallenge> challenge = host::generate_challenge(
                host::nonce_seed(item.base, item.nonce), item.track, &error);
            if (!challenge) throw py::value_error(fmt::format("nonce {}: {}", item.nonce, error));
            running_.push_back(
                {next_++, std::make_unique<host::HeldChallenge>(std::move(*challenge)), nullptr});
            Running& r = running_.back();
            r.call = std::make_unique<host::ChildCall>(solve_request(settings_, r.challenge->raw()));
        }
    }

    std::tuple<std::size_t, std::string, bool> judged(Running& r) {
        const BenchItem& item = items_[r.index];
        host::SolveRecord record =
            host::judge(r.call->finish(), r.challenge->raw(), settings_.fuel);
        host::RecordSource source;
        source.nonce = item.nonce;
        source.base_seed = host::format_seed(item.base);
        source.module_file = std::filesystem::path(settings_.module_path).filename().string();
        source.seed = host::format_seed(host::nonce_seed(item.base, item.nonce));
        source.track = sat::format_track(item.track);
        source.module_sha256 = settings_.module_sha256;
        return {r.index, host::record_json(source, record), passes_filter(r.challenge->raw())};
    }

    std::vector<BenchItem> items_;
    CallSettings settings_;
    unsigned jobs_;
    std::size_t next_ = 0;
    std::vector<Running> running_;
};

} // namespace

void bind_calls(py::module_& m) {
    py::class_<CallSettings>(m, "_CallSettings")
        .def(py::init(&call_settings), py::arg("module"), py::arg("fuel"),
             py::arg("hyperparameters") = py::none());
    m.def("_solve", &solve, py::arg("formula"), py::arg("settings"));
    m.def("_probe", &probe, py::arg("module"));
    py::class_<Runner>(m, "_Runner")
        .def(py::init<const std::vector<std::tuple<py::object, std::uint64_t, std::string>>&,
                      CallSettings, unsigned>(),
             py::arg("items"), py::arg("settings"), py::arg("jobs"))
        .def("__len__", &Runner::size)
        .def("step", &Runner::step)
        .def("close", &Runner::close);
    m.attr("DEFAULT_FUEL") = host::default_fuel;
}

} // namespace kel::python
