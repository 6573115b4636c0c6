/*
 * Runs one challenge in stages: it reports an all-false assignment, measures how far the literal
 * signs lean one way, and then prepares the clauses and searches. A low balance or a contradiction
 * ends the run early with success. One random source, seeded from the challenge, serves
 * preparation first and the search after it, so the order of draws affects the result.
 */
#include <kel-algorithms/src/satisfiability/filter_sat/mod.h>

#include <bit>
#include <cmath>

#include <kel-algorithms/src/satisfiability/filter_sat/observer.h>
#include <kel-algorithms/src/satisfiability/filter_sat/preparation.h>
#include <kel-algorithms/src/satisfiability/filter_sat/solver.h>
#include <runtime/output/stdout_writer.h>

namespace kel::algorithms::satisfiability::filter_sat {

void help() {
    rt::write_stdout("No help information available.\n");
}

float balance_threshold() {
    return std::bit_cast<float>(balance_threshold_bits);
}

float literal_balance(const challenges::satisfiability::ClauseList& clauses) {
    float sum = 0.0f;
    // Signs cancel across the whole list: (1, 2, -3) and (-1, 2, 3) sum to 2, which over two
    // clauses gives 1.0.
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

// Builds the search state with indices of type Index and runs the search.
template <class Index>
void search_with(Prepared prepared, random::RandomSource& random, const SaveSolution& save_solution,
                 std::uint64_t flip_limit) {
    Solver<Index> solver(std::move(prepared.clauses), std::move(prepared.assignment));
    // Observed before the search starts changing the assignment.
    KEL_OBSERVE(initial_assignment(solver.assignment));
#if KEL_SOLVER_OBSERVER
    for (Index c : solver.unsatisfied())
        KEL_OBSERVE(initially_unsatisfied(c));
#endif
    solver.search(random, save_solution, flip_limit);
}

} // namespace

Status solve_challenge(const Challenge& challenge, const SaveSolution& save_solution,
                       const HyperParameters* /*hyperparameters: no key is read*/) {
    // Comes before both early returns, so even those runs have reported an assignment.
    report_all_false(challenge, save_solution);
    if (literal_balance(challenge.clauses) < balance_threshold()) return {};
    random::RandomSource random = solver_random_source(challenge.seed);
    std::optional<Prepared> prepared = prepare(challenge, random);
    if (!prepared) return {}; // a contradiction: nothing more to report
    const ClauseSet& clauses = prepared->clauses;
    std::uint64_t flip_limit = max_flips(challenge.num_variables);
    // The sizes are read before the move hands the clauses over; narrow indices are used only when
    // both counts fit.
    if (fits_32bit_indices(clauses.size(), clauses.literals.size()))
        search_with<std::uint32_t>(std::move(*prepared), random, save_solution, flip_limit);
    else
        search_with<std::uint64_t>(std::move(*prepared), random, save_solution, flip_limit);
    return {};
}

} // namespace kel::algorithms::satisfiability::filter_sat
