// The search: break counts, the draws of one step, the flip limit and the report.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <kel-algorithms/src/satisfiability/filter_sat/observer.h>
#include <random/random_source.h>
#include <tests/solver/solver_fixtures.h>

namespace kel::test {
namespace {

using random::RandomSource;

TEST(BreakCount, CountsTheClausesWhoseOnlyTrueLiteralIsTheVariable) {
    // Variable 0 is the only true literal of three clauses.
    fs::Solver<std::uint32_t> alone = solver_of({{-1, 2}, {-1, 3}, {-1, 4}}, {0, 0, 0, 0});
    EXPECT_EQ(alone.break_count[0], 3u);
    // Clauses with a second true literal do not count.
    fs::Solver<std::uint32_t> shared = solver_of({{-1, 2}, {-1, -3}}, {0, 0, 0});
    EXPECT_EQ(shared.break_count[0], 1u);
    EXPECT_EQ(shared.break_count[2], 0u);
}

// A state whose clause 0 is the only unsatisfied one, and a model of the step on it: given a
// source in the same position as the solver's, it makes the draws the step must make and
// returns the variable the step must flip.
struct StepCase {
    const char* name;
    Clauses clauses;
    Assignment assignment;
    std::function<std::uint64_t(RandomSource&)> expected;
    friend void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }
};

class Step : public ::testing::TestWithParam<StepCase> {};

TEST_P(Step, MakesExactlyTheDrawsOfItsCase) {
    const StepCase& c = GetParam();
    for (std::uint64_t seed = 0; seed < 16; ++seed) {
        fs::Solver<std::uint32_t> solver = solver_of(c.clauses, c.assignment);
        ASSERT_EQ(to_vector(solver.unsatisfied()), std::vector<std::uint64_t>{0});
        RandomSource random = RandomSource::from_seed64(seed);
        RandomSource model = RandomSource::from_seed64(seed);

        std::uint64_t flipped = solver.step(random);
        EXPECT_EQ(flipped, c.expected(model)) << "seed " << seed;
        EXPECT_EQ(random.next64(), model.next64()) << "seed " << seed << ": draws differ";
        EXPECT_EQ(solver.records[0].true_count(), 1u) << "the repaired clause is satisfied";
        expect_consistent(solver, c.clauses);

        // The 64-bit instance makes the same draws and the same choice.
        fs::Solver<std::uint64_t> wide = solver_of<std::uint64_t>(c.clauses, c.assignment);
        RandomSource wide_random = RandomSource::from_seed64(seed);
        RandomSource wide_model = RandomSource::from_seed64(seed);
        EXPECT_EQ(wide.step(wide_random), c.expected(wide_model)) << "seed " << seed;
        EXPECT_EQ(wide_random.next64(), wide_model.next64()) << "seed " << seed;
        expect_consistent(wide, c.clauses);
    }
}

std::uint64_t var(std::int32_t x) {
    return static_cast<std::uint64_t>(x > 0 ? x : -x) - 1;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Step,
    ::testing::Values(
        // Breaks 1, 0: one candidate at break 0, nothing drawn.
        StepCase{"ZeroBreakOneCandidateDrawsNothing",
                 {{1, 2}, {-1, 3}},
                 {0, 0, 0},
                 [](RandomSource&) { return std::uint64_t{1}; }},
        // Breaks 0, 0, 0: one below(3), no coin.
        StepCase{"ZeroBreakSeveralCandidatesDrawOneBelow",
                 {{1, 2, 3}},
                 {0, 0, 0},
                 [](RandomSource& r) { return std::uint64_t{r.below(3)}; }},
        // Breaks 1, 2: a coin, then below(2) over the clause or below(1) over [0].
        StepCase{"PositiveBreakOneCandidateStillDrawsBelowOne",
                 {{1, 2}, {-1, 3}, {-2, 3}, {-2, 4}},
                 {0, 0, 0, 0},
                 [](RandomSource& r) {
                     static const std::int32_t clause[] = {1, 2};
                     if (r.coin()) return var(clause[r.below(2)]);
                     r.below(1);
                     return std::uint64_t{0};
                 }},
        // Breaks 2, 1, 1, 3: the tie keeps clause order, best_vars = [1, 2].
        StepCase{"TiesKeepClauseOrder",
                 {{1, 2, 3, 4}, {-1, 5}, {-1, 6}, {-2, 5}, {-3, 6}, {-4, 5}, {-4, 6}, {-4, 7}},
                 {0, 0, 0, 0, 0, 0, 0},
                 [](RandomSource& r) {
                     static const std::int32_t clause[] = {1, 2, 3, 4};
                     if (r.coin()) return var(clause[r.below(4)]);
                     return std::uint64_t{1 + r.below(2)};
                 }},
        // A true variable's breaks come from its positive list: breaks 1 (var 0), 0 (var 2).
        StepCase{"TrueVariablesCountTheirPositiveList",
                 {{-1, 3}, {1, -2}},
                 {1, 1, 0},
                 [](RandomSource&) { return std::uint64_t{2}; }}),
    [](const auto& info) { return std::string(info.param.name); });

struct Prepared {
    ChallengeRecord record;
    RandomSource random;
    Clauses simplified;
    fs::Solver<std::uint32_t> solver;
};

Prepared prepared(const Clauses& clauses, std::uint64_t num_variables, Seed seed = Seed(32, 0)) {
    ChallengeRecord record(clauses, num_variables, seed);
    RandomSource random = fs::solver_random_source(view(record).seed);
    std::optional<fs::Prepared> state = fs::prepare(view(record), random);
    if (!state) throw std::runtime_error("unexpected contradiction");
    Clauses simplified = clauses_of(state->clauses);
    fs::Solver<std::uint32_t> solver(std::move(state->clauses), std::move(state->assignment));
    return {std::move(record), random, std::move(simplified), std::move(solver)};
}

const Assignment worked_solution = test::worked_solution();

TEST(Search, WorkedExampleFlipsVariable1Then9) {
    Prepared p = prepared(worked_example(), 10);
    EXPECT_EQ(to_vector(p.solver.unsatisfied()), (std::vector<std::uint64_t>{1, 7}));
    EXPECT_EQ(p.solver.step(p.random), 1u);
    EXPECT_FALSE(p.solver.unsatisfied().empty());
    EXPECT_EQ(p.solver.step(p.random), 9u);
    EXPECT_TRUE(p.solver.unsatisfied().empty());
    EXPECT_EQ(assignment_of(p.solver), worked_solution);
}

TEST(Search, ReportsTheFinalAssignmentOnce) {
    Prepared p = prepared(worked_example(), 10);
    ReportLog log;
    fs::SearchOutcome outcome = p.solver.search(p.random, log.sink(), 250);
    EXPECT_EQ(outcome.flips, 2u);
    EXPECT_TRUE(outcome.solved);
    EXPECT_EQ(log.reports, std::vector<Assignment>{worked_solution});
    EXPECT_TRUE(satisfies(worked_example(), log.reports[0]));
}

TEST(Search, TheLimitIsTestedBeforeEmptiness) {
    struct Case {
        std::uint64_t limit, flips;
        bool solved;
    };
    // The worked example is solved by its second flip.
    for (Case c : {Case{1, 1, false}, Case{2, 2, false}, Case{3, 2, true}}) {
        Prepared p = prepared(worked_example(), 10);
        ReportLog log;
        fs::SearchOutcome outcome = p.solver.search(p.random, log.sink(), c.limit);
        EXPECT_EQ(outcome.flips, c.flips) << "limit " << c.limit;
        EXPECT_EQ(outcome.solved, c.solved) << "limit " << c.limit;
        EXPECT_EQ(log.reports.size(), c.solved ? 1u : 0u) << "limit " << c.limit;
    }
}

TEST(Search, UnsatisfiablePairMakesExactly50Flips) {
    EXPECT_EQ(fs::max_flips(2), 50u);
    Prepared p = prepared(unsatisfiable_pair(), 2);
    ReportLog log;
    fs::SearchOutcome outcome = p.solver.search(p.random, log.sink(), fs::max_flips(2));
    EXPECT_EQ(outcome.flips, 50u);
    EXPECT_FALSE(outcome.solved);
    EXPECT_TRUE(log.reports.empty());
    expect_consistent(p.solver, p.simplified);
}

TEST(Search, NoVariablesMeansNoSearchAndNoReport) {
    Prepared p = prepared({}, 0);
    ReportLog log;
    fs::SearchOutcome outcome = p.solver.search(p.random, log.sink(), 0);
    EXPECT_EQ(outcome.flips, 0u);
    EXPECT_FALSE(outcome.solved);
    EXPECT_TRUE(log.reports.empty());
}

TEST(Search, SatisfiedStartIsReportedWithoutFlipsOrDraws) {
    // [1] fixes variable 0; no clause is left and variables 1 and 2 draw one coin each.
    Prepared p = prepared({{1}}, 3);
    ReportLog log;
    fs::SearchOutcome outcome = p.solver.search(p.random, log.sink(), 75);
    EXPECT_EQ(outcome.flips, 0u);
    EXPECT_TRUE(outcome.solved);
    ASSERT_EQ(log.reports.size(), 1u);
    EXPECT_EQ(log.reports[0][0], 1u);

    RandomSource reference = RandomSource::from_seed64(0);
    std::uint8_t second = reference.coin() ? 1 : 0;
    std::uint8_t third = reference.coin() ? 1 : 0;
    Assignment expected = {1, second, third};
    EXPECT_EQ(log.reports[0], expected);
    EXPECT_EQ(p.random.next64(), reference.next64()) << "the search drew";
}

// Records the flips after which the search made its fuel checkpoint.
struct Checkpoints : fs::Observer {
    std::vector<std::uint64_t> at;
    std::uint64_t flips = 0;
    void initial_assignment(std::span<const std::uint8_t>) override {}
    void initially_unsatisfied(std::uint64_t) override {}
    void flipped(std::uint64_t) override { ++flips; }
    void checkpoint(std::uint64_t after) override {
        EXPECT_EQ(after, flips);
        at.push_back(after);
    }
};

// In the metered module the checkpoint's return commits the search's fuel, so a fuel stop
// comes at most flips_per_commit flips after the budget ran out.
TEST(Search, MakesAFuelCheckpointEvery1024Flips) {
    EXPECT_EQ(fs::flips_per_commit, 1024u);
    // 100 variables at 6.5 clauses each: no satisfying assignment within 2500 flips.
    Clauses clauses = random_formula(100, 650, 11, 0.6);
    for (std::uint64_t limit : {std::uint64_t{2500}, std::uint64_t{2048}, std::uint64_t{1023}}) {
        Prepared p = prepared(clauses, 100);
        Checkpoints observer;
        fs::solve_observer = &observer;
        ReportLog log;
        fs::SearchOutcome outcome = p.solver.search(p.random, log.sink(), limit);
        fs::solve_observer = nullptr;
        ASSERT_EQ(outcome.flips, limit) << "the formula was solved; pick a harder one";
        std::vector<std::uint64_t> expected;
        for (std::uint64_t f = 1024; f < limit; f += 1024)
            expected.push_back(f);
        EXPECT_EQ(observer.at, expected) << "limit " << limit;
    }
}

TEST(Search, SameChallengeSameCourse) {
    for (std::uint64_t seed = 0; seed < 6; ++seed) {
        Clauses clauses = random_formula(60, 250, seed, 0.55);
        Seed bytes(32, 0);
        bytes[0] = static_cast<std::uint8_t>(seed);
        std::vector<std::vector<std::uint64_t>> courses;
        std::vector<std::vector<Assignment>> reports;
        for (int run = 0; run < 2; ++run) {
            Prepared p = prepared(clauses, 60, bytes);
            std::vector<std::uint64_t> flipped;
            for (int i = 0; i < 500 && !p.solver.unsatisfied().empty(); ++i)
                flipped.push_back(p.solver.step(p.random));
            courses.push_back(flipped);
            ReportLog log;
            if (p.solver.unsatisfied().empty())
                fs::report_assignment(p.solver.assignment, log.sink());
            for (const Assignment& a : log.reports)
                EXPECT_TRUE(satisfies(clauses, a));
            reports.push_back(log.reports);
            expect_consistent(p.solver, p.simplified);
        }
        EXPECT_EQ(courses[0], courses[1]) << "seed " << seed;
        EXPECT_EQ(reports[0], reports[1]) << "seed " << seed;
    }
}

} // namespace
} // namespace kel::test
