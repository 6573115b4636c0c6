// Metering seen from the host: the fuel stop, the state that a call leaves behind, identical
// calls, concurrent calls and the unmetered twin. Calls that must end the process run in a
// forked child of this test.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <tests/support/child_process.h>
#include <tests/support/formulas.h>
#include <tests/support/module_host.h>

namespace kel::test {
namespace {

// Biased literals: the balance filter lets the formula through and the search runs.
ChallengeRecord searched(std::uint64_t seed) {
    Seed bytes(32, 0);
    bytes[0] = static_cast<std::uint8_t>(seed);
    return ChallengeRecord(random_formula(60, 240, seed, 0.55), 60, bytes);
}

// A balanced formula: the filter stops the solver after its first report.
ChallengeRecord filtered() {
    return ChallengeRecord({{1, -2, 3}, {-1, 2, -3}}, 3);
}

// What a stretch of work did to the globals.
struct Delta {
    std::int64_t fuel;       // budget before minus after
    std::uint64_t signature; // exclusive or of before and after
};

template <class Work>
Delta measure(const Module& module, Work&& work) {
    std::int64_t fuel = *module.fuel_remaining;
    std::uint64_t signature = *module.runtime_signature;
    work();
    return {fuel - *module.fuel_remaining, signature ^ *module.runtime_signature};
}

std::uint64_t parse_u64(const std::string& text) {
    return std::strtoull(text.c_str(), nullptr, 10);
}

// --- the fuel stop ---------------------------------------------------------------------------

// Read by the exit handler of a child that the fuel stop ends.
const Module* stopping_module = nullptr;

void report_globals_at_exit() {
    std::fprintf(stderr, "at exit: signature %" PRIu64 " fuel %" PRId64 "\n",
                 *stopping_module->runtime_signature, *stopping_module->fuel_remaining);
}

TEST(FuelStop, BudgetOfExactlyOneCallCompletesAndOneUnitLessStops) {
    Module module(module_path());
    unlimited_fuel(module);
    ChallengeRecord challenge = searched(7);
    call(module, challenge.raw()); // builds what is created on first use
    Delta one_call = measure(module, [&] { call(module, challenge.raw()); });
    ASSERT_GT(one_call.fuel, 0);
    std::uint64_t signature_before = *module.runtime_signature;

    // Each child repeats the same call from the same state, with a budget of its own.
    ChildOutcome exact = run_in_child([&] {
        *module.fuel_remaining = one_call.fuel;
        CallResult result = call(module, challenge.raw());
        std::printf("%" PRId64 " %zu %d", *module.fuel_remaining, result.reports.size(),
                    result.error.has_value());
    });
    ASSERT_TRUE(exact.exited) << exact.err;
    ASSERT_EQ(exact.exit_status, 0) << exact.err;
    EXPECT_EQ(exact.out.substr(0, 2), "0 ") << "fuel left after the call: " << exact.out;
    EXPECT_EQ(exact.out.substr(exact.out.size() - 2), " 0") << "the call returned an error";

    ChildOutcome stopped = run_in_child([&] {
        *module.fuel_remaining = one_call.fuel - 1;
        stopping_module = &module;
        std::atexit(report_globals_at_exit);
        call(module, challenge.raw());
        std::printf("the call returned");
    });
    ASSERT_TRUE(stopped.exited);
    EXPECT_EQ(stopped.exit_status, 87);
    // The handler saw the globals as the stop left them: the signature that was printed, and
    // the budget overdrawn by exactly one unit at the call's last commit.
    const std::string prefix = "at exit: signature ";
    std::size_t at = stopped.err.find(prefix);
    ASSERT_NE(at, std::string::npos) << stopped.err;
    std::string values = stopped.err.substr(at + prefix.size());
    std::uint64_t signature = parse_u64(values);
    EXPECT_EQ(stopped.out, "\nRuntime signature: " + std::to_string(signature) + "\n");
    EXPECT_NE(values.find(" fuel -1\n"), std::string::npos) << values;
    EXPECT_NE(signature, signature_before) << "the stopped call folded nothing";
}

// --- what a call leaves behind -----------------------------------------------------------------

struct CallCase {
    const char* name;
    std::optional<std::string> hyperparameters;
    bool fail_reports;
    bool contained_error;
};

void PrintTo(const CallCase& c, std::ostream* os) {
    *os << c.name;
}

class AfterACall : public ::testing::TestWithParam<CallCase> {};

// A call leaves nothing pending in this thread's accumulators, on every way out of
// entry_point: help charges the same after it as after another help.
TEST_P(AfterACall, NothingIsLeftPending) {
    const CallCase& c = GetParam();
    Module module(module_path());
    unlimited_fuel(module);
    ChallengeRecord challenge = searched(3);
    CallOptions options{c.hyperparameters, std::nullopt, c.fail_reports};
    CallResult warm = call(module, challenge.raw(), options);
    ASSERT_EQ(warm.error.has_value(), c.contained_error);
    module.help();

    module.help();
    Delta help_after_help = measure(module, [&] { module.help(); });
    Delta the_call = measure(module, [&] { call(module, challenge.raw(), options); });
    Delta help_after_call = measure(module, [&] { module.help(); });

    EXPECT_GT(the_call.fuel, 0);
    EXPECT_GT(help_after_help.fuel, 0);
    EXPECT_EQ(help_after_call.fuel, help_after_help.fuel);
    EXPECT_EQ(help_after_call.signature, help_after_help.signature);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, AfterACall,
    ::testing::Values(CallCase{"Solved", std::nullopt, false, false},
                      CallCase{"WithText", std::string(R"({"a": [1, 2]})"), false, false},
                      CallCase{"RefusedReports", std::nullopt, true, false},
                      CallCase{"ContainedError", std::string("[]"), false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- identical calls ---------------------------------------------------------------------------

struct ChallengeCase {
    const char* name;
    ChallengeRecord (*make)();
};

void PrintTo(const ChallengeCase& c, std::ostream* os) {
    *os << c.name;
}

class IdenticalCalls : public ::testing::TestWithParam<ChallengeCase> {};

// Two identical calls on one thread charge the same fuel and fold the same constants, which
// cancel: the signature is back where it was before the first.
TEST_P(IdenticalCalls, ChargeTheSameAndCancelInTheSignature) {
    Module module(module_path());
    unlimited_fuel(module);
    ChallengeRecord challenge = GetParam().make();
    call(module, challenge.raw());

    std::uint64_t before = *module.runtime_signature;
    Delta first = measure(module, [&] { call(module, challenge.raw()); });
    Delta second = measure(module, [&] { call(module, challenge.raw()); });
    EXPECT_GT(first.fuel, 0);
    EXPECT_NE(first.signature, 0u);
    EXPECT_EQ(second.fuel, first.fuel);
    EXPECT_EQ(second.signature, first.signature);
    EXPECT_EQ(*module.runtime_signature, before);
}

INSTANTIATE_TEST_SUITE_P(Challenges, IdenticalCalls,
                         ::testing::Values(ChallengeCase{"Searched", [] { return searched(11); }},
                                           ChallengeCase{"Filtered", filtered}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- threads -----------------------------------------------------------------------------------

// Calls on two fresh threads at once draw from one budget and fold into one signature: the
// globals move by the sum of what each call does alone on a fresh thread.
TEST(Threads, ConcurrentCallsFoldIntoOneBudgetAndOneSignature) {
    Module module(module_path());
    unlimited_fuel(module);
    ChallengeRecord a = searched(21), b = searched(22);
    auto on_fresh_thread = [&](const ChallengeRecord& c) {
        return measure(module, [&] { std::jthread([&] { call(module, c.raw()); }).join(); });
    };
    on_fresh_thread(a); // what the process builds once
    on_fresh_thread(b);
    Delta lone_a = on_fresh_thread(a), lone_b = on_fresh_thread(b);
    ASSERT_EQ(on_fresh_thread(a).fuel, lone_a.fuel) << "a lone call is not reproducible";
    ASSERT_NE(lone_a.signature, lone_b.signature);

    Delta together = measure(module, [&] {
        std::latch start(2);
        std::jthread first([&] {
            start.arrive_and_wait();
            call(module, a.raw());
        });
        std::jthread second([&] {
            start.arrive_and_wait();
            call(module, b.raw());
        });
    });
    EXPECT_EQ(together.fuel, lone_a.fuel + lone_b.fuel);
    EXPECT_EQ(together.signature, lone_a.signature ^ lone_b.signature);
}

// --- the unmetered twin ------------------------------------------------------------------------

struct Globals {
    std::int64_t fuel, total, current, peak;
    std::uint64_t signature;
};

Globals globals(const Module& m) {
    return {*m.fuel_remaining, *m.total_memory, *m.current_memory, *m.max_memory,
            *m.runtime_signature};
}

// The twin's globals never move across a call; the metered module's fuel, signature, total
// and peak do (the current count returns to where it was: a call releases all it allocates).
TEST(UnmeteredTwin, GlobalsNeverMove) {
    ChallengeRecord challenge = searched(5);
    for (bool metered : {true, false}) {
        SCOPED_TRACE(metered ? "metered" : "unmetered");
        Module module(module_path(metered));
        unlimited_fuel(module);
        Globals before = globals(module);
        CallResult result = call(module, challenge.raw(), {std::string("{}"), 8, false});
        ASSERT_FALSE(result.error.has_value());
        ASSERT_FALSE(result.reports.empty());
        Globals after = globals(module);
        if (metered) {
            EXPECT_LT(after.fuel, before.fuel);
            EXPECT_NE(after.signature, before.signature);
            EXPECT_GT(after.total, before.total);
            EXPECT_GT(after.peak, before.peak);
            EXPECT_EQ(after.current,
                      before.current - 8); // the text buffer, counted only at release
        } else {
            EXPECT_EQ(after.fuel, before.fuel);
            EXPECT_EQ(after.signature, before.signature);
            EXPECT_EQ(after.total, before.total);
            EXPECT_EQ(after.peak, before.peak);
            EXPECT_EQ(after.current, before.current);
        }
    }
}

} // namespace
} // namespace kel::test
