/*
 * Pins how a half-open range of signed integers becomes a size and an acceptance zone, and how a
 * draw maps random words into it. A draw multiplies a word by the size: the high half is the
 * offset from the lower bound, and the low half must not exceed the zone or the next word is
 * tried. Draws run on a scripted list of words, so both the result and the number of words used
 * are known beforehand.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include <random/range_sampler.h>
#include <tests/support/fatal_capture.h>

namespace kel::random {
namespace {

// A word source that plays back a fixed list, to show exactly which words a draw takes.
class ScriptedSource {
public:
    ScriptedSource(std::initializer_list<std::uint32_t> words) : words_(words) {}
    // at() throws once the script is used up, so a draw that rejects too many words fails instead
    // of reading past the list.
    std::uint32_t next32() { return words_.at(used_++); }
    std::size_t used() const { return used_; }

private:
    std::vector<std::uint32_t> words_;
    std::size_t used_ = 0;
};

TEST(RangeSampler, RangeAndZoneTable) {
    struct Case {
        std::int32_t low, high;
        std::uint32_t range, zone;
    };
    // For a size of 10, 2^32 mod 10 is 6 and the zone is 4294967296 - 6 - 1 = 4294967289. Sizes
    // that divide 2^32, such as 1, 2 and 2^30, keep every word. The last row has a size that no
    // signed 32-bit integer can hold.
    const Case cases[] = {
        {1, 11, 10, 4294967289},
        {-5, 5, 10, 4294967289},
        {0, 1, 1, 0xffffffff},
        {1, 3, 2, 0xffffffff},
        {0, 3, 3, 4294967294},
        {0, 1 << 30, 1u << 30, 0xffffffff},
        {7, 1007, 1000, 4294966999}, // 2^32 mod 1000 = 296
        {INT_MIN, INT_MAX, 0xffffffff, 0xfffffffe},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "[" << c.low << ", " << c.high << ")");
        RangeSampler s(c.low, c.high);
        EXPECT_EQ(s.low(), c.low);
        EXPECT_EQ(s.range(), c.range);
        EXPECT_EQ(s.zone(), c.zone);
        // zone + 1 is the largest multiple of range not above 2^32.
        const std::uint64_t accepted = std::uint64_t{c.zone} + 1;
        // The sum is formed in 64 bits because a zone of 0xffffffff makes it 2^32. A multiple of
        // the size gives each value equally many accepted words.
        EXPECT_EQ(accepted % c.range, 0u);
        EXPECT_GT(accepted + c.range, std::uint64_t{1} << 32);
    }
}

TEST(RangeSampler, DrawTakesWordsUntilOneIsInTheZone) {
    struct Case {
        std::int32_t low, high;
        std::initializer_list<std::uint32_t> words;
        std::int32_t result;
        std::size_t used;
    };
    // In the third row 0x80000000 * 10 is 5 * 2^32, so the offset is 5, the low half is 0 and the
    // result is 1 + 5 = 6.
    const Case cases[] = {
        {1, 11, {0}, 1, 1},
        {1, 11, {0xffffffff}, 10, 1},                     // 10w mod 2^32 = 4294967286: kept
        {1, 11, {429496729, 0x80000000}, 6, 2},           // 10w mod 2^32 = 4294967290: rejected
        {1, 11, {429496729, 858993459, 3}, 1, 3},         // both ends of the rejected band
        {0, 1, {0xffffffff}, 0, 1},                       // a single value takes every word
        {INT_MIN, INT_MAX, {0xffffffff}, INT_MAX - 1, 1}, // low + offset wraps
        {INT_MIN, INT_MAX, {0x80000000}, -1, 1},
        {INT_MIN, INT_MAX, {1, 5}, INT_MIN + 4, 2}, // only w = 1 is rejected
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "[" << c.low << ", " << c.high << ")");
        RangeSampler s(c.low, c.high);
        ScriptedSource source(c.words);
        EXPECT_EQ(s.draw(source), c.result);
        EXPECT_EQ(source.used(), c.used);
    }
}

TEST(RangeSampler, EmptyRangeIsFatal) {
    // Equal bounds are as empty as reversed ones. For {INT_MAX, INT_MIN} a wrapping subtraction
    // would give a size of 1, so the bounds themselves have to be compared.
    const std::int32_t bounds[][2] = {{5, 5}, {6, 5}, {INT_MAX, INT_MIN}, {0, INT_MIN}};
    for (const auto& b : bounds) {
        SCOPED_TRACE(testing::Message() << "[" << b[0] << ", " << b[1] << ")");
        std::string report = test::expect_fatal([&] { RangeSampler(b[0], b[1]); });
        EXPECT_NE(report.find("lower bound"), std::string::npos) << report;
        EXPECT_NE(report.find("not below the upper bound"), std::string::npos) << report;
    }
}

} // namespace
} // namespace kel::random
