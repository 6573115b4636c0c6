// The unsatisfied list with its positions, and the flip of one variable with its counts, links
// and break counts; every case runs with 32-bit and with 64-bit indices.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <tests/solver/solver_fixtures.h>

namespace kel::test {
namespace {

using List = std::vector<std::uint64_t>;

// Checks the list and its inverse together: the clause at place p must report p as its position.
// The order of `expected` counts. Only listed clauses are asked for a position.
template <class Index>
void expect_positions(const fs::Solver<Index>& solver, const List& expected) {
    EXPECT_EQ(to_vector(solver.unsatisfied()), expected);
    for (std::uint64_t p = 0; p < expected.size(); ++p)
        EXPECT_EQ(solver.position(static_cast<Index>(expected[p])), p) << "clause " << expected[p];
}

// Runs `check` with both index types.
template <class Check>
void for_both_widths(Check check) {
    {
        // The argument passed to `check` carries nothing but its type, which the callbacks recover
        // with decltype. The trace ends with the block, so a failure names one width.
        SCOPED_TRACE("32-bit indices");
        check(std::uint32_t{});
    }
    {
        SCOPED_TRACE("64-bit indices");
        check(std::uint64_t{});
    }
}

// All variables start at 0, two for each clause. The tests count on clause i having counts[i] true
// literals then, so the zeros in `counts` are the clauses listed at the start.
template <class Index>
fs::Solver<Index> with_counts(const std::vector<std::uint64_t>& counts) {
    return solver_of<Index>(clauses_with_counts(counts), Assignment(2 * counts.size(), 0));
}

TEST(IndexWidth, ThirtyTwoBitsServeFewerThan2To32ClausesAndLiterals) {
    constexpr std::uint64_t limit = std::uint64_t{1} << 32;
    EXPECT_TRUE(fs::fits_32bit_indices(0, 0));
    EXPECT_TRUE(fs::fits_32bit_indices(limit - 1, limit - 1));
    EXPECT_FALSE(fs::fits_32bit_indices(limit, limit - 1));
    EXPECT_FALSE(fs::fits_32bit_indices(limit - 1, limit));
    // Each argument is held against the limit by itself. A check on the sum would let these two
    // rows through, since 1 + UINT64_MAX wraps to 0 and UINT64_MAX + 2 wraps to 1.
    EXPECT_FALSE(fs::fits_32bit_indices(1, UINT64_MAX));
    EXPECT_FALSE(fs::fits_32bit_indices(UINT64_MAX, 2));
}

TEST(UnsatList, BuildListsTheClausesAtCountZeroInAscendingOrder) {
    for_both_widths([](auto index) {
        using Index = decltype(index);
        EXPECT_TRUE(with_counts<Index>({1, 2, 1}).unsatisfied().empty());
        EXPECT_TRUE(with_counts<Index>({}).unsatisfied().empty());
        fs::Solver<Index> solver = with_counts<Index>({0, 2, 0, 1});
        expect_positions(solver, {0, 2});
        // unsat_list is the storage and unsatisfied() the part in use: two clauses are listed
        // here, in four places.
        EXPECT_EQ(solver.unsat_list.size(), 4u) << "room for every clause";
        expect_consistent(solver, clauses_with_counts({0, 2, 0, 1}));
    });
}

struct RemoveCase {
    const char* name;
    std::vector<std::uint64_t> counts;
    // A clause number, not a place in the list.
    std::uint64_t removed;
    List expected;
    friend void PrintTo(const RemoveCase& c, std::ostream* os) { *os << c.name; }
};

class Removal : public ::testing::TestWithParam<RemoveCase> {};

// Removal does not shift the tail: taking clause 0 out of [0, 2, 5] gives [5, 2], and the moved
// clause 5 must now report position 0. When the removed clause is the last one, or the only one,
// the others stay where they are.
TEST_P(Removal, SwapsTheLastElementIntoTheFreedPosition) {
    const RemoveCase& c = GetParam();
    for_both_widths([&](auto index) {
        using Index = decltype(index);
        fs::Solver<Index> solver = with_counts<Index>(c.counts);
        solver.remove_unsat(static_cast<Index>(c.removed));
        expect_positions(solver, c.expected);
    });
}

// counts {0, 1, 0, 1, 1, 0} list the clauses [0, 2, 5].
INSTANTIATE_TEST_SUITE_P(Table, Removal,
                         ::testing::Values(RemoveCase{"First", {0, 1, 0, 1, 1, 0}, 0, {5, 2}},
                                           RemoveCase{"Middle", {0, 1, 0, 1, 1, 0}, 2, {0, 5}},
                                           RemoveCase{"Last", {0, 1, 0, 1, 1, 0}, 5, {0, 2}},
                                           RemoveCase{"Only", {1, 0}, 1, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UnsatList, AddAppendsAtTheEnd) {
    for_both_widths([](auto index) {
        using Index = decltype(index);
        fs::Solver<Index> solver = with_counts<Index>({0, 1, 0, 0});
        // The list [0, 2, 3] loses its head and 3 takes that place. Adding 0 again puts it at the
        // end, not back where it was.
        solver.remove_unsat(0);
        expect_positions(solver, {3, 2});
        solver.add_unsat(0);
        expect_positions(solver, {3, 2, 0});
    });
}

// 3000 clauses {1, k}, each satisfied by variable 0 alone: the list starts with room for
// 1024 and grows by doubling to one place per clause when the flip of variable 0 breaks all.
TEST(UnsatList, GrowsWhenAFlipBreaksMoreClausesThanItsRoom) {
    for_both_widths([](auto index) {
        using Index = decltype(index);
        // 3000 lies between 2048 and 4096, so the second doubling has to be cut down to the number
        // of clauses.
        constexpr std::uint64_t m = 3000;
        Clauses clauses;
        for (std::uint64_t k = 0; k < m; ++k)
            clauses.push_back({1, static_cast<std::int32_t>(k + 2)});
        // Literal n stands for variable n - 1, so with only variable 0 set, the literal 1 is the
        // single true one in each clause.
        Assignment assignment(m + 1, 0);
        assignment[0] = 1;
        fs::Solver<Index> solver = solver_of<Index>(clauses, assignment);
        EXPECT_TRUE(solver.unsatisfied().empty());
        EXPECT_EQ(solver.unsat_list.size(), fs::Solver<Index>::min_unsat_room);

        solver.flip(0);
        List all(m);
        for (std::uint64_t k = 0; k < m; ++k)
            all[k] = k;
        expect_positions(solver, all);
        EXPECT_EQ(solver.unsat_list.size(), m) << "never more room than clauses";
        expect_consistent(solver, clauses);
        // Flipping back satisfies all 3000 clauses again, so the full list is emptied by removals
        // within one flip.
        solver.flip(0);
        EXPECT_TRUE(solver.unsatisfied().empty());
        expect_consistent(solver, clauses);
    });
}

// Covers both ways to be unlisted: first a satisfied clause while another one is on the list, then
// an empty list, which has no last element to move.
TEST(UnsatList, RemovingAnUnlistedClauseIsFatal) {
    for_both_widths([](auto index) {
        using Index = decltype(index);
        fs::Solver<Index> solver = with_counts<Index>({0, 1});
        EXPECT_TRUE(raises_fatal([&] { solver.remove_unsat(1); }));
        fs::Solver<Index> none = with_counts<Index>({1});
        EXPECT_TRUE(raises_fatal([&] { none.remove_unsat(0); }));
    });
}

struct FlipCase {
    const char* name;
    Clauses clauses;
    Assignment assignment;
    // A variable number from 0, whereas the literals in `clauses` are signed and count from 1:
    // literal -1 is variable 0 negated.
    std::uint64_t flipped;
    List before;
    List after;
    friend void PrintTo(const FlipCase& c, std::ostream* os) { *os << c.name; }
};

class Flip : public ::testing::TestWithParam<FlipCase> {};

TEST_P(Flip, UpdatesCountsAndListInOrder) {
    const FlipCase& c = GetParam();
    for_both_widths([&](auto index) {
        using Index = decltype(index);
        fs::Solver<Index> solver = solver_of<Index>(c.clauses, c.assignment);
        // Fixes the starting order first, so that a mismatch in `after` points to the flip and not
        // to the build.
        ASSERT_EQ(to_vector(solver.unsatisfied()), c.before);

        solver.flip(c.flipped);
        expect_positions(solver, c.after);
        Assignment expected = c.assignment;
        expected[c.flipped] ^= 1;
        EXPECT_EQ(assignment_of(solver), expected);
        expect_consistent(solver, c.clauses);
    });
}

// True while variables 1 and 2 are 0, and without variable 0, so a flip of variable 0 does not
// touch it.
const Clauses filler = {{-2, -3}};

// Fills `count` places with the filler and overwrites the given ones, so a case can use clause
// numbers such as 4 and 7. Each index must be below `count`.
Clauses with_filler(std::vector<std::pair<std::uint64_t, std::vector<std::int32_t>>> placed,
                    std::uint64_t count) {
    Clauses clauses(count, filler[0]);
    for (auto& [index, clause] : placed)
        clauses[index] = clause;
    return clauses;
}

// The order of the steps shows in the result. From the list [0, 1], appending 2 and then removing
// 0 gives [2, 1], while removing first gives [1, 2]. The two rows named for their first step pin
// one order for each direction of the flip.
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
        FlipCase{"VariableInNoClause", {{1, 2}, {-1, -2}}, {0, 0, 1}, 2, {0}, {0}},
        // Clause 0 goes from two true literals to one, whose variable becomes critical, and
        // clause 1 from one to two, whose variable stops being critical.
        FlipCase{"SecondTrueLiteralLeaves", {{1, 2, 3}, {-1, 2}}, {1, 1, 0}, 0, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Flip, RandomFlipsKeepEveryStructureExact) {
    for_both_widths([](auto index) {
        using Index = decltype(index);
        for (std::uint64_t seed = 0; seed < 4; ++seed) {
            Clauses clauses = random_formula(20, 90, seed);
            Assignment assignment(20);
            for (std::uint64_t v = 0; v < 20; ++v)
                assignment[v] = (seed >> (v % 3) ^ v) & 1;
            fs::Solver<Index> solver = solver_of<Index>(clauses, assignment);
            std::uint64_t s = seed + 7;
            for (int i = 0; i < 300; ++i) {
                // A linear congruential step that wraps modulo 2^64. The variable is taken from
                // bit 33 upwards because the low bits of such a sequence repeat after short
                // periods.
                s = s * 6364136223846793005u + 1442695040888963407u;
                solver.flip((s >> 33) % 20);
                // Checking after each flip and stopping at the first failure names the flip that
                // broke a structure, before later flips build on it.
                ASSERT_NO_FATAL_FAILURE(expect_consistent(solver, clauses)) << "flip " << i;
            }
        }
    });
}

TEST(Flip, TwiceRestoresAssignmentCountsAndBreaks) {
    for_both_widths([](auto index) {
        using Index = decltype(index);
        Clauses clauses = random_formula(12, 50, 3);
        fs::Solver<Index> solver = solver_of<Index>(clauses, Assignment(12, 0));
        for (std::uint64_t v = 0; v < 12; ++v) {
            Assignment assignment = assignment_of(solver);
            std::vector<std::uint64_t> counts, breaks = to_vector(solver.break_count);
            for (const auto& r : solver.records)
                counts.push_back(r.true_count());
            solver.flip(v);
            solver.flip(v);
            EXPECT_EQ(assignment_of(solver), assignment);
            std::vector<std::uint64_t> after;
            for (const auto& r : solver.records)
                after.push_back(r.true_count());
            EXPECT_EQ(after, counts);
            // The unsatisfied list is left out of the comparison because two flips need not
            // restore its order. In the case FalseToTrueAppendsFirst, [0, 1] becomes [2, 1], and
            // flipping back removes 2 and appends 0, which gives [1, 0].
            EXPECT_EQ(to_vector(solver.break_count), breaks);
            solver.flip(v); // walk on from a different assignment
        }
        expect_consistent(solver, clauses);
    });
}

TEST(Flip, VariableOutOfRangeIsFatal) {
    for_both_widths([](auto index) {
        using Index = decltype(index);
        // The formula has variables 0 and 1, so 2 is the first number out of range.
        fs::Solver<Index> solver = solver_of<Index>({{1, 2}}, {0, 0});
        EXPECT_TRUE(raises_fatal([&] { solver.flip(2); }));
    });
}

} // namespace
} // namespace kel::test
