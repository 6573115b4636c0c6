/*
 * Pins how a 32-byte seed becomes the hasher's four 64-bit keys: each key is eight seed bytes,
 * most significant first, XORed with a fixed constant.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include <kel-algorithms/src/seeded_hasher.h>

namespace kel::algorithms {
namespace {

TEST(SeededHasher, KeysAreBigEndianSeedWordsXorPi) {
    std::array<std::uint8_t, 32> counting;
    for (int i = 0; i < 32; ++i)
        counting[i] = static_cast<std::uint8_t>(i);
    std::array<std::uint8_t, 32> first_byte{};
    first_byte[0] = 0xff; // the most significant byte of key 0
    struct Case {
        const char* name;
        std::array<std::uint8_t, 32> seed;
        std::array<std::uint64_t, 4> keys;
    };
    // The zero seed leaves the constants themselves. For bytes 0..31, key 0 is 0x0001020304050607
    // ^ 0x452821e638d01377 = 0x452923e53cd51570.
    const Case cases[] = {
        {"zero seed",
         {},
         {0x452821e638d01377, 0xbe5466cf34e90c6c, 0xc0ac29b7c97c50dd, 0x3f84d5b5b5470917}},
        {"bytes 0..31",
         counting,
         {0x452923e53cd51570, 0xb65d6cc438e40263, 0xd0bd3ba4dd6946ca, 0x279dcfaea95a1708}},
        {"first byte 0xff",
         first_byte,
         {0xba2821e638d01377, 0xbe5466cf34e90c6c, 0xc0ac29b7c97c50dd, 0x3f84d5b5b5470917}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(seeded_hasher(c.seed).keys, c.keys) << c.name;
}

} // namespace
} // namespace kel::algorithms
