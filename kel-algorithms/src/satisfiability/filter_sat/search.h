// The local search: each step repairs the unsatisfied clause at position 0 by flipping the
// variable that breaks the fewest satisfied clauses, or, when every choice breaks some, a random
// one of the clause on a fair coin.
#pragma once

#include <cstdint>

#include "kel-algorithms/src/satisfiability/filter_sat/report.h"
#include "kel-algorithms/src/satisfiability/filter_sat/state.h"
#include "kel-algorithms/src/satisfiability/filter_sat/unsat_set.h"
#include "random/random_source.h"

namespace kel::algorithms::satisfiability::filter_sat {

// The number of clauses that flipping v would leave without a true literal, counted in list
// order and abandoned as soon as it exceeds `limit` (the result is then limit + 1).
KEL_COMMIT_WITH_CALLER std::uint64_t break_count(const SolverState& state, std::uint64_t v,
                                                 std::uint64_t limit) {
    // The clauses in which v's literal is true now.
    auto clauses = state.occurrences.list(v, state.assignment[v] != 0);
    const std::uint64_t* true_count = state.true_count.data();
    std::uint64_t count = 0;
    for (ClauseIndex c : clauses)
        if (true_count[c] == 1 && ++count > limit) break;
    return count;
}

class Search {
public:
    Search(SolverState& state, UnsatSet& unsat, random::RandomSource& random);

    // One repair of the clause at position 0 of the unsatisfied list, which must not be empty.
    // Returns the variable flipped.
    std::uint64_t step();

private:
    // Fills best_vars_ with the variables of `clause` that share the smallest break count, in
    // clause order, and returns that count.
    std::uint64_t collect_candidates(std::span<const Literal> clause);
    std::uint64_t choose_variable(std::span<const Literal> clause, std::uint64_t min_break);

    SolverState& state_;
    UnsatSet& unsat_;
    random::RandomSource& random_;
    rt::Vec<std::uint64_t> best_vars_; // one buffer for every step, room for the longest clause
};

// 25 flips per variable.
std::uint64_t max_flips(std::uint64_t num_variables);

struct SearchOutcome {
    std::uint64_t flips = 0;
    bool solved = false; // the final assignment was reported
};

// Steps until no clause is unsatisfied, then reports the assignment; ends without a report
// when the flip count reaches `flip_limit` (tested before emptiness, so a last permitted flip
// that satisfies everything is not reported). A state without variables is not searched.
SearchOutcome run_search(SolverState& state, UnsatSet& unsat, random::RandomSource& random,
                         const SaveSolution& save_solution, std::uint64_t flip_limit);

} // namespace kel::algorithms::satisfiability::filter_sat
