// The text form of a Track, used by the host tools:
// "num_variables=N,clauses_to_variables_permille=P" (either order, both keys required).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "challenges/satisfiability/challenge.h"

namespace kel::challenges::satisfiability {

// The track, or nullopt with `error` naming the offending key or value; every error message
// contains "a string of the form 'key=value,key=value'".
std::optional<Track> parse_track(std::string_view text, std::string* error);

std::string format_track(const Track& track);

} // namespace kel::challenges::satisfiability
