// Seeds on the command line: 64 hex digits, byte 0 first, and the seed of each bench nonce.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <challenges/satisfiability/challenge.h>

namespace kel::host {

using Seed = challenges::satisfiability::Seed;

// The seed that `text` spells (exactly 64 hex digits, either case), or nullopt.
std::optional<Seed> parse_seed(std::string_view text);

// 64 lower-case hex digits, byte 0 first.
std::string format_seed(const Seed& seed);

// The seed of bench nonce `nonce`: the base seed with its last 8 bytes (24 to 31) XORed with
// the nonce in little-endian order. Nonce 0 gives the base seed itself.
Seed nonce_seed(const Seed& base, std::uint64_t nonce);

} // namespace kel::host
