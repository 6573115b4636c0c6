// Flips per second of entry_point on uniform random 3-clause formulas at 4.267 clauses per
// variable, literals positive with probability 0.55. The sign skew lets the formulas through
// the balance test; at this density the search uses up its 25 flips per variable, so one call
// makes 25 n flips.
//
//   solver_bench [GOOGLE BENCHMARK OPTIONS]   the benchmarks below
//   solver_bench measure FILE.cnf [PAIRS]     one measurement of the search phase on a DIMACS
//                                             file, in both modules, as one line of key=value
//   solver_bench prepare REPS N...            the preparation at N variables, sizes in turn
//
// The measurement times one call on the formula and one on the same formula followed by an
// empty clause, which stops right after the first simplification pass; their difference is
// the search phase (with the occurrence lists, the initial assignment and the unsatisfied list,
// which are built after that pass). Fuel is taken the same way; the peak is the module's
// peak memory counter of the full call. A formula that the module's filter skips, that the
// simplification finds contradictory, or that the search solves is refused (status 1): it
// has no search phase of 25 flips per variable to time. The two modules are timed in PAIRS pairs (1
// by default), one after the other in each pair, the first module of a pair alternating: the times
// printed are the medians over the pairs, and metered_search_s and unmetered_search_s list each
// pair's search times. On a shared machine one call's time varies by more than the metering costs,
// and the two calls of a pair see the machine in much the same state. Then, in the plain library,
// the search loop alone (loop_s) beside the replay of its course (bench/flip_limit.h), with each
// flip waiting on the last record the one before wrote (replay_dependent_s), on that record and
// the break counts of the step (replay_on_breaks_s), and on nothing (replay_independent_s): the
// loop's distance to what the layout of the search state permits; and the dependent replay with
// the clauses renumbered by their smallest variable (replay_renumbered_s), a layout the module
// does not use. Last, the same two calls in the hook-counting build of the metered module (the
// pass's -kel-metering-count-hooks): the hooks run (hooks_call, hooks_prep) and the flushes of
// pending fuel run (flushes_call, flushes_prep), from that module's two counters.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <bench/flip_limit.h>
#include <host/io/dimacs.h>
#include <kel-algorithms/src/satisfiability/filter_sat/mod.h>
#include <kel-algorithms/src/satisfiability/filter_sat/preparation.h>
#include <kel-algorithms/src/satisfiability/filter_sat/solver.h>
#include <tests/support/formulas.h>
#include <tests/support/module_host.h>

namespace {

using kel::test::Clauses;

const kel::test::ChallengeRecord& challenge_for(std::uint64_t n) {
    static std::map<std::uint64_t, std::unique_ptr<kel::test::ChallengeRecord>> cache;
    auto& slot = cache[n];
    if (!slot) {
        auto m = static_cast<std::uint64_t>(4.267 * static_cast<double>(n) + 0.5);
        kel::test::Seed seed(32, 0);
        seed[0] = 0x5a;
        slot = std::make_unique<kel::test::ChallengeRecord>(
            kel::test::random_formula(n, m, 2024 + n, 0.55), n, seed);
    }
    return *slot;
}

void BM_EntryPointFlips(benchmark::State& state) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    const bool metered = state.range(1) != 0;
    static kel::test::Module metered_module(kel::test::module_path(true));
    static kel::test::Module unmetered_module(kel::test::module_path(false));
    const kel::test::Module& module = metered ? metered_module : unmetered_module;
    const kel::test::ChallengeRecord& challenge = challenge_for(n);
    namespace filter_sat = kel::algorithms::satisfiability::filter_sat;
    float balance = filter_sat::literal_balance(
        kel::challenges::satisfiability::view_challenge(challenge.raw()).clauses);
    if (!(balance >= filter_sat::balance_threshold())) {
        state.SkipWithError("the balance test would reject the formula");
        return;
    }

    for (auto _ : state) {
        *module.fuel_remaining = std::numeric_limits<std::int64_t>::max();
        kel::test::CallResult result = kel::test::call(module, challenge.raw());
        if (result.error || result.reports.size() != 1) {
            state.SkipWithError("the call did not exhaust its flips");
            break;
        }
    }
    state.SetLabel(metered ? "metered" : "unmetered");
    state.counters["flips"] = static_cast<double>(25 * n);
    state.counters["flips_per_second"] =
        benchmark::Counter(static_cast<double>(25 * n) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

BENCHMARK(BM_EntryPointFlips)
    ->ArgNames({"variables", "metered"})
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// Preparation in the plain library: the simplification, the initial assignment and the search
// state (occurrence lists, records, break counts, unsatisfied list), on the formula of
// BM_EntryPointFlips.
void BM_Preparation(benchmark::State& state) {
    namespace filter_sat = kel::algorithms::satisfiability::filter_sat;
    const auto n = static_cast<std::uint64_t>(state.range(0));
    auto challenge = kel::challenges::satisfiability::view_challenge(challenge_for(n).raw());
    for (auto _ : state) {
        auto random = filter_sat::solver_random_source(challenge.seed);
        auto prepared = filter_sat::prepare(challenge, random);
        filter_sat::Solver<std::uint32_t> solver(std::move(prepared->clauses),
                                                 std::move(prepared->assignment));
        benchmark::DoNotOptimize(solver.unsat_count);
    }
}
BENCHMARK(BM_Preparation)
    ->ArgName("variables")
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Arg(4000000)
    ->Unit(benchmark::kMillisecond);

// The simplification of one clause of L distinct literals with a repeat at its end (10 MB of
// DIMACS at 5.2 million literals), in the plain library.
void BM_LongClauseSimplification(benchmark::State& state) {
    namespace filter_sat = kel::algorithms::satisfiability::filter_sat;
    const auto length = static_cast<std::int32_t>(state.range(0));
    std::vector<std::int32_t> clause;
    for (std::int32_t x = 1; x <= length; ++x)
        clause.push_back(x % 2 == 0 ? x : -x);
    clause.push_back(-1);
    kel::test::ChallengeRecord record({clause}, static_cast<std::uint64_t>(length));
    auto challenge = kel::challenges::satisfiability::view_challenge(record.raw());
    for (auto _ : state) {
        auto fixed =
            kel::rt::make_vec<filter_sat::Fixed>(challenge.num_variables, filter_sat::Fixed::free);
        auto simplified = filter_sat::simplify(challenge.clauses, fixed);
        benchmark::DoNotOptimize(simplified);
    }
    state.counters["literals"] = static_cast<double>(clause.size());
}
BENCHMARK(BM_LongClauseSimplification)
    ->ArgName("literals")
    ->Arg(100000)
    ->Arg(5200000)
    ->Unit(benchmark::kMillisecond);

struct CallFigures {
    double seconds = 0;
    std::int64_t fuel = 0;
    std::int64_t peak = 0;
    std::size_t reports = 0;
};

CallFigures timed_call(const kel::test::Module& module, const kel_challenge& challenge) {
    kel::test::unlimited_fuel(module);
    std::int64_t fuel = *module.fuel_remaining;
    *module.max_memory = *module.current_memory;
    auto start = std::chrono::steady_clock::now();
    kel::test::CallResult result = kel::test::call(module, challenge);
    auto stop = std::chrono::steady_clock::now();
    if (result.error) {
        std::fprintf(stderr, "solver_bench: the call failed: %s\n", result.error->c_str());
        std::exit(1);
    }
    return {std::chrono::duration<double>(stop - start).count(), fuel - *module.fuel_remaining,
            *module.max_memory, result.reports.size()};
}

// The search loop of the plain library beside the replay of its course (bench/flip_limit.h),
// each on a fresh search state built from the same challenge.
struct LoopAndBound {
    double loop_seconds = 0, dependent_seconds = 0, independent_seconds = 0, on_breaks_seconds = 0,
           renumbered_seconds = 0;
};

LoopAndBound loop_and_bound(const kel_challenge& raw, std::uint64_t flips) {
    namespace filter_sat = kel::algorithms::satisfiability::filter_sat;
    auto challenge = kel::challenges::satisfiability::view_challenge(raw);
    auto start_state = [&](kel::random::RandomSource& random) {
        random = filter_sat::solver_random_source(challenge.seed);
        std::optional<filter_sat::Prepared> prepared = filter_sat::prepare(challenge, random);
        if (!prepared) {
            std::fprintf(stderr, "solver_bench: the formula is contradictory\n");
            std::exit(1);
        }
        return filter_sat::Solver<std::uint32_t>(std::move(prepared->clauses),
                                                 std::move(prepared->assignment));
    };
    auto random = filter_sat::solver_random_source(challenge.seed);
    auto fresh = [&] { return start_state(random); };
    LoopAndBound figures;
    {
        filter_sat::Solver<std::uint32_t> solver = fresh();
        filter_sat::SaveSolution ignore(
            [](void*, const kel::challenges::satisfiability::Solution&) {}, nullptr);
        auto start = std::chrono::steady_clock::now();
        filter_sat::SearchOutcome outcome = solver.search(random, ignore, flips);
        auto stop = std::chrono::steady_clock::now();
        if (outcome.flips != flips) {
            std::fprintf(stderr, "solver_bench: the search did not make %" PRIu64 " flips\n",
                         flips);
            std::exit(1);
        }
        figures.loop_seconds = std::chrono::duration<double>(stop - start).count();
    }
    kel::bench::Course course;
    {
        filter_sat::Solver<std::uint32_t> solver = fresh();
        course = kel::bench::record_course(solver, random, flips);
    }
    figures.dependent_seconds =
        kel::bench::replay_seconds<kel::bench::Wait::last_record>(course, fresh);
    figures.independent_seconds =
        kel::bench::replay_seconds<kel::bench::Wait::nothing>(course, fresh);
    figures.on_breaks_seconds =
        kel::bench::replay_seconds<kel::bench::Wait::last_record_and_breaks>(course, fresh);
    // The same course on the clauses renumbered by their smallest variable.
    std::vector<std::uint32_t> position;
    auto renumbered = [&] {
        random = filter_sat::solver_random_source(challenge.seed);
        std::optional<filter_sat::Prepared> prepared = filter_sat::prepare(challenge, random);
        kel::bench::Renumbered r =
            kel::bench::by_smallest_variable(prepared->clauses, challenge.num_variables);
        position = std::move(r.position);
        return filter_sat::Solver<std::uint32_t>(std::move(r.clauses),
                                                 std::move(prepared->assignment));
    };
    {
        filter_sat::Solver<std::uint32_t> probe = renumbered(); // fills `position`
    }
    kel::bench::Course moved = course;
    for (std::uint32_t& c : moved.clauses)
        c = position[c];
    figures.renumbered_seconds =
        kel::bench::replay_seconds<kel::bench::Wait::last_record>(moved, renumbered);
    return figures;
}

// Hooks and flushes run by one call, from the counters of the hook-counting module.
struct HookCounts {
    std::uint64_t hooks = 0, flushes = 0;
};

class HookCountingModule {
public:
    HookCountingModule() : module_(KEL_HOOK_COUNT_MODULE_PATH) {
        // The module is loaded already: this only finds its counters.
        handle_ = dlopen(KEL_HOOK_COUNT_MODULE_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        if (handle_ == nullptr) fail("cannot find the loaded hook-counting module");
        hooks_ = static_cast<std::uint64_t*>(dlsym(handle_, "__kel_hooks_run"));
        flushes_ = static_cast<std::uint64_t*>(dlsym(handle_, "__kel_flushes_run"));
        if (hooks_ == nullptr || flushes_ == nullptr)
            fail("the hook-counting module exports no __kel_hooks_run or __kel_flushes_run");
    }
    ~HookCountingModule() { dlclose(handle_); }
    HookCountingModule(const HookCountingModule&) = delete;
    HookCountingModule& operator=(const HookCountingModule&) = delete;

    HookCounts count(const kel_challenge& challenge) const {
        kel::test::unlimited_fuel(module_);
        HookCounts before{*hooks_, *flushes_};
        kel::test::CallResult result = kel::test::call(module_, challenge);
        if (result.error) fail("the call of the hook-counting module failed");
        return {*hooks_ - before.hooks, *flushes_ - before.flushes};
    }

private:
    [[noreturn]] static void fail(const char* what) {
        std::fprintf(stderr, "solver_bench: %s (%s)\n", what, KEL_HOOK_COUNT_MODULE_PATH);
        std::exit(1);
    }

    kel::test::Module module_;
    void* handle_ = nullptr;
    std::uint64_t* hooks_ = nullptr;
    std::uint64_t* flushes_ = nullptr;
};

// One module's full call and the same call stopped after the first simplification pass.
struct SearchTiming {
    CallFigures call, prep;
    double search() const { return call.seconds - prep.seconds; }
};

SearchTiming timed_search(const kel::test::Module& module, const kel_challenge& formula,
                          const kel_challenge& stopped) {
    SearchTiming t;
    t.call = timed_call(module, formula);
    t.prep = timed_call(module, stopped);
    return t;
}

// The median over `timings` of `seconds`(timing).
template <class Seconds>
double median_of(const std::vector<SearchTiming>& timings, Seconds seconds) {
    std::vector<double> values;
    for (const SearchTiming& t : timings)
        values.push_back(seconds(t));
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int measure(const char* path, int pairs) {
    kel::host::Result<kel::host::DimacsFile> file = kel::host::read_dimacs(path);
    if (!file) {
        std::fprintf(stderr, "solver_bench: %s\n", file.error().message.c_str());
        return 1;
    }
    kel::host::Formula& formula = file->formula;
    if (file->seed) formula.set_seed(*file->seed);
    formula.finish();
    // The same formula with an empty clause appended: the call ends after the first pass of
    // the simplification.
    kel::host::Result<kel::host::DimacsFile> again = kel::host::read_dimacs(path);
    if (!again) {
        std::fprintf(stderr, "solver_bench: %s\n", again.error().message.c_str());
        return 1;
    }
    kel::host::Formula& stopped = again->formula;
    if (again->seed) stopped.set_seed(*again->seed);
    stopped.add_clause({});
    stopped.finish();
    // A formula the module's filter turns away makes no search: its times would be those of
    // the filter alone.
    for (const kel::host::Formula* f : {&formula, &stopped}) {
        namespace filter_sat = kel::algorithms::satisfiability::filter_sat;
        float balance = filter_sat::literal_balance(
            kel::challenges::satisfiability::view_challenge(f->raw()).clauses);
        if (!(balance >= filter_sat::balance_threshold())) {
            std::fprintf(stderr,
                         "solver_bench: %s: the module skips this formula (literal balance %g%s, "
                         "below %g): there is no search to time\n",
                         path, static_cast<double>(balance),
                         f == &stopped ? " with the empty clause" : "",
                         static_cast<double>(filter_sat::balance_threshold()));
            return 1;
        }
    }

    kel::test::Module metered(kel::test::module_path(true));
    kel::test::Module unmetered(kel::test::module_path(false));
    timed_call(metered, formula.raw()); // what is built on first use
    timed_call(unmetered, formula.raw());
    std::vector<SearchTiming> m(pairs), u(pairs);
    for (int pair = 0; pair < pairs; ++pair) {
        const bool metered_first = pair % 2 == 0;
        const kel::test::Module& first = metered_first ? metered : unmetered;
        const kel::test::Module& second = metered_first ? unmetered : metered;
        SearchTiming a = timed_search(first, formula.raw(), stopped.raw());
        SearchTiming b = timed_search(second, formula.raw(), stopped.raw());
        m[pair] = metered_first ? a : b;
        u[pair] = metered_first ? b : a;
        if (m[pair].call.reports != 1 || u[pair].call.reports != 1) {
            std::fprintf(stderr,
                         "solver_bench: %s was solved; the search did not make 25 flips per "
                         "variable\n",
                         path);
            return 1;
        }
    }
    std::uint64_t flips = 25 * formula.num_variables();
    LoopAndBound bound = loop_and_bound(formula.raw(), flips);
    HookCounts hooks, hooks0;
    {
        HookCountingModule counting;
        counting.count(formula.raw()); // what is built on first use
        hooks = counting.count(formula.raw());
        hooks0 = counting.count(stopped.raw());
    }
    auto call = [](const SearchTiming& t) { return t.call.seconds; };
    auto prep = [](const SearchTiming& t) { return t.prep.seconds; };
    std::printf("flips=%" PRIu64 " metered_call_s=%.6f metered_prep_s=%.6f unmetered_call_s=%.6f "
                "unmetered_prep_s=%.6f fuel_call=%" PRId64 " fuel_prep=%" PRId64
                " peak_bytes=%" PRId64 " loop_s=%.6f replay_dependent_s=%.6f"
                " replay_independent_s=%.6f replay_on_breaks_s=%.6f replay_renumbered_s=%.6f"
                " hooks_call=%" PRIu64 " hooks_prep=%" PRIu64 " flushes_call=%" PRIu64
                " flushes_prep=%" PRIu64,
                flips, median_of(m, call), median_of(m, prep), median_of(u, call),
                median_of(u, prep), m[0].call.fuel, m[0].prep.fuel, m[0].call.peak,
                bound.loop_seconds, bound.dependent_seconds, bound.independent_seconds,
                bound.on_breaks_seconds, bound.renumbered_seconds, hooks.hooks, hooks0.hooks,
                hooks.flushes, hooks0.flushes);
    for (const auto& [name, timings] :
         {std::pair{" metered_search_s=", &m}, std::pair{" unmetered_search_s=", &u}}) {
        std::printf("%s", name);
        for (int pair = 0; pair < pairs; ++pair)
            std::printf("%s%.6f", pair == 0 ? "" : ",", (*timings)[pair].search());
    }
    std::printf("\n");
    return 0;
}

} // namespace

// Preparation (simplification, initial assignment, search state) in the plain library on the
// formulas of BM_Preparation, the sizes taken in turn `reps` times; one line per size with
// every repetition's seconds.
int prepare_sizes(int reps, const std::vector<std::uint64_t>& sizes) {
    namespace filter_sat = kel::algorithms::satisfiability::filter_sat;
    std::vector<std::vector<double>> seconds(sizes.size());
    for (int rep = 0; rep < reps; ++rep)
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            auto challenge =
                kel::challenges::satisfiability::view_challenge(challenge_for(sizes[i]).raw());
            auto start = std::chrono::steady_clock::now();
            {
                auto random = filter_sat::solver_random_source(challenge.seed);
                auto prepared = filter_sat::prepare(challenge, random);
                filter_sat::Solver<std::uint32_t> solver(std::move(prepared->clauses),
                                                         std::move(prepared->assignment));
                benchmark::DoNotOptimize(solver.unsat_count);
            }
            auto stop = std::chrono::steady_clock::now();
            seconds[i].push_back(std::chrono::duration<double>(stop - start).count());
        }
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::printf("variables=%" PRIu64 " prep_s=", sizes[i]);
        for (std::size_t r = 0; r < seconds[i].size(); ++r)
            std::printf("%s%.6f", r == 0 ? "" : ",", seconds[i][r]);
        std::printf("\n");
    }
    return 0;
}

// `text` as a whole number from `least` (at least 1) to `most`; 0 when it is anything else.
std::uint64_t whole_number(const char* text, std::uint64_t least, std::uint64_t most) {
    if (*text < '0' || *text > '9') return 0;
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    return *end != '\0' || errno == ERANGE || value < least || value > most ? 0 : value;
}

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "prepare") == 0) {
        std::uint64_t reps = argc >= 3 ? whole_number(argv[2], 1, 1000) : 0;
        std::vector<std::uint64_t> sizes;
        for (int i = 3; i < argc; ++i)
            sizes.push_back(whole_number(argv[i], 3, std::numeric_limits<std::int32_t>::max()));
        if (reps == 0 || sizes.empty() || std::count(sizes.begin(), sizes.end(), 0u) != 0) {
            std::fprintf(stderr, "usage: solver_bench prepare REPS VARIABLES...\n"
                                 "  REPS: 1 to 1000; VARIABLES: 3 to 2^31 - 1 each\n");
            return 2;
        }
        return prepare_sizes(static_cast<int>(reps), sizes);
    }
    if (argc >= 2 && std::strcmp(argv[1], "measure") == 0) {
        std::uint64_t pairs = argc == 4 ? whole_number(argv[3], 1, 1000) : 1;
        if (argc < 3 || argc > 4 || pairs == 0) {
            std::fprintf(stderr,
                         "usage: solver_bench measure FILE.cnf [PAIRS]\n"
                         "  PAIRS: pairs of calls of the two modules, 1 to 1000 (default 1)\n");
            return 2;
        }
        return measure(argv[2], static_cast<int>(pairs));
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
