// The solver end to end through the real module (metered and unmetered): reports, bad input,
// and what a call leaves allocated.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <tests/support/formulas.h>
#include <tests/support/module_host.h>

namespace kel::test {
namespace {

// The full error text expected when the module contains a fatal error. BadInput compares it for
// equality, so a change to the module's wording must be repeated here.
const std::string contained = "Panic occurred calling solve_challenge";

// The call is qualified because the constant is already in scope in its own initializer:
// unqualified, the name would mean the constant and not the function.
const Assignment worked_solution = test::worked_solution();

// One call with an unlimited fuel budget, checked for leaks.
CallResult solve(const Module& module, const ChallengeRecord& challenge,
                 const CallOptions& options = {}) {
    *module.fuel_remaining = std::numeric_limits<std::int64_t>::max();
    CallResult result = call(module, challenge.raw(), options);
    EXPECT_EQ(allocator_stats().live_blocks, 0u) << "the call left memory allocated";
    EXPECT_EQ(allocator_stats().bad_releases, 0u);
    return result;
}

// Every report after the all-false one must satisfy the formula.
void expect_reports_satisfy(const CallResult& result, const ChallengeRecord& challenge) {
    // Starting at 1 skips the all-false report, which need not satisfy anything. A result with one
    // report or none passes without a check, so a test that needs a solution must also check the
    // number of reports.
    for (std::size_t i = 1; i < result.reports.size(); ++i)
        EXPECT_TRUE(satisfies(challenge.clauses(), result.reports[i])) << "report " << i;
}

class BothModules : public ::testing::TestWithParam<bool> {
protected:
    // Both modules are loaded on first use, whichever the parameter asks for, and then stay loaded
    // for later tests of this fixture. A parameter of true selects the metered one.
    const Module& module() {
        static Module metered(module_path(true));
        static Module unmetered(module_path(false));
        return GetParam() ? metered : unmetered;
    }
};

std::string module_name(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Metered" : "Unmetered";
}

using WorkedExample = BothModules;

TEST_P(WorkedExample, ReportsTheSameSolutionWhateverTheOptions) {
    ChallengeRecord challenge(worked_example(), 10);
    std::vector<CallOptions> variants(5);
    variants[1].hyperparameters = "{}";
    variants[2].hyperparameters = "{\"a\":[1,2]}";
    variants[3].hyperparameters = "{\"max_flips\":1,\"seed\":7}";
    // Makes the host fail the reports it receives, while the formula and the hyperparameters stay
    // as in variant 0.
    variants[4].fail_reports = true;
    for (std::size_t i = 0; i < variants.size(); ++i) {
        CallResult result = solve(module(), challenge, variants[i]);
        EXPECT_FALSE(result.error) << "variant " << i;
        EXPECT_EQ(result.reports, (std::vector<Assignment>{Assignment(10, 0), worked_solution}))
            << "variant " << i;
        // One released error for each of the two reports: a failed first report neither stops the
        // second nor turns into an error of the call.
        EXPECT_EQ(result.host_errors_released, variants[i].fail_reports ? 2u : 0u);
        expect_reports_satisfy(result, challenge);
    }
}

TEST_P(WorkedExample, SeedBytesBeyondTheEighthDoNotMatter) {
    Seed seed(32, 0);
    // Bytes 0 to 7 stay as they were and bytes 8 to 31 all become nonzero: i = 8 gives 296, stored
    // as 40, and i = 9 gives 333, stored as 77.
    for (std::size_t i = 8; i < 32; ++i)
        seed[i] = static_cast<std::uint8_t>(i * 37);
    CallResult result = solve(module(), ChallengeRecord(worked_example(), 10, seed));
    EXPECT_EQ(result.reports, (std::vector<Assignment>{Assignment(10, 0), worked_solution}));
}

INSTANTIATE_TEST_SUITE_P(Modules, WorkedExample, ::testing::Bool(), module_name);

struct OutcomeCase {
    const char* name;
    Clauses clauses;
    std::uint64_t num_variables;
    std::optional<Assignment> second; // the report after the all-false one, if any
    // GoogleTest finds this by argument lookup and prints the case's name in place of the raw
    // bytes of the struct.
    friend void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }
};

class Outcome : public ::testing::TestWithParam<std::tuple<bool, OutcomeCase>> {};

TEST_P(Outcome, ReportsWhatTheCaseExpects) {
    static Module metered(module_path(true));
    static Module unmetered(module_path(false));
    const auto& [is_metered, c] = GetParam();
    ChallengeRecord challenge(c.clauses, c.num_variables);
    CallResult result = solve(is_metered ? metered : unmetered, challenge);
    EXPECT_FALSE(result.error);
    // The all-false report is expected even without variables: for NoVariables this is one empty
    // assignment, not an empty list of reports.
    std::vector<Assignment> expected{Assignment(c.num_variables, 0)};
    // In CascadingUnits the unit 1 makes {-1, 2} force 2, which makes {-2, 3} force 3, so the
    // expected list is {0, 0, 0} and then {1, 1, 1}.
    if (c.second) expected.push_back(*c.second);
    EXPECT_EQ(result.reports, expected);
    expect_reports_satisfy(result, challenge);
}

// Combine pairs each of the seven cases with both modules, giving 14 tests.
INSTANTIATE_TEST_SUITE_P(
    Table, Outcome,
    ::testing::Combine(
        ::testing::Bool(),
        ::testing::Values(OutcomeCase{"UnsatisfiablePair", unsatisfiable_pair(), 2, std::nullopt},
                          OutcomeCase{"UnitAgainstUnit", {{1}, {-1}, {2, 3}}, 3, std::nullopt},
                          OutcomeCase{"EmptyClause", {{1, 2}, {}}, 2, std::nullopt},
                          OutcomeCase{"NoVariables", {}, 0, std::nullopt},
                          OutcomeCase{
                              "CascadingUnits", {{1}, {-1, 2}, {-2, 3}}, 3, Assignment{1, 1, 1}},
                          OutcomeCase{"RepeatedUnit", {{1, 1}}, 1, Assignment{1}},
                          // Balanced signs: the filter stops the call after the first report.
                          OutcomeCase{"BalancedSigns", {{1, -2}, {3, -4}}, 4, std::nullopt})),
    [](const auto& info) {
        // The suffix keeps the two tests of a case apart, since parameterized test names must be
        // unique within a suite.
        return std::string(std::get<1>(info.param).name) +
               (std::get<0>(info.param) ? "Metered" : "Unmetered");
    });

struct BadInputCase {
    const char* name;
    Clauses clauses;
    std::uint64_t num_variables;
    bool contained_error;
    std::vector<Assignment> reports; // every report the call makes, in order
    friend void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }
};

class BadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(BadInput, IsContainedAfterTheReportsMadeBefore) {
    // The cases share one module within a process, so a case can run after another's contained
    // error and must still give its own exact result.
    static Module module(module_path(true));
    const BadInputCase& c = GetParam();
    ChallengeRecord challenge(c.clauses, c.num_variables);
    // The capture has to surround the call, because the fatal report is written to stderr while
    // the call runs.
    testing::internal::CaptureStderr();
    CallResult result = solve(module, challenge);
    std::string report = testing::internal::GetCapturedStderr();

    EXPECT_EQ(result.error, c.contained_error ? std::optional(contained) : std::nullopt);
    EXPECT_EQ(result.reports, c.reports);
    // A contained error wrote its report; a clean call writes nothing.
    EXPECT_EQ(report.find("fatal error on thread") != std::string::npos, c.contained_error)
        << report;
    expect_reports_satisfy(result, challenge);
}

// The bad literals are found only after the all-false report, so that report remains. In
// AfterATautologyIsNeverTested, 1 and -1 drop the clause before the 0 is looked at; no clause is
// left, and the second report is all false again.
INSTANTIATE_TEST_SUITE_P(
    Table, BadInput,
    ::testing::Values(
        BadInputCase{"LiteralZero", {{1, 2, 0}}, 2, true, {Assignment(2, 0)}},
        BadInputCase{"MagnitudeAboveVariableCount", {{1, 2, 3}}, 2, true, {Assignment(2, 0)}},
        BadInputCase{"InALaterClause", {{1, 2}, {2, -7, 1}}, 3, true, {Assignment(3, 0)}},
        BadInputCase{"AfterATautologyIsNeverTested",
                     {{1, -1, 0}},
                     1,
                     false,
                     {Assignment(1, 0), Assignment(1, 0)}},
        // The all-false report of 2^63 variables cannot be built: nothing is reported.
        BadInputCase{"VariableCount2To63", {{1, 2, 3}}, std::uint64_t{1} << 63, true, {}},
        BadInputCase{"VariableCountMax", {{1, 2, 3}}, ~std::uint64_t{0}, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Allocation, RequestsDoNotDependOnTheNumberOfFlips) {
    // The same stuck formula, once with 50 flips and once with 25 x 40 = 1000: the extra
    // variables are in no clause, so only the flip count and the array sizes differ.
    static Module module(module_path(true));
    Clauses clauses = unsatisfiable_pair();
    std::vector<std::uint64_t> requests;
    for (std::uint64_t n : {2u, 40u}) {
        // Resetting before each run makes the two request counts directly comparable.
        reset_allocator_stats();
        CallResult result = solve(module, ChallengeRecord(clauses, n));
        // A single report shows that neither run found a solution, which would have ended the
        // search before the flip limit.
        EXPECT_EQ(result.reports.size(), 1u);
        requests.push_back(allocator_stats().requests);
    }
    EXPECT_EQ(requests[0], requests[1]);
}

TEST(MeteredWork, IsTheSameForTheSameChallenge) {
    // The position map hashes with a fixed function, so even the map's probing repeats.
    static Module module(module_path(true));
    std::vector<ChallengeRecord> challenges;
    challenges.emplace_back(worked_example(), 10);
    Clauses stuck;
    // v takes 1, 4, ..., 298, giving 100 copies of the pair. Each is shifted by v - 1 away from
    // zero, so signs are kept: at v = 4, literal 1 becomes 4 and -2 becomes -5. Variable v + 2 is
    // in no clause.
    for (std::int32_t v = 1; v + 2 <= 300; v += 3) // many stuck pairs, one clause list
        for (auto c : unsatisfiable_pair())
            stuck.push_back(
                {c[0] > 0 ? c[0] + v - 1 : c[0] - v + 1, c[1] > 0 ? c[1] + v - 1 : c[1] - v + 1});
    challenges.emplace_back(stuck, 300);
    for (const ChallengeRecord& challenge : challenges) {
        std::vector<std::int64_t> fuel;
        std::vector<std::uint64_t> signature;
        for (int run = 0; run < 2; ++run) {
            *module.fuel_remaining = std::numeric_limits<std::int64_t>::max();
            // The signature is not reset between runs, so each run stores the xor of its values
            // before and after the call, not the final value.
            std::uint64_t before = *module.runtime_signature;
            CallResult result = call(module, challenge.raw());
            EXPECT_FALSE(result.error);
            fuel.push_back(std::numeric_limits<std::int64_t>::max() - *module.fuel_remaining);
            signature.push_back(before ^ *module.runtime_signature);
        }
        // Without this, two runs that used no fuel at all would pass the equality below.
        EXPECT_GT(fuel[0], 0);
        EXPECT_EQ(fuel[0], fuel[1]);
        EXPECT_EQ(signature[0], signature[1]);
    }
}

TEST(RandomFormulas, EveryReportSatisfiesAndCallsRepeat) {
    static Module module(module_path(true));
    int solved = 0;
    for (std::uint64_t seed = 0; seed < 12; ++seed) {
        // Filled by the generator but not compared with the reports, since a formula can have
        // other solutions than the planted one.
        Assignment planted;
        Clauses clauses = planted_formula(120, 400, seed, planted);
        Seed bytes(32, 0);
        // The loop's seed varies the challenge's seed as well as the formula, through one of the
        // first eight bytes.
        bytes[3] = static_cast<std::uint8_t>(seed);
        ChallengeRecord challenge(clauses, 120, bytes);
        CallResult first = solve(module, challenge);
        CallResult again = solve(module, challenge);
        EXPECT_FALSE(first.error);
        EXPECT_EQ(first.reports, again.reports) << "seed " << seed;
        expect_reports_satisfy(first, challenge);
        // Two reports mean that a solution followed the all-false one.
        solved += first.reports.size() == 2 ? 1 : 0;
    }
    EXPECT_GT(solved, 0) << "no formula was solved, so no report was checked";
}

} // namespace
} // namespace kel::test
