// Flips per second of entry_point on uniform random 3-clause formulas at 4.267 clauses per
// variable, literals positive with probability 0.55. The sign skew lets the formulas through
// the balance test; at this density the search uses up its 25 flips per variable, so one call
// makes 25 n flips.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "kel-algorithms/src/satisfiability/filter_sat/mod.h"
#include "tests/support/formulas.h"
#include "tests/support/module_host.h"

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

} // namespace

BENCHMARK_MAIN();
