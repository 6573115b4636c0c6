// The clauses in slots of three: which formulas get them, that every clause reads back from
// its slot, and that a search on them makes the flips it makes on offsets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <random/random_source.h>
#include <tests/solver/solver_fixtures.h>

namespace kel::test {
namespace {

using random::RandomSource;

// The clauses in one literal array with room for `room` literals, or for just their own.
fs::ClauseSet clause_set_with_room(const Clauses& clauses, std::uint64_t room) {
    std::uint64_t total = 0;
    for (const auto& c : clauses)
        total += c.size();
    fs::ClauseSet set = fs::ClauseSet::with_room(clauses.size(), std::max(room, total));
    for (const auto& c : clauses) {
        set.literals.insert(set.literals.end(), c.begin(), c.end());
        set.close_clause();
    }
    return set;
}

template <class Index>
fs::Solver<Index> solver_with_room(const Clauses& clauses, const Assignment& assignment,
                                   std::uint64_t room) {
    auto values = rt::make_vec<std::uint8_t>(assignment.size(), 0);
    std::copy(assignment.begin(), assignment.end(), values.begin());
    return fs::Solver<Index>(clause_set_with_room(clauses, room), std::move(values));
}

// A random 3-clause formula with the last literal of every `every`-th clause dropped.
Clauses some_of_two(std::uint64_t n, std::uint64_t m, std::uint64_t seed, std::uint64_t every) {
    Clauses clauses = random_formula(n, m, seed, 0.55);
    for (std::uint64_t c = 0; c < clauses.size(); c += every)
        clauses[c].pop_back();
    return clauses;
}

// Clause 500 with a fourth literal, of a variable it does not have.
Clauses with_a_fourth_literal(Clauses clauses) {
    auto& clause = clauses[500];
    std::int32_t v = 1;
    while (std::find_if(clause.begin(), clause.end(),
                        [&](std::int32_t x) { return x == v || x == -v; }) != clause.end())
        ++v;
    clause.push_back(-v);
    return clauses;
}

struct LayoutCase {
    const char* name;
    Clauses clauses;
    std::uint64_t room_per_clause; // literals of room per clause
    bool in_slots;
    friend void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }
};

class Layout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, EveryClauseReadsBackInOrder) {
    const LayoutCase& c = GetParam();
    const Assignment start(300, 0);
    auto check = [&](auto index) {
        using Index = decltype(index);
        fs::Solver<Index> solver =
            solver_with_room<Index>(c.clauses, start, c.room_per_clause * c.clauses.size());
        EXPECT_EQ(solver.in_slots, c.in_slots);
        EXPECT_EQ(solver.starts.empty(), c.in_slots) << "the offsets are released in slots";
        expect_consistent(solver, c.clauses);
    };
    check(std::uint32_t{});
    check(std::uint64_t{});
}

INSTANTIATE_TEST_SUITE_P(
    Formulas, Layout,
    ::testing::Values(
        LayoutCase{"three_literals", random_formula(300, 1000, 1, 0.55), 3, true},
        LayoutCase{"two_and_three_literals", some_of_two(300, 1000, 2, 5), 3, true},
        LayoutCase{"two_literals_only", some_of_two(300, 600, 3, 1), 3, true},
        // The array would have to grow: the clauses keep their offsets.
        LayoutCase{"two_and_three_literals_without_room", some_of_two(300, 1000, 4, 5), 2, false},
        LayoutCase{"one_clause_of_four", with_a_fourth_literal(random_formula(300, 1000, 5, 0.55)),
                   4, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The same formula and seed in slots and on offsets: the same variable flipped at every step,
// the same state after.
TEST(Slots, SearchFlipsWhatItFlipsOnOffsets) {
    const Clauses clauses = some_of_two(300, 1350, 6, 7);
    const Assignment start(300, 0);
    auto check = [&](auto index) {
        using Index = decltype(index);
        fs::Solver<Index> slots = solver_with_room<Index>(clauses, start, 3 * clauses.size());
        fs::Solver<Index> offsets = solver_with_room<Index>(clauses, start, 0);
        ASSERT_TRUE(slots.in_slots);
        ASSERT_FALSE(offsets.in_slots);
        RandomSource a = RandomSource::from_seed64(9), b = RandomSource::from_seed64(9);
        for (int k = 0; k < 5000 && offsets.unsat_count != 0; ++k)
            ASSERT_EQ(slots.step(a), offsets.step(b)) << "step " << k;
        EXPECT_EQ(to_vector(slots.assignment), to_vector(offsets.assignment));
        EXPECT_EQ(to_vector(slots.unsatisfied()), to_vector(offsets.unsatisfied()));
        expect_consistent(slots, clauses);
    };
    check(std::uint32_t{});
    check(std::uint64_t{});
}

} // namespace
} // namespace kel::test
