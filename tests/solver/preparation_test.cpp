// Preparation: the simplification passes, the range test, the initial assignment and the
// occurrence lists with their counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <tuple>
#include <vector>

#include <random/random_source.h>
#include <tests/solver/solver_fixtures.h>

namespace kel::test {
namespace {

using fs::Fixed;
constexpr Fixed F = Fixed::free;
constexpr Fixed T = Fixed::to_true;
constexpr Fixed N = Fixed::to_false;

struct SimplifyCase {
    const char* name;
    Clauses clauses;
    std::uint64_t num_variables;
    std::optional<Clauses> expected; // nothing: a contradiction
    std::vector<Fixed> fixed;        // checked when not a contradiction
    std::uint64_t passes = 0;
    friend void PrintTo(const SimplifyCase& c, std::ostream* os) { *os << c.name; }
};

class Simplification : public ::testing::TestWithParam<SimplifyCase> {};

TEST_P(Simplification, GivesTheWorkingClausesAndFixings) {
    const SimplifyCase& c = GetParam();
    ChallengeRecord record(c.clauses, c.num_variables);
    auto fixed = rt::make_vec<Fixed>(c.num_variables, Fixed::free);
    std::optional<fs::Simplified> result = fs::simplify(view(record).clauses, fixed);

    ASSERT_EQ(result.has_value(), c.expected.has_value());
    if (!result) return;
    EXPECT_EQ(clauses_of(result->clauses), *c.expected);
    EXPECT_EQ(std::vector<Fixed>(fixed.begin(), fixed.end()), c.fixed);
    EXPECT_EQ(result->passes, c.passes);
    EXPECT_FALSE(result->clauses.wide());

    // With 64-bit starts from the first pass on (as above 2^32 literals): the same clauses.
    auto wide_fixed = rt::make_vec<Fixed>(c.num_variables, Fixed::free);
    std::optional<fs::Simplified> wide = fs::simplify(view(record).clauses, wide_fixed, 0);
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->clauses.wide(), !c.clauses.empty());
    EXPECT_EQ(clauses_of(wide->clauses), *c.expected);
    EXPECT_EQ(std::vector<Fixed>(wide_fixed.begin(), wide_fixed.end()), c.fixed);
    EXPECT_EQ(wide->passes, c.passes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Simplification,
    ::testing::Values(
        SimplifyCase{"NoClauses", {}, 2, Clauses{}, {F, F}, 0},
        SimplifyCase{
            "NothingToDoTakesOnePass", {{1, 2}, {-1, 2}}, 2, Clauses{{1, 2}, {-1, 2}}, {F, F}, 1},
        // Each unit fixes its variable for the clauses after it in the same pass.
        SimplifyCase{
            "UnitsCascadeWithinOnePass", {{1}, {-1, 2}, {-2, 3}}, 3, Clauses{}, {T, T, T}, 1},
        // A unit fixed late in a pass reaches earlier clauses only in the next pass.
        SimplifyCase{
            "LaterUnitReachesEarlierClauseNextPass", {{1, 2}, {-2}}, 2, Clauses{}, {T, N}, 2},
        SimplifyCase{"RepeatedLiteralKeepsLastOccurrence",
                     {{3, -4, 3}},
                     4,
                     Clauses{{-4, 3}},
                     {F, F, F, F},
                     2},
        SimplifyCase{"RepeatedLiteralBecomesAUnit", {{1, 1}}, 1, Clauses{}, {T}, 1},
        SimplifyCase{
            "TautologyIsDropped", {{2, -2, 5}, {1, 3}}, 5, Clauses{{1, 3}}, {F, F, F, F, F}, 2},
        SimplifyCase{"NegationAfterRepeatIsATautology",
                     {{1, 1, -1}, {2, 3}},
                     3,
                     Clauses{{2, 3}},
                     {F, F, F},
                     2},
        SimplifyCase{
            "FalseLiteralsAreLeftOut", {{-2}, {1, 2, 3}}, 3, Clauses{{1, 3}}, {F, N, F}, 2},
        SimplifyCase{"SatisfiedClausesAreDropped",
                     {{1}, {1, 2}, {-1, 2, 3}},
                     3,
                     Clauses{{2, 3}},
                     {T, F, F},
                     2},
        SimplifyCase{"UnitAgainstFixedValue", {{1}, {-1}}, 1, std::nullopt, {}},
        SimplifyCase{"EmptyClauseFirst", {{}, {1, 2}}, 2, std::nullopt, {}},
        SimplifyCase{"EmptyClauseLast", {{1, 2}, {}}, 2, std::nullopt, {}},
        SimplifyCase{"ContradictionInALaterPass", {{1, 2}, {-2}, {-1}}, 2, std::nullopt, {}},
        SimplifyCase{"WorkedExample", worked_example(), 10,
                     Clauses{{2, -8, 9},
                             {-3, 10, 2},
                             {-7, -9, -4},
                             {8, 1, -9},
                             {3, 2, -4},
                             {-4, -8, -6},
                             {-4, 8},
                             {10, 6, 4},
                             {9, -1, -7}},
                     std::vector<Fixed>(10, F), 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The passes as simplify() documents them, one literal at a time with a rescan of the rest of
// its clause: the reference for formulas small enough to afford it.
struct ReferenceSimplification {
    bool contradiction = false;
    Clauses clauses;
    std::vector<Fixed> fixed;
    std::uint64_t passes = 0;
};

ReferenceSimplification reference_simplify(Clauses clauses, std::uint64_t num_variables) {
    ReferenceSimplification r;
    r.fixed.assign(num_variables, F);
    auto variable = [](std::int32_t x) { return static_cast<std::uint64_t>(x > 0 ? x : -x) - 1; };
    for (r.passes = 1;; ++r.passes) {
        Clauses next;
        bool changed = false;
        for (const auto& clause : clauses) {
            std::vector<std::int32_t> kept;
            bool dropped = false;
            for (std::size_t k = 0; k < clause.size() && !dropped; ++k) {
                std::int32_t x = clause[k];
                auto rest = clause.begin() + static_cast<std::ptrdiff_t>(k) + 1;
                bool repeat_later = std::find(rest, clause.end(), x) != clause.end();
                bool negation_later = std::find(rest, clause.end(), -x) != clause.end();
                Fixed f = r.fixed[variable(x)];
                if ((x > 0 ? f == T : f == N) || negation_later)
                    dropped = true;
                else if (f == F && !repeat_later)
                    kept.push_back(x);
            }
            if (dropped || kept.size() != clause.size()) changed = true;
            if (dropped) continue;
            if (kept.empty()) {
                r.contradiction = true;
                return r;
            }
            if (kept.size() == 1) {
                r.fixed[variable(kept[0])] = kept[0] > 0 ? T : N;
                changed = true;
                continue;
            }
            next.push_back(kept);
        }
        clauses = next;
        if (!changed || clauses.empty()) {
            r.clauses = clauses;
            return r;
        }
    }
}

// Formulas of mostly two- and three-literal clauses over a few variables, so that repeats,
// tautologies, units and fixed variables meet the short clauses often, with a few clauses too
// long for comparing pairs: simplify() agrees with the reference on each.
TEST(Simplification, AgreesWithTheReferenceOnShortClauses) {
    std::mt19937_64 draw(20261221);
    int contradictions = 0, kept_some = 0;
    for (int formula = 0; formula < 3000; ++formula) {
        std::uint64_t n = 3 + draw() % 6;
        Clauses clauses(1 + draw() % 10);
        for (auto& clause : clauses) {
            std::uint64_t pick = draw() % 20;
            std::uint64_t length = pick < 2 ? 1 : pick < 8 ? 2 : pick < 17 ? 3 : pick < 19 ? 4 : 10;
            for (std::uint64_t k = 0; k < length; ++k) {
                auto x = static_cast<std::int32_t>(1 + draw() % n);
                clause.push_back(draw() % 2 == 0 ? x : -x);
            }
        }
        ReferenceSimplification expected = reference_simplify(clauses, n);
        ChallengeRecord record(clauses, n);
        auto fixed = rt::make_vec<Fixed>(n, Fixed::free);
        std::optional<fs::Simplified> result = fs::simplify(view(record).clauses, fixed);
        ASSERT_EQ(!result.has_value(), expected.contradiction) << "formula " << formula;
        if (!result) {
            ++contradictions;
            continue;
        }
        ASSERT_EQ(clauses_of(result->clauses), expected.clauses) << "formula " << formula;
        ASSERT_EQ(std::vector<Fixed>(fixed.begin(), fixed.end()), expected.fixed)
            << "formula " << formula;
        ASSERT_EQ(result->passes, expected.passes) << "formula " << formula;
        kept_some += expected.clauses.empty() ? 0 : 1;
    }
    // Both outcomes, and formulas with clauses left, were met often.
    EXPECT_GT(contradictions, 100);
    EXPECT_GT(kept_some, 100);
}

struct RangeCase {
    const char* name;
    Clauses clauses;
    std::uint64_t num_variables;
    bool fatal;
    friend void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }
};

class RangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(RangeTest, AppliesToEveryLiteralThePassReaches) {
    const RangeCase& c = GetParam();
    ChallengeRecord record(c.clauses, c.num_variables);
    auto fixed = rt::make_vec<Fixed>(c.num_variables, Fixed::free);
    std::string report;
    bool raised = raises_fatal([&] { fs::simplify(view(record).clauses, fixed); }, &report);
    EXPECT_EQ(raised, c.fatal);
    if (c.fatal) EXPECT_NE(report.find("index out of bounds"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RangeTest,
    ::testing::Values(
        RangeCase{"LiteralZero", {{1, 2, 0}}, 2, true},
        RangeCase{"MagnitudeAboveVariableCount", {{1, 3}}, 2, true},
        RangeCase{"NegativeMagnitudeAboveVariableCount", {{1, -3}}, 2, true},
        RangeCase{"MostNegativeLiteral", {{1, std::numeric_limits<std::int32_t>::min()}}, 2, true},
        RangeCase{"AfterALeftOutLiteral", {{-1}, {1, 5}}, 1, true},
        RangeCase{"NoVariablesAtAll", {{1, 2}}, 0, true},
        // The clause is dropped at its first literal; what follows is never examined.
        RangeCase{"AfterATautologyIsNotTested", {{1, -1, 0}}, 1, false},
        RangeCase{"AfterASatisfiedLiteralIsNotTested", {{1}, {1, 5}}, 1, false},
        RangeCase{"AfterAContradictionIsNotTested", {{1}, {-1}, {0}}, 1, false},
        RangeCase{"LargestMagnitude", {{1, 4}, {-4, 2}}, 4, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A clause of a million literals: its repeat and its tautology are found at their ends, where
// a rescan of the rest of the clause for every literal would take hours.
TEST(Simplification, MillionLiteralClausesKeepTheLastOfARepeatAndDropATautology) {
    constexpr std::int32_t n = 1 << 20;
    std::vector<std::int32_t> repeated, tautology, kept;
    for (std::int32_t x = 1; x <= n; ++x)
        repeated.push_back(x);
    tautology = repeated;
    repeated.push_back(1);
    tautology.push_back(-n);
    for (std::int32_t x = 2; x <= n; ++x)
        kept.push_back(x);
    kept.push_back(1);
    ChallengeRecord record({tautology, repeated}, n);
    auto fixed = rt::make_vec<Fixed>(n, Fixed::free);
    std::optional<fs::Simplified> result = fs::simplify(view(record).clauses, fixed);
    ASSERT_TRUE(result);
    EXPECT_EQ(clauses_of(result->clauses), Clauses{kept});
    EXPECT_EQ(result->passes, 2u);
    EXPECT_EQ(std::count(fixed.begin(), fixed.end(), Fixed::free), n);
}

TEST(SolverRandomSource, IsSeededFromTheFirstEightSeedBytesLittleEndian) {
    Seed seed(32);
    for (std::size_t i = 0; i < 32; ++i)
        seed[i] = static_cast<std::uint8_t>(i + 1);
    challenges::satisfiability::Seed bytes{};
    std::copy(seed.begin(), seed.end(), bytes.begin());
    random::RandomSource expected = random::RandomSource::from_seed64(0x0807060504030201u);
    random::RandomSource actual = fs::solver_random_source(bytes);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(actual.next32(), expected.next32()) << i;

    for (std::size_t i = 8; i < 32; ++i)
        bytes[i] = 0xff; // bytes 8..31 play no part
    random::RandomSource same = fs::solver_random_source(bytes);
    expected = random::RandomSource::from_seed64(0x0807060504030201u);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(same.next32(), expected.next32()) << i;
}

TEST(InitialAssignment, DrawsOneCoinPerFreeVariableInOrder) {
    // Variable 2 fixed true and variable 4 fixed false; the others, mentioned or not, are free.
    Clauses clauses = {{3}, {-5}, {1, 2, 6}};
    ChallengeRecord record(clauses, 8);
    auto seed = view(record).seed;
    random::RandomSource random = fs::solver_random_source(seed);
    std::optional<fs::Prepared> state = fs::prepare(view(record), random);
    ASSERT_TRUE(state);

    random::RandomSource reference = fs::solver_random_source(seed);
    Assignment expected(8);
    for (std::uint64_t v = 0; v < 8; ++v)
        expected[v] = v == 2 ? 1 : v == 4 ? 0 : (reference.coin() ? 1 : 0);
    EXPECT_EQ(assignment_of(*state), expected);
    // Exactly six coins were drawn: both sources continue alike.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(random.next32(), reference.next32());
}

TEST(InitialAssignment, ContradictionDrawsNothing) {
    ChallengeRecord record({{1}, {-1}, {2, 3}}, 3);
    random::RandomSource random = fs::solver_random_source(view(record).seed);
    EXPECT_FALSE(fs::prepare(view(record), random));
    random::RandomSource reference = fs::solver_random_source(view(record).seed);
    EXPECT_EQ(random.next64(), reference.next64());
}

TEST(Preparation, OccurrenceListsAndCountsMatchTheAssignment) {
    for (std::uint64_t seed = 0; seed < 8; ++seed) {
        ChallengeRecord record(random_formula(30, 120, seed), 30, Seed(32, std::uint8_t(seed)));
        random::RandomSource random = fs::solver_random_source(view(record).seed);
        std::optional<fs::Prepared> state = fs::prepare(view(record), random);
        ASSERT_TRUE(state);
        EXPECT_EQ(state->assignment.size(), 30u);
        EXPECT_EQ(clauses_of(state->clauses), record.clauses()); // nothing to simplify
        expect_consistent(
            fs::Solver<std::uint32_t>(std::move(state->clauses), std::move(state->assignment)),
            record.clauses());
    }
}

// Formulas of tens of thousands of occurrences, whose lists are sorted in many groups of
// lists; one variable in every clause gives one list far longer than a group's average, and
// `merged` clauses of three literals made one (without repeated variables) give clauses too
// long for the sort to keep its offsets in the records' storage.
struct LargeFormula {
    const char* name;
    std::uint64_t variables, clauses;
    bool shared_variable;
    std::uint64_t merged = 1;
};

Clauses merged_clauses(const Clauses& clauses, std::uint64_t merged) {
    Clauses out;
    for (std::size_t c = 0; c < clauses.size(); c += merged) {
        std::vector<std::int32_t> clause;
        for (std::size_t k = c; k < std::min(clauses.size(), c + merged); ++k)
            for (std::int32_t x : clauses[k])
                if (std::find_if(clause.begin(), clause.end(),
                                 [x](std::int32_t y) { return y == x || y == -x; }) == clause.end())
                    clause.push_back(x);
        out.push_back(clause);
    }
    return out;
}

class LargeFormulaLists : public ::testing::TestWithParam<LargeFormula> {};

TEST_P(LargeFormulaLists, MatchTheClausesInBothIndexWidths) {
    const LargeFormula& f = GetParam();
    Clauses clauses = merged_clauses(
        random_formula(f.variables, f.clauses * f.merged, 77 + f.variables, 0.55), f.merged);
    if (f.shared_variable)
        for (std::size_t c = 0; c < clauses.size(); ++c) {
            auto top = static_cast<std::int32_t>(f.variables + 1);
            clauses[c].push_back(c % 3 == 0 ? -top : top);
        }
    std::uint64_t n = f.variables + (f.shared_variable ? 1 : 0);
    Assignment assignment(n, 0);
    for (std::uint64_t v = 0; v < n; ++v)
        assignment[v] = (v * 2654435761u >> 7) & 1;
    expect_consistent(solver_of<std::uint32_t>(clauses, assignment), clauses);
    expect_consistent(solver_of<std::uint64_t>(clauses, assignment), clauses);
}

INSTANTIATE_TEST_SUITE_P(Preparation, LargeFormulaLists,
                         ::testing::Values(LargeFormula{"FewGroups", 2000, 8000, false},
                                           LargeFormula{"ManyGroups", 20000, 85000, false},
                                           LargeFormula{"OneLongList", 20000, 85000, true},
                                           LargeFormula{"MoreListsThanOccurrences", 100000, 6000,
                                                        false},
                                           LargeFormula{"LongClauses", 20000, 10000, false, 3},
                                           // Groups of 2^16 lists, the widest, and still more
                                           // than 128 of them.
                                           LargeFormula{"WidestGroups", 4300000, 6000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Three million occurrences over 700000 variables: arrays too large for the cache, which the
// passes fetch ahead of their reads and writes. Every literal is positive and every variable
// true, so that no clause is unsatisfied and the check stays linear.
TEST(Preparation, ListsAndCountsOfAFormulaFetchedAheadMatchTheClauses) {
    constexpr std::uint64_t n = 700000;
    Clauses clauses = random_formula(n, 1000000, 2027, 1.0);
    Assignment assignment(n, 1);
    expect_consistent(solver_of<std::uint32_t>(clauses, assignment), clauses);
    expect_consistent(solver_of<std::uint64_t>(clauses, assignment), clauses);
}

// Formulas of 2^32 literals or more keep 64-bit starts. Lowering the limit reaches that form
// on a small formula, with units, repeats and tautologies for several passes: the clauses, the
// search state in both index widths and the course of the search are those of 32-bit starts.
TEST(Preparation, WideStartsGiveTheSameStateAndSearch) {
    constexpr std::uint64_t n = 3000;
    Clauses clauses = random_formula(n, 12000, 4099, 0.55);
    for (std::size_t c = 0; c < clauses.size(); c += 97)
        clauses[c].push_back(clauses[c][0]); // a repeat
    for (std::size_t c = 50; c < clauses.size(); c += 211)
        clauses[c].push_back(-clauses[c][1]); // a tautology
    for (std::int32_t v = 1; v <= 40; ++v)
        clauses.push_back({v % 2 == 0 ? v : -v}); // units, which shorten later clauses
    ChallengeRecord record(clauses, n);
    auto simplified = [&](std::uint64_t narrow_limit) {
        auto fixed = rt::make_vec<Fixed>(n, Fixed::free);
        std::optional<fs::Simplified> s = fs::simplify(view(record).clauses, fixed, narrow_limit);
        EXPECT_TRUE(s);
        EXPECT_GE(s->passes, 2u);
        return std::move(*s);
    };
    fs::Simplified narrow = simplified(fs::most_narrow_literals);
    ASSERT_FALSE(narrow.clauses.wide());
    const Clauses expected = clauses_of(narrow.clauses);
    auto search_from = [&](auto index, fs::ClauseSet set) {
        using Index = decltype(index);
        auto values = rt::make_vec<std::uint8_t>(n, 0);
        for (std::uint64_t v = 0; v < n; ++v)
            values[v] = (v * 2654435761u >> 9) & 1;
        fs::Solver<Index> solver(std::move(set), std::move(values));
        expect_consistent(solver, expected);
        random::RandomSource random = random::RandomSource::from_seed64(11);
        ReportLog log;
        fs::SearchOutcome outcome = solver.search(random, log.sink(), 20000);
        expect_consistent(solver, expected);
        return std::make_tuple(outcome.flips, outcome.solved, assignment_of(solver),
                               to_vector(solver.unsatisfied()));
    };
    auto narrow_course = search_from(std::uint32_t{}, clause_set(expected));
    for (bool wide_index : {false, true}) {
        fs::Simplified wide = simplified(0);
        ASSERT_TRUE(wide.clauses.wide());
        EXPECT_EQ(clauses_of(wide.clauses), expected);
        EXPECT_EQ(wide.passes, narrow.passes);
        auto course = wide_index ? search_from(std::uint64_t{}, std::move(wide.clauses))
                                 : search_from(std::uint32_t{}, std::move(wide.clauses));
        EXPECT_EQ(course, narrow_course) << (wide_index ? "64-bit" : "32-bit") << " indices";
    }
}

TEST(Preparation, WorkedExampleStartsFromVariables246) {
    ChallengeRecord record(worked_example(), 10);
    random::RandomSource random = fs::solver_random_source(view(record).seed);
    std::optional<fs::Prepared> state = fs::prepare(view(record), random);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->clauses.size(), 9u);
    EXPECT_EQ(true_variables(assignment_of(*state)), (std::vector<std::uint64_t>{2, 4, 6}));
    Clauses simplified = clauses_of(state->clauses);
    fs::Solver<std::uint64_t> solver(std::move(state->clauses), std::move(state->assignment));
    EXPECT_EQ(to_vector(solver.unsatisfied()), (std::vector<std::uint64_t>{1, 7}));
    expect_consistent(solver, simplified);
}

} // namespace
} // namespace kel::test
