// The replay that bounds the search loop's speed (bench/flip_limit.h) does the search's work:
// replayed on a fresh state, a recorded course leaves every count, every link of a satisfied
// clause, every break count and the assignment as the search left them. (It leaves the
// unsatisfied list alone, so the links of unsatisfied clauses, which are positions, differ.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <bench/flip_limit.h>
#include <random/random_source.h>
#include <tests/solver/solver_fixtures.h>

namespace kel::test {
namespace {

using random::RandomSource;

struct ReplayCase {
    const char* name;
    Clauses clauses;
    std::uint64_t flips;
    friend void PrintTo(const ReplayCase& c, std::ostream* os) { *os << c.name; }
};

// Clauses of two to six distinct variables out of `n`, signs and lengths drawn from `seed`.
Clauses mixed_lengths(std::uint64_t n, std::uint64_t m, std::uint64_t seed) {
    RandomSource random = RandomSource::from_seed64(seed);
    Clauses clauses;
    while (clauses.size() < m) {
        std::vector<std::int32_t> clause;
        std::uint32_t length = 2 + random.below(5);
        while (clause.size() < length) {
            auto v = static_cast<std::int32_t>(random.below(static_cast<std::uint32_t>(n)) + 1);
            if (std::find(clause.begin(), clause.end(), v) != clause.end() ||
                std::find(clause.begin(), clause.end(), -v) != clause.end())
                continue;
            clause.push_back(random.coin() ? v : -v);
        }
        clauses.push_back(clause);
    }
    return clauses;
}

Assignment all_false(const Clauses& clauses) {
    std::uint64_t n = 0;
    for (const auto& c : clauses)
        for (std::int32_t x : c)
            n = std::max<std::uint64_t>(n, static_cast<std::uint64_t>(x > 0 ? x : -x));
    return Assignment(n, 0);
}

// What the replay must reproduce of clause c's record: its count, and its link while the
// clause is satisfied.
std::pair<std::uint32_t, std::uint32_t> kept(const fs::Record<std::uint32_t>& r) {
    return {r.true_count(), r.true_count() == 0 ? 0 : r.link()};
}

// `replayed`'s clause position[c] is `searched`'s clause c (the identity when empty).
void expect_same_work(const fs::Solver<std::uint32_t>& searched,
                      const fs::Solver<std::uint32_t>& replayed,
                      const std::vector<std::uint32_t>& position = {}) {
    ASSERT_EQ(replayed.num_clauses(), searched.num_clauses());
    for (std::uint64_t c = 0; c < searched.num_clauses(); ++c) {
        std::uint64_t at = position.empty() ? c : position[c];
        ASSERT_EQ(kept(replayed.records[at]), kept(searched.records[c])) << "clause " << c;
    }
    ASSERT_EQ(to_vector(replayed.break_count), to_vector(searched.break_count));
    ASSERT_EQ(to_vector(replayed.assignment), to_vector(searched.assignment));
}

// A fresh state of `clauses` from `start`, after the replay of `course`.
template <bench::Wait wait>
fs::Solver<std::uint32_t> replayed(const Clauses& clauses, const Assignment& start,
                                   const bench::Course& course) {
    fs::Solver<std::uint32_t> s = solver_of(clauses, start);
    bench::replay<wait>(s, course);
    return s;
}

class Replay : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(Replay, LeavesTheStateTheSearchLeft) {
    const ReplayCase& c = GetParam();
    const Assignment start = all_false(c.clauses);
    fs::Solver<std::uint32_t> searched = solver_of(c.clauses, start);
    RandomSource random = RandomSource::from_seed64(7);
    bench::Course course = bench::record_course(searched, random, c.flips);
    ASSERT_EQ(course.variables.size(), c.flips) << "the search solved the formula early";
    // The course changes the state: the comparison below is not of two start states.
    ASSERT_NE(to_vector(searched.assignment), to_vector(start));

    using bench::Wait;
    expect_same_work(searched, replayed<Wait::nothing>(c.clauses, start, course));
    expect_same_work(searched, replayed<Wait::last_record>(c.clauses, start, course));
    expect_same_work(searched, replayed<Wait::last_record_and_breaks>(c.clauses, start, course));

    // Renumbered by smallest variable: each clause keeps its literals at its new index, and
    // the course moved with it replays to the same state there.
    bench::Renumbered r = bench::by_smallest_variable(clause_set(c.clauses), start.size());
    Clauses moved_clauses = clauses_of(r.clauses);
    for (std::uint64_t k = 0; k < c.clauses.size(); ++k)
        ASSERT_EQ(moved_clauses[r.position[k]], c.clauses[k]) << "clause " << k;
    bench::Course moved = course;
    for (std::uint32_t& clause : moved.clauses)
        clause = r.position[clause];
    expect_same_work(searched, replayed<Wait::last_record>(moved_clauses, start, moved),
                     r.position);
}

INSTANTIATE_TEST_SUITE_P(Courses, Replay,
                         ::testing::Values(
                             // Past the threshold density: the search runs its whole course.
                             ReplayCase{"three_literals", random_formula(300, 1400, 11, 0.55),
                                        6000},
                             ReplayCase{"two_to_six_literals", mixed_lengths(200, 1500, 12), 4000}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kel::test
