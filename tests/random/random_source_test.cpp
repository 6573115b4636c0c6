/*
 * Checks a stream of 32-bit words cut from ChaCha blocks and the draws made from it: 64-bit words,
 * coins and bounded integers. The block function is first pinned to known keystreams; after that
 * chacha12_block itself serves as the reference for what RandomSource hands out. Tests of coin and
 * below run two sources from one seed: the shadow is read with next32 alone and imitates the draw
 * by hand, while the other makes the real draw. A closing next32 on both shows that they have used
 * up the same number of words, which equal results alone would not prove.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include <random/random_source.h>
#include <tests/support/fatal_capture.h>

namespace kel::random {
namespace {

using Key = std::array<std::uint32_t, 8>;
using Block = std::array<std::uint32_t, 16>;
constexpr Key zero_key{};
constexpr std::array<std::uint32_t, 2> zero_stream{};
constexpr std::array<std::uint8_t, 32> zero_seed{};

// Packs four bytes into a word, lowest byte first: 1, 2, 3, 4 become 0x04030201. Each byte is
// widened to an unsigned 32-bit value before its shift, because a plain byte would be promoted to
// int and a shift by 24 could reach the sign bit.
Block block_from_bytes(const std::array<std::uint8_t, 64>& bytes) {
    Block words;
    for (int i = 0; i < 16; ++i)
        words[i] = std::uint32_t{bytes[4 * i]} | std::uint32_t{bytes[4 * i + 1]} << 8 |
                   std::uint32_t{bytes[4 * i + 2]} << 16 | std::uint32_t{bytes[4 * i + 3]} << 24;
    return words;
}

// Keystream of the original ChaCha (64-bit counter and nonce) for the all-zero key and nonce.
// The 20-round blocks are the published test vector (they also agree with OpenSSL, whose
// variant coincides here because counter and nonce are zero); the 12-round block 0 is the
// published reduced-round vector.
struct CoreCase {
    int rounds;
    // The counter value of the block, so 1 stands for the second 64 bytes of the stream.
    std::uint64_t block;
    std::array<std::uint8_t, 64> keystream;
};

// Later tests read the 12-round entry as core_cases[2], so its place in this list must not change.
const CoreCase core_cases[] = {
    {20, 0, {0x76, 0xb8, 0xe0, 0xad, 0xa0, 0xf1, 0x3d, 0x90, 0x40, 0x5d, 0x6a, 0xe5, 0x53,
             0x86, 0xbd, 0x28, 0xbd, 0xd2, 0x19, 0xb8, 0xa0, 0x8d, 0xed, 0x1a, 0xa8, 0x36,
             0xef, 0xcc, 0x8b, 0x77, 0x0d, 0xc7, 0xda, 0x41, 0x59, 0x7c, 0x51, 0x57, 0x48,
             0x8d, 0x77, 0x24, 0xe0, 0x3f, 0xb8, 0xd8, 0x4a, 0x37, 0x6a, 0x43, 0xb8, 0xf4,
             0x15, 0x18, 0xa1, 0x1c, 0xc3, 0x87, 0xb6, 0x69, 0xb2, 0xee, 0x65, 0x86}},
    {20, 1, {0x9f, 0x07, 0xe7, 0xbe, 0x55, 0x51, 0x38, 0x7a, 0x98, 0xba, 0x97, 0x7c, 0x73,
             0x2d, 0x08, 0x0d, 0xcb, 0x0f, 0x29, 0xa0, 0x48, 0xe3, 0x65, 0x69, 0x12, 0xc6,
             0x53, 0x3e, 0x32, 0xee, 0x7a, 0xed, 0x29, 0xb7, 0x21, 0x76, 0x9c, 0xe6, 0x4e,
             0x43, 0xd5, 0x71, 0x33, 0xb0, 0x74, 0xd8, 0x39, 0xd5, 0x31, 0xed, 0x1f, 0x28,
             0x51, 0x0a, 0xfb, 0x45, 0xac, 0xe1, 0x0a, 0x1f, 0x4b, 0x79, 0x4d, 0x6f}},
    {12, 0, {0x9b, 0xf4, 0x9a, 0x6a, 0x07, 0x55, 0xf9, 0x53, 0x81, 0x1f, 0xce, 0x12, 0x5f,
             0x26, 0x83, 0xd5, 0x04, 0x29, 0xc3, 0xbb, 0x49, 0xe0, 0x74, 0x14, 0x7e, 0x00,
             0x89, 0xa5, 0x2e, 0xae, 0x15, 0x5f, 0x05, 0x64, 0xf8, 0x79, 0xd2, 0x7a, 0xe3,
             0xc0, 0x2c, 0xe8, 0x28, 0x34, 0xac, 0xfa, 0x8c, 0x79, 0x3a, 0x62, 0x9f, 0x2c,
             0xa0, 0xde, 0x69, 0x19, 0x61, 0x0b, 0xe8, 0x2f, 0x41, 0x13, 0x26, 0xbe}},
};

TEST(ChaChaCore, MatchesPublishedKeystreams) {
    for (const auto& c : core_cases) {
        SCOPED_TRACE(testing::Message() << c.rounds << " rounds, block " << c.block);
        EXPECT_EQ(chacha_block(zero_key, c.block, zero_stream, c.rounds),
                  block_from_bytes(c.keystream));
    }
    // The fixed 12-round function has to agree with the general one, since the tests below take
    // their expected words from it.
    EXPECT_EQ(chacha12_block(zero_key, 0, zero_stream), block_from_bytes(core_cases[2].keystream));
}

// The buffered stream is the keystream word by word, block after block, across several
// four-block refills.
TEST(RandomSource, Next32IsTheTwelveRoundKeystream) {
    auto source = RandomSource::from_seed_bytes(zero_seed);
    const Block first = block_from_bytes(core_cases[2].keystream);
    // Twelve blocks are 192 words, three buffers of 64, so the refills after words 64 and 128 are
    // both crossed.
    for (std::uint64_t block = 0; block < 12; ++block) {
        // Block 0 comes from the literal table, which ties the stream at least once to words that
        // chacha12_block did not compute.
        const Block expected = block == 0 ? first : chacha12_block(zero_key, block, zero_stream);
        for (int i = 0; i < 16; ++i)
            ASSERT_EQ(source.next32(), expected[i]) << "block " << block << " word " << i;
    }
}

TEST(RandomSource, SeedBytesAreLittleEndianKeyWords) {
    std::array<std::uint8_t, 32> seed;
    Key key;
    // The bytes run 3, 10, 17 up to 220, all different, so a swap of bytes or of words changes the
    // key. The first key word is 0x18110a03.
    for (int i = 0; i < 32; ++i)
        seed[i] = static_cast<std::uint8_t>(i * 7 + 3);
    for (int i = 0; i < 8; ++i)
        key[i] = std::uint32_t{seed[4 * i]} | std::uint32_t{seed[4 * i + 1]} << 8 |
                 std::uint32_t{seed[4 * i + 2]} << 16 | std::uint32_t{seed[4 * i + 3]} << 24;
    auto source = RandomSource::from_seed_bytes(seed);
    for (std::uint64_t block = 0; block < 5; ++block)
        for (std::uint32_t word : chacha12_block(key, block, zero_stream))
            ASSERT_EQ(source.next32(), word) << "block " << block;
}

TEST(RandomSource, Next64TakesTwoWordsLowFirst) {
    const Block w = block_from_bytes(core_cases[2].keystream);
    auto source = RandomSource::from_seed_bytes(zero_seed);
    EXPECT_EQ(source.next64(), std::uint64_t{w[1]} << 32 | w[0]);
    EXPECT_EQ(source.next64(), std::uint64_t{w[3]} << 32 | w[2]);
    // Two 64-bit draws have used words 0 to 3, so the next word must be number 4, with none
    // skipped.
    EXPECT_EQ(source.next32(), w[4]);
}

// Where the buffer runs out inside or right at the start of a 64-bit draw.
TEST(RandomSource, Next64AcrossTheRefill) {
    // One buffer holds blocks 0 to 3, words 0 to 63. This is therefore the last word before the
    // refill, and block4[0] is the first one after it.
    const std::uint32_t word63 = chacha12_block(zero_key, 3, zero_stream)[15];
    const Block block4 = chacha12_block(zero_key, 4, zero_stream);
    struct Case {
        int words_before;
        std::uint64_t expected;
        // The word after the pair, which shows that the refill neither dropped nor repeated one.
        std::uint32_t next_word;
    };
    // After 63 words the pair straddles the refill, with word 63 as its low half and word 64 as
    // its high half. After 64 both halves come from the new buffer. After 62 the pair is the end
    // of the old buffer, and only the draw that follows needs new words.
    const Case cases[] = {
        {63, std::uint64_t{block4[0]} << 32 | word63, block4[1]}, // leaves index 1
        {64, std::uint64_t{block4[1]} << 32 | block4[0], block4[2]},
        {62, std::uint64_t{word63} << 32 | chacha12_block(zero_key, 3, zero_stream)[14], block4[0]},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.words_before << " words before");
        auto source = RandomSource::from_seed_bytes(zero_seed);
        for (int i = 0; i < c.words_before; ++i)
            source.next32();
        EXPECT_EQ(source.next64(), c.expected);
        EXPECT_EQ(source.next32(), c.next_word);
    }
}

// Any mix of 32- and 64-bit draws reads the same stream.
TEST(RandomSource, MixedDrawsConsumeTheSameStream) {
    auto reference = RandomSource::from_seed64(12345);
    std::vector<std::uint32_t> words(1000);
    for (auto& w : words)
        w = reference.next32();

    auto mixed = RandomSource::from_seed64(12345);
    std::uint64_t pattern = 0x9e3779b97f4a7c15;
    std::size_t at = 0;
    // A 64-bit draw reads words[at + 1], so the loop needs two words in hand. If it arrives at 999
    // it ends and the last word stays unread.
    while (at + 2 <= words.size()) {
        if (pattern & 1) {
            ASSERT_EQ(mixed.next64(), std::uint64_t{words[at + 1]} << 32 | words[at]) << at;
            at += 2;
        } else {
            ASSERT_EQ(mixed.next32(), words[at]) << at;
            at += 1;
        }
        // Bit 0 picks the width of the next draw. Rotating by one and mixing in the position gives
        // an irregular order that is the same in each run.
        pattern = pattern >> 1 | pattern << 63;
        pattern ^= at;
    }
}

// The first outputs of PCG32 started from state 0 (the first comes from the advanced state
// 0xa17654e46fbe17f3), checked against an independent implementation of the step.
constexpr std::array<std::uint32_t, 8> pcg32_from_zero = {
    0xf973f2ec, 0x45cdb581, 0x7346f087, 0xad6cad06, 0xe3a3d0d0, 0x67e71733, 0x72ea9bf2, 0xfe7d8ad7};

TEST(RandomSource, Seed64KeyIsEightPcg32Outputs) {
    // pcg32_next advances this variable as it returns an output, so the eight values must be taken
    // from it in order.
    std::uint64_t state = 0;
    for (std::uint32_t expected : pcg32_from_zero)
        EXPECT_EQ(pcg32_next(state), expected);

    std::array<std::uint8_t, 32> bytes;
    // Lays output i down as bytes 4i to 4i + 3, lowest first, which from_seed_bytes reads back as
    // key word i.
    for (int i = 0; i < 8; ++i)
        for (int b = 0; b < 4; ++b)
            bytes[4 * i + b] = static_cast<std::uint8_t>(pcg32_from_zero[i] >> (8 * b));
    auto from_bytes = RandomSource::from_seed_bytes(bytes);
    auto from_number = RandomSource::from_seed64(0);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(from_number.next32(), from_bytes.next32()) << i;
}

TEST(RandomSource, CoinIsTheTopBitOfTwoWords) {
    auto source = RandomSource::from_seed64(7);
    auto shadow = RandomSource::from_seed64(7);
    int heads = 0;
    for (int i = 0; i < 200; ++i) {
        shadow.next32(); // the low word: unused but consumed
        // Heads means a clear top bit in the second word of the pair: 0x7fffffff gives true,
        // 0x80000000 gives false.
        bool expected = shadow.next32() >> 31 == 0;
        bool coin = source.coin();
        ASSERT_EQ(coin, expected) << i;
        heads += coin;
    }
    EXPECT_EQ(source.next32(), shadow.next32());
    // Wide bounds around the 100 heads expected of 200 fair coins, there to catch a coin stuck on
    // one side. The seed is fixed, so the count does not vary between runs.
    EXPECT_GT(heads, 50);
    EXPECT_LT(heads, 150);
}

// below(2^k) multiplies the word by 2^k: it keeps bits 31..32-k as the result and accepts the
// word exactly when bit 31-k is 0.
TEST(RandomSource, BelowPowerOfTwoAcceptsOnBit) {
    for (int k = 0; k < 32; ++k) {
        SCOPED_TRACE(testing::Message() << "n = 2^" << k);
        const std::uint32_t n = std::uint32_t{1} << k;
        auto source = RandomSource::from_seed64(static_cast<std::uint64_t>(k));
        auto shadow = RandomSource::from_seed64(static_cast<std::uint64_t>(k));
        for (int draw = 0; draw < 20; ++draw) {
            std::uint32_t w = shadow.next32();
            // For k = 3 the low half of 8 * w is w << 3, whose top bit is bit 28 of w. A word with
            // that bit set is skipped, otherwise the result is w >> 29. Even k = 0 skips words,
            // those with bit 31 set, although its result can only be 0.
            while (w >> (31 - k) & 1)
                w = shadow.next32();
            // k = 0 is taken apart because shifting a 32-bit word by 32 is undefined.
            const std::uint32_t expected = k == 0 ? 0 : w >> (32 - k);
            ASSERT_EQ(source.below(n), expected) << "draw " << draw;
        }
        EXPECT_EQ(source.next32(), shadow.next32());
    }
}

// For other n the accepted words are those with (n * w) mod 2^32 <= zone.
TEST(RandomSource, BelowRejectsAboveItsZone) {
    struct Case {
        std::uint32_t n;
        std::uint32_t zone;
    };
    // Each zone is n shifted left until its top bit is set, minus one: 10 << 28 is 0xa0000000,
    // which gives 0x9fffffff, and 3 << 30 gives 0xbfffffff. 0xffffffff needs no shift.
    const Case cases[] = {{10, 0x9fffffff}, {3, 0xbfffffff}, {0xffffffff, 0xfffffffe}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "n = " << c.n);
        auto source = RandomSource::from_seed64(c.n);
        auto shadow = RandomSource::from_seed64(c.n);
        int rejected = 0;
        for (int draw = 0; draw < 500; ++draw) {
            // The high half of the product is the candidate and the low half decides. For n = 10
            // the word 0x20000000 gives 0x140000000: the low half 0x40000000 is in the zone and
            // the result is 1. The word 0x30000000 gives 0x1e0000000, whose low half 0xe0000000 is
            // above the zone, so another word is drawn.
            std::uint64_t m = std::uint64_t{c.n} * shadow.next32();
            while (static_cast<std::uint32_t>(m) > c.zone) {
                ++rejected;
                m = std::uint64_t{c.n} * shadow.next32();
            }
            ASSERT_EQ(source.below(c.n), m >> 32) << "draw " << draw;
        }
        EXPECT_EQ(source.next32(), shadow.next32());
        if (c.n == 10) EXPECT_GT(rejected, 0); // a 3/8 rejection rate
    }
}

TEST(RandomSource, BelowZeroIsFatal) {
    auto source = RandomSource::from_seed64(0);
    // expect_fatal fails the test by itself when nothing is raised, which leaves only the text of
    // the report to check here.
    std::string report = test::expect_fatal([&] { source.below(0); });
    EXPECT_NE(report.find("cannot sample empty range"), std::string::npos) << report;
}

} // namespace
} // namespace kel::random
