// The flip of one variable with every update it entails.
#pragma once

#include <cstdint>

#include "kel-algorithms/src/satisfiability/filter_sat/state.h"
#include "kel-algorithms/src/satisfiability/filter_sat/unsat_set.h"
#include "runtime/fatal.h"

namespace kel::algorithms::satisfiability::filter_sat {

namespace flip_detail {

// The flip makes v's literal true in these clauses.
KEL_COMMIT_WITH_CALLER void gain_true_literal(std::span<const ClauseIndex> clauses,
                                              rt::Vec<std::uint64_t>& true_count, UnsatSet& unsat) {
    for (ClauseIndex c : clauses)
        if (true_count[c]++ == 0) unsat.remove(c);
}

// The flip makes v's literal false in these clauses.
KEL_COMMIT_WITH_CALLER void lose_true_literal(std::span<const ClauseIndex> clauses,
                                              rt::Vec<std::uint64_t>& true_count, UnsatSet& unsat) {
    for (ClauseIndex c : clauses)
        if (true_count[c]-- == 1) unsat.add(c);
}

} // namespace flip_detail

// Negates assignment[v] and keeps true_count and `unsat` exact. The negative list is walked
// before the positive one in both directions, which decides the order of the unsatisfied list:
// when v becomes false, the clauses it satisfies are removed before those it breaks are
// appended; when v becomes true, the broken ones are appended first.
KEL_COMMIT_WITH_CALLER void flip_variable(SolverState& state, UnsatSet& unsat, std::uint64_t v) {
    using namespace flip_detail;
    rt::check_index(v, state.num_variables);
    auto negative = state.occurrences.negative(v);
    auto positive = state.occurrences.positive(v);
    if (state.assignment[v] != 0) {
        gain_true_literal(negative, state.true_count, unsat);
        lose_true_literal(positive, state.true_count, unsat);
    } else {
        lose_true_literal(negative, state.true_count, unsat);
        gain_true_literal(positive, state.true_count, unsat);
    }
    state.assignment[v] ^= 1;
}
} // namespace kel::algorithms::satisfiability::filter_sat
