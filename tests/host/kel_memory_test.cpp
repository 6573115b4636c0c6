// kel's memory against what its inputs claim: a formula whose reports cannot be made within
// the memory limit, kel's own copies of a report, and the bound of kel verify on the challenges
// it rebuilds from untrusted rows and on the calls it replays.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <tests/support/kel_runner.h>
#include <tests/support/resident_bound.h>

namespace {

using namespace kel::test;

const std::string zero_seed(64, '0');
const std::string ten_track = "num_variables=10,clauses_to_variables_permille=1000";

// --- solve and bench: reports against the memory limit ---------------------------------------

// A report is one byte per variable, and the module holds its all-false report under the
// limit: a formula whose report passes the limit is refused before any call, whatever the
// few bytes that claim it.
TEST(KelMemory, AFormulaWhoseReportPassesTheMemoryLimitIsRefusedBeforeAnyCall) {
    // 23 bytes that claim 2^31 - 1 variables: a report of them takes 2 GiB.
    const std::string huge = write_file("huge.cnf", "p cnf 2147483647 1\n1 0\n");
    const std::string wide = "num_variables=300000000,clauses_to_variables_permille=1";
    const std::string out = scratch("refused.jsonl");
    std::filesystem::remove(out); // of an earlier run
    std::filesystem::remove(out + ".partial");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {"solve --cnf",
         {"solve", "--cnf", huge, "--max-memory", "1G"},
         "huge.cnf: too large for the memory: a report of its 2147483647 variables takes "
         "2147483647 bytes (2.0 GiB), more than the call's memory limit (1073741824 bytes)"},
        {"solve --track",
         {"solve", "--seed", zero_seed, "--track", wide, "--max-memory", "100M", "--json"},
         "the track " + wide + ": too large for the memory: a report of its 300000000 variables"},
        {"bench",
         {"bench", "--track", wide, "--nonces", "1", "--max-memory", "100M", "--out", out},
         "the track " + wide + ": too large for the memory: a report of its 300000000 variables"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KelRun r = run_kel(c.args);
        EXPECT_EQ(r.status, 3) << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(nonempty_lines_of(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_FALSE(std::filesystem::exists(out + ".partial"));
}

// Of the all-false report kel checks only the length, and it keeps a solution in one buffer of
// its length: kel's own memory stays within the limit the module keeps to.
TEST(KelMemory, KelKeepsNoCopyOfTheAllFalseReport) {
    // 2^28 - 1 variables and one clause: the all-false report takes just under the 256 MiB of
    // the limit, and the module's next request passes it.
    const std::string cnf = write_file("wide.cnf", "p cnf 268435455 1\n1 0\n");
    KelRun r = run_kel({"solve", "--cnf", cnf, "--max-memory", "256M", "--json"});
    EXPECT_EQ(r.status, 7) << r.err;
    rapidjson::Document doc = json(r.out);
    EXPECT_EQ(str(doc, "outcome"), "memory_limit");
    EXPECT_EQ(doc["reports"].GetUint64(), 1u);
    // The peak of kel and its child: the module's process holds the report (256 MiB). A copy
    // of it in kel, grown as it came (to twice its length, the old buffer beside), took 520 MiB.
    EXPECT_LT(r.max_rss_kib, resident_bound_kib(384 * 1024))
        << "peak resident memory " << r.max_rss_kib << " KiB";
}

// --- verify: a bound on what it holds, and a memory limit on every replay ---------------------

// Rows that name a large track (each challenge takes about 75 MiB to rebuild, and the bound
// counts 131 MB for it), one per file so that each reaches a thread of its own: rows of a bench
// on a small track whose calls gave up, with that track replaced. `sha256` replaces the
// module's when given.
std::string large_track_rows(const std::string& sha256 = "") {
    const std::string small = scratch("small.jsonl");
    KelRun b = run_kel({"bench", "--track", "num_variables=100,clauses_to_variables_permille=4200",
                        "--nonces", "60", "--out", small});
    EXPECT_EQ(b.status, 0) << b.err;
    const std::string folder = scratch("large");
    std::filesystem::create_directories(folder);
    int rows = 0;
    for (const std::string& line : nonempty_lines_of(read_file(small))) {
        rapidjson::Document doc = json(line);
        if (!doc.HasMember("outcome") || str(doc, "outcome") != "unknown") continue;
        doc["track"].SetString("num_variables=300000,clauses_to_variables_permille=4200",
                               doc.GetAllocator());
        if (!sha256.empty()) doc["module_sha256"].SetString(sha256.c_str(), doc.GetAllocator());
        write_file("large/" + std::to_string(rows) + ".jsonl", written(doc) + "\n");
        if (++rows == 15) break;
    }
    EXPECT_EQ(rows, 15);
    return folder;
}

struct BoundCase {
    const char* name;
    std::vector<std::string> options;
    int status;
    const char* count_label; // the table line that counts all 15 rows
    const char* problem;     // on standard error for every row, or ""
    long bound_kib;          // of kel verify's peak resident memory
};

void PrintTo(const BoundCase& c, std::ostream* os) {
    *os << c.name;
}

class VerifyMemoryBound : public ::testing::TestWithParam<BoundCase> {};

// Fifteen threads (or fifteen replays at once) would hold fifteen challenges, about 1.1 GiB:
// the bound lets two in at a time, and a row whose challenge alone passes it is not rebuilt.
TEST_P(VerifyMemoryBound, HoldsWhatTheRowsClaimUnderTheBound) {
    const BoundCase& c = GetParam();
    const bool replay = c.options[0] == "--replay";
    const std::string folder = large_track_rows(replay ? sha256_of(KEL_FAKE_CRASH) : "");
    std::vector<std::string> args = {"verify", "--jobs", "15", folder};
    args.insert(args.end(), c.options.begin(), c.options.end());
    KelRun r = run_kel(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(table_count(r.out, "records"), 15) << r.out;
    EXPECT_EQ(table_count(r.out, c.count_label), 15) << r.out << r.err;
    if (*c.problem != '\0') {
        std::size_t said = 0;
        for (const std::string& line : nonempty_lines_of(r.err))
            said += line.find(c.problem) != std::string::npos ? 1 : 0;
        EXPECT_EQ(said, 15u) << r.err;
    }
    EXPECT_LT(r.max_rss_kib, resident_bound_kib(c.bound_kib) + sanitizer_allowance_kib())
        << "peak resident memory " << r.max_rss_kib << " KiB";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, VerifyMemoryBound,
    ::testing::Values(
        BoundCase{"checked", {"--verify-memory", "300M"}, 0, "verified", "", 300 * 1024},
        BoundCase{"replayed",
                  {"--replay", "--module", KEL_FAKE_CRASH, "--verify-memory", "300M"},
                  1,
                  "mismatch",
                  "outcome: recorded unknown, replayed crashed",
                  300 * 1024},
        BoundCase{"too large",
                  {"--verify-memory", "64M"},
                  3,
                  "unreadable",
                  "unreadable: too large to verify: its challenge and assignment take about "
                  "131040000 bytes (0.1 GiB), more than the 67108864 bytes (0.1 GiB) of "
                  "--verify-memory",
                  64 * 1024},
        BoundCase{"too large to replay",
                  {"--replay", "--module", KEL_FAKE_CRASH, "--verify-memory", "64M"},
                  3,
                  "unreadable",
                  "unreadable: too large to verify",
                  64 * 1024}),
    [](const auto& info) {
        std::string name = info.param.name;
        for (char& ch : name)
            if (ch == ' ') ch = '_';
        return name;
    });

// A row that records no memory limit (bench gives its calls its default one, the machine's
// memory divided by its jobs, and records none given) is replayed under that same default,
// never without a limit: the greedy module's replay ends at the limit as its call did, with
// the same memory readings, rather than at the time limit.
TEST(KelVerifyMemory, ARowWithoutAMemoryLimitIsReplayedUnderBenchsDefault) {
    const std::string out = scratch("greedy.jsonl");
    KelRun b = run_kel({"bench", "--module", KEL_FAKE_GREEDY, "--track", ten_track, "--nonces", "2",
                        "--jobs", "2", "--timeout", "20", "--out", out});
    ASSERT_EQ(b.status, 8) << b.err;
    int rows = 0;
    for (const std::string& line : nonempty_lines_of(read_file(out))) {
        rapidjson::Document doc = json(line);
        if (!doc.HasMember("outcome")) continue; // not a call's row
        ++rows;
        EXPECT_EQ(str(doc, "outcome"), "memory_limit") << line;
        ASSERT_TRUE(doc.HasMember("max_memory")) << line;
        EXPECT_TRUE(doc["max_memory"].IsNull()) << line;
    }
    ASSERT_EQ(rows, 2);
    KelProcess replay({"verify", "--replay", "--module", KEL_FAKE_GREEDY, "--jobs", "2", out});
    // A guard against a hang (each replay ends at its limit within a second), not a speed test.
    ASSERT_TRUE(replay.ends_within(120)) << "kel verify --replay did not end";
    KelRun r = replay.wait();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(table_count(r.out, "verified"), 2) << r.out << r.err;
    EXPECT_EQ(table_count(r.out, "mismatch"), 0) << r.out;
}

} // namespace
