// The unsatisfied list with its positions, and the flip of one variable.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kel-algorithms/src/satisfiability/filter_sat/flip.h"
#include "tests/solver/solver_fixtures.h"

namespace kel::test {
namespace {

using List = std::vector<std::uint64_t>;

void expect_positions(const fs::UnsatSet& unsat, const List& expected) {
    EXPECT_EQ(to_vector(unsat.clauses()), expected);
    for (std::uint64_t p = 0; p < expected.size(); ++p)
        EXPECT_EQ(unsat.position(expected[p]), p) << "clause " << expected[p];
}

TEST(UnsatSet, BuildListsTheClausesAtCountZeroInAscendingOrder) {
    std::vector<std::uint64_t> none = {1, 2, 3};
    EXPECT_TRUE(fs::UnsatSet(none).empty());
    EXPECT_TRUE(fs::UnsatSet(std::vector<std::uint64_t>{}).empty());

    std::vector<std::uint64_t> counts = {0, 2, 0, 1};
    fs::UnsatSet unsat(counts);
    expect_positions(unsat, {0, 2});
    EXPECT_FALSE(unsat.position(1));
    EXPECT_FALSE(unsat.position(3));
    EXPECT_EQ(unsat.front(), 0u);
}

struct RemoveCase {
    const char* name;
    std::vector<std::uint64_t> counts;
    std::uint64_t removed;
    List expected;
    friend void PrintTo(const RemoveCase& c, std::ostream* os) { *os << c.name; }
};

class Removal : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(Removal, SwapsTheLastElementIntoTheFreedPosition) {
    const RemoveCase& c = GetParam();
    fs::UnsatSet unsat(c.counts);
    unsat.remove(c.removed);
    expect_positions(unsat, c.expected);
    EXPECT_FALSE(unsat.position(c.removed));
}

// counts {0, 1, 0, 1, 1, 0} list the clauses [0, 2, 5].
INSTANTIATE_TEST_SUITE_P(Table, Removal,
                         ::testing::Values(RemoveCase{"First", {0, 1, 0, 1, 1, 0}, 0, {5, 2}},
                                           RemoveCase{"Middle", {0, 1, 0, 1, 1, 0}, 2, {0, 5}},
                                           RemoveCase{"Last", {0, 1, 0, 1, 1, 0}, 5, {0, 2}},
                                           RemoveCase{"Only", {1, 0}, 1, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UnsatSet, AddAppendsAtTheEnd) {
    std::vector<std::uint64_t> counts = {1, 0, 1, 1};
    fs::UnsatSet unsat(counts);
    unsat.add(3);
    unsat.add(0);
    expect_positions(unsat, {1, 3, 0});
}

TEST(UnsatSet, RemovingAnUnlistedClauseIsFatal) {
    std::vector<std::uint64_t> counts = {0, 1};
    fs::UnsatSet unsat(counts);
    EXPECT_TRUE(raises_fatal([&] { unsat.remove(1); }));
    fs::UnsatSet empty(std::vector<std::uint64_t>{});
    EXPECT_TRUE(raises_fatal([&] { empty.remove(0); }));
}

struct FlipCase {
    const char* name;
    Clauses clauses;
    Assignment assignment;
    std::uint64_t flipped;
    List before;
    List after;
    friend void PrintTo(const FlipCase& c, std::ostream* os) { *os << c.name; }
};

class Flip : public ::testing::TestWithParam<FlipCase> {};

TEST_P(Flip, UpdatesCountsAndListInOrder) {
    const FlipCase& c = GetParam();
    fs::SolverState state = state_of(c.clauses, c.assignment);
    fs::UnsatSet unsat(state.true_count);
    ASSERT_EQ(to_vector(unsat.clauses()), c.before);

    fs::flip_variable(state, unsat, c.flipped);
    expect_positions(unsat, c.after);
    Assignment expected = c.assignment;
    expected[c.flipped] ^= 1;
    EXPECT_EQ(assignment_of(state), expected);
    expect_consistent(state, &unsat);
}

const Clauses filler = {{-2, -3}};

Clauses with_filler(std::vector<std::pair<std::uint64_t, std::vector<std::int32_t>>> placed,
                    std::uint64_t count) {
    Clauses clauses(count, filler[0]);
    for (auto& [index, clause] : placed)
        clauses[index] = clause;
    return clauses;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Flip,
    ::testing::Values(
        // Clause 4 holds variable 0 negatively as its only true literal, clause 7 holds it
        // positively and is unsatisfied: 4 is appended, then 7 removed and 4 moved forward.
        FlipCase{"FalseToTrueExample",
                 with_filler({{4, {-1, 2}}, {7, {1, 3}}}, 8),
                 {0, 0, 0},
                 0,
                 {7},
                 {4}},
        // Becoming true: the broken clause 2 is appended before clause 0 is removed.
        FlipCase{
            "FalseToTrueAppendsFirst", {{1, 2}, {2, 3}, {-1, 3}}, {0, 0, 0}, 0, {0, 1}, {2, 1}},
        // Becoming false: the satisfied clause 0 is removed before clause 2 is appended.
        FlipCase{
            "TrueToFalseRemovesFirst", {{-1, 2}, {2, 3}, {1, 3}}, {1, 0, 0}, 0, {0, 1}, {1, 2}},
        FlipCase{"VariableInNoClause", {{1, 2}, {-1, -2}}, {0, 0, 1}, 2, {0}, {0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Flip, RandomFlipsKeepEveryStructureExact) {
    for (std::uint64_t seed = 0; seed < 4; ++seed) {
        Clauses clauses = random_formula(20, 90, seed);
        Assignment assignment(20);
        for (std::uint64_t v = 0; v < 20; ++v)
            assignment[v] = (seed >> (v % 3) ^ v) & 1;
        fs::SolverState state = state_of(clauses, assignment);
        fs::UnsatSet unsat(state.true_count);
        std::uint64_t s = seed + 7;
        for (int i = 0; i < 300; ++i) {
            s = s * 6364136223846793005u + 1442695040888963407u;
            fs::flip_variable(state, unsat, (s >> 33) % 20);
            ASSERT_NO_FATAL_FAILURE(expect_consistent(state, &unsat)) << "flip " << i;
        }
    }
}

TEST(Flip, TwiceRestoresAssignmentAndCounts) {
    Clauses clauses = random_formula(12, 50, 3);
    fs::SolverState state = state_of(clauses, Assignment(12, 0));
    fs::UnsatSet unsat(state.true_count);
    for (std::uint64_t v = 0; v < 12; ++v) {
        Assignment assignment = assignment_of(state);
        std::vector<std::uint64_t> counts(state.true_count.begin(), state.true_count.end());
        fs::flip_variable(state, unsat, v);
        fs::flip_variable(state, unsat, v);
        EXPECT_EQ(assignment_of(state), assignment);
        EXPECT_EQ(std::vector<std::uint64_t>(state.true_count.begin(), state.true_count.end()),
                  counts);
        fs::flip_variable(state, unsat, v); // walk on from a different assignment
    }
    expect_consistent(state, &unsat);
}

TEST(Flip, VariableOutOfRangeIsFatal) {
    fs::SolverState state = state_of({{1, 2}}, {0, 0});
    fs::UnsatSet unsat(state.true_count);
    EXPECT_TRUE(raises_fatal([&] { fs::flip_variable(state, unsat, 2); }));
}

} // namespace
} // namespace kel::test
