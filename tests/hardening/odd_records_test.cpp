// Records at the edges of the boundary layout.
#include <gtest/gtest.h>

#include <tests/support/module_host.h>

namespace kel::test {
namespace {

TEST(OddRecords, NoClausesWithANullAddress) {
    Module module(module_path());
    unlimited_fuel(module);
    kel_challenge raw{};
    raw.clauses = nullptr; // length 0: never dereferenced
    raw.num_variables = 3;
    kel_callable_table table{};
    std::uint64_t reports = 0;
    // The lambda captures nothing, as it must convert to a plain function pointer; the counter
    // reaches it through the state argument.
    table.call = [](void* state, const kel_solution* s) -> kel_error* {
        ++*static_cast<std::uint64_t*>(state);
        // An assignment has one entry per variable, even for variables that no clause mentions.
        EXPECT_EQ(s->length, 3u);
        return nullptr;
    };
    kel_text absent{KEL_TEXT_ABSENT, nullptr, 0};
    EXPECT_EQ(module.entry_point(&raw, &reports, &table, &absent), nullptr);
    // Every assignment satisfies an empty formula: the all-false one, then the search's.
    EXPECT_EQ(reports, 2u);
    EXPECT_EQ(allocator_stats().live_blocks, 0u);
}

TEST(OddRecords, ClauseWithNoLiteralsIsAContradiction) {
    Module module(module_path());
    unlimited_fuel(module);
    // The empty clause's header has capacity 0 and a null address.
    ChallengeRecord challenge({{1, 2}, {}, {3}}, 3);
    CallResult result = call(module, challenge.raw());
    EXPECT_FALSE(result.error);
    // Only the all-false assignment is reported. No second report follows, because nothing
    // satisfies an empty clause.
    EXPECT_EQ(result.reports, std::vector<Assignment>{Assignment(3, 0)});
    EXPECT_EQ(allocator_stats().live_blocks, 0u);
}

TEST(OddRecords, VariableCountsBeyondTheAddressSpaceAreContained) {
    Module module(module_path());
    unlimited_fuel(module);
    // These are 2^63, 2^63 + 1 and 2^64 - 1, so sizes computed from them can also wrap around.
    for (std::uint64_t n :
         {std::uint64_t{1} << 63, (std::uint64_t{1} << 63) + 1, ~std::uint64_t{0}}) {
        ChallengeRecord challenge({{1, -2, 3}}, n);
        // Keeps the panic's message out of the test output; the captured text is dropped.
        testing::internal::CaptureStderr();
        CallResult result = call(module, challenge.raw());
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(result.error);
        EXPECT_EQ(*result.error, "Panic occurred calling solve_challenge");
        // Not even the all-false assignment is reported: the call fails before its first report,
        // and the check below shows that it leaves no block allocated.
        EXPECT_TRUE(result.reports.empty());
        EXPECT_EQ(allocator_stats().live_blocks, 0u);
    }
}

} // namespace
} // namespace kel::test
