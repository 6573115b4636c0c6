// The formulas that tests and benchmarks share: the worked example and its solution, the
// unsatisfiable pair, and random 3-clause formulas, plain or with a planted solution.
//
// Random formulas draw from the project's own RandomSource, whose words are the same on every
// platform and standard library, so a seed names the same formula everywhere.
#pragma once

#include <cstdint>

#include <tests/support/module_host.h>

namespace kel::test {

// The ten clauses generated from 32 zero seed bytes for 10 variables at 1000 per mille.
Clauses worked_example();
// The solver's second report on the worked example (its first is all false).
Assignment worked_solution();

// Two variables; every assignment leaves a clause unsatisfied.
Clauses unsatisfiable_pair();

// `num_clauses` clauses of three distinct variables out of `num_variables` (at least 3), each
// literal positive with probability `positive`; the same arguments give the same formula.
Clauses random_formula(std::uint64_t num_variables, std::uint64_t num_clauses, std::uint64_t seed,
                       double positive = 0.5);

// A random formula as above (literals positive with probability 0.55) keeping only clauses
// that `planted`, a random assignment drawn first, satisfies.
Clauses planted_formula(std::uint64_t num_variables, std::uint64_t num_clauses, std::uint64_t seed,
                        Assignment& planted);

} // namespace kel::test
