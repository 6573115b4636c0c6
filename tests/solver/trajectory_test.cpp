// The solver's course, flip for flip, against the fixtures recorded from the solver as first
// written: the initial assignment, the initial unsatisfied list, every flipped variable and
// every report, through the plain library.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include <kel-algorithms/src/satisfiability/filter_sat/preparation.h>
#include <kel-algorithms/src/satisfiability/filter_sat/solver.h>
#include <random/random_source.h>
#include <tests/solver/trajectory_cases.h>
#include <tests/support/formulas.h>

namespace kel::test {
namespace {

const std::string fixtures = KEL_TRAJECTORY_DIR;

void expect_same_course(const Trajectory& observed, const Trajectory& expected) {
    EXPECT_EQ(observed.searched, expected.searched);
    EXPECT_EQ(observed.initial, expected.initial) << "initial assignment";
    EXPECT_EQ(observed.unsat, expected.unsat) << "initial unsatisfied list";
    EXPECT_EQ(observed.flips, expected.flips) << "flips";
    EXPECT_EQ(observed.flip_count, expected.flip_count) << "number of flips";
    EXPECT_EQ(observed.flip_digest, expected.flip_digest) << "digest of the flips";
    EXPECT_EQ(observed.fatal, expected.fatal);
    EXPECT_EQ(observed.reports, expected.reports) << "reports";
}

TEST(Trajectories, EveryFlipOfEveryRecordedCourseRepeats) {
    std::vector<Trajectory> cases = read_trajectories(fixtures + "/courses.txt");
    for (const Trajectory& expected : cases) {
        SCOPED_TRACE(expected.name);
        expect_same_course(observe_solve(expected), expected);
    }
}

// Formulas of 2^32 clauses or literals take the 64-bit instance; on the recorded courses it
// must go exactly where the 32-bit one goes.
TEST(Trajectories, The64BitInstanceFollowsEveryRecordedCourse) {
    namespace fs = algorithms::satisfiability::filter_sat;
    std::vector<Trajectory> cases = read_trajectories(fixtures + "/courses.txt");
    for (const Trajectory& expected : cases) {
        if (!expected.searched || expected.num_variables == 0) continue;
        SCOPED_TRACE(expected.name);
        ChallengeRecord record(expected.clauses, expected.num_variables, expected.seed);
        auto challenge = challenges::satisfiability::view_challenge(record.raw());
        random::RandomSource random = fs::solver_random_source(challenge.seed);
        std::optional<fs::Prepared> prepared = fs::prepare(challenge, random);
        ASSERT_TRUE(prepared);
        fs::Solver<std::uint64_t> solver(std::move(prepared->clauses),
                                         std::move(prepared->assignment));
        EXPECT_EQ(Assignment(solver.assignment.begin(), solver.assignment.end()), expected.initial);
        auto unsat = solver.unsatisfied();
        EXPECT_EQ(std::vector<std::uint64_t>(unsat.begin(), unsat.end()), expected.unsat);
        Trajectory observed;
        trajectory_detail::Recording recording(observed);
        std::vector<Assignment> reports = {Assignment(expected.num_variables, 0)};
        fs::SaveSolution save(
            [](void* r, const challenges::satisfiability::Solution& s) {
                static_cast<std::vector<Assignment>*>(r)->emplace_back(s.variables.begin(),
                                                                       s.variables.end());
            },
            &reports);
        fs::solve_observer = &recording;
        solver.search(random, save, fs::max_flips(expected.num_variables));
        fs::solve_observer = nullptr;
        EXPECT_EQ(observed.flips, expected.flips);
        EXPECT_EQ(reports, expected.reports);
    }
}

// The fixtures cover what they claim: at least 50 searched courses, both solved ones and ones
// stopped by the flip limit, and formulas with units, repeated literals and tautologies.
TEST(Trajectories, FixturesCoverSolvedAndExhaustedCourses) {
    std::vector<Trajectory> cases = read_trajectories(fixtures + "/courses.txt");
    std::uint64_t searched = 0, solved = 0, exhausted = 0, units = 0, repeats = 0, tautologies = 0;
    for (const Trajectory& t : cases) {
        if (!t.searched) continue;
        ++searched;
        if (t.reports.size() == 2) ++solved;
        if (t.flips.size() == 25 * t.num_variables) ++exhausted;
        for (const auto& clause : t.clauses) {
            units += clause.size() == 1;
            for (std::size_t i = 0; i < clause.size(); ++i)
                for (std::size_t j = i + 1; j < clause.size(); ++j) {
                    repeats += clause[i] == clause[j];
                    tautologies += clause[i] == -clause[j];
                }
        }
    }
    EXPECT_GE(searched, 50u);
    EXPECT_GE(solved, 10u);
    EXPECT_GE(exhausted, 10u);
    EXPECT_GT(units, 0u);
    EXPECT_GT(repeats, 0u);
    EXPECT_GT(tautologies, 0u);
}

// Clauses of thousands of literals: the simplification and everything after it give what
// they gave when recorded.
TEST(Trajectories, LongClausesGiveTheRecordedResults) {
    std::map<std::string, Trajectory> formulas;
    for (Trajectory& t : trajectory_cases::long_clause_formulas())
        formulas.emplace(t.name, std::move(t));
    std::vector<Trajectory> cases = read_trajectories(fixtures + "/long_clauses.txt");
    ASSERT_EQ(cases.size(), formulas.size());
    for (const Trajectory& expected : cases) {
        SCOPED_TRACE(expected.name);
        auto formula = formulas.find(expected.name);
        ASSERT_NE(formula, formulas.end());
        expect_same_course(digested(observe_solve(formula->second)), expected);
    }
}

// The formulas of solver_bench at 10^4 and 10^5 variables (4.267 clauses per variable, literals
// positive with probability 0.55): 25 flips per variable, whose count and digest were recorded
// from the solver before its search loop was tuned for speed.
struct BenchCourse {
    std::uint64_t variables, flips, digest;
};

class BenchFormulaCourses : public ::testing::TestWithParam<BenchCourse> {};

TEST_P(BenchFormulaCourses, KeepTheirRecordedFlipDigest) {
    const BenchCourse& course = GetParam();
    const std::uint64_t n = course.variables;
    auto m = static_cast<std::uint64_t>(4.267 * static_cast<double>(n) + 0.5);
    Seed seed(32, 0);
    seed[0] = 0x5a;
    Trajectory input =
        trajectory_cases::named("bench", n, seed, random_formula(n, m, 2024 + n, 0.55));
    Trajectory observed = digested(observe_solve(input));
    EXPECT_TRUE(observed.searched);
    EXPECT_EQ(observed.reports.size(), 1u) << "the search must use up its flips";
    EXPECT_EQ(observed.flip_count, course.flips);
    EXPECT_EQ(observed.flip_digest, course.digest) << std::hex << observed.flip_digest;
}

INSTANTIATE_TEST_SUITE_P(Trajectories, BenchFormulaCourses,
                         ::testing::Values(BenchCourse{10000, 250000, 0xaa3b8c78aa7519b0},
                                           BenchCourse{100000, 2500000, 0x7ab8994d9c50f9d3}));

} // namespace
} // namespace kel::test
