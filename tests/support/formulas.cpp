/*
 * Supplies fixed clause lists and seeded random three-literal formulas. The random ones take each
 * word from one ClauseDraw in a fixed order, so an added, dropped or reordered draw changes every
 * formula that a seed names.
 */
#include <tests/support/formulas.h>

#include <cmath>

#include <random/random_source.h>

namespace kel::test {
namespace {

// Draws the literals of random clauses: distinct variables within a clause, signs by a fixed
// probability.
class ClauseDraw {
public:
    // The threshold is the probability times 2^32: 0.5 gives 2147483648. A probability of 1 gives
    // 2^32 itself, above every 32-bit word, hence the 64-bit field.
    ClauseDraw(std::uint64_t num_variables, std::uint64_t seed, double positive)
        : random_(random::RandomSource::from_seed64(seed)),
          num_variables_(static_cast<std::uint32_t>(num_variables)),
          positive_below_(static_cast<std::uint64_t>(std::ldexp(positive, 32))) {}

    std::vector<std::int32_t> clause() {
        std::vector<std::int32_t> c;
        while (c.size() < 3) {
            auto v = static_cast<std::int32_t>(random_.below(num_variables_)) + 1;
            bool repeated = false;
            for (auto x : c)
                repeated |= x == v || x == -v;
            // A repeated variable is redrawn before any sign is drawn for it. With fewer than
            // three variables the loop would not end.
            if (repeated) continue;
            c.push_back(random_.next32() < positive_below_ ? v : -v);
        }
        return c;
    }

    bool coin() { return random_.coin(); }

private:
    random::RandomSource random_;
    std::uint32_t num_variables_;
    std::uint64_t positive_below_; // a word below this makes a positive literal
};

} // namespace

Clauses worked_example() {
    return {{2, -8, 9}, {10, -10, -9}, {-3, 10, 2}, {-7, -9, -4}, {8, 1, -9},
            {3, 2, -4}, {-4, -8, -6},  {-4, -4, 8}, {10, 6, 4},   {9, -1, -7}};
}

// Entry v - 1 holds variable v: the second entry, 1, makes literal 2 true and with it the clause
// {2, -8, 9}.
Assignment worked_solution() {
    return {0, 1, 1, 0, 1, 0, 1, 0, 0, 1};
}

// The four sign patterns each rule out one of the four assignments; {1, 2} stands twice.
Clauses unsatisfiable_pair() {
    return {{1, 2}, {1, 2}, {-1, -2}, {1, -2}, {-1, 2}};
}

Clauses random_formula(std::uint64_t num_variables, std::uint64_t num_clauses, std::uint64_t seed,
                       double positive) {
    ClauseDraw draw(num_variables, seed, positive);
    Clauses clauses(num_clauses);
    for (auto& clause : clauses)
        clause = draw.clause();
    return clauses;
}

Clauses planted_formula(std::uint64_t num_variables, std::uint64_t num_clauses, std::uint64_t seed,
                        Assignment& planted) {
    ClauseDraw draw(num_variables, seed, 0.55);
    planted.assign(num_variables, 0);
    for (auto& value : planted)
        value = draw.coin() ? 1 : 0;
    Clauses clauses;
    while (clauses.size() < num_clauses) {
        std::vector<std::int32_t> clause = draw.clause();
        // Rejected clauses have still consumed their draws; the loop counts only the kept ones.
        if (satisfies({clause}, planted)) clauses.push_back(std::move(clause));
    }
    return clauses;
}

} // namespace kel::test
