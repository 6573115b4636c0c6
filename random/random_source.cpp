/*
 * Produces a reproducible stream of random words with the ChaCha block function at 12 rounds. A
 * 32-byte seed is used directly as the key, while a 64-bit seed is stretched to a key by a PCG32
 * generator. Each refill computes four consecutive blocks into the buffer and moves the block
 * counter past them, so the output depends only on key, stream and position. Changing a constant,
 * the word order or the counter steps changes the numbers that existing seeds give.
 */
#include <random/random_source.h>

#include <bit>

#include <runtime/fatal/fatal.h>

namespace kel::random {
namespace {

constexpr std::uint32_t sigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
constexpr int rounds12 = 12;
// Also the lane count of the vectors. The shuffle in rotl_lanes<16> lists indices for exactly four
// lanes, and the buffer's last index, 63, matches 4 blocks of 16 words.
constexpr int blocks_per_refill = 4;

// The 16 input words of one block.
struct State {
    std::uint32_t w[16];
};

inline State input_state(const std::array<std::uint32_t, 8>& key, std::uint64_t block,
                         const std::array<std::uint32_t, 2>& stream) {
    State s;
    for (int i = 0; i < 4; ++i)
        s.w[i] = sigma[i];
    for (int i = 0; i < 8; ++i)
        s.w[4 + i] = key[i];
    // The 64-bit block number goes in low word first: block 2^32 gives w[12] = 0 and w[13] = 1.
    s.w[12] = static_cast<std::uint32_t>(block);
    s.w[13] = static_cast<std::uint32_t>(block >> 32);
    s.w[14] = stream[0];
    s.w[15] = stream[1];
    return s;
}

// Four blocks side by side: lane j of every word belongs to block counter + j, so each step of
// a quarter-round is one 4-wide vector operation (SSE2 on x86-64) instead of four scalar ones.
using Lanes = std::uint32_t __attribute__((vector_size(blocks_per_refill * sizeof(std::uint32_t))));
using LaneState = Lanes[16];

// r must lie in 1..31, since a shift by 32 is undefined.
template <int r>
inline Lanes rotl_lanes(Lanes x) {
    return x << r | x >> (32 - r);
}

// Rotation by 16 swaps the halves of each word: one 16-bit shuffle, no shifts.
using HalfLanes = std::uint16_t __attribute__((vector_size(sizeof(Lanes))));

template <>
inline Lanes rotl_lanes<16>(Lanes x) {
    auto halves = std::bit_cast<HalfLanes>(x);
    return std::bit_cast<Lanes>(__builtin_shufflevector(halves, halves, 1, 0, 3, 2, 5, 4, 7, 6));
}

inline void quarter_round(Lanes& a, Lanes& b, Lanes& c, Lanes& d) {
    a += b;
    d = rotl_lanes<16>(d ^ a);
    c += d;
    b = rotl_lanes<12>(b ^ c);
    a += b;
    d = rotl_lanes<8>(d ^ a);
    c += d;
    b = rotl_lanes<7>(b ^ c);
}

// Each pass does two rounds, first the columns and then the diagonals of the 4x4 state, so 12
// rounds take 6 passes and an odd count is rounded up.
inline void double_rounds(LaneState& x, int rounds) {
    for (int r = 0; r < rounds; r += 2) {
        quarter_round(x[0], x[4], x[8], x[12]);
        quarter_round(x[1], x[5], x[9], x[13]);
        quarter_round(x[2], x[6], x[10], x[14]);
        quarter_round(x[3], x[7], x[11], x[15]);
        quarter_round(x[0], x[5], x[10], x[15]);
        quarter_round(x[1], x[6], x[11], x[12]);
        quarter_round(x[2], x[7], x[8], x[13]);
        quarter_round(x[3], x[4], x[9], x[14]);
    }
}

// Computes blocks counter .. counter+3 into out[0..63], block j at words 16j..16j+15.
void four_blocks(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                 const std::array<std::uint32_t, 2>& stream, int rounds, std::uint32_t* out) {
    State in = input_state(key, counter, stream);
    LaneState input, x;
    for (int i = 0; i < 16; ++i)
        input[i] = Lanes{} + in.w[i];
    for (int j = 0; j < blocks_per_refill; ++j) {
        // Adding in 64 bits carries into word 13 for each lane: from counter 0xFFFFFFFF, lane 0
        // has words 0xFFFFFFFF and 0, lane 1 has 0 and 1.
        std::uint64_t block = counter + static_cast<std::uint64_t>(j);
        input[12][j] = static_cast<std::uint32_t>(block);
        input[13][j] = static_cast<std::uint32_t>(block >> 32);
    }
    for (int i = 0; i < 16; ++i)
        x[i] = input[i];
    double_rounds(x, rounds);
    for (int i = 0; i < 16; ++i) {
        // The input is added back because the rounds alone can be inverted; that is why input is
        // kept apart from x.
        Lanes word = x[i] + input[i];
        for (int j = 0; j < blocks_per_refill; ++j)
            out[16 * j + i] = word[j];
    }
}

} // namespace

// Computes four blocks and keeps the first, so it shares the vector code with refill.
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 8>& key,
                                           std::uint64_t block,
                                           const std::array<std::uint32_t, 2>& stream, int rounds) {
    std::uint32_t four[16 * blocks_per_refill];
    four_blocks(key, block, stream, rounds, four);
    std::array<std::uint32_t, 16> out;
    for (int i = 0; i < 16; ++i)
        out[i] = four[i];
    return out;
}

std::array<std::uint32_t, 16> chacha12_block(const std::array<std::uint32_t, 8>& key,
                                             std::uint64_t block,
                                             const std::array<std::uint32_t, 2>& stream) {
    return chacha_block(key, block, stream, rounds12);
}

std::uint32_t pcg32_next(std::uint64_t& state) {
    constexpr std::uint64_t multiplier = 6364136223846793005u;
    constexpr std::uint64_t increment = 11634580027462260723u;
    // The state advances before the output is taken, so the first word already comes from the
    // mixed seed. The arithmetic wraps modulo 2^64.
    state = state * multiplier + increment;
    auto x = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    auto r = static_cast<int>(state >> 59);
    // Rotates right by the top five state bits. The mask turns the left shift into 0 when r is 0,
    // where 32 would be undefined.
    return x >> r | x << ((32 - r) & 31);
}

RandomSource RandomSource::from_seed_bytes(const std::array<std::uint8_t, 32>& seed) {
    RandomSource source;
    // Reads the bytes little-endian on any host: 01 02 03 04 becomes 0x04030201.
    for (int i = 0; i < 8; ++i)
        source.key_[i] = std::uint32_t{seed[4 * i]} | std::uint32_t{seed[4 * i + 1]} << 8 |
                         std::uint32_t{seed[4 * i + 2]} << 16 |
                         std::uint32_t{seed[4 * i + 3]} << 24;
    return source;
}

RandomSource RandomSource::from_seed64(std::uint64_t seed) {
    RandomSource source;
    std::uint64_t state = seed;
    for (auto& word : source.key_)
        word = pcg32_next(state);
    return source;
}

// next_index is the number of words the caller takes from the new buffer itself, so that they are
// not handed out again.
void RandomSource::refill(std::uint32_t next_index) {
    four_blocks(key_, counter_, stream_, rounds12, buffer_.data());
    counter_ += blocks_per_refill;
    index_ = next_index;
}

std::uint64_t RandomSource::next64_across_refill() {
    if (index_ >= buffer_words) {
        refill(2);
        return buffer_[0] | std::uint64_t{buffer_[1]} << 32;
    }
    // Assumes exactly one word is left, so index_ must be 63 here. It is read before refill
    // overwrites it and becomes the low half; the new buffer's first word is the high half, so no
    // word is skipped.
    std::uint64_t low = buffer_[buffer_words - 1]; // index 63
    refill(1);
    return low | std::uint64_t{buffer_[0]} << 32;
}

void RandomSource::empty_range() {
    rt::fatal("cannot sample empty range");
}

} // namespace kel::random
