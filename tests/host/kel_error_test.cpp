// How the commands end on an error of their input, their output or the module: the exit status
// and the whole of standard error, word for word, for the paths that no other test takes.
#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <tests/support/kel_runner.h>

namespace {

using namespace kel::test;

// Sixty-four digits, because a seed must be 64 hex digits: the case with --seed 'xyz' shows the
// refusal of anything else. The same string serves the hand-made rows and the command lines.
const std::string zero_seed(64, '0');
// Default track of row() and the --track of most commands here. A case that wants a mismatch
// passes another one, such as the 3000 permille of b.jsonl in the first case.
const std::string track = "num_variables=10,clauses_to_variables_permille=4200";

// A hand-made row of kel bench --out; `extra` is added as further members (",\"k\":v").
std::string row(std::uint64_t nonce, const std::string& extra = "",
                const std::string& row_track = track) {
    // Track, seed, module and fuel budget are the same in every row unless the caller passes
    // another track, so rows with different nonces read as one run. The text of `extra` lands
    // right before the closing brace, which is why it has to bring its own leading comma. Nothing
    // is escaped, so arguments must already be valid inside JSON.
    return "{\"nonce\":" + std::to_string(nonce) + ",\"track\":\"" + row_track +
           "\",\"base_seed\":\"" + zero_seed +
           "\",\"module_file\":\"libm.so\",\"module_sha256\":\"" + std::string(64, 'a') +
           "\",\"seed\":\"" + zero_seed +
           "\",\"fuel_budget\":1000,\"reports\":1,\"solved\":false,\"fuel_used\":5,"
           "\"outcome\":\"unknown\",\"seconds\":0.001" +
           extra + "}\n";
}

// The same row without its "nonce" member (a row of kel solve --json has none).
std::string row_without_nonce() {
    // Starting from nonce 0 fixes the text to cut out, digits included; another nonce would need
    // another search string and length.
    std::string r = row(0);
    // The 10 is the length of "nonce":0, with its quotes, colon and comma. Taking the comma too
    // leaves {"track":... and so valid JSON, which makes the missing member the only thing wrong
    // with the row.
    r.erase(r.find("\"nonce\":0,"), 10);
    return r;
}

// One run of kel and its expected end. The cases below fill it by position, so a new field belongs
// at the end or every case has to change.
struct ErrorCase {
    // Used three ways: as the test's name, as the name of its scratch folder and as the printed
    // form of the case. It must therefore be unique and hold only letters, digits and underscores,
    // as GoogleTest asks of test names.
    const char* name;
    std::vector<std::pair<std::string, std::string>> files; // name and content, in "@/"
    std::vector<std::string> args;                          // "@/" stands for the case's own folder
    // In the cases below it is 2, 3, 5 or 6. The same mistake can end differently by command: a
    // run past the last nonce gives 3 from summarize but 2 from bench and verify.
    int status;
    std::string err; // all of standard error; "@/" as in `args`
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ErrorCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

// Turns the "@/" of a case into its real folder: with the folder /tmp/x, "@/a.jsonl" becomes
// "/tmp/x/a.jsonl". Arguments and expected messages both go through here, so the paths in them
// agree wherever the scratch folder lies.
std::string placed(std::string text, const std::string& folder) {
    // Replaces every occurrence, since one message can name two files. Each search starts again
    // from the front, so the folder itself must not contain "@/" or end in "@", or the loop would
    // find its own replacement for ever.
    for (std::size_t at; (at = text.find("@/")) != std::string::npos;)
        text.replace(at, 2, folder + "/");
    return text;
}

class CommandErrors : public ::testing::TestWithParam<ErrorCase> {};

// Lays out the case's files, runs kel once and compares status, standard error and standard
// output. Standard error is compared whole, so an extra warning fails the test as surely as a
// changed word.
TEST_P(CommandErrors, SayWhatFailedAndEndWithItsStatus) {
    const ErrorCase& c = GetParam();
    const std::string folder = scratch(c.name);
    // Creates the case's own folder along with "empty", so it must come before the files are
    // written. Cases rely on "@/empty" existing with nothing in it, and on "@/missing" never being
    // created.
    std::filesystem::create_directories(folder + "/empty");
    for (const auto& [name, content] : c.files)
        write_file(std::string(c.name) + "/" + name, content);
    std::vector<std::string> args;
    for (const std::string& arg : c.args)
        args.push_back(placed(arg, folder));
    // The status check prints standard error on failure, because an unexpected status is seldom
    // clear without the message that came with it.
    KelRun r = run_kel(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, placed(c.err, folder));
    // A command that fails must leave standard output empty, so that a pipe reading it never
    // receives part of a result.
    EXPECT_EQ(r.out, "");
}

// The largest unsigned 64-bit value, 2^64 - 1. A run of one nonce from here still fits, while the
// second of two would pass the end, so the cases use --nonces 2. It is kept as text because it
// goes into both arguments and messages.
const std::string max_nonce = "18446744073709551615";
// A solver's answer in the SAT competition's format (kel verify needs its challenge given).
const std::string competition = "s SATISFIABLE\nv 1 -2 0\n";

// The prefix makes the suite Kel/CommandErrors, apart from the plain test of the name
// CommandErrors further down. In the lost-shard cases nonces 0 and 2 are both even, so with two
// shards they fall to shard 0 and shard 1 has no records, which is the "(1)" of the message. The
// partial file's "x" and line feed are the 2 bytes its message counts.
INSTANTIATE_TEST_SUITE_P(
    Kel, CommandErrors,
    ::testing::Values(
        ErrorCase{"SummarizeOfAnotherTrack",
                  {{"a.jsonl", row(0)},
                   {"b.jsonl", row(1, "", "num_variables=10,clauses_to_variables_permille=3000")}},
                  {"summarize", "@/a.jsonl", "@/b.jsonl"},
                  3,
                  "kel: @/b.jsonl:1: track, base seed or fuel budget differs from @/a.jsonl:1\n"},
        ErrorCase{"SummarizeOfANonceTwice",
                  {{"a.jsonl", row(0) + row(0)}},
                  {"summarize", "@/a.jsonl"},
                  3,
                  "kel: @/a.jsonl:2: nonce 0 already appears at @/a.jsonl:1\n"},
        ErrorCase{"SummarizeOfTwoSplits",
                  {{"a.jsonl", row(0, ",\"shard\":\"0/2\"") + row(1, ",\"shard\":\"1/3\"")}},
                  {"summarize", "@/a.jsonl"},
                  3,
                  "kel: @/a.jsonl:2: shard 1/3 of a split into 2 shards at @/a.jsonl:1\n"},
        ErrorCase{"SummarizeOfARowWithoutANonce",
                  {{"a.jsonl", row_without_nonce()}},
                  {"summarize", "@/a.jsonl"},
                  3,
                  "kel: @/a.jsonl:1: the member \"nonce\" is missing; a bench row has it\n"},
        ErrorCase{"SummarizePastTheLastNonce",
                  {{"a.jsonl", row(0)}},
                  {"summarize", "@/a.jsonl", "--first", max_nonce, "--nonces", "2"},
                  3,
                  "kel: the run of 2 nonces from " + max_nonce + " passes the last nonce\n"},
        ErrorCase{"SummarizeOfALostShardWithoutNonces",
                  {{"a.jsonl", row(0) + row(2)}},
                  {"summarize", "@/a.jsonl", "--shards", "2"},
                  3,
                  "kel: 1 of 2 shards have no records (1), so the run's nonce count cannot be "
                  "told from the records: give --nonces\n"},
        ErrorCase{"CompareOfOneRun",
                  {{"a.jsonl", row(0)}},
                  {"compare", "@/a.jsonl"},
                  2,
                  "kel: compare needs two runs or more: @/a.jsonl holds one module's records\n"},
        ErrorCase{"CompareOfAnEmptyFolder",
                  {{"a.jsonl", row(0)}},
                  {"compare", "@/a.jsonl", "@/empty"},
                  3,
                  "kel: @/empty: a folder without .jsonl files (plain, or compressed: .jsonl.gz, "
                  ".xz, .zst, .bz2, .lzma)\n"},
        ErrorCase{"ReportIntoAMissingFolder",
                  {{"a.jsonl", row(0)}},
                  {"report", "@/a.jsonl", "-o", "@/missing/page.html"},
                  6,
                  "kel: @/missing/page.html: cannot write: No such file or directory\n"},
        ErrorCase{"ReportOfARunWithADuplicate",
                  {{"a.jsonl", row(0) + row(0)}},
                  {"report", "@/a.jsonl", "-o", "@/page.html"},
                  3,
                  "kel: @/a.jsonl:2: nonce 0 already appears at @/a.jsonl:1\n"},
        ErrorCase{"GenerateIntoAMissingFolder",
                  {},
                  {"generate", "--seed", zero_seed, "--track", track, "--out", "@/missing/f.cnf"},
                  6,
                  "kel: @/missing/f.cnf: cannot open: No such file or directory\n"},
        ErrorCase{
            "GenerateCompressedIntoAMissingFolder",
            {},
            {"generate", "--seed", zero_seed, "--track", track, "--out", "@/missing/f.cnf.gz"},
            6,
            "kel: @/missing/f.cnf.gz: cannot open: Failed to open '@/missing/f.cnf.gz'\n"},
        ErrorCase{"BenchPastTheLastNonce",
                  {},
                  {"bench", "--track", track, "--nonces", "2", "--first", max_nonce},
                  2,
                  "kel: --first " + max_nonce + " with --nonces 2 runs past the last nonce\n"},
        ErrorCase{"VerifyOfACompetitionFileWithoutItsChallenge",
                  {{"c.out", competition}},
                  {"verify", "@/c.out"},
                  2,
                  "kel verify: @/c.out is in the SAT competition's format: name its challenge with "
                  "--cnf FILE, or --seed and --track\n"},
        ErrorCase{"VerifyOfACompetitionFileWithABadSeed",
                  {{"c.out", competition}},
                  {"verify", "@/c.out", "--seed", "xyz", "--track", track},
                  2,
                  "kel verify: bad --seed 'xyz': expected 64 hex digits\n"},
        ErrorCase{
            "VerifyOfACompetitionFileWithABadTrack",
            {{"c.out", competition}},
            {"verify", "@/c.out", "--seed", zero_seed, "--track", "bogus=1"},
            2,
            "kel verify: bad --track 'bogus=1': invalid track: unknown key 'bogus'; expected a "
            "string of the form 'key=value,key=value'\n"},
        ErrorCase{"VerifyWithAMissingCnf",
                  {{"c.out", competition}},
                  {"verify", "@/c.out", "--cnf", "@/missing.cnf"},
                  3,
                  "kel verify: @/missing.cnf: cannot open: No such file or directory\n"},
        ErrorCase{"VerifyPastTheLastNonce",
                  {{"a.jsonl", row(0)}},
                  {"verify", "@/a.jsonl", "--first", max_nonce, "--nonces", "2"},
                  2,
                  "kel verify: the run of 2 nonces from " + max_nonce + " passes the last nonce\n"},
        ErrorCase{
            "VerifyOfALostShardWithoutNonces",
            {{"a.jsonl", row(0) + row(2)}},
            {"verify", "@/a.jsonl", "--shards", "2"},
            2,
            "kel verify: 1 of 2 shards have no records (1), so the run's nonce count cannot be "
            "told from the records: give --nonces\n"},
        ErrorCase{"BenchIntoAFolder",
                  {},
                  {"bench", "--track", track, "--nonces", "1", "--out", "@/empty"},
                  2,
                  "kel: --out @/empty is a folder: name a file\n"},
        ErrorCase{"BenchOverAnEarlierRunsPartialFile",
                  {{"r.jsonl.partial", "x\n"}},
                  {"bench", "--track", track, "--nonces", "1", "--out", "@/r.jsonl"},
                  2,
                  "kel: @/r.jsonl.partial holds 2 bytes of an earlier run: pass --resume to "
                  "continue it, or remove it to start over\n"},
        ErrorCase{
            "BenchResumingStandardOutput",
            {},
            {"bench", "--track", track, "--nonces", "1", "--out", "-", "--resume"},
            2,
            "kel: --resume needs a file: --out - is standard output (see kel bench --help)\n"},
        ErrorCase{"BenchResumingADevice",
                  {},
                  {"bench", "--track", track, "--nonces", "1", "--out", "/dev/null", "--resume"},
                  2,
                  "kel: --out /dev/null is not a regular file: --resume needs one to continue\n"},
        ErrorCase{"ModuleHelpThatExits",
                  {},
                  {"module-help", "--module", KEL_FAKE_HELP_EXITS},
                  5,
                  "kel: help did not return: the child process exited with status 3\n"},
        ErrorCase{"ModuleHelpJsonThatExits",
                  {},
                  {"module-help", "--json", "--module", KEL_FAKE_HELP_EXITS},
                  5,
                  "kel: help did not return: the child process exited with status 3\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A compressed run cut short fails where its stream does, and every reader of runs says so
// in the same words.
TEST(CommandErrors, ACompressedRunCutShortIsNamedByEveryReader) {
    // Rows that do not compress well, so that the stream fails in a read past its first blocks
    // rather than when it is opened.
    std::string rows;
    // A fixed start gives the same bytes on every run. The state is not reset between rows, so
    // each row gets different noise and gzip finds no repeated rows to shorten.
    std::uint64_t state = 1;
    // Distinct nonces keep the duplicate check from ending a command before the reader reaches the
    // cut.
    for (std::uint64_t n = 0; n < 300; ++n) {
        std::string noise;
        for (int k = 0; k < 2000; ++k) {
            // A linear congruential step; unsigned arithmetic wraps modulo 2^64, which is defined
            // behaviour and intended here.
            state = state * 6364136223846793005u + 1442695040888963407u;
            // The top four bits give an index from 0 to 15. The first state, 7806831264735756412,
            // shifted right by 60 is 6, so the noise begins with '6'.
            noise += "0123456789abcdef"[state >> 60];
        }
        rows += row(n, ",\"noise\":\"" + noise + "\"");
    }
    const std::string plain = write_file("rows.jsonl", rows);
    const std::string whole = scratch("rows.jsonl.gz");
    // With -c gzip writes to standard output, which lands in `whole`, and leaves the plain file in
    // place for the compare case below.
    ASSERT_EQ(run_tool({"gzip", "-c", plain}, whole), 0);
    std::string packed = read_file(whole);
    // Guards the premise of the test: 600,000 hex digits of four bits each cannot pack much below
    // 300,000 bytes. A far smaller file would be cut too near its start to fail in a later read.
    ASSERT_GT(packed.size(), 200'000u);
    // The first half keeps the gzip header, so the file still opens as gzip, but loses the rest of
    // the data and the trailer.
    const std::string cut = write_file("cut.jsonl.gz", packed.substr(0, packed.size() / 2));
    const std::string reason =
        cut + ": truncated compressed input (gzip) (gzip-compressed input)\n";
    // compare gets the plain file as a second run, since it refuses a single one with another
    // message. Only verify puts its own name in the prefix.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"verify", cut}, "kel verify: " + reason},
        {{"compare", cut, plain}, "kel: " + reason},
        {{"summarize", "--format", "csv", cut}, "kel: " + reason},
        {{"report", cut, "-o", scratch("page.html")}, "kel: " + reason},
    };
    for (const auto& [args, err] : cases) {
        // Adds the command's name to a failure, which would otherwise not tell which of the four
        // failed.
        SCOPED_TRACE(args.front());
        KelRun r = run_kel(args);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.out, "");
    }
}

// A track the generator refuses ends kel bench with status 3 and, after the generator's own
// fatal report where it is shown (its thread varies; an in-process worker's is quiet), one
// line naming the first nonce, whichever executor runs the calls.
class RefusedTrack : public ::testing::TestWithParam<const char*> {};

// Three nonces are asked for and the track fails for each, yet the last line must name nonce 0,
// even when workers run the calls.
TEST_P(RefusedTrack, EndsBenchWithTheFirstNonceNamed) {
    const std::string refused = "num_variables=0,clauses_to_variables_permille=1000";
    KelRun r = run_kel({"bench", "--track", refused, "--nonces", "3", "--workers", GetParam()});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, "");
    // Only the beginning of the line is expected: what follows "a fatal error at " is left out of
    // the comparison.
    const std::string said = "kel: nonce 0: the generator cannot build a challenge for the track " +
                             refused + " (a fatal error at ";
    // Stops the test before the index arithmetic below: on an empty string back() would be
    // undefined and size() - 2 would wrap round.
    ASSERT_GT(r.err.size(), said.size());
    ASSERT_EQ(r.err.back(), '\n');
    // Starting at size - 2 skips the line feed that ends the text. For "a\nbc\n", of size 5, the
    // search from 3 finds the feed at 1, so the last line starts at 2.
    const std::size_t feed = r.err.rfind('\n', r.err.size() - 2); // before the last line
    // Without an earlier line feed the whole of standard error is one line and starts at 0, as
    // when the generator's own report is not shown.
    const std::size_t last_line = feed == std::string::npos ? 0 : feed + 1;
    EXPECT_EQ(r.err.compare(last_line, said.size(), said), 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(EveryExecutor, RefusedTrack,
                         ::testing::Values("fork-server", "per-call", "in-process"),
                         [](const auto& info) {
                             std::string name = info.param;
                             // GoogleTest does not allow hyphens in test names, so "fork-server"
                             // becomes "forkserver". The parameter passed to --workers keeps its
                             // hyphen.
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

} // namespace
