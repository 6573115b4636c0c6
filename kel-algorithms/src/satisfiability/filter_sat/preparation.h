// Preparation: from a challenge to the state the search starts from.
#pragma once

#include <optional>

#include <challenges/satisfiability/challenge.h>
#include <kel-algorithms/src/satisfiability/filter_sat/simplify.h>
#include <random/random_source.h>

namespace kel::algorithms::satisfiability::filter_sat {

// The solver's random source: from_seed64 of seed bytes 0..7 read little-endian. The rest of
// the seed is not used.
random::RandomSource solver_random_source(const challenges::satisfiability::Seed& seed);

// The initial assignment: a fixed variable takes its value, every free one draws one coin, in
// increasing variable order.
rt::Vec<std::uint8_t> initial_assignment(const FixedValues& fixed, random::RandomSource& random);

// What the search starts from: the simplified clauses and the initial assignment.
struct Prepared {
    ClauseSet clauses;
    rt::Vec<std::uint8_t> assignment; // one entry per variable, 0 or 1
};

// Simplifies the challenge's formula and draws the initial assignment from `random`. Nothing
// when the simplification meets a contradiction.
std::optional<Prepared> prepare(const challenges::satisfiability::Challenge& challenge,
                                random::RandomSource& random);

} // namespace kel::algorithms::satisfiability::filter_sat
