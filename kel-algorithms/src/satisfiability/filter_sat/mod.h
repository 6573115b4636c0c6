// The filter solver: reports the all-false assignment, skips formulas whose literal signs are
// nearly balanced, then simplifies by unit propagation and runs a WalkSAT-style search.
#pragma once

#include <challenges/satisfiability/challenge.h>
#include <kel-algorithms/src/hyperparameters/hyperparameters.h>
#include <kel-algorithms/src/satisfiability/filter_sat/report.h>

namespace kel::algorithms::satisfiability::filter_sat {

using challenges::satisfiability::Challenge;

// What a solver answers the entry glue: success, or an error whose static message the glue
// returns to the host as the call's error object. It is a solver's refusal of a call it cannot
// run at all, distinct from a fatal error (a broken invariant, contained by the glue) and from
// finding no assignment (no second report). This solver runs every call: it always succeeds.
struct Status {
    const char* error = nullptr;
    bool ok() const { return error == nullptr; }
};

// The balance below which a formula is not attempted: the float with bits 0x3CB693D4.
inline constexpr std::uint32_t balance_threshold_bits = 0x3CB693D4;
float balance_threshold();

// |sum of +1 for each positive literal, -1 otherwise| / clause count, in single precision
// and in clause order; NaN for no clauses.
float literal_balance(const challenges::satisfiability::ClauseList& clauses);

// Writes the solver's one-line help text to standard output.
void help();

Status solve_challenge(const Challenge& challenge, const SaveSolution& save_solution,
                       const HyperParameters* hyperparameters);

} // namespace kel::algorithms::satisfiability::filter_sat
