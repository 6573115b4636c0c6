// kel summarize --format and --by: a rerun of the same nonces with another budget beside its
// first run (which the table by module refuses), one row per track of a sweep's file, and the
// same counts in every format.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <tests/host/kel_runner.h>

namespace {

using namespace kel::test;

// Builds one result line. Reports and solved follow from the outcome: "solved" gives 2 and true,
// any other outcome 1 and false. Seeds, module name and hash are the same in every row, so rows
// differ only in nonce, track, budget, outcome and fuel.
std::string row(std::uint64_t nonce, const char* outcome, std::int64_t fuel, int permille,
                std::int64_t budget) {
    return "{\"nonce\":" + std::to_string(nonce) +
           ",\"track\":\"num_variables=10,clauses_to_variables_permille=" +
           std::to_string(permille) + "\",\"base_seed\":\"" + std::string(64, '0') +
           "\",\"module_file\":\"libm.so\",\"module_sha256\":\"" + std::string(64, 'c') +
           "\",\"seed\":\"" + std::string(64, '0') +
           "\",\"fuel_budget\":" + std::to_string(budget) + ",\"reports\":" +
           (std::string(outcome) == "solved" ? "2,\"solved\":true" : "1,\"solved\":false") +
           ",\"fuel_used\":" + std::to_string(fuel) + ",\"outcome\":\"" + outcome +
           "\",\"seconds\":0.5}\n";
}

// first.jsonl: nonces 0-3 at budget 100, solved 0, 1, 2; rerun.jsonl: the same nonces at
// budget 50, solved 0 only (the others out of fuel).
struct Rerun {
    // The paths returned by write_file, ready to be passed to kel.
    std::string first, rerun;
};
Rerun write_rerun() {
    std::string a, b;
    for (std::uint64_t n = 0; n < 4; ++n) {
        // Fuel is 10, 20 and 30 for the solved nonces and 40 for the unknown one. In the rerun,
        // nonce 0 again uses 10 and the others 51, one more than their budget of 50.
        a += row(n, n < 3 ? "solved" : "unknown", 10 * static_cast<std::int64_t>(n + 1), 4200, 100);
        b += row(n, n < 1 ? "solved" : "out_of_fuel", n < 1 ? 10 : 51, 4200, 50);
    }
    return {write_file("first.jsonl", a), write_file("rerun.jsonl", b)};
}

TEST(SummaryTable, ByRunPutsARerunBesideItsFirstRun) {
    Rerun files = write_rerun();
    // Both files name the same module and the same nonces under different budgets, so only --by
    // run can keep them apart.
    EXPECT_EQ(run_kel({"summarize", files.first, files.rerun}).status, 3); // one run by module
    KelRun run =
        run_kel({"summarize", "--by", "run", "--format", "json", files.first, files.rerun});
    ASSERT_EQ(run.status, 0) << run.err;
    rapidjson::Document doc;
    doc.Parse(run.out.c_str());
    ASSERT_TRUE(doc.IsArray() && doc.Size() == 2) << run.out;
    // Rows follow the order of the files on the command line, and a run is labelled with its file
    // name without the directory.
    EXPECT_STREQ(doc[0]["run"].GetString(), "first.jsonl");
    EXPECT_EQ(doc[0]["fuel_budget"].GetInt64(), 100);
    EXPECT_EQ(doc[0]["solved"].GetUint64(), 3u);
    EXPECT_EQ(doc[0]["unknown"].GetUint64(), 1u);
    EXPECT_EQ(doc[0]["solved_fuel_median"].GetInt64(), 20); // nearest rank of 10, 20, 30
    EXPECT_EQ(doc[1]["fuel_budget"].GetInt64(), 50);
    EXPECT_EQ(doc[1]["solved"].GetUint64(), 1u);
    EXPECT_EQ(doc[1]["out_of_fuel"].GetUint64(), 3u);
    // One of four nonces is solved, 1 / 4 = 0.25, and four rows of 0.5 seconds each add up to 2.0.
    EXPECT_DOUBLE_EQ(doc[1]["solved_fraction"].GetDouble(), 0.25);
    EXPECT_DOUBLE_EQ(doc[1]["call_seconds"].GetDouble(), 2.0);
}

TEST(SummaryTable, ByTrackGivesOneRowPerTrackOfASweep) {
    // Both tracks use nonces 0 to 4 with the same module and budget, so only the track separates
    // the two groups. All five are solved at 3000, and at 5000 just nonce 0.
    std::string sweep;
    for (int permille : {3000, 5000})
        for (std::uint64_t n = 0; n < 5; ++n)
            sweep += row(n, permille == 3000 || n == 0 ? "solved" : "unknown", 7, permille, 100);
    const std::string file = write_file("sweep.jsonl", sweep);
    KelRun csv = run_kel({"summarize", "--by", "track", "--format", "csv", file});
    ASSERT_EQ(csv.status, 0) << csv.err;
    std::vector<std::string> lines = nonempty_lines_of(csv.out);
    ASSERT_EQ(lines.size(), 3u) << csv.out;
    EXPECT_EQ(lines[0].substr(0, 27), "run,module_file,module_sha2");
    // run, ..., challenges 5, nonces 0 to 4, solved 5 / 1.
    EXPECT_NE(lines[1].find("\"n=10,p=3000\""), std::string::npos) << lines[1];
    // Read as budget 100, 5 challenges, first nonce 0, last nonce 4, 5 solved and 0 unknown. The
    // commas at both ends keep a longer number from matching.
    EXPECT_NE(lines[1].find(",100,5,0,4,5,0,"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("\"n=10,p=5000\""), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find(",100,5,0,4,1,4,"), std::string::npos) << lines[2];

    KelRun md = run_kel({"summarize", "--by", "track", "--format", "markdown", file});
    ASSERT_EQ(md.status, 0) << md.err;
    EXPECT_EQ(nonempty_lines_of(md.out).size(), 4u) << md.out; // header, rule, two rows
    KelRun text = run_kel({"summarize", "--by", "track", file});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("solved              5"), std::string::npos) << text.out;
}

TEST(SummaryTable, CompletenessOptionsGoWithTheClassicTable) {
    Rerun files = write_rerun();
    // first.jsonl is valid on its own, so the refusal comes from combining the options. It ends
    // with status 2, where conflicting records gave 3 above.
    KelRun run = run_kel({"summarize", "--by", "run", "--complete", files.first});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("go with the text table by module"), std::string::npos) << run.err;
    EXPECT_EQ(run_kel({"summarize", "--format", "xml", files.first}).status, 2);
}

} // namespace
