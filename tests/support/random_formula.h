// Uniform random 3-clause formulas whose literals are positive with probability `positive`,
// from a fixed seed: with a bias the literal-balance filter lets them through, so the search
// runs.
#pragma once

#include <random>

#include "tests/support/module_host.h"

namespace kel::test {

inline Clauses random_formula(std::uint32_t variables, std::uint32_t clauses, double positive,
                              std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<std::int32_t> variable(1, static_cast<std::int32_t>(variables));
    std::bernoulli_distribution sign(positive);
    Clauses formula(clauses);
    for (auto& clause : formula)
        for (int k = 0; k < 3; ++k)
            clause.push_back(sign(rng) ? variable(rng) : -variable(rng));
    return formula;
}

} // namespace kel::test
