// The text form of a Track, used by the host tools:
// "num_variables=N,clauses_to_variables_permille=P" (either order, both keys required).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <challenges/satisfiability/challenge.h>

namespace kel::challenges::satisfiability {

// The track, or nullopt with `error` naming the offending key or value; every error message
// contains "a string of the form 'key=value,key=value'".
std::optional<Track> parse_track(std::string_view text, std::string* error);

std::string format_track(const Track& track);

// The most variables a track can have: literals are signed 32-bit and the generator's range
// of variables ends below 2^31 - 1.
constexpr std::uint64_t track_variables_max = (std::uint64_t{1} << 31) - 2;
// No process can hold more than this (the 47-bit user address space of 64-bit Linux).
constexpr std::uint64_t track_bytes_max = std::uint64_t{1} << 47;

// The bytes of the tables that generate_instance holds at once for `track` (values, signs,
// literals and clause headers), saturated to 64 bits.
std::uint64_t generator_table_bytes(const Track& track);

// parse_track for a track that is to be generated: also rejects one whose variables no
// 32-bit literal can name or whose tables could not exist in any process (more than
// track_bytes_max), naming the count and the size it would need.
std::optional<Track> parse_track_to_generate(std::string_view text, std::string* error);

} // namespace kel::challenges::satisfiability
