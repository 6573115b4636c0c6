/*
 * Repairs unsatisfied clauses one flip at a time until none is left or the flip limit is met. Each
 * step scores the front clause's variables by break count, picks one, and flips it through the
 * shared state and unsatisfied list, which the loop then tests again.
 */
#include "kel-algorithms/src/satisfiability/filter_sat/search.h"

#include "kel-algorithms/src/satisfiability/filter_sat/flip.h"
#include "kel-algorithms/src/satisfiability/filter_sat/observer.h"

namespace kel::algorithms::satisfiability::filter_sat {

Search::Search(SolverState& state, UnsatSet& unsat, random::RandomSource& random)
    : state_(state), unsat_(unsat), random_(random),
      best_vars_(rt::make_reserved<std::uint64_t>(state.clauses.longest_clause())) {}

KEL_HOT_INLINE std::uint64_t Search::collect_candidates(std::span<const Literal> clause) {
    best_vars_.clear();
    // Each count is cut off one past the minimum so far, which is enough to reject it. Counts 2,
    // 1, 1, 3 keep the first variable, replace it with the second, add the third and skip the
    // last.
    std::uint64_t min_break = state_.clauses.size();
    for (Literal x : clause) {
        std::uint64_t v = variable_of(x);
        std::uint64_t breaks = break_count(state_, v, min_break);
        if (breaks < min_break) {
            best_vars_.clear();
            min_break = breaks;
        }
        if (breaks == min_break) best_vars_.push_back(v);
    }
    return min_break;
}

KEL_HOT_INLINE std::uint64_t Search::choose_variable(std::span<const Literal> clause,
                                                     std::uint64_t min_break) {
    auto best_count = static_cast<std::uint32_t>(best_vars_.size());
    // A single candidate that breaks nothing is taken without a draw; adding one would change the
    // random sequence of later steps.
    if (min_break == 0)
        return best_count == 1 ? best_vars_[0] : best_vars_[random_.below(best_count)];
    if (random_.coin())
        return variable_of(clause[random_.below(static_cast<std::uint32_t>(clause.size()))]);
    return best_vars_[random_.below(best_count)];
}

std::uint64_t Search::step() {
    // Every literal here is false, so flipping any variable of the clause satisfies it.
    std::span<const Literal> clause = state_.clauses[unsat_.front()];
    std::uint64_t min_break = collect_candidates(clause);
    std::uint64_t v = choose_variable(clause, min_break);
    flip_variable(state_, unsat_, v);
    return v;
}

std::uint64_t max_flips(std::uint64_t num_variables) {
    return 25 * num_variables;
}

SearchOutcome run_search(SolverState& state, UnsatSet& unsat, random::RandomSource& random,
                         const SaveSolution& save_solution, std::uint64_t flip_limit) {
    SearchOutcome outcome;
    // Comes before the emptiness test, so no variables means no report and an unsolved outcome.
    if (state.num_variables == 0) return outcome;
    if (!unsat.empty()) {
        Search search(state, unsat, random);
        do {
            std::uint64_t v = search.step();
            KEL_OBSERVE(flipped(v));
            (void)v;
            if (++outcome.flips == flip_limit) return outcome;
        } while (!unsat.empty());
    }
    report_assignment(state.assignment, save_solution);
    outcome.solved = true;
    return outcome;
}

} // namespace kel::algorithms::satisfiability::filter_sat
