// seeded_hasher: the four keys of a keyed hash function, derived from a 32-byte seed so that
// hash tables built from the same seed hash alike in every run.
#pragma once

#include <array>
#include <cstdint>

namespace kel::algorithms {

struct SeededHashState {
    std::array<std::uint64_t, 4> keys{};

    friend bool operator==(const SeededHashState&, const SeededHashState&) = default;
};

// Key i is seed bytes 8i..8i+7 read big-endian, XOR a fixed constant. Allocates nothing.
SeededHashState seeded_hasher(const std::array<std::uint8_t, 32>& seed);

} // namespace kel::algorithms
