// generate_instance: the challenge that a seed and a track determine, literal for literal.
#pragma once

#include <cstdint>

#include <challenges/satisfiability/challenge.h>

namespace kel::challenges::satisfiability {

// Ends abnormally (a fatal error) for a track whose variable count gives no range
// (v <= 0 or v = 2^31 - 1 for v the signed low 32 bits) or whose table is too large.
GeneratedChallenge generate_instance(const Seed& seed, const Track& track);

// The number of clauses that generate_instance builds for `track`: num_variables times the
// permille, divided by 1000, in double precision (product first), rounded down and saturated
// to 64 bits.
std::uint64_t clause_count(const Track& track);

} // namespace kel::challenges::satisfiability
