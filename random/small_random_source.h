// SmallRandomSource: xoshiro256++ over four 64-bit words, seeded from 32 bytes or, by
// SplitMix64, from one 64-bit number. The state is never all zero: an all-zero seed is
// replaced by the SplitMix64 expansion of 0.
#pragma once

#include <array>
#include <cstdint>

namespace kel::random {

class SmallRandomSource {
public:
    using State = std::array<std::uint64_t, 4>;

    // s0..s3 are seed bytes 0-7, 8-15, 16-23, 24-31, little-endian; all-zero bytes give
    // from_seed64(0).
    static SmallRandomSource from_seed_bytes(const std::array<std::uint8_t, 32>& seed);
    // The four words are successive SplitMix64 outputs started from `seed`.
    static SmallRandomSource from_seed64(std::uint64_t seed);
    // A source over the given words as they are; the caller keeps them from being all zero.
    static SmallRandomSource from_state(const State& state) { return SmallRandomSource(state); }

    std::uint64_t next64() {
        std::uint64_t result = rotl64(s_[0] + s_[3], 23) + s_[0];
        std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl64(s_[3], 45);
        return result;
    }

    // The high half of one step: its bits are the better-mixed ones.
    std::uint32_t next32() { return static_cast<std::uint32_t>(next64() >> 32); }

    const State& state() const { return s_; }

private:
    explicit SmallRandomSource(const State& state) : s_(state) {}

    static constexpr std::uint64_t rotl64(std::uint64_t x, int r) { return x << r | x >> (64 - r); }

    State s_;
};

// One SplitMix64 step: advances `state` by the golden-ratio increment and mixes it.
std::uint64_t splitmix64_next(std::uint64_t& state);

} // namespace kel::random
