/*
 * Turns a challenge into the clauses and assignment a search starts from. Simplification records
 * one fixing per variable, and those fixings then decide which variables take a forced value and
 * which draw a coin. The random source is taken by reference, so coins drawn here advance it for
 * its next user.
 */
#include <kel-algorithms/src/satisfiability/filter_sat/preparation.h>

namespace kel::algorithms::satisfiability::filter_sat {

random::RandomSource solver_random_source(const challenges::satisfiability::Seed& seed) {
    std::uint64_t value = 0;
    // Byte 7 goes in first and ends in the top bits: bytes 1, 2 and six zeros give 0x0201, or 513.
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

std::optional<Prepared> prepare(const challenges::satisfiability::Challenge& challenge,
                                random::RandomSource& random) {
    auto fixed = rt::make_vec<Fixed>(challenge.num_variables, Fixed::free);
    std::optional<Simplified> simplified = simplify(challenge.clauses, fixed);
    // Leaves before any coin is drawn, so a contradiction does not advance `random`.
    if (!simplified) return std::nullopt;
    rt::Vec<std::uint8_t> assignment = initial_assignment(fixed, random);
    rt::Vec<Fixed>().swap(fixed); // released before the search state is built
    return Prepared{std::move(simplified->clauses), std::move(assignment)};
}

} // namespace kel::algorithms::satisfiability::filter_sat
