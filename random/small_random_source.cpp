/*
 * Expands a seed into the generator's four state words, either by reading 32 bytes directly or by
 * stepping a 64-bit mixer four times. The byte path hands an all-zero seed to the mixer path.
 */
#include <random/small_random_source.h>

namespace kel::random {
namespace {

constexpr std::uint64_t golden_gamma = 0x9e3779b97f4a7c15;
constexpr std::uint64_t mix_multiplier1 = 0xbf58476d1ce4e5b9;
constexpr std::uint64_t mix_multiplier2 = 0x94d049bb133111eb;

// Starts at the last byte so that bytes[0] ends up lowest on any host: 01 02 and six zeros give
// 0x0201.
std::uint64_t load_le64(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | bytes[i];
    return value;
}

} // namespace

std::uint64_t splitmix64_next(std::uint64_t& state) {
    // The increment is odd, so the state passes through all 2^64 values before repeating; the
    // mixing below never feeds back into it.
    state += golden_gamma;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * mix_multiplier1;
    z = (z ^ (z >> 27)) * mix_multiplier2;
    return z ^ (z >> 31);
}

SmallRandomSource SmallRandomSource::from_seed_bytes(const std::array<std::uint8_t, 32>& seed) {
    State state;
    bool all_zero = true;
    for (std::size_t i = 0; i < state.size(); ++i) {
        state[i] = load_le64(seed.data() + 8 * i);
        all_zero = all_zero && state[i] == 0;
    }
    // xoshiro has a fixed point at zero; such a seed would yield zeros forever.
    if (all_zero) return from_seed64(0);
    return SmallRandomSource(state);
}

SmallRandomSource SmallRandomSource::from_seed64(std::uint64_t seed) {
    State state;
    // Each call advances the local seed. The mixing is one-to-one and the four states differ, so
    // at most one word can be zero.
    for (auto& word : state)
        word = splitmix64_next(seed);
    return SmallRandomSource(state);
}

} // namespace kel::random
