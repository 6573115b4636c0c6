#include <kel-algorithms/src/seeded_hasher.h>

namespace kel::algorithms {
namespace {

// Hexadecimal words 5 to 8 of the fractional part of pi: constants with no structure of
// their own, so an all-zero seed still gives well-mixed keys.
constexpr std::array<std::uint64_t, 4> pi_words = {0x452821e638d01377, 0xbe5466cf34e90c6c,
                                                   0xc0ac29b7c97c50dd, 0x3f84d5b5b5470917};

std::uint64_t load_be64(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = value << 8 | bytes[i];
    return value;
}

} // namespace

SeededHashState seeded_hasher(const std::array<std::uint8_t, 32>& seed) {
    SeededHashState state;
    for (std::size_t i = 0; i < state.keys.size(); ++i)
        state.keys[i] = load_be64(seed.data() + 8 * i) ^ pi_words[i];
    return state;
}

} // namespace kel::algorithms
