// The cost of metering: the same entry_point call in the metered module and in its unmetered
// twin, on a random 3-clause formula (tests/support/formulas.h) of 10^5 variables and 4.267
// clauses per variable whose literals are positive with probability 0.55 (so the
// literal-balance filter lets it through), built from a fixed seed. Prints the ratio of the two
// times and the fuel that one metered call charges.
#include <benchmark/benchmark.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <tests/support/formulas.h>
#include <tests/support/module_host.h>

namespace {

using kel::test::ChallengeRecord;
using kel::test::Clauses;
using kel::test::Module;

constexpr std::uint32_t variables = 100000;
constexpr std::uint32_t clauses = 426700; // 4.267 per variable

const ChallengeRecord& formula() {
    static const ChallengeRecord record = [] {
        Clauses list = kel::test::random_formula(variables, clauses, 0x6b656c2d62656e63ULL, 0.55);
        kel::test::Seed seed(32, 0);
        for (std::size_t i = 0; i < seed.size(); ++i)
            seed[i] = static_cast<std::uint8_t>(0x6b + 37 * i);
        return ChallengeRecord(std::move(list), variables, seed);
    }();
    return record;
}

Module& module(bool metered) {
    static std::map<bool, std::unique_ptr<Module>> loaded;
    auto& m = loaded[metered];
    if (!m) m = std::make_unique<Module>(kel::test::module_path(metered));
    return *m;
}

void entry_point_call(benchmark::State& state, bool metered) {
    Module& m = module(metered);
    const ChallengeRecord& challenge = formula();
    kel::test::unlimited_fuel(m);
    kel::test::call(m, challenge.raw()); // what is built on first use
    std::int64_t fuel = 0;
    std::size_t reports = 0;
    for (auto _ : state) {
        std::int64_t before = *m.fuel_remaining;
        kel::test::CallResult result = kel::test::call(m, challenge.raw());
        fuel = before - *m.fuel_remaining;
        reports = result.reports.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["fuel"] = static_cast<double>(fuel);
    state.counters["reports"] = static_cast<double>(reports);
}

BENCHMARK_CAPTURE(entry_point_call, metered, true)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(entry_point_call, unmetered, false)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps the per-iteration real time of each run, to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            std::string name = run.benchmark_name();
            seconds_[name] = run.real_accumulated_time / static_cast<double>(run.iterations);
            auto fuel = run.counters.find("fuel");
            if (fuel != run.counters.end() && name.find("/metered") != std::string::npos)
                fuel_ = fuel->second.value;
        }
    }

    void PrintRatio() const {
        double metered = 0, unmetered = 0;
        for (const auto& [name, seconds] : seconds_) {
            if (name.find("/metered") != std::string::npos) metered = seconds;
            if (name.find("/unmetered") != std::string::npos) unmetered = seconds;
        }
        if (metered <= 0 || unmetered <= 0) return;
        std::printf("metered / unmetered time: %.3f (%.3f ms / %.3f ms); fuel per call: %.0f\n",
                    metered / unmetered, metered * 1e3, unmetered * 1e3, fuel_);
    }

private:
    std::map<std::string, double> seconds_;
    double fuel_ = 0;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio();
    benchmark::Shutdown();
    return 0;
}
