/*
 * Checks the text form of a track in both directions. Parsing takes exactly two key=value pairs in
 * either order and returns a track, or nothing plus a message in the caller's error string.
 * Formatting writes the pairs in one fixed order, and its output must parse back to the same
 * numbers. The rejected texts fix how strict the parser is about keys, separators and digits.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <challenges/satisfiability/track_text/track_text.h>

namespace kel::challenges::satisfiability {
namespace {

// Compared as a piece of each rejection message, so rewording it in the parser means changing it
// here too.
constexpr const char* expected_form = "a string of the form 'key=value,key=value'";

TEST(TrackText, Accepts) {
    struct Case {
        const char* text;
        std::uint64_t num_variables;
        std::uint32_t permille;
    };
    // Leading zeros are plain decimal, so 010 is 10 and not octal 8. The last case holds the
    // largest values of the 64-bit and 32-bit fields.
    const Case cases[] = {
        {"num_variables=50,clauses_to_variables_permille=4267", 50, 4267},
        {"clauses_to_variables_permille=4267,num_variables=50", 50, 4267},
        {"num_variables=0,clauses_to_variables_permille=0", 0, 0},
        {"num_variables=007,clauses_to_variables_permille=010", 7, 10},
        {"num_variables=18446744073709551615,clauses_to_variables_permille=4294967295", UINT64_MAX,
         UINT32_MAX},
    };
    for (const auto& c : cases) {
        std::string error;
        auto track = parse_track(c.text, &error);
        // Stops the test on a refusal, since the next lines dereference the result.
        ASSERT_TRUE(track.has_value()) << c.text << ": " << error;
        EXPECT_EQ(track->num_variables, c.num_variables) << c.text;
        EXPECT_EQ(track->clauses_to_variables_permille, c.permille) << c.text;
    }
}

// Every rejection names what is wrong and the form that was expected.
TEST(TrackText, Rejects) {
    struct Case {
        const char* text;
        std::vector<const char*> named; // pieces the message must contain
    };
    // A trailing comma leaves an empty pair, reported as ''. A semicolon does not separate pairs,
    // so the value runs from the first '=' to the next comma or the end and may itself contain
    // '='. Spaces are not trimmed, keys are case-sensitive, signs are refused, and a repeated key
    // fails even when both values agree. The two out-of-range numbers are one past the maximum of
    // their fields.
    const Case cases[] = {
        {"", {"''"}},
        {"num_variables=10", {"missing key", "clauses_to_variables_permille"}},
        {"clauses_to_variables_permille=10", {"missing key", "num_variables"}},
        {"num_variables=1,clauses_to_variables_permille=2,seed=3", {"unknown key", "'seed'"}},
        {"num_variables=1,num_variables=2,clauses_to_variables_permille=2",
         {"repeated key", "'num_variables'"}},
        {"num_variables=1,clauses_to_variables_permille=2,clauses_to_variables_permille=2",
         {"repeated key", "'clauses_to_variables_permille'"}},
        {"num_variables=,clauses_to_variables_permille=2", {"missing value", "'num_variables'"}},
        {"num_variables=1,clauses_to_variables_permille=",
         {"missing value", "'clauses_to_variables_permille'"}},
        {"num_variables,clauses_to_variables_permille=2", {"'num_variables'"}},
        {"num_variables=1,clauses_to_variables_permille=2,", {"''"}},
        {"num_variables=1;clauses_to_variables_permille=2",
         {"'1;clauses_to_variables_permille=2'"}},
        {"num_variables=12a,clauses_to_variables_permille=2", {"'12a'", "not a number"}},
        {"num_variables=-1,clauses_to_variables_permille=2", {"'-1'", "not a number"}},
        {"num_variables=+1,clauses_to_variables_permille=2", {"'+1'", "not a number"}},
        {"num_variables= 1,clauses_to_variables_permille=2", {"' 1'", "not a number"}},
        {" num_variables=1,clauses_to_variables_permille=2", {"unknown key", "' num_variables'"}},
        {"NUM_VARIABLES=1,clauses_to_variables_permille=2", {"unknown key", "'NUM_VARIABLES'"}},
        {"num_variables=18446744073709551616,clauses_to_variables_permille=2",
         {"'18446744073709551616'", "out of range"}},
        {"num_variables=1,clauses_to_variables_permille=4294967296",
         {"'4294967296'", "'clauses_to_variables_permille'", "out of range"}},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(parse_track(c.text, &error).has_value()) << c.text;
        EXPECT_NE(error.find(expected_form), std::string::npos) << c.text << ": " << error;
        for (const char* piece : c.named)
            EXPECT_NE(error.find(piece), std::string::npos)
                << c.text << ": " << error << " lacks " << piece;
    }
}

TEST(TrackText, FormatIsCanonicalAndParsesBack) {
    // Zeros and both maxima test the round trip at the ends of each field's range.
    const Track tracks[] = {{50, 4267}, {0, 0}, {UINT64_MAX, UINT32_MAX}};
    EXPECT_EQ(format_track(tracks[0]), "num_variables=50,clauses_to_variables_permille=4267");
    for (const auto& track : tracks) {
        std::string error;
        auto parsed = parse_track(format_track(track), &error);
        ASSERT_TRUE(parsed.has_value()) << error;
        EXPECT_EQ(parsed->num_variables, track.num_variables);
        EXPECT_EQ(parsed->clauses_to_variables_permille, track.clauses_to_variables_permille);
    }
}

} // namespace
} // namespace kel::challenges::satisfiability
