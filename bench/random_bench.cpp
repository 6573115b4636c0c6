// Throughput of the random sources and of the instance generator.
#include <benchmark/benchmark.h>

#include <cstdint>

#include <challenges/satisfiability/generate_instance.h>
#include <random/random_source.h>
#include <random/range_sampler.h>
#include <random/small_random_source.h>

namespace {

using kel::random::RandomSource;
using kel::random::RangeSampler;
using kel::random::SmallRandomSource;
namespace sat = kel::challenges::satisfiability;

// Fixed, so every run of a benchmark draws the same sequence and timings can be compared between
// builds.
constexpr std::uint64_t bench_seed = 0x243f6a8885a308d3;
constexpr std::int64_t draws_per_iteration = 1024;

// Each iteration takes draws_per_iteration values, so that the loop bookkeeping is small
// against the draws and every refill is included in the average.
template <class Draw>
void run_draws(benchmark::State& state, Draw draw) {
    // The state loop is what gets timed, so whatever `draw` captures must be built by the caller
    // beforehand. DoNotOptimize keeps the compiler from dropping draws whose values nobody reads.
    for (auto _ : state)
        for (std::int64_t i = 0; i < draws_per_iteration; ++i)
            benchmark::DoNotOptimize(draw());
    // Counts single draws: 10 iterations report 10 * 1024 = 10240 items, so the rate is values per
    // second.
    state.SetItemsProcessed(state.iterations() * draws_per_iteration);
}

void BM_RandomSourceNext32(benchmark::State& state) {
    auto source = RandomSource::from_seed64(bench_seed);
    run_draws(state, [&] { return source.next32(); });
}
BENCHMARK(BM_RandomSourceNext32);

void BM_RandomSourceNext64(benchmark::State& state) {
    auto source = RandomSource::from_seed64(bench_seed);
    run_draws(state, [&] { return source.next64(); });
}
BENCHMARK(BM_RandomSourceNext64);

void BM_RandomSourceBelow(benchmark::State& state) {
    auto source = RandomSource::from_seed64(bench_seed);
    const auto n = static_cast<std::uint32_t>(state.range(0));
    run_draws(state, [&] { return source.below(n); });
}
// The last bound is 2^31 + 1, which fits the unsigned 32-bit cast above but would not fit a signed
// one.
BENCHMARK(BM_RandomSourceBelow)->Arg(10)->Arg(1000000)->Arg(0x80000001);

void BM_SmallRandomSourceNext32(benchmark::State& state) {
    auto source = SmallRandomSource::from_seed64(bench_seed);
    run_draws(state, [&] { return source.next32(); });
}
BENCHMARK(BM_SmallRandomSourceNext32);

void BM_SmallRandomSourceNext64(benchmark::State& state) {
    auto source = SmallRandomSource::from_seed64(bench_seed);
    run_draws(state, [&] { return source.next64(); });
}
BENCHMARK(BM_SmallRandomSourceNext64);

void BM_RangeSamplerDraw(benchmark::State& state) {
    auto source = SmallRandomSource::from_seed64(bench_seed);
    // Built once outside the timed loop, so its setup is not measured. For the argument 50 the
    // bounds passed are 1 and 51; the sum is taken in 32-bit signed, so an argument must stay
    // below 2^31 - 1.
    const RangeSampler sampler(1, static_cast<std::int32_t>(state.range(0)) + 1);
    run_draws(state, [&] { return sampler.draw(source); });
}
BENCHMARK(BM_RangeSamplerDraw)->Arg(50)->Arg(1000000);

void BM_GenerateInstance(benchmark::State& state) {
    const sat::Track track{static_cast<std::uint64_t>(state.range(0)),
                           static_cast<std::uint32_t>(state.range(1))};
    const std::uint64_t clauses = sat::clause_count(track);
    sat::Seed seed{};
    for (auto _ : state) {
        auto challenge = sat::generate_instance(seed, track);
        benchmark::DoNotOptimize(challenge.raw().clauses);
        // Gives the next iteration a different seed, so the timing is not tied to one instance.
        ++seed[0];
    }
    // kIsRate divides by the time of the whole run, so the value must be the total over all
    // iterations, not the clauses of one instance.
    state.counters["clauses_per_second"] = benchmark::Counter(
        static_cast<double>(clauses * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GenerateInstance)->Args({1000000, 4267})->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
