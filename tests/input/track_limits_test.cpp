// Tracks to generate: counts whose tables cannot exist are rejected when the text is parsed,
// naming the count; every track that could exist parses as parse_track reads it.
#include <gtest/gtest.h>

#include <string>

#include <challenges/satisfiability/track_text/track_text.h>

namespace kel::challenges::satisfiability {
namespace {

TEST(TrackToGenerate, RejectsCountsWhoseTablesCannotExist) {
    struct Case {
        const char* text;
        const char* named; // "" when the track is accepted
    };
    const Case cases[] = {
        {"num_variables=4294967306,clauses_to_variables_permille=1000",
         "num_variables 4294967306 is out of range: literals are signed 32-bit"},
        {"num_variables=2147483647,clauses_to_variables_permille=1", "num_variables 2147483647"},
        {"num_variables=18446744073709551615,clauses_to_variables_permille=0", "out of range"},
        {"num_variables=2147483646,clauses_to_variables_permille=4294967295",
         "too large: its 9223372026117358 clauses need"},
        {"num_variables=100000000,clauses_to_variables_permille=4294967295",
         "too large: its 429496729500000 clauses"},
        {"num_variables=-1,clauses_to_variables_permille=1000", "not a number"},
        {"num_variables=10,clauses_to_variables_permille=4294967295", ""},
        {"num_variables=2147483646,clauses_to_variables_permille=1000", ""},
        {"num_variables=50,clauses_to_variables_permille=4267", ""},
        {"num_variables=0,clauses_to_variables_permille=0", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        std::optional<Track> track = parse_track_to_generate(c.text, &error);
        if (std::string(c.named).empty()) {
            ASSERT_TRUE(track) << error;
            std::optional<Track> plain = parse_track(c.text, &error);
            ASSERT_TRUE(plain);
            EXPECT_EQ(track->num_variables, plain->num_variables);
            EXPECT_EQ(track->clauses_to_variables_permille, plain->clauses_to_variables_permille);
            EXPECT_LE(generator_table_bytes(*track), track_bytes_max);
        } else {
            EXPECT_FALSE(track);
            EXPECT_NE(error.find(c.named), std::string::npos) << error;
        }
    }
}

TEST(TrackToGenerate, TableBytesCountEveryTableOfTheGenerator) {
    // 10 clauses: 3 values, 3 signs and 3 literals of 4 bytes and a 24-byte header each.
    EXPECT_EQ(generator_table_bytes({10, 1000}), 10u * (36 + 24));
    EXPECT_EQ(generator_table_bytes({5, 199}), 0u);
    EXPECT_EQ(generator_table_bytes({UINT64_MAX, UINT32_MAX}), UINT64_MAX);
}

} // namespace
} // namespace kel::challenges::satisfiability
