// RandomSource: the keystream of ChaCha with 12 rounds (the original variant: 64-bit block
// counter, 64-bit stream number), read as little-endian 32-bit words and buffered four blocks
// at a time. Every value is bit-exact across builds and platforms.
#pragma once

#include <array>
#include <cstdint>

namespace kel::random {

class RandomSource {
public:
    static constexpr std::uint32_t buffer_words = 64; // four 16-word blocks

    // Key word i is seed bytes 4i..4i+3, little-endian; counter 0, stream 0.
    static RandomSource from_seed_bytes(const std::array<std::uint8_t, 32>& seed);
    // Key words are eight successive PCG32 outputs started from state `seed`.
    static RandomSource from_seed64(std::uint64_t seed);

    std::uint32_t next32() {
        if (index_ >= buffer_words) [[unlikely]]
            refill(0);
        return buffer_[index_++];
    }

    // The next two words of the stream, the first as the low half, also across a refill.
    std::uint64_t next64() {
        if (index_ <= buffer_words - 2) [[likely]] {
            std::uint64_t value = buffer_[index_] | std::uint64_t{buffer_[index_ + 1]} << 32;
            index_ += 2;
            return value;
        }
        return next64_across_refill();
    }

    // Uniform in [0, n); a fatal error for n = 0. Each attempt takes one word: the product
    // n * w is accepted when its low half lies in the zone, a multiple of n below 2^32.
    std::uint32_t below(std::uint32_t n) {
        if (n == 0) [[unlikely]]
            empty_range();
        std::uint32_t zone = (n << __builtin_clz(n)) - 1;
        for (;;) {
            std::uint64_t m = std::uint64_t{n} * next32();
            if (static_cast<std::uint32_t>(m) <= zone) return static_cast<std::uint32_t>(m >> 32);
        }
    }

    // True when the next 64-bit value is below 2^63; takes two words.
    bool coin() { return next64() < (std::uint64_t{1} << 63); }

private:
    RandomSource() = default;
    [[noreturn]] static void empty_range();
    void refill(std::uint32_t next_index);
    std::uint64_t next64_across_refill();

    std::array<std::uint32_t, 8> key_{};
    std::uint64_t counter_ = 0;
    std::array<std::uint32_t, 2> stream_{};
    std::array<std::uint32_t, buffer_words> buffer_{};
    std::uint32_t index_ = buffer_words;
};

// The 12-round block function for block number `block`: the 16 output words.
std::array<std::uint32_t, 16> chacha12_block(const std::array<std::uint32_t, 8>& key,
                                             std::uint64_t block,
                                             const std::array<std::uint32_t, 2>& stream);
// The same core with any even number of rounds (20 for the published test vectors).
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 8>& key,
                                           std::uint64_t block,
                                           const std::array<std::uint32_t, 2>& stream, int rounds);

// One PCG32 step (the LCG advance, then the xorshift and random rotation of the new state).
std::uint32_t pcg32_next(std::uint64_t& state);

} // namespace kel::random
