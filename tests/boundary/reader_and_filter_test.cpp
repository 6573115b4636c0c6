// The hyperparameters reader and the solver's literal-balance filter, linked directly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

#include <kel-algorithms/src/satisfiability/filter_sat/mod.h>
#include <kel-binary/src/hyperparameters_reader/hyperparameters_reader.h>
#include <tests/support/module_host.h>

namespace kel {
namespace {

using algorithms::HyperParameters;
using algorithms::JsonArray;
using algorithms::JsonObject;

// Passes the bytes with their count, so the reader does not depend on a terminator. The result
// holds either the map or the refusal, and read() and refusal() each unpack one side.
std::variant<HyperParameters, binary::ReadError> read_text(const std::string& text) {
    return binary::read_hyperparameters(reinterpret_cast<const std::uint8_t*>(text.data()),
                                        text.size());
}

// The map of a text that must be read (std::get throws, failing the test, when it was refused).
HyperParameters read(const std::string& text) {
    auto result = read_text(text);
    // ASSERT_ macros need a function returning void, so EXPECT_TRUE logs the text and std::get
    // then ends the test by throwing.
    EXPECT_TRUE(std::holds_alternative<HyperParameters>(result)) << text;
    return std::get<HyperParameters>(std::move(result));
}

// Why a text that must be refused was refused.
binary::ReadError refusal(const std::string& text) {
    auto result = read_text(text);
    EXPECT_TRUE(std::holds_alternative<binary::ReadError>(result)) << text;
    return std::get<binary::ReadError>(result);
}

// The names come out in the object's own iteration order, so comparing this list tests the
// ordering too.
std::vector<std::string> keys(const JsonObject& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object)
        out.emplace_back(key.data(), key.size());
    return out;
}

TEST(HyperparametersReader, KeysAreOrderedBytewise) {
    // "B" is 0x42 and "a" 0x61, a prefix sorts before the longer name, and 0xc3 comes last.
    // Compared as signed characters, 0xc3 would be negative and come first.
    HyperParameters map = read("{\"b\":1,\"a\":2,\"\xc3\xa9\":3,\"B\":4,\"ab\":5}");
    EXPECT_EQ(keys(map), (std::vector<std::string>{"B", "a", "ab", "b", "\xc3\xa9"}));
}

TEST(HyperparametersReader, RepeatedNameKeepsTheLastValue) {
    HyperParameters map = read("{\"a\":1,\"b\":true,\"a\":[\"x\",null]}");
    ASSERT_EQ(map.size(), 2u);
    const auto& array = std::get<JsonArray>(map.at("a").value);
    ASSERT_EQ(array.size(), 2u);
    EXPECT_EQ(std::get<rt::String>(array[0].value), "x");
    EXPECT_TRUE(std::holds_alternative<algorithms::JsonNull>(array[1].value));
}

TEST(HyperparametersReader, NumbersKeepFullPrecision) {
    HyperParameters map = read("{\"i\":-9223372036854775808,\"u\":18446744073709551615,"
                               "\"d\":0.1,\"e\":2.2250738585072011e-308}");
    // std::get throws for a different alternative, so these lines pin the stored type as well as
    // the value.
    EXPECT_EQ(std::get<std::int64_t>(map.at("i").value), INT64_MIN);
    EXPECT_EQ(std::get<std::uint64_t>(map.at("u").value), UINT64_MAX);
    EXPECT_EQ(std::get<double>(map.at("d").value), 0.1);
    EXPECT_EQ(std::get<double>(map.at("e").value), 2.2250738585072011e-308);
}

TEST(HyperparametersReader, NumbersAtTheEdgesOfTheDoubleRange) {
    // "over" is one past UINT64_MAX and "under" one below INT64_MIN, so neither fits an integer
    // type and both become doubles. Magnitudes too small for a double become zero and are not
    // refused.
    HyperParameters map = read("{\"zero\":0e44,\"tiny\":1e-400,\"negtiny\":-0.0001e-330,"
                               "\"max\":1.7976931348623157e308,\"over\":18446744073709551616,"
                               "\"under\":-9223372036854775809}");
    EXPECT_EQ(std::get<double>(map.at("zero").value), 0.0);
    EXPECT_EQ(std::get<double>(map.at("tiny").value), 0.0);
    // -0.0 equals 0.0, so only the sign bit shows that the minus survived the underflow.
    EXPECT_TRUE(std::signbit(std::get<double>(map.at("negtiny").value)));
    EXPECT_EQ(std::get<double>(map.at("max").value), 1.7976931348623157e308);
    EXPECT_EQ(std::get<double>(map.at("over").value), 18446744073709551616.0);
    EXPECT_EQ(std::get<double>(map.at("under").value), -9223372036854775809.0);
    // The second text is -1e309 in disguise: the limit applies to the whole value, not to the
    // exponent alone.
    for (const char* text :
         {"{\"n\":1e309}", "{\"n\":-0.01e311}", "{\"n\":1000e99999999999999999999}"})
        EXPECT_STREQ(refusal(text).why, "Number too big to be stored in double.") << text;
}

TEST(HyperparametersReader, NestedObjectsAreRead) {
    HyperParameters map = read("{\"o\":{\"z\":1,\"y\":{\"x\":\"deep\"}}}");
    const auto& o = std::get<JsonObject>(map.at("o").value);
    EXPECT_EQ(keys(o), (std::vector<std::string>{"y", "z"}));
    const auto& y = std::get<JsonObject>(o.at("y").value);
    EXPECT_EQ(std::get<rt::String>(y.at("x").value), "deep");
}

TEST(HyperparametersReader, ErrorNamesLineAndColumn) {
    binary::ReadError error = refusal("{\n  \"a\": 1,\n  \"b\" 2\n}");
    EXPECT_STREQ(error.why, "Missing a colon after a name of object member.");
    EXPECT_EQ(error.line, 3u);
    // Columns count from 1: two spaces, "b" in columns 3 to 5 and another space come before the 2,
    // which stands in column 7 where the colon was expected.
    EXPECT_EQ(error.column, 7u);
}

namespace filter = algorithms::satisfiability::filter_sat;

struct BalanceCase {
    test::Clauses clauses;
    float balance; // NaN for "is NaN"
};

// The balance is positive minus negative literals, divided by the number of clauses. The first
// case has 5 positive and 1 negative literals in 2 clauses: (5 - 1) / 2 = 2. With 0 taken as
// negative, {0, 0, 5} nets -1 and the expected 1 is its magnitude. No clauses gives 0 / 0, which
// is NaN.
TEST(LiteralBalance, WorkedValues) {
    const BalanceCase cases[] = {
        {{{1, 2, 3}, {-4, 5, 6}}, 2.0f},
        {{{1, -2}, {3, -4}}, 0.0f},
        {{{1, 2, 3}}, 3.0f},
        {{{0, 0, 5}}, 1.0f}, // a literal 0 counts as negative
        {{}, NAN},
    };
    for (const auto& c : cases) {
        test::ChallengeRecord record(c.clauses, 6);
        float balance = filter::literal_balance(
            challenges::satisfiability::view_challenge(record.raw()).clauses);
        EXPECT_THAT(balance, testing::NanSensitiveFloatEq(c.balance));
    }
}

TEST(LiteralBalance, SumRoundsInSinglePrecision) {
    // 2^24 + 1 positive literals: the float sum stops at 2^24, so the balance is exactly 2^24.
    test::Clauses clauses(1, std::vector<std::int32_t>((1 << 24) + 1, 1));
    test::ChallengeRecord record(clauses, 1);
    // Adding 1 to 2^24 is a tie that rounds back to the even 2^24. The single clause makes the
    // division exact.
    EXPECT_EQ(
        filter::literal_balance(challenges::satisfiability::view_challenge(record.raw()).clauses),
        16777216.0f);
}

// The threshold as a decimal: the exact value of the single-precision number the filter uses.
constexpr double threshold = 0.022287286818027496337890625;

TEST(LiteralBalance, ThresholdIsTheExpectedNumber) {
    EXPECT_EQ(static_cast<double>(filter::balance_threshold()), threshold);
}

// `clauses` one-literal clauses over distinct variables, the first `positive` of them
// positive: unit propagation satisfies it, so whether a second report comes tells whether the
// filter let the formula through.
test::ChallengeRecord unit_clauses(std::int32_t clauses, std::int32_t positive) {
    test::Clauses formula;
    // For example, 3 clauses with 2 positive give {1}, {2}, {-3}. No variable appears twice, so no
    // two clauses can conflict.
    for (std::int32_t v = 1; v <= clauses; ++v)
        formula.push_back({v <= positive ? v : -v});
    return test::ChallengeRecord(formula, static_cast<std::uint64_t>(clauses));
}

TEST(LiteralBalance, OnlyFormulasBelowTheThresholdAreSkipped) {
    // Clause counts and sums whose single-precision quotient is the float just below the
    // threshold, the threshold itself, and the float just above it.
    struct Case {
        // Here sum is positive minus negative clauses. It must have the same parity as clauses, or
        // the halving below would lose one.
        std::int32_t clauses, sum;
        double balance;
        bool attempted;
    };
    const Case cases[] = {
        {33472, 746, 0.02228728495538234710693359375, false},
        {39619, 883, threshold, true},
        {51913, 1157, 0.02228728868067264556884765625, true},
    };
    test::Module module(test::module_path(true));
    for (const Case& c : cases) {
        // For 39619 clauses and sum 883 this is 20251 positive and 19368 negative, which differ by
        // 883.
        test::ChallengeRecord record = unit_clauses(c.clauses, (c.clauses + c.sum) / 2);
        // Checks the balance itself first, so that a wrong report count further down can be blamed
        // on the comparison with the threshold.
        EXPECT_EQ(static_cast<double>(filter::literal_balance(
                      challenges::satisfiability::view_challenge(record.raw()).clauses)),
                  c.balance)
            << c.clauses;
        test::unlimited_fuel(module);
        test::CallResult result = test::call(module, record.raw());
        EXPECT_FALSE(result.error) << c.clauses;
        // A skipped formula still returns without an error, but with the first report only. A
        // balance equal to the threshold is attempted.
        EXPECT_EQ(result.reports.size(), c.attempted ? 2u : 1u) << c.clauses;
        // Starts at 1 because the first report is made before the search and need not satisfy the
        // formula.
        for (std::size_t i = 1; i < result.reports.size(); ++i)
            EXPECT_TRUE(test::satisfies(record.clauses(), result.reports[i])) << c.clauses;
    }
}

} // namespace
} // namespace kel
