#include "kel-algorithms/src/satisfiability/filter_sat/preparation.h"

namespace kel::algorithms::satisfiability::filter_sat {
namespace {

std::uint64_t list_of(Literal x) {
    return 2 * variable_of(x) + (x > 0 ? 1 : 0);
}

// Counting sort of every literal occurrence by (variable, sign); clause indices come out
// ascending within each list because the clauses are visited in order.
Occurrences build_occurrences(const ClauseSet& clauses, std::uint64_t num_variables) {
    Occurrences occ{rt::make_vec<std::uint64_t>(2 * num_variables + 1, 0),
                    rt::make_vec<ClauseIndex>(clauses.literals.size(), 0)};
    // First starts[l + 1] counts list l; after the prefix sum starts[l] is where list l begins.
    for (Literal x : clauses.literals)
        ++occ.starts[list_of(x) + 1];
    for (std::uint64_t l = 1; l < occ.starts.size(); ++l)
        occ.starts[l] += occ.starts[l - 1];
    // Filling advances starts[l] to the end of list l, the beginning of list l + 1; shifting
    // by one entry restores the beginnings.
    for (ClauseIndex c = 0; c < clauses.size(); ++c)
        for (Literal x : clauses[c])
            occ.clauses[occ.starts[list_of(x)]++] = c;
    for (std::uint64_t l = occ.starts.size() - 1; l > 0; --l)
        occ.starts[l] = occ.starts[l - 1];
    occ.starts[0] = 0;
    return occ;
}

rt::Vec<std::uint64_t> count_true_literals(const SolverState& state) {
    auto counts = rt::make_vec<std::uint64_t>(state.clauses.size(), 0);
    for (ClauseIndex c = 0; c < state.clauses.size(); ++c)
        for (Literal x : state.clauses[c])
            counts[c] += state.is_true(x) ? 1 : 0;
    return counts;
}

} // namespace

random::RandomSource solver_random_source(const challenges::satisfiability::Seed& seed) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | seed[static_cast<std::size_t>(i)];
    return random::RandomSource::from_seed64(value);
}

rt::Vec<std::uint8_t> initial_assignment(const FixedValues& fixed, random::RandomSource& random) {
    auto assignment = rt::make_vec<std::uint8_t>(fixed.size(), 0);
    for (std::uint64_t v = 0; v < fixed.size(); ++v) {
        switch (fixed[v]) {
        case Fixed::to_true:
            assignment[v] = 1;
            break;
        case Fixed::to_false:
            assignment[v] = 0;
            break;
        case Fixed::free:
            assignment[v] = random.coin() ? 1 : 0;
            break;
        }
    }
    return assignment;
}

SolverState index_state(ClauseSet clauses, rt::Vec<std::uint8_t> assignment) {
    SolverState state;
    state.num_variables = assignment.size();
    state.occurrences = build_occurrences(clauses, state.num_variables);
    state.clauses = std::move(clauses);
    state.assignment = std::move(assignment);
    state.true_count = count_true_literals(state);
    return state;
}

std::optional<SolverState> prepare(const challenges::satisfiability::Challenge& challenge,
                                   random::RandomSource& random) {
    auto fixed = rt::make_vec<Fixed>(challenge.num_variables, Fixed::free);
    std::optional<Simplified> simplified = simplify(challenge.clauses, fixed);
    if (!simplified) return std::nullopt;
    rt::Vec<std::uint8_t> assignment = initial_assignment(fixed, random);
    return index_state(std::move(simplified->clauses), std::move(assignment));
}

} // namespace kel::algorithms::satisfiability::filter_sat
