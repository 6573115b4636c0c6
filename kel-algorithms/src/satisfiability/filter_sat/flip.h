// The flip of one variable with every update it entails.
#pragma once

#include <cstdint>

#include "kel-algorithms/src/satisfiability/filter_sat/state.h"
#include "kel-algorithms/src/satisfiability/filter_sat/unsat_set.h"

namespace kel::algorithms::satisfiability::filter_sat {

// Negates assignment[v] and keeps true_count and `unsat` exact. The negative list is walked
// before the positive one in both directions, which decides the order of the unsatisfied list:
// when v becomes false, the clauses it satisfies are removed before those it breaks are
// appended; when v becomes true, the broken ones are appended first.
void flip_variable(SolverState& state, UnsatSet& unsat, std::uint64_t v);

} // namespace kel::algorithms::satisfiability::filter_sat
