// Generated challenges for the host: the generator of the plain library behind a call that
// turns its fatal errors into messages.
#pragma once

#include <optional>
#include <string>

#include "challenges/satisfiability/challenge.h"
#include "host/formula.h"
#include "host/seed.h"

namespace kel::host {

using Track = challenges::satisfiability::Track;

// The challenge that `seed` and `track` determine, or nullopt with `error` set when the
// generator rejects the track (its own report is on standard error by then).
std::optional<Formula> generate_formula(const Seed& seed, const Track& track, std::string* error);

} // namespace kel::host
