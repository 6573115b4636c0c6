/*
 * Drives one module call per challenge and ends the process at the first broken invariant. Every
 * check reports through violated(), so later checks may rely on earlier ones having passed. The
 * module is shared by all calls, so its fuel is refilled and the allocator counters are reset
 * before each one.
 */
#include <fuzz/fuzz_support.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace kel::fuzz {
namespace {

[[noreturn]] void violated(const char* what) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
}

} // namespace

const test::Module& module() {
    static test::Module loaded(test::module_path(true));
    return loaded;
}

void call_and_check(const test::ChallengeRecord& challenge, const test::CallOptions& options) {
    const test::Module& m = module();
    *m.fuel_remaining = INT64_MAX;
    test::reset_allocator_stats();
    test::CallResult result = test::call(m, challenge.raw(), options);

    // A call without an error passes; an error passes only with exactly this text.
    if (result.error && *result.error != "Panic occurred calling solve_challenge")
        violated("unexpected error message");
    if (result.reports.size() > 2) violated("more than two reports");
    for (const auto& report : result.reports)
        if (report.size() != challenge.raw().num_variables) violated("report of the wrong size");
    if (!result.reports.empty())
        for (std::uint8_t value : result.reports[0])
            if (value != 0) violated("first report is not all false");
    // A lone report is the all-false one and need not satisfy the formula.
    if (result.reports.size() == 2 && !test::satisfies(challenge.clauses(), result.reports[1]))
        violated("second report does not satisfy the formula");
    test::AllocatorStats stats = test::allocator_stats();
    if (stats.live_blocks != 0) violated("memory left allocated after the call");
    if (stats.bad_releases != 0) violated("a release did not match its block");
}

} // namespace kel::fuzz
