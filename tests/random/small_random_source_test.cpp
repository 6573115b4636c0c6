/*
 * Checks the seeding and the output of a generator whose state is four 64-bit words. Seeding is
 * judged by the state it produces, the step by its outputs from a hand-set state, and the 32-bit
 * draw by a second source of the same seed that advances through next64.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include <random/small_random_source.h>

namespace kel::random {
namespace {

using State = SmallRandomSource::State;

// SplitMix64 from 0: the published first four outputs.
constexpr State splitmix_from_zero = {0xe220a8397b1dcdaf, 0x6e789e6aa1b965f4, 0x06c45d188009454f,
                                      0xf88bb8a8724c81ec};

TEST(SmallRandomSource, SeedingTable) {
    std::array<std::uint8_t, 32> counting;
    for (int i = 0; i < 32; ++i)
        counting[i] = static_cast<std::uint8_t>(i);
    // The only set bit sits in the very last byte, where a zero test that stopped short of 32
    // bytes would miss it.
    std::array<std::uint8_t, 32> last_byte{};
    last_byte[31] = 0x80;
    struct Case {
        const char* name;
        SmallRandomSource source;
        State state;
    };
    // Seed bytes load as little-endian words, so bytes 0 to 7 give 0x0706050403020100. Zero bytes
    // are the exception and end in the same state as from_seed64(0), because xoshiro256++ never
    // leaves an all-zero state.
    const Case cases[] = {
        {"seed64 0", SmallRandomSource::from_seed64(0), splitmix_from_zero},
        {"zero bytes", SmallRandomSource::from_seed_bytes({}), splitmix_from_zero},
        {"bytes 0..31",
         SmallRandomSource::from_seed_bytes(counting),
         {0x0706050403020100, 0x0f0e0d0c0b0a0908, 0x1716151413121110, 0x1f1e1d1c1b1a1918}},
        {"one bit set",
         SmallRandomSource::from_seed_bytes(last_byte),
         {0, 0, 0, 0x8000000000000000}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.source.state(), c.state) << c.name;
}

// The xoshiro256++ reference outputs for the state {1, 2, 3, 4}; the first is
// rotl(1 + 4, 23) + 1.
TEST(SmallRandomSource, Next64MatchesReferenceOutputs) {
    constexpr std::array<std::uint64_t, 10> expected = {41943041,
                                                        58720359,
                                                        3588806011781223,
                                                        3591011842654386,
                                                        9228616714210784205u,
                                                        9973669472204895162u,
                                                        14011001112246962877u,
                                                        12406186145184390807u,
                                                        15849039046786891736u,
                                                        10450023813501588000u};
    // 5 is small enough for the rotation by 23 to be a plain shift: 41943040, plus 1.
    static_assert(expected[0] == (std::uint64_t{5} << 23) + 1);
    auto source = SmallRandomSource::from_state({1, 2, 3, 4});
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(source.next64(), expected[i]) << "output " << i;
}

TEST(SmallRandomSource, Next32IsTheHighHalfOfOneStep) {
    auto source = SmallRandomSource::from_seed64(99);
    auto shadow = SmallRandomSource::from_seed64(99);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(source.next32(), shadow.next64() >> 32) << i;
    // Equal states show that each 32-bit draw costs one full step and that the low half is
    // dropped.
    EXPECT_EQ(source.state(), shadow.state());
}

} // namespace
} // namespace kel::random
