// kel compare: the exact McNemar test against hand-computed binomial tails, and the per-nonce
// counts, fuel ratios, regressions and verdict of hand-made runs and of real ones.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <host/commands/compare.h>
#include <tests/host/kel_runner.h>

namespace {

using namespace kel::test;

// The scratch folder of the running test.
std::string scratch_dir() {
    return std::filesystem::path(scratch("runs")).parent_path().string();
}

struct McNemarCase {
    std::uint64_t only_a, only_b;
    double p; // 2 * P(X <= min) for X ~ Binomial(only_a + only_b, 1/2), at most 1
};
// By hand: (1, 6): n = 7, P(X <= 1) = (1 + 7) / 128, p = 16/128. (0, 10): 2 / 1024.
// (2, 8): (1 + 10 + 45) / 1024 * 2 = 112/1024. (3, 3) and (0, 0): 1. (0, 40): 2^-39.
const McNemarCase mcnemar_cases[] = {
    {1, 6, 16.0 / 128}, {6, 1, 16.0 / 128}, {0, 10, 2.0 / 1024}, {2, 8, 112.0 / 1024},
    {3, 3, 1.0},        {0, 0, 1.0},        {0, 1, 1.0},         {0, 40, std::ldexp(1.0, -39)},
};

class McNemar : public testing::TestWithParam<McNemarCase> {};

TEST_P(McNemar, IsTheTwoSidedBinomialTail) {
    const McNemarCase& c = GetParam();
    EXPECT_NEAR(kel::host::mcnemar_exact_p(c.only_a, c.only_b), c.p, c.p * 1e-9)
        << c.only_a << " against " << c.only_b;
}
INSTANTIATE_TEST_SUITE_P(HandComputed, McNemar, testing::ValuesIn(mcnemar_cases),
                         [](const testing::TestParamInfo<McNemarCase>& info) {
                             return std::to_string(info.param.only_a) + "_against_" +
                                    std::to_string(info.param.only_b);
                         });

// Large counts: the tail summed in log space agrees with the direct sum of long doubles.
TEST(McNemarLarge, AgreesWithTheDirectSum) {
    const std::uint64_t a = 480, b = 560, n = a + b;
    long double term = std::pow(0.5L, static_cast<long double>(n)), sum = 0; // C(n, 0) / 2^n
    for (std::uint64_t k = 0; k <= a; ++k) {
        sum += term;
        term = term * static_cast<long double>(n - k) / static_cast<long double>(k + 1);
    }
    EXPECT_NEAR(kel::host::mcnemar_exact_p(a, b), static_cast<double>(2 * sum), 1e-12);
}

// A hand-made row of kel bench --out, with only the members the reader requires.
std::string row(std::uint64_t nonce, const char* outcome, std::int64_t fuel,
                const std::string& sha256, std::int64_t budget = 1000) {
    return "{\"nonce\":" + std::to_string(nonce) +
           ",\"track\":\"num_variables=10,clauses_to_variables_permille=4200\",\"base_seed\":\"" +
           std::string(64, '0') + "\",\"module_file\":\"libm.so\",\"module_sha256\":\"" + sha256 +
           "\",\"seed\":\"" + std::string(64, '0') +
           "\",\"fuel_budget\":" + std::to_string(budget) + ",\"reports\":" +
           (std::string(outcome) == "solved" ? "2,\"solved\":true" : "1,\"solved\":false") +
           ",\"fuel_used\":" + std::to_string(fuel) + ",\"outcome\":\"" + outcome +
           "\",\"seconds\":0.001}\n";
}

rapidjson::Document json_of(const std::string& text) {
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    EXPECT_FALSE(doc.HasParseError()) << text;
    return doc;
}

// Nonces 0-9 in A and 1-10 in B: 9 compared. By hand, over nonces 1-9:
//   both solved 1, 2, 3 (fuel B/A 2, 8, 1: median 2, geometric mean 16^(1/3));
//   only A 4 (a regression); only B 5, 6, 7; neither 8, 9. McNemar of 1 against 3: n = 4,
//   P(X <= 1) = 5/16, p = 10/16.
TEST(Compare, CountsRatiosAndRegressionsOfHandMadeRuns) {
    const std::string dir = scratch_dir();
    const std::string sha(64, 'a');
    std::ofstream a(dir + "/a.jsonl"), b(dir + "/b.jsonl");
    const std::map<int, std::pair<const char*, int>> in_a = {
        {0, {"solved", 10}}, {1, {"solved", 10}},  {2, {"solved", 10}},        {3, {"solved", 40}},
        {4, {"solved", 10}}, {5, {"unknown", 90}}, {6, {"out_of_fuel", 1001}}, {7, {"error", 0}},
        {8, {"unknown", 5}}, {9, {"crashed", 0}}};
    const std::map<int, std::pair<const char*, int>> in_b = {
        {1, {"solved", 20}},      {2, {"solved", 80}}, {3, {"solved", 40}}, {4, {"unknown", 7}},
        {5, {"solved", 3}},       {6, {"solved", 3}},  {7, {"solved", 3}},  {8, {"timeout", 9}},
        {9, {"memory_limit", 9}}, {10, {"solved", 1}}};
    for (auto [n, v] : in_a)
        a << row(n, v.first, v.second, sha);
    for (auto [n, v] : in_b)
        b << row(n, v.first, v.second, sha, 2000);
    a.close();
    b.close();
    KelRun run = run_kel({"compare", dir + "/a.jsonl", dir + "/b.jsonl", "--format", "json"});
    ASSERT_EQ(run.status, 0) << run.err;
    rapidjson::Document doc = json_of(run.out);
    ASSERT_TRUE(doc.IsArray() && doc.Size() == 1) << run.out;
    const rapidjson::Value& c = doc[0];
    EXPECT_EQ(c["compared"].GetUint64(), 9u);
    EXPECT_EQ(c["in_a_only"].GetUint64(), 1u);
    EXPECT_EQ(c["in_b_only"].GetUint64(), 1u);
    EXPECT_EQ(c["both"].GetUint64(), 3u);
    EXPECT_EQ(c["only_a"].GetUint64(), 1u);
    EXPECT_EQ(c["only_b"].GetUint64(), 3u);
    EXPECT_EQ(c["neither"].GetUint64(), 2u);
    EXPECT_NEAR(c["mcnemar_p"].GetDouble(), 10.0 / 16, 1e-12);
    EXPECT_NEAR(c["fuel_ratio_median"].GetDouble(), 2.0, 1e-12);
    EXPECT_NEAR(c["fuel_ratio_geomean"].GetDouble(), std::cbrt(16.0), 1e-12);
    ASSERT_EQ(c["regressions"].Size(), 1u);
    EXPECT_EQ(c["regressions"][0].GetUint64(), 4u);
    EXPECT_EQ(c["improvements"].Size(), 3u);
    EXPECT_TRUE(c["fuel_comparable"].GetBool());

    // The text table says the same.
    KelRun text = run_kel({"compare", dir + "/a.jsonl", dir + "/b.jsonl"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("A solved          3           1\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("A not solved      3           2\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("McNemar exact p   0.625 (only A 1, only B 3"), std::string::npos);
    EXPECT_NE(text.out.find("fuel budget       A 1000, B 2000"), std::string::npos);
}

// A compressed run reads as its plain text does.
TEST(Compare, ReadsCompressedRuns) {
    const std::string dir = scratch_dir();
    std::ofstream a(dir + "/a.jsonl"), b(dir + "/b.jsonl");
    for (std::uint64_t n = 0; n < 6; ++n) {
        a << row(n, n % 2 == 0 ? "solved" : "unknown", 10, std::string(64, 'a'));
        b << row(n, n < 3 ? "solved" : "unknown", 20, std::string(64, 'a'));
    }
    a.close();
    b.close();
    KelRun plain = run_kel({"compare", dir + "/a.jsonl", dir + "/b.jsonl", "--format", "csv"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    for (const char* tool : {"gzip", "xz", "zstd"}) {
        SCOPED_TRACE(tool);
        const std::string packed = dir + "/a-" + tool + ".jsonl";
        ASSERT_EQ(run_tool({tool, "-c", dir + "/a.jsonl"}, packed), 0);
        KelRun run = run_kel({"compare", packed, dir + "/b.jsonl", "--format", "csv"});
        ASSERT_EQ(run.status, 0) << run.err;
        std::string expected = plain.out;
        expected.replace(expected.find("a.jsonl"), 7, "a-" + std::string(tool) + ".jsonl");
        EXPECT_EQ(run.out, expected);
    }
}

// A folder of compressed shards reads as the one plain file of all their rows, for kel
// compare and kel summarize (its table by module and its --format tables); an unfinished
// run's compressed output and other files of the folder are not read.
TEST(Compare, ReadsCompressedRunsInAFolder) {
    const std::string dir = scratch_dir();
    const std::string sha(64, 'a');
    std::string all, b;
    std::vector<std::string> shards(3);
    for (std::uint64_t n = 0; n < 6; ++n) {
        std::string r = row(n, n % 3 == 0 ? "unknown" : "solved", 10 + static_cast<int>(n), sha);
        all += r;
        shards[n / 2] += r;
        b += row(n, n < 3 ? "solved" : "unknown", 20, sha);
    }
    write_file("a.jsonl", all);
    write_file("b.jsonl", b);
    const std::string folder = dir + "/packed";
    std::filesystem::create_directories(folder);
    const struct {
        const char* tool;
        const char* name;
    } packed[] = {{"gzip", "s0.jsonl.gz"}, {"xz", "s1.jsonl.xz"}, {"zstd", "s2.jsonl.zst"}};
    for (std::size_t k = 0; k < 3; ++k) {
        const std::string plain = write_file("s" + std::to_string(k) + ".txt", shards[k]);
        ASSERT_EQ(run_tool({packed[k].tool, "-c", plain}, folder + "/" + packed[k].name), 0);
    }
    // Not records of this run: a compressed partial output, a compressed file of another name.
    ASSERT_EQ(run_tool({"gzip", "-c", write_file("junk.txt", "not a record\n")},
                       folder + "/s3.jsonl.gz.partial"),
              0);
    ASSERT_EQ(run_tool({"gzip", "-c", write_file("notes.txt", "not a record\n")},
                       folder + "/notes.txt.gz"),
              0);

    const std::string a_path = dir + "/a.jsonl", b_path = dir + "/b.jsonl";
    for (const std::string& format : {"csv", "json"}) {
        SCOPED_TRACE(format);
        KelRun plain = run_kel({"compare", a_path, b_path, "--format", format});
        ASSERT_EQ(plain.status, 0) << plain.err;
        KelRun run = run_kel({"compare", folder, b_path, "--format", format});
        ASSERT_EQ(run.status, 0) << run.err;
        std::string expected = plain.out;
        for (std::size_t at; (at = expected.find(a_path)) != std::string::npos;)
            expected.replace(at, a_path.size(), folder);
        for (std::size_t at; (at = expected.find("a.jsonl")) != std::string::npos;)
            expected.replace(at, 7, "packed");
        EXPECT_EQ(run.out, expected);
        EXPECT_NE(run.err.find("s3.jsonl.gz.partial: the output of an unfinished run"),
                  std::string::npos)
            << run.err;
    }
    KelRun plain_table = run_kel({"summarize", "--format", "csv", a_path});
    KelRun folder_table = run_kel({"summarize", "--format", "csv", folder});
    ASSERT_EQ(folder_table.status, 0) << folder_table.err;
    EXPECT_EQ(folder_table.out, plain_table.out);
    KelRun plain_classic = run_kel({"summarize", a_path});
    KelRun folder_classic = run_kel({"summarize", folder});
    ASSERT_EQ(folder_classic.status, 0) << folder_classic.err;
    EXPECT_EQ(without_lines(folder_classic.out, "wall time"),
              without_lines(plain_classic.out, "wall time"));
    EXPECT_NE(folder_classic.out.find("solved       4\n"), std::string::npos) << folder_classic.out;
}

// Two modules of different sha256 are not fuel comparable; the reason names both.
TEST(Compare, DifferentModulesAreNotFuelComparable) {
    const std::string dir = scratch_dir();
    std::ofstream a(dir + "/a.jsonl"), b(dir + "/b.jsonl");
    a << row(0, "solved", 5, std::string(64, 'a'));
    b << row(0, "solved", 5, std::string(64, 'b'));
    a.close();
    b.close();
    KelRun run = run_kel({"compare", dir + "/a.jsonl", dir + "/b.jsonl", "--format", "csv"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    // Rows without a provenance note say nothing of how either module counts fuel.
    EXPECT_NE(lines[1].find(",false,\"no provenance is known for a.jsonl or b.jsonl"),
              std::string::npos)
        << lines[1];
}

// Runs of different challenges cannot be paired by nonce.
TEST(Compare, RefusesRunsOfDifferentTracks) {
    const std::string dir = scratch_dir();
    std::ofstream a(dir + "/a.jsonl"), b(dir + "/b.jsonl");
    a << row(0, "solved", 5, std::string(64, 'a'));
    std::string other = row(0, "solved", 5, std::string(64, 'a'));
    other.replace(other.find("4200"), 4, "3000");
    b << other;
    a.close();
    b.close();
    KelRun run = run_kel({"compare", dir + "/a.jsonl", dir + "/b.jsonl"});
    EXPECT_EQ(run.status, 3);
    EXPECT_NE(run.err.find("no two runs of the same challenges"), std::string::npos) << run.err;
}

// Two real runs of 1000 nonces, the second with a smaller budget: the counts are those of the
// rows themselves, read back here.
TEST(Compare, RealRunsCountWhatTheRowsSay) {
    const std::string dir = scratch_dir();
    const std::string track = "num_variables=30,clauses_to_variables_permille=4200";
    ASSERT_EQ(
        run_kel({"bench", "--track", track, "--nonces", "1000", "--out", dir + "/a.jsonl"}).status,
        0);
    // Half of the largest fuel a solved call of the first run used: some of them fail now.
    std::map<std::uint64_t, std::pair<bool, std::int64_t>> first;
    std::int64_t most = 0;
    for (const std::string& line : result_rows(dir + "/a.jsonl")) {
        rapidjson::Document r = json_of(line);
        const bool solved = std::string(r["outcome"].GetString()) == "solved";
        first[r["nonce"].GetUint64()] = {solved, r["fuel_used"].GetInt64()};
        if (solved) most = std::max(most, r["fuel_used"].GetInt64());
    }
    ASSERT_GT(most, 0);
    ASSERT_EQ(run_kel({"bench", "--track", track, "--nonces", "1000", "--fuel",
                       std::to_string(most / 2), "--out", dir + "/b.jsonl"})
                  .status,
              0);
    std::uint64_t both = 0, only_a = 0, only_b = 0, neither = 0;
    for (const std::string& line : result_rows(dir + "/b.jsonl")) {
        rapidjson::Document r = json_of(line);
        const bool sb = std::string(r["outcome"].GetString()) == "solved";
        const bool sa = first.at(r["nonce"].GetUint64()).first;
        (sa && sb ? both : sa ? only_a : sb ? only_b : neither) += 1;
    }
    ASSERT_GT(only_a, 0u);
    KelRun run = run_kel({"compare", dir + "/a.jsonl", dir + "/b.jsonl", "--format", "json"});
    ASSERT_EQ(run.status, 0) << run.err;
    rapidjson::Document doc = json_of(run.out);
    const rapidjson::Value& c = doc[0];
    EXPECT_EQ(c["compared"].GetUint64(), 1000u);
    EXPECT_EQ(c["both"].GetUint64(), both);
    EXPECT_EQ(c["only_a"].GetUint64(), only_a);
    EXPECT_EQ(c["only_b"].GetUint64(), only_b);
    EXPECT_EQ(c["neither"].GetUint64(), neither);
    EXPECT_NEAR(c["mcnemar_p"].GetDouble(), kel::host::mcnemar_exact_p(only_a, only_b), 1e-15);
    // The same module: a solved challenge takes the same fuel under either budget.
    EXPECT_DOUBLE_EQ(c["fuel_ratio_median"].GetDouble(), 1.0);
    EXPECT_TRUE(c["fuel_comparable"].GetBool());
    EXPECT_EQ(c["regressions"].Size(), only_a);
}

} // namespace
