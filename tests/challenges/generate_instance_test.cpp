/*
 * Pins the formulas drawn from known seeds, the memory layout they are stored in, the arithmetic
 * of the clause count and the fatal ends for tracks that cannot be generated. A track pairs a
 * variable count with clauses per thousand variables; the count of clauses follows from the two,
 * and the seed then determines the literals. Results are read both as the raw boundary record and
 * through the view, which must agree on one formula. Fatal cases go through a helper that hands
 * back the report text for matching.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <challenges/satisfiability/generate_instance.h>
#include <tests/support/fatal_capture.h>

namespace kel::challenges::satisfiability {
namespace {

using Clauses = std::vector<std::vector<Literal>>;

// Every byte differs, so reading the seed in another byte or word order would change the drawn
// clauses, which the zero seed cannot show.
Seed counting_seed() {
    Seed seed;
    for (int i = 0; i < 32; ++i)
        seed[i] = static_cast<std::uint8_t>(i);
    return seed;
}

// An empty list of first clauses leaves only the count, the seed copy and the layout to be
// checked.
struct GeneratorCase {
    const char* name;
    Seed seed;
    Track track;
    std::uint64_t clauses;
    Clauses first; // the first clauses, in order
};

const GeneratorCase generator_cases[] = {
    {"zero seed, 10 variables, 1000 permille",
     Seed{},
     {10, 1000},
     10,
     {{2, -8, 9},
      {10, -10, -9},
      {-3, 10, 2},
      {-7, -9, -4},
      {8, 1, -9},
      {3, 2, -4},
      {-4, -8, -6},
      {-4, -4, 8},
      {10, 6, 4},
      {9, -1, -7}}},
    {"seed 0..31, 50 variables, 4267 permille",
     counting_seed(),
     {50, 4267},
     213,
     {{-21, 3, -31}, {4, 15, -33}, {-32, -20, 13}}},
    {"zero seed, 1 variable, 3000 permille",
     Seed{},
     {1, 3000},
     3,
     {{1, 1, -1}, {1, -1, 1}, {-1, -1, -1}}},
    {"5 variables, 200 permille", Seed{}, {5, 200}, 1, {}},
    {"5 variables, 199 permille", Seed{}, {5, 199}, 0, {}},
    {"permille 0", counting_seed(), {50, 0}, 0, {}},
    // The largest variable count whose range 1..v is not empty.
    {"2^31 - 2 variables", Seed{}, {(1u << 31) - 2, 0}, 0, {}},
    // Only the low 32 bits of the count set the range.
    {"2^32 + 10 variables", Seed{}, {(std::uint64_t{1} << 32) + 10, 0}, 0, {}},
};

TEST(GenerateInstance, Vectors) {
    for (const auto& c : generator_cases) {
        SCOPED_TRACE(c.name);
        auto generated = generate_instance(c.seed, c.track);
        const kel_challenge& raw = generated.raw();
        EXPECT_EQ(raw.num_variables, c.track.num_variables);
        EXPECT_TRUE(std::equal(c.seed.begin(), c.seed.end(), raw.seed));
        // Must stop here on a mismatch, since the loops below index clauses by the expected count.
        ASSERT_EQ(raw.clauses_length, c.clauses);
        EXPECT_EQ(raw.clauses_capacity, c.clauses);

        Challenge view = generated.view();
        for (std::size_t i = 0; i < c.first.size(); ++i) {
            Clause clause = view.clauses[i];
            EXPECT_EQ(std::vector<Literal>(clause.begin(), clause.end()), c.first[i])
                << "clause " << i;
        }
        // Every clause is three literals in range, headers over one flat array in order.
        const auto v = static_cast<Literal>(c.track.num_variables);
        // With no clauses the body never runs, so the first header is not read. This also covers
        // 2^32 + 10 variables, where v is narrowed.
        for (std::uint64_t i = 0; i < raw.clauses_length; ++i) {
            const kel_clause& h = raw.clauses[i];
            ASSERT_EQ(h.capacity, 3u);
            ASSERT_EQ(h.length, 3u);
            // Clause i starts 3 * i literals after clause 0, so clause 2 begins at offset 6 with
            // no gap.
            ASSERT_EQ(h.literals, raw.clauses[0].literals + 3 * i);
            for (int j = 0; j < 3; ++j) {
                ASSERT_NE(h.literals[j], 0);
                ASSERT_LE(h.literals[j] < 0 ? -h.literals[j] : h.literals[j], v);
            }
        }
    }
}

TEST(GenerateInstance, MovedChallengeKeepsItsFormula) {
    auto generated = generate_instance(Seed{}, {10, 1000});
    const kel_clause* headers = generated.raw().clauses;
    GeneratedChallenge moved = std::move(generated);
    // The same address means the headers were handed over, not copied. Reading a literal through
    // the view then shows that the addresses inside the headers still hold.
    EXPECT_EQ(moved.raw().clauses, headers);
    EXPECT_EQ(moved.raw().clauses_length, 10u);
    EXPECT_EQ(moved.view().clauses[1][1], -10);
}

// One double multiplication, then one division, rounded down.
TEST(GenerateInstance, ClauseCount) {
    struct Case {
        std::uint64_t num_variables;
        std::uint32_t permille;
        std::uint64_t clauses;
    };
    // UINT64_MAX becomes 2^64 as a double, which no 64-bit integer can hold; a plain cast would be
    // undefined, so the count is expected to stop at UINT64_MAX. The last case, 0.9995 * 2^64,
    // still fits and must not saturate.
    const Case cases[] = {
        {5, 199, 0},
        {5, 200, 1},
        {50, 4267, 213},
        {0, 4267, 0},
        {1000000, 4267, 4267000},
        // Dividing first would give 813732299208.
        {396942584980, 2050, 813732299209},
        // The rounded product lies above the exact 34560472994644243.
        {8514528946697276, 4059, 34560472994644244},
        // The count itself is rounded to a double: 2^53 + 1 becomes 2^53.
        {(std::uint64_t{1} << 53) + 1, 1000, std::uint64_t{1} << 53},
        {UINT64_MAX, 1000, UINT64_MAX}, // 2^64 saturates
        {UINT64_MAX, UINT32_MAX, UINT64_MAX},
        {std::uint64_t{1} << 63, 1999, 0xffdf3b645a1cb000}, // just below 2^64
    };
    for (const auto& c : cases)
        EXPECT_EQ(clause_count({c.num_variables, c.permille}), c.clauses)
            << c.num_variables << " variables at " << c.permille << " permille";
}

TEST(GenerateInstance, AbnormalEnds) {
    struct Case {
        Track track;
        const char* report;
    };
    // A permille of 0 asks for no clauses, yet a bad variable count still ends the call: the range
    // is checked even when nothing is drawn. The large counts ending in + 5 have a valid range, so
    // their failure comes from the size alone.
    const Case cases[] = {
        {{0, 1000}, "not below the upper bound"},
        {{(1u << 31) - 1, 0}, "not below the upper bound"}, // v + 1 wraps to -2^31
        {{1u << 31, 0}, "not below the upper bound"},       // v = -2^31
        {{UINT32_MAX, 0}, "not below the upper bound"},     // v = -1
        {{std::uint64_t{1} << 32, 1000}, "not below the upper bound"},
        // v = 5, but 2^63 clauses: the table's shape is too large.
        {{(std::uint64_t{1} << 63) + 5, 1000}, "too large"},
        {{(std::uint64_t{1} << 63) + 5, UINT32_MAX}, "too large"}, // a saturated count
        // 3 * 2^61 entries fit the shape, but their 12 * 2^61 bytes cannot be represented.
        {{(std::uint64_t{1} << 61) + 5, 1000}, "capacity overflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.track.num_variables << " variables at "
                                        << c.track.clauses_to_variables_permille << " permille");
        std::string report = test::expect_fatal([&] { generate_instance(Seed{}, c.track); });
        // Only a fragment is matched, leaving the rest of the report free to change.
        EXPECT_NE(report.find(c.report), std::string::npos) << report;
    }
}

} // namespace
} // namespace kel::challenges::satisfiability
