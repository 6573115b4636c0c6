// Budgets at the bottom of the signed range: the charge is taken as a true difference, so a
// budget at or near INT64_MIN is overdrawn by the first commit instead of wrapping round to a
// budget of almost 2^63. Each call runs in a forked child, since the stop ends the process.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include <tests/support/child_process.h>
#include <tests/support/module_host.h>

namespace kel::test {
namespace {

constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();

const Module* stopped_module = nullptr;

void report_budget_at_exit() {
    std::fprintf(stderr, "budget at exit %" PRId64 "\n", *stopped_module->fuel_remaining);
}

ChallengeRecord small_challenge() {
    return ChallengeRecord({{1, -2, 3}, {-1, 2, -3}}, 3);
}

// What the first commit of a call charges on a fresh module, measured with a large budget.
std::int64_t fuel_of_one_call() {
    Module module(module_path());
    unlimited_fuel(module);
    ChallengeRecord challenge = small_challenge();
    std::int64_t before = *module.fuel_remaining;
    call(module, challenge.raw());
    return before - *module.fuel_remaining;
}

struct BudgetCase {
    const char* name;
    std::int64_t budget;
    std::int64_t left_at_exit; // what the stop leaves in __fuel_remaining
};

void PrintTo(const BudgetCase& c, std::ostream* os) {
    *os << c.name;
}

class LowestBudgets : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(LowestBudgets, StopTheFirstCommitAndLeaveTheBudgetAtOrAboveTheFloor) {
    const BudgetCase& c = GetParam();
    Module module(module_path());
    ChallengeRecord challenge = small_challenge();
    ChildOutcome child = run_in_child([&] {
        *module.fuel_remaining = c.budget;
        stopped_module = &module;
        std::atexit(report_budget_at_exit);
        call(module, challenge.raw());
        std::fprintf(stderr, "the call returned with %" PRId64 " fuel left\n",
                     *module.fuel_remaining);
        std::fflush(stderr);
        std::_Exit(0);
    });
    ASSERT_TRUE(child.exited) << child.err;
    EXPECT_EQ(child.exit_status, 87) << child.err;
    EXPECT_EQ(child.out.rfind("\nRuntime signature: ", 0), 0u) << child.out;
    EXPECT_NE(child.err.find("budget at exit " + std::to_string(c.left_at_exit) + "\n"),
              std::string::npos)
        << child.err;
}

INSTANTIATE_TEST_SUITE_P(
    Floor, LowestBudgets,
    ::testing::Values(BudgetCase{"Lowest", lowest, lowest},
                      BudgetCase{"LowestPlusOne", lowest + 1, lowest},
                      // The first commit charges more than 3 units and crosses the floor.
                      BudgetCase{"ChargeCrossesTheFloor", lowest + 3, lowest}),
    [](const auto& info) { return std::string(info.param.name); });

// Away from the floor a negative budget still moves by the exact charge, and a budget of
// exactly one call's fuel still completes the call with nothing left (the charges of normal
// calls are unchanged).
TEST(NegativeBudget, MovesByTheExactChargeAndAnExactBudgetStillCompletes) {
    std::int64_t one_call = fuel_of_one_call();
    ASSERT_GT(one_call, 0);
    Module module(module_path());
    ChallengeRecord challenge = small_challenge();
    ChildOutcome exact = run_in_child([&] {
        *module.fuel_remaining = one_call;
        call(module, challenge.raw());
        std::printf("%" PRId64, *module.fuel_remaining);
    });
    ASSERT_TRUE(exact.exited) << exact.err;
    EXPECT_EQ(exact.exit_status, 0) << exact.err;
    EXPECT_EQ(exact.out, "0");

    ChildOutcome negative = run_in_child([&] {
        *module.fuel_remaining = -5;
        stopped_module = &module;
        std::atexit(report_budget_at_exit);
        call(module, challenge.raw());
    });
    ASSERT_TRUE(negative.exited) << negative.err;
    EXPECT_EQ(negative.exit_status, 87);
    const std::string prefix = "budget at exit ";
    std::size_t at = negative.err.find(prefix);
    ASSERT_NE(at, std::string::npos) << negative.err;
    std::int64_t left = std::strtoll(negative.err.c_str() + at + prefix.size(), nullptr, 10);
    // The first commit took its exact charge: at least 1, at most the whole call's fuel.
    EXPECT_LE(left, -6);
    EXPECT_GE(left, -5 - one_call);
}

} // namespace
} // namespace kel::test
