/*
 * Flips one variable and walks its two occurrence lists, so that the per-clause counts of true
 * literals and the set of unsatisfied clauses stay in step with the assignment.
 */
#include "kel-algorithms/src/satisfiability/filter_sat/flip.h"

#include "runtime/fatal.h"

namespace kel::algorithms::satisfiability::filter_sat {
namespace {

// The flip makes v's literal true in these clauses.
void gain_true_literal(std::span<const ClauseIndex> clauses, rt::Vec<std::uint64_t>& true_count,
                       UnsatSet& unsat) {
    for (ClauseIndex c : clauses)
        if (true_count[c]++ == 0) unsat.remove(c);
}

// The flip makes v's literal false in these clauses.
void lose_true_literal(std::span<const ClauseIndex> clauses, rt::Vec<std::uint64_t>& true_count,
                       UnsatSet& unsat) {
    // A count of 2 drops to 1 and the clause stays satisfied; only a drop from 1 to 0 adds it to
    // the set.
    for (ClauseIndex c : clauses)
        if (true_count[c]-- == 1) unsat.add(c);
}

} // namespace

void flip_variable(SolverState& state, UnsatSet& unsat, std::uint64_t v) {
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
    // Toggled last, since the branch above needs the old value; the XOR keeps an entry of 0 or 1
    // in that range.
    state.assignment[v] ^= 1;
}

} // namespace kel::algorithms::satisfiability::filter_sat
