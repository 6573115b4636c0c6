// generate_instance: the challenge that a seed and a track determine, literal for literal.
#pragma once

#include "challenges/satisfiability/challenge.h"

namespace kel::challenges::satisfiability {

// Ends abnormally (a fatal error) for a track whose variable count gives no range
// (v <= 0 or v = 2^31 - 1 for v the signed low 32 bits) or whose table is too large.
GeneratedChallenge generate_instance(const Seed& seed, const Track& track);

} // namespace kel::challenges::satisfiability
