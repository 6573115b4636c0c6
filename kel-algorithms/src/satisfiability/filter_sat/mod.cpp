#include "kel-algorithms/src/satisfiability/filter_sat/mod.h"

#include <bit>
#include <cmath>

#include "kel-algorithms/src/satisfiability/filter_sat/observer.h"
#include "kel-algorithms/src/satisfiability/filter_sat/preparation.h"
#include "kel-algorithms/src/satisfiability/filter_sat/search.h"
#include "kel-algorithms/src/satisfiability/filter_sat/unsat_set.h"
#include "runtime/stdout_writer.h"

namespace kel::algorithms::satisfiability::filter_sat {

void help() {
    rt::write_stdout("No help information available.\n");
}

float balance_threshold() {
    return std::bit_cast<float>(balance_threshold_bits);
}

float literal_balance(const challenges::satisfiability::ClauseList& clauses) {
    float sum = 0.0f;
    for (auto clause : clauses)
        for (auto literal : clause)
            sum += literal > 0 ? 1.0f : -1.0f;
    return std::fabs(sum) / static_cast<float>(clauses.size());
}

namespace {

// The first report: every variable false. An impossible size is a fatal error raised before
// anything is reported.
void report_all_false(const Challenge& challenge, const SaveSolution& save_solution) {
    Solution all_false{rt::make_vec<std::uint8_t>(challenge.num_variables, 0)};
    save_solution(all_false);
}

} // namespace

Status solve_challenge(const Challenge& challenge, const SaveSolution& save_solution,
                       const HyperParameters* /*hyperparameters: no key is read*/) {
    report_all_false(challenge, save_solution);
    if (literal_balance(challenge.clauses) < balance_threshold()) return {};
    random::RandomSource random = solver_random_source(challenge.seed);
    std::optional<SolverState> state = prepare(challenge, random);
    if (!state) return {}; // a contradiction: nothing more to report
    KEL_OBSERVE(initial_assignment(state->assignment));
    UnsatSet unsat(state->true_count);
#if KEL_SOLVER_OBSERVER
    for (ClauseIndex c : unsat.clauses())
        KEL_OBSERVE(initially_unsatisfied(c));
#endif
    run_search(*state, unsat, random, save_solution, max_flips(challenge.num_variables));
    return {};
}

} // namespace kel::algorithms::satisfiability::filter_sat
