// kel summarize on results as they are found after a crash, a full disk or a lost shard:
// nothing incomplete passes for complete, and nothing hostile crashes it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <tests/support/kel_runner.h>

namespace kel::test {
namespace {

const std::string track = "num_variables=20,clauses_to_variables_permille=4200";

// One bench run of `nonces` nonces, its JSONL lines in nonce order.
std::vector<std::string> bench_lines(const std::string& name, int nonces,
                                     const std::vector<std::string>& extra = {}) {
    std::string out = scratch(name);
    std::vector<std::string> args = {
        "bench",  "--track", track,   "--nonces", std::to_string(nonces),
        "--fuel", "100000",  "--out", out};
    args.insert(args.end(), extra.begin(), extra.end());
    KelRun r = run_kel(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return result_rows(out);
}

// The table's line with `label`, or "" when it has none.
std::string table_line(const std::string& out, const std::string& label) {
    for (const std::string& line : lines_of(out))
        if (line.rfind(label + " ", 0) == 0) return line;
    return "";
}

TEST(Summarize, AMillionBracketsIsARejectedLineNotACrash) {
    std::vector<std::string> lines = bench_lines("run.jsonl", 3);
    std::string path = write_file("deep.jsonl", joined(lines, 0, 2) + std::string(1000000, '[') +
                                                    "\n" + joined(lines, 2, 3));
    KelRun r = run_kel({"summarize", path});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.err, "kel: " + path +
                         ":3: nested more than 4 levels deep; a result record is "
                         "flat\n");
    // A line that never ends is held only up to the longest a record may be.
    KelRun zeros = run_kel({"summarize", "/dev/zero"});
    EXPECT_EQ(zeros.status, 3);
    EXPECT_EQ(zeros.err, "kel: /dev/zero:1: a line of more than 268435456 bytes; a result record "
                         "is far shorter\n");
    EXPECT_LT(zeros.max_rss_kib, 768 * 1024);
    // Four levels are read; five are not.
    std::string nested = lines[0];
    nested.insert(nested.size() - 1, R"(,"extra":{"a":[{"b":1}]})");
    std::string ok = write_file("nested.jsonl", nested + "\n");
    EXPECT_EQ(run_kel({"summarize", ok}).status, 0);
    nested.insert(nested.size() - 1, R"(,"more":{"a":[{"b":[]}]})");
    std::string deeper = write_file("deeper.jsonl", nested + "\n");
    EXPECT_EQ(run_kel({"summarize", deeper}).status, 3);
}

// summarize and verify read records through one reader: a line it refuses is refused by
// both with the same reason (and neither crashes on a line nested 300000 levels deep).
TEST(Summarize, RefusesWhatVerifyRefusesWithTheSameReason) {
    std::vector<std::string> lines = bench_lines("run.jsonl", 2);
    ASSERT_EQ(lines.size(), 2u);
    std::string twice = lines[0];
    twice.insert(twice.size() - 1, R"(,"outcome":"solved")");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"deep", "{\"a\":" + std::string(300000, '[')},
        {"cut", lines[0].substr(0, lines[0].size() / 2)},
        {"invalid", "{\"nonce\": 3, not json}"},
        {"twice", twice},
    };
    for (const auto& [name, bad] : cases) {
        SCOPED_TRACE(name);
        std::string path = write_file(name + ".jsonl", bad + "\n" + lines[1] + "\n");
        KelRun summarize = run_kel({"summarize", path});
        KelRun verify = run_kel({"verify", path});
        EXPECT_EQ(summarize.status, 3) << summarize.err;
        EXPECT_EQ(verify.status, 3) << verify.err;
        const std::string prefix = "kel: " + path + ":1: ";
        ASSERT_EQ(summarize.err.rfind(prefix, 0), 0u) << summarize.err;
        std::string reason = summarize.err.substr(prefix.size());
        ASSERT_FALSE(reason.empty());
        EXPECT_NE(verify.err.find(path + ":1: unreadable: " + reason), std::string::npos)
            << verify.err << "\nsummarize: " << reason;
    }
}

// A run cut short by a full disk ends in half a line: the records before it are summarised,
// the cut line is named, and --complete fails.
TEST(Summarize, ALastLineCutShortIsReportedNotFatal) {
    std::vector<std::string> lines = bench_lines("run.jsonl", 12);
    ASSERT_EQ(lines.size(), 12u);
    std::string cut = joined(lines, 0, 11) + lines[11].substr(0, lines[11].size() / 2);
    std::string path = write_file("cut.jsonl", cut);
    KelRun r = run_kel({"summarize", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(table_line(r.out, "challenges"), "challenges   11 (nonces 0 to 10)");
    EXPECT_EQ(table_line(r.out, "cut short"),
              "cut short    1 last line without a line feed, left out");
    EXPECT_NE(r.err.find("kel: warning: " + path + ":12: the last line is cut short"),
              std::string::npos)
        << r.err;
    KelRun strict = run_kel({"summarize", path, "--nonces", "12", "--complete"});
    EXPECT_EQ(strict.status, 3);
    EXPECT_NE(strict.err.find("kel: incomplete: 1 of 12 nonces missing (11); 1 line cut short"),
              std::string::npos)
        << strict.err;
    // A cut line that is not the last is malformed, as before.
    std::string middle = write_file("middle.jsonl", cut + "\n" + lines[11] + "\n");
    EXPECT_EQ(run_kel({"summarize", middle}).status, 3);
}

struct GapCase {
    const char* name;
    std::vector<std::pair<std::size_t, std::size_t>> kept; // line ranges [from, to) of 12
    std::vector<std::string> options;
    const char* missing; // the table's "missing" line, "" for none
    const char* shards;  // the table's "shards" line, "" for none
};

void PrintTo(const GapCase& c, std::ostream* os) {
    *os << c.name;
}

class Gaps : public ::testing::TestWithParam<GapCase> {};

// Each kind of gap is printed with its count and first ranges, and fails --complete; without
// a gap the table is the bench's own and --complete passes.
TEST_P(Gaps, AreListedAndFailComplete) {
    const GapCase& c = GetParam();
    static std::vector<std::string> lines;
    if (lines.empty()) lines = bench_lines("run.jsonl", 12);
    ASSERT_EQ(lines.size(), 12u);
    std::string text;
    for (auto [from, to] : c.kept)
        text += joined(lines, from, to);
    std::string path = write_file("part.jsonl", text);
    std::vector<std::string> args = {"summarize", path};
    args.insert(args.end(), c.options.begin(), c.options.end());
    KelRun r = run_kel(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(table_line(r.out, "missing"), c.missing);
    EXPECT_EQ(table_line(r.out, "shards"), c.shards);
    args.push_back("--complete");
    KelRun strict = run_kel(args);
    bool complete = std::string(c.missing).empty() &&
                    std::string(c.shards).find("missing") == std::string::npos;
    EXPECT_EQ(strict.status, complete ? 0 : 3) << strict.err;
    EXPECT_EQ(strict.out, r.out);
    if (!complete) EXPECT_EQ(strict.err.rfind("kel: incomplete: ", 0), 0u) << strict.err;
}

INSTANTIATE_TEST_SUITE_P(
    Summarize, Gaps,
    ::testing::Values(
        GapCase{"Complete", {{0, 12}}, {}, "", ""},
        GapCase{"CompleteWithItsPlan",
                {{0, 12}},
                {"--first", "0", "--nonces", "12", "--shards", "3"},
                "",
                "shards       3 of 3 found"},
        GapCase{"InterruptedRun",
                {{0, 9}},
                {"--nonces", "12"},
                "missing      3 of 12 nonces (0 to 11): 9 to 11",
                ""},
        GapCase{"GapsInTheNonces",
                {{0, 3}, {9, 12}},
                {},
                "missing      6 of at least 12 nonces (0 to 11): 3 to 8",
                ""},
        GapCase{"ManyGaps",
                {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {8, 9}, {10, 11}},
                {"--nonces", "12"},
                "missing      6 of 12 nonces (0 to 11): 1, 3, 5, 7, 9, ... (6 ranges)",
                ""},
        GapCase{"AMissingShard",
                {{0, 1}, {2, 4}, {5, 7}, {8, 10}, {11, 12}},
                {"--shards", "3", "--nonces", "12"},
                "missing      4 of 12 nonces (0 to 11): 1, 4, 7, 10",
                "shards       2 of 3 found; missing: 1 (positions counted from nonce 0, the "
                "smallest found)"},
        GapCase{"AShardCutShort",
                {{0, 8}},
                {"--shards", "4", "--nonces", "12"},
                "missing      4 of 12 nonces (0 to 11): 8 to 11",
                "shards       4 of 4 found; incomplete: 0, 1, 2, 3"},
        GapCase{"BeforeTheFirstFound",
                {{3, 12}},
                {"--first", "0"},
                "missing      3 of at least 12 nonces (0 to 11): 0 to 2",
                ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder stands for its .jsonl files; shards found in it are counted, by the records'
// "shard" member where they have one and by the nonces otherwise.
TEST(Summarize, AFolderOfShardsIsReadAndItsShardsCounted) {
    std::string dir = scratch("results");
    std::filesystem::create_directories(dir);
    std::vector<std::string> files;
    for (int k = 0; k < 3; ++k) {
        std::string name = "results/shard-" + std::to_string(k) + ".jsonl";
        bench_lines(name, 12, {"--shard", std::to_string(k) + "/3"});
        files.push_back(scratch(name));
    }
    write_file("results/notes.txt", "not a record\n");
    std::string partial = write_file("results/shard-3.jsonl.partial", "{\"nonce\"");
    KelRun by_files = run_kel({"summarize", files[0], files[1], files[2]});
    KelRun by_folder = run_kel({"summarize", dir});
    ASSERT_EQ(by_folder.status, 0) << by_folder.err;
    EXPECT_EQ(by_folder.out, by_files.out);
    EXPECT_EQ(by_folder.err,
              "kel: warning: " + partial + ": the output of an unfinished run; it is not read\n");
    KelRun with_shards = run_kel({"summarize", dir, "--shards", "3", "--complete"});
    EXPECT_EQ(with_shards.status, 0) << with_shards.err;
    EXPECT_EQ(table_line(with_shards.out, "shards"), "shards       3 of 3 found");

    std::filesystem::remove(files[1]);
    KelRun lost = run_kel({"summarize", dir, "--shards", "3", "--nonces", "12", "--complete"});
    EXPECT_EQ(lost.status, 3);
    EXPECT_EQ(table_line(lost.out, "shards"), "shards       2 of 3 found; missing: 1 (positions "
                                              "counted from nonce 0, the smallest found)");
    KelRun lost_first =
        run_kel({"summarize", dir, "--shards", "3", "--nonces", "12", "--first", "0"});
    EXPECT_EQ(table_line(lost_first.out, "shards"), "shards       2 of 3 found; missing: 1");

    // Records that name their shard: a shard is found by name even where its nonces would
    // say otherwise, and the names must agree with --shards.
    std::vector<std::string> lines = result_rows(files[0]);
    std::string named;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string line = lines[i];
        line.insert(line.size() - 1, std::string(R"(,"shard":")") + (i % 2 ? "1" : "0") + "/2\"");
        named += line + "\n";
    }
    std::string path = write_file("named.jsonl", named);
    KelRun by_name = run_kel({"summarize", path, "--shards", "2"});
    EXPECT_EQ(table_line(by_name.out, "shards"), "shards       2 of 2 found; incomplete: 0, 1");
    KelRun disagree = run_kel({"summarize", path, "--shards", "3"});
    EXPECT_EQ(disagree.status, 3);
    EXPECT_NE(disagree.err.find("--shards 3, but the records name shards of a split into 2"),
              std::string::npos)
        << disagree.err;

    std::string empty = scratch("empty");
    std::filesystem::create_directories(empty);
    KelRun none = run_kel({"summarize", empty});
    EXPECT_EQ(none.status, 3);
    EXPECT_EQ(none.err, "kel: " + empty +
                            ": a folder without .jsonl files (plain, or compressed: .jsonl.gz, "
                            ".xz, .zst, .bz2, .lzma)\n");
}

// The metadata record that begins each bench file is read and checked: the rows of one module
// come from one run (shards of it agree in every setting of the calls), a file's rows are those
// its metadata describes, and the record is the first line only. Another kel is a warning.
TEST(Summarize, TheRunsMetadataIsReadAndChecked) {
    std::vector<std::string> shards;
    for (int k = 0; k < 2; ++k) {
        shards.push_back(scratch("shard-" + std::to_string(k) + ".jsonl"));
        KelRun r = run_kel({"bench", "--track", track, "--nonces", "10", "--fuel", "100000",
                            "--shard", std::to_string(k) + "/2", "--out", shards.back()});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    KelRun both = run_kel({"summarize", shards[0], shards[1], "--complete"});
    EXPECT_EQ(both.status, 0) << both.err;
    EXPECT_EQ(both.err, "");
    EXPECT_EQ(table_line(both.out, "challenges"), "challenges   10 (nonces 0 to 9)") << both.out;

    // The other shard of a run with other hyperparameters: its rows are of another run.
    std::string other = scratch("other-shard-1.jsonl");
    ASSERT_EQ(run_kel({"bench", "--track", track, "--nonces", "10", "--fuel", "100000", "--shard",
                       "1/2", "--hyperparameters", "{}", "--out", other})
                  .status,
              0);
    KelRun mixed = run_kel({"summarize", shards[0], other});
    EXPECT_EQ(mixed.status, 3);
    EXPECT_NE(
        mixed.err.find("its metadata differs from that of " + shards[0] + " in hyperparameters"),
        std::string::npos)
        << mixed.err;

    const std::string metadata = metadata_line(shards[0]);
    const std::vector<std::string> rows = result_rows(shards[0]);
    std::string older = metadata;
    older.replace(older.find("\"kel_version\":\"") + 15, 0, "0.0.9-");
    KelRun older_kel = run_kel({"summarize", write_file("older.jsonl", older + "\n" + joined(rows)),
                                shards[1], "--complete"});
    EXPECT_EQ(older_kel.status, 0) << older_kel.err;
    EXPECT_NE(older_kel.err.find("warning: "), std::string::npos) << older_kel.err;
    EXPECT_NE(older_kel.err.find("by kel '0.0.9-"), std::string::npos) << older_kel.err;
    EXPECT_EQ(without_lines(older_kel.out, "wall time"), without_lines(both.out, "wall time"));
    // Rows without their metadata (an older kel's file) are read as they were.
    KelRun no_metadata = run_kel(
        {"summarize", write_file("no-metadata.jsonl", joined(rows)), shards[1], "--complete"});
    EXPECT_EQ(no_metadata.status, 0) << no_metadata.err;
    EXPECT_EQ(without_lines(no_metadata.out, "wall time"), without_lines(both.out, "wall time"));

    struct Refusal {
        const char* name;
        std::string text;
        std::string message;
    };
    std::string other_track = metadata;
    const std::string member = "\"track\":\"" + track;
    other_track.replace(other_track.find(member), member.size(),
                        "\"track\":\"num_variables=21,clauses_to_variables_permille=4200");
    std::string other_module = metadata;
    const std::string named = "\"file\":\"libfilter_sat.so\"";
    other_module.replace(other_module.find(named), named.size(), "\"file\":\"libother.so\"");
    const Refusal refusals[] = {
        {"twice", metadata + "\n" + metadata + "\n" + joined(rows),
         ":2: a metadata record that is not the first line of its file"},
        {"after rows", joined(rows, 0, 1) + metadata + "\n" + joined(rows, 1),
         ":2: a metadata record that is not the first line of its file"},
        {"another track", other_track + "\n" + joined(rows),
         ":2: its track, base seed or fuel budget is not that of its file's metadata"},
        {"another module", other_module + "\n" + joined(rows),
         ":2: its module 'libfilter_sat.so' (sha256 '"},
        {"newer format", "{\"record\":\"metadata\",\"format\":2}\n" + joined(rows),
         ":1: the metadata is of format 2, newer than this kel reads (1)"},
        {"a member missing", "{\"record\":\"metadata\",\"format\":1}\n" + joined(rows),
         ":1: the metadata lacks the member \"kel_version\""},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        std::string path = write_file(std::string(r.name) + ".jsonl", r.text);
        KelRun s = run_kel({"summarize", path});
        EXPECT_EQ(s.status, 3) << s.err;
        EXPECT_NE(s.err.find(path + r.message), std::string::npos) << s.err;
    }
}

// The offending text of a message is quoted short and escaped.
TEST(Summarize, MessagesQuoteShortAndEscaped) {
    std::vector<std::string> lines = bench_lines("run.jsonl", 1);
    std::string line = lines[0];
    std::size_t at = line.find("\"outcome\":\"");
    ASSERT_NE(at, std::string::npos);
    std::size_t value = at + 11, end = line.find('"', value);
    line.replace(value, end - value, "\\u001b[2J" + std::string(200, 'x'));
    std::string path = write_file("escape.jsonl", line + "\n");
    KelRun r = run_kel({"summarize", path});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "kel: " + path + ":1: unknown outcome '\\x1b[2J" + std::string(76, 'x') +
                         "'... (204 bytes)\n");
}

} // namespace
} // namespace kel::test

namespace kel::test {
namespace {

// The run's plan is given in plain counts: a negative or out-of-range value is refused, not
// wrapped or clamped.
TEST(Summarize, PlanOptionsRefuseValuesThatWouldWrap) {
    std::vector<std::string> lines = bench_lines("run.jsonl", 2);
    std::string path = write_file("run2.jsonl", joined(lines, 0, 2));
    struct Case {
        const char* option;
        const char* value;
        const char* message;
    };
    const Case cases[] = {
        {"--nonces", "-1",
         "bad --nonces '-1': expected a whole number from 0 to 18446744073709551615"},
        {"--first", "18446744073709551616",
         "bad --first '18446744073709551616': expected a whole number from 0 to "
         "18446744073709551615"},
        {"--shards", "0", "bad --shards '0': expected a whole number from 1 to 1000000"},
        {"--shards", "1000001",
         "bad --shards '1000001': expected a whole number from 1 to 1000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.value);
        KelRun r = run_kel({"summarize", path, c.option, c.value});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind(std::string("kel: ") + c.message, 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

} // namespace
} // namespace kel::test
