// kel under hostile input, full disks, signals and runaway modules: every case ends with a
// one-line message and a documented exit status, nothing hangs and no result is lost.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <tests/support/kel_runner.h>

namespace {

using namespace kel::test;

const std::string zero_seed(64, '0');
const std::string ten_track = "num_variables=10,clauses_to_variables_permille=1000";
// Solved, with about 20 kB of "v" lines: more than one buffer of standard output.
const std::string wide_track = "num_variables=3000,clauses_to_variables_permille=1000";
// Solved, with about 190 kB of "v" lines: more than a pipe holds.
const std::string long_track = "num_variables=30000,clauses_to_variables_permille=1000";
const std::string bench_track = "num_variables=60,clauses_to_variables_permille=4200";
const std::string two_cnf_text = "p cnf 2 1\n1 2 0\n";
constexpr rlim_t gib = rlim_t{1} << 30;

// An address-space limit for kel, where the build allows one (a sanitizer's shadow memory does
// not fit any).
std::optional<rlim_t> address_space_of(rlim_t bytes) {
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    (void)bytes;
    return std::nullopt;
#else
    return bytes;
#endif
}

std::vector<std::string> bench_args(std::vector<std::string> extra) {
    std::vector<std::string> args = {"bench", "--track", bench_track, "--fuel", "300000"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Waits up to 60 s for `path` to hold at least `count` complete lines.
bool has_lines_within(const std::string& path, std::size_t count) {
    for (int i = 0; i < 3000; ++i) {
        std::string text = read_file(path);
        std::size_t lines = 0;
        for (char c : text)
            lines += c == '\n';
        if (lines >= count) return true;
        usleep(20'000);
    }
    return false;
}

bool ends_on_complete_line(const std::string& text) {
    return text.empty() || text.back() == '\n';
}

// --- arguments ---------------------------------------------------------------------------------

TEST(KelArguments, CountsFuelAndLimitsOutsideTheirRangeAreRejectedPlainly) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<std::string> solve = {"solve", "--seed", zero_seed, "--track", ten_track};
    auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
        base.insert(base.end(), more.begin(), more.end());
        return base;
    };
    const Case cases[] = {
        {bench_args({"--nonces", "-1"}), "bad --nonces '-1': expected a whole number from 1 to"},
        {bench_args({"--nonces", "0"}), "bad --nonces '0'"},
        {bench_args({"--nonces", "18446744073709551616"}), "bad --nonces"},
        {bench_args({"--nonces", "1e9"}), "bad --nonces '1e9'"},
        {bench_args({"--nonces", "2", "--jobs", "0"}), "bad --jobs '0'"},
        {bench_args({"--nonces", "2", "--first", "-3"}), "bad --first '-3'"},
        {with(solve, {"--fuel", "0"}), "bad --fuel '0': expected a whole number from 1 to "
                                       "9223372036854775807"},
        {with(solve, {"--fuel", "-5"}), "bad --fuel '-5'"},
        {with(solve, {"--fuel", "9223372036854775808"}), "bad --fuel '9223372036854775808'"},
        {with(solve, {"--timeout", "0"}), "bad --timeout '0'"},
        {with(solve, {"--timeout", "soon"}), "bad --timeout 'soon'"},
        {with(solve, {"--max-memory", "12Q"}), "bad --max-memory '12Q'"},
        {with(solve, {"--max-memory", "100"}), "bad --max-memory '100'"},
        {bench_args({"--nonces", "2", "--resume"}), "--resume needs --out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // (a kel that took -1 for 2^64 - 1 nonces would plan them all: it gets 4 GiB at most)
        KelRun r = run_kel(c.args, {.address_space = address_space_of(4 * gib)});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_LT(r.err.size(), 250u) << r.err; // a plain message, no 300-digit range
    }
}

// --- output ----------------------------------------------------------------------------------

TEST(KelOutput, FailedWritesExitWithTheReasonAndAClosedPipeEndsQuietly) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        KelConditions conditions;
        int status;
        const char* message; // in standard error; nullptr: standard error stays empty
    };
    const std::vector<std::string> wide = {"solve", "--seed", zero_seed, "--track", wide_track};
    const std::vector<std::string> long_answer = {"solve", "--seed", zero_seed, "--track",
                                                  long_track};
    std::vector<std::string> wide_json = wide;
    wide_json.push_back("--json");
    const std::vector<std::string> panics = {
        "solve", "--seed", zero_seed, "--track", ten_track, "--hyperparameters", "[]"};
    const Case cases[] = {
        {"a large answer into /dev/full",
         wide,
         {.stdout_file = "/dev/full"},
         6,
         "cannot write standard output: No space left on device"},
        {"a small answer into /dev/full",
         {"solve", "--seed", zero_seed, "--track", ten_track},
         {.stdout_file = "/dev/full"},
         6,
         "No space left on device"},
        {"JSON into /dev/full",
         wide_json,
         {.stdout_file = "/dev/full"},
         6,
         "No space left on device"},
        {"a bench summary into /dev/full",
         bench_args({"--nonces", "3"}),
         {.stdout_file = "/dev/full"},
         6,
         "No space left on device"},
        {"a pipe closed after 100 bytes, SIGPIPE ignored",
         long_answer,
         {.stdout_bytes = 100, .ignore_sigpipe = true},
         128 + SIGPIPE,
         nullptr},
        {"a pipe closed after 100 bytes",
         long_answer,
         {.stdout_bytes = 100},
         128 + SIGPIPE,
         nullptr},
        {"standard error full", panics, {.stderr_file = "/dev/full"}, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KelRun r = run_kel(c.args, c.conditions);
        EXPECT_EQ(r.status, c.status) << r.err << " (" << r.out.size() << " bytes read)";
        if (c.message != nullptr)
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err, "");
    }
}

// --- modules and kel's own side of the child ------------------------------------------------

// Once the module is called, what goes wrong in the child is the module's doing: one that
// closes kel's result descriptor and reports is a crash that says so, never kel's failure.
TEST(KelModules, AModuleThatTakesTheResultDescriptorAwayIsBlamedForIt) {
    std::string two = write_file("two.cnf", two_cnf_text);
    KelRun r = run_kel({"solve", "--cnf", two, "--module", KEL_FAKE_CLOSED_PIPE, "--json"});
    EXPECT_EQ(r.status, 5) << r.err;
    rapidjson::Document doc = json(r.out);
    EXPECT_EQ(str(doc, "outcome"), "crashed");
    EXPECT_NE(str(doc, "error").find("the module closed or replaced kel's result descriptor"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(str(doc, "error").find("kel failed"), std::string::npos) << r.out;
}

#if !__has_feature(address_sanitizer)
// (A sanitizer's shadow memory does not fit an address-space limit.)
TEST(KelModules, AReportLongerThanTheFormulaIsNeverCopied) {
    // 1.2 GB reported under a 3.5 GiB address space: one copy of it fits beside the module's
    // own buffer, two or three do not.
    std::string two = write_file("two.cnf", two_cnf_text);
    KelRun r = run_kel({"solve", "--cnf", two, "--module", KEL_FAKE_HUGE_REPORT, "--json"},
                       {.address_space = 7 * gib / 2});
    EXPECT_EQ(r.status, 1) << r.err;
    rapidjson::Document doc = json(r.out);
    EXPECT_EQ(str(doc, "outcome"), "error");
    EXPECT_NE(str(doc, "error").find("the first report has 1258291200 entries for 2 variables"),
              std::string::npos)
        << r.out;
}

TEST(KelMemory, ATrackTooLargeToHoldIsAnInputErrorWithItsSize) {
    KelRun r = run_kel({"solve", "--seed", zero_seed, "--track",
                        "num_variables=100000000,clauses_to_variables_permille=4200"},
                       {.address_space = gib});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("420000000 clauses"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("bytes"), std::string::npos) << r.err;
}
#endif

TEST(KelModules, AReportOfMoreThanAMebibyteIsCheckedWhole) {
    // 1.1 million variables, one clause: the all-false assignment leaves it unsatisfied, and
    // the whole report must reach the check.
    std::string big = write_file("big.cnf", "p cnf 1100000 1\n1 1099999 0\n");
    KelRun r = run_kel({"solve", "--cnf", big, "--module", KEL_FAKE_WRONG, "--json"});
    EXPECT_EQ(r.status, 1) << r.err;
    rapidjson::Document doc = json(r.out);
    EXPECT_NE(str(doc, "error").find("leaves clause 1 (of 1) unsatisfied"), std::string::npos)
        << r.err;
}

TEST(KelModules, AChildKilledBySignal9MayHaveBeenKilledForMemory) {
    std::string two = write_file("two.cnf", two_cnf_text);
    KelRun r = run_kel({"solve", "--cnf", two, "--module", KEL_FAKE_KILLED});
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_NE(r.err.find("killed by signal 9"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("may have been killed for memory"), std::string::npos) << r.err;
}

TEST(KelMessages, AModulesErrorTextIsQuotedShortAndEscaped) {
    std::string two = write_file("two.cnf", two_cnf_text);
    KelRun r = run_kel({"solve", "--cnf", two, "--module", KEL_FAKE_ESCAPE});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x07'), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the module returned an error: '\\x1b]0;owned\\x07\\x1b[31mred\\nsecond"),
              std::string::npos)
        << r.err;
    std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_LT(lines[0].size(), 160u) << r.err;
    EXPECT_NE(lines[0].find("... (171 bytes)"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;

    // The JSON record keeps the whole text (JSON escapes it).
    KelRun j = run_kel({"solve", "--cnf", two, "--module", KEL_FAKE_ESCAPE, "--json"});
    rapidjson::Document doc = json(j.out);
    EXPECT_EQ(str(doc, "error").size(), 171u) << j.out;
    EXPECT_EQ(str(doc, "error").substr(0, 9), "\x1b]0;owned");
}

// --- limits per call ---------------------------------------------------------------------------

TEST(KelLimits, TimeoutKillsTheChildsWholeGroupAndIsReported) {
    std::string two = write_file("two.cnf", two_cnf_text);
    std::string pid_file = scratch("child.pid");
    std::filesystem::remove(pid_file);
    KelRun j = run_kel({"solve", "--cnf", two, "--module", KEL_FAKE_LOOP, "--timeout", "0.5",
                        "--hyperparameters", pid_file, "--json"});
    EXPECT_EQ(j.status, 7) << j.err;
    rapidjson::Document doc = json(j.out);
    EXPECT_EQ(str(doc, "outcome"), "timeout");
    pid_t child = pid_from_file(pid_file);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(process_ends_within(child, 10));
    kill(child, SIGKILL);

    KelRun t = run_kel({"solve", "--cnf", two, "--module", KEL_FAKE_LOOP, "--timeout", "0.2"});
    EXPECT_EQ(t.status, 7);
    EXPECT_NE(t.out.find("c outcome timeout\n"), std::string::npos) << t.out;
    EXPECT_NE(t.err.find("did not end within its time"), std::string::npos) << t.err;

    std::string out = scratch("loop.jsonl");
    KelRun b = run_kel({"bench", "--track", ten_track, "--nonces", "3", "--module", KEL_FAKE_LOOP,
                        "--timeout", "0.2", "--out", out});
    EXPECT_EQ(b.status, 8) << b.err;
    EXPECT_NE(b.out.find("timeouts     3\n"), std::string::npos) << b.out;
    std::vector<std::string> lines = result_rows(out);
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string& line : lines)
        EXPECT_EQ(str(json(line), "outcome"), "timeout");
    KelRun s = run_kel({"summarize", out});
    EXPECT_NE(s.out.find("timeouts     3\n"), std::string::npos) << s.out;
}

// A module that spins without returning, its wall-clock limit far away: --cpu-timeout stops
// it once it has used its CPU second, in every way of running calls, and the record carries
// the CPU time it used and its peak resident set.
TEST(KelLimits, CpuTimeoutStopsASpinningModuleAndRecordsItsCpuTime) {
    std::string two = write_file("two.cnf", two_cnf_text);
    KelRun j = run_kel({"solve", "--cnf", two, "--module", KEL_FAKE_LOOP, "--cpu-timeout", "1",
                        "--timeout", "60", "--json"});
    EXPECT_EQ(j.status, 7) << j.err;
    rapidjson::Document doc = json(j.out);
    EXPECT_EQ(str(doc, "outcome"), "timeout");
    EXPECT_NE(str(doc, "error").find("used up its CPU time"), std::string::npos) << j.out;
    ASSERT_TRUE(doc["cpu_timeout"].IsUint64()) << j.out;
    EXPECT_EQ(doc["cpu_timeout"].GetUint64(), 1u);
    // The kernel's limit and the child's rusage count CPU time in different ways: the limit
    // counts whole scheduler ticks charged to whichever task runs at the tick, rusage the exact
    // run time. On a CPU shared with other busy tasks the ticks overcharge the spinner, and
    // SIGXCPU comes after 0.73 to 0.78 s of exact CPU time (measured with 6 and 12 spinners on
    // its CPU); the record holds the exact time, never more than the call's wall time.
    const double cpu = doc["cpu_user_seconds"].GetDouble() + doc["cpu_system_seconds"].GetDouble();
    EXPECT_GT(cpu, 0.5) << j.out;
    EXPECT_LT(cpu, 2.5) << j.out;
    EXPECT_LE(cpu, doc["seconds"].GetDouble() + 0.01) << j.out;
    EXPECT_GT(doc["max_rss_bytes"].GetUint64(), 0u) << j.out;

    for (const char* mode : {"fork-server", "per-call", "in-process"}) {
        std::string out = scratch(std::string("spin-") + mode + ".jsonl");
        KelRun b = run_kel({"bench", "--track", ten_track, "--nonces", "2", "--module",
                            KEL_FAKE_LOOP, "--cpu-timeout", "1", "--workers", mode, "--out", out});
        EXPECT_EQ(b.status, 8) << mode << ": " << b.err;
        EXPECT_NE(b.out.find("timeouts     2\n"), std::string::npos) << mode << ": " << b.out;
        std::vector<std::string> rows = result_rows(out);
        ASSERT_EQ(rows.size(), 2u) << mode;
        for (const std::string& row : rows) {
            rapidjson::Document r = json(row);
            EXPECT_EQ(str(r, "outcome"), "timeout") << row;
            const double row_cpu =
                r["cpu_user_seconds"].GetDouble() + r["cpu_system_seconds"].GetDouble();
            EXPECT_GT(row_cpu, 0.5) << row; // (the ticks' overcharge above)
            EXPECT_LE(row_cpu, r["seconds"].GetDouble() + 0.01) << row;
            EXPECT_EQ(r["cpu_timeout"].GetUint64(), 1u) << row;
        }
    }
}

// Every row carries the CPU seconds and the peak resident set of its call's process; a call
// made in-process has the worker thread's CPU seconds and no resident set of its own.
TEST(KelBench, RowsCarryTheirCallsCpuSecondsAndResidentSet) {
    for (const char* mode : {"fork-server", "per-call", "in-process"}) {
        std::string out = scratch(std::string("rows-") + mode + ".jsonl");
        KelRun b = run_kel(
            {"bench", "--track", bench_track, "--nonces", "6", "--workers", mode, "--out", out});
        ASSERT_EQ(b.status, 0) << b.err;
        std::vector<std::string> rows = result_rows(out);
        ASSERT_EQ(rows.size(), 6u);
        for (const std::string& row : rows) {
            rapidjson::Document r = json(row);
            ASSERT_TRUE(r["cpu_user_seconds"].IsNumber()) << row;
            ASSERT_TRUE(r["cpu_system_seconds"].IsNumber()) << row;
            EXPECT_GE(r["cpu_user_seconds"].GetDouble(), 0) << row;
            if (std::string(mode) == "in-process")
                EXPECT_TRUE(r["max_rss_bytes"].IsNull()) << row;
            else
                EXPECT_GT(r["max_rss_bytes"].GetUint64(), 0u) << row;
        }
    }
}

TEST(KelLimits, ChildrenDieWithKel) {
    std::string two = write_file("two.cnf", two_cnf_text);
    std::string pid_file = scratch("child.pid");
    std::filesystem::remove(pid_file);
    KelProcess solve(
        {"solve", "--cnf", two, "--module", KEL_FAKE_LOOP, "--hyperparameters", pid_file});
    pid_t child = pid_from_file(pid_file);
    ASSERT_GT(child, 0);
    solve.signal(SIGKILL);
    EXPECT_EQ(solve.wait().status, 128 + SIGKILL);
    EXPECT_TRUE(process_ends_within(child, 10)) << "the child outlived kel";
    kill(child, SIGKILL);
}

TEST(KelLimits, AGrandchildHoldingThePipesDoesNotKeepSolveWaiting) {
    std::string two = write_file("two.cnf", two_cnf_text);
    std::string pid_file = scratch("grandchild.pid");
    std::filesystem::remove(pid_file);
    KelProcess solve(
        {"solve", "--cnf", two, "--module", KEL_FAKE_GRANDCHILD, "--hyperparameters", pid_file});
    bool ended = solve.ends_within(30);
    EXPECT_TRUE(ended) << "kel solve still waits on the grandchild's pipes";
    pid_t grandchild = pid_from_file(pid_file);
    if (!ended) solve.signal(SIGKILL);
    KelRun r = solve.wait();
    if (ended) EXPECT_EQ(r.status, 0) << r.err; // no reports: unknown
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(process_ends_within(grandchild, 10)) << "the grandchild outlived the call";
    kill(grandchild, SIGKILL);
}

TEST(KelLimits, MaxMemoryEndsTheCallAtTheRequestThatWouldPassIt) {
    std::string two = write_file("two.cnf", two_cnf_text);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* request; // in the error
        std::int64_t limit;
    };
    const Case cases[] = {
        {"1 MiB blocks up to 16M",
         {"solve", "--cnf", two, "--module", KEL_FAKE_GREEDY, "--max-memory", "16M"},
         "request for 1048576 bytes would pass the memory limit",
         16 << 20},
        {"the real module at 3000 variables in 64K",
         {"solve", "--seed", zero_seed, "--track", wide_track, "--max-memory", "64K"},
         "bytes would pass the memory limit",
         64 << 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back("--json");
        KelRun r = run_kel(args);
        EXPECT_EQ(r.status, 7) << r.err;
        rapidjson::Document doc = json(r.out);
        EXPECT_EQ(str(doc, "outcome"), "memory_limit");
        EXPECT_NE(str(doc, "error").find(c.request), std::string::npos) << r.out;
        // The metering globals as the call ended: what the module held stays within the limit.
        ASSERT_TRUE(doc.IsObject() && doc.HasMember("memory") && doc["memory"].IsObject()) << r.out;
        EXPECT_LE(doc["memory"]["peak"].GetInt64(), c.limit) << r.out;
        EXPECT_TRUE(doc["fuel_used"].IsInt64()) << r.out;
    }
    // Under a limit it never reaches, the real module solves as ever.
    KelRun fits =
        run_kel({"solve", "--seed", zero_seed, "--track", wide_track, "--max-memory", "1M"});
    EXPECT_EQ(fits.status, 10) << fits.err;

    KelRun help = run_kel({"bench", "--help"});
    EXPECT_NE(help.out.find(
                  "default: the machine's memory, or its cgroup's limit when lower, divided by"),
              std::string::npos)
        << help.out;
    EXPECT_NE(help.out.find("(default: 3600)"), std::string::npos) << help.out;
}

// --- bench: statuses, jobs, open files ------------------------------------------------------

TEST(KelBench, AnyErrorCrashOrLimitGivesTheFailureStatus) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        int status;
    };
    const Case cases[] = {
        {"every child crashed", {"--module", KEL_FAKE_CRASH}, 8},
        {"every call returned an error", {"--module", KEL_FAKE_ESCAPE}, 8},
        {"wrong solutions", {"--module", KEL_FAKE_WRONG}, 8},
        {"memory limit", {"--module", KEL_FAKE_GREEDY, "--max-memory", "4M"}, 8},
        {"solved, unknown and out of fuel only", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = bench_args({"--nonces", "6"});
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        KelRun r = run_kel(args);
        EXPECT_EQ(r.status, c.status) << r.err << r.out;
    }
}

TEST(KelBench, JobsDefaultToSlurmsCpusOrToTheCpusKelMayUse) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
    const std::string here = std::to_string(CPU_COUNT(&cpus));
    KelRun plain = run_kel(bench_args({"--nonces", "2"}), {.environment = {"SLURM_CPUS_PER_TASK"}});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.out.find("with " + here + " jobs"), std::string::npos) << plain.out;
    KelRun slurm =
        run_kel(bench_args({"--nonces", "2"}), {.environment = {"SLURM_CPUS_PER_TASK=3"}});
    EXPECT_EQ(slurm.status, 0) << slurm.err;
    EXPECT_NE(slurm.out.find("with 3 jobs"), std::string::npos) << slurm.out;
    KelRun given = run_kel(bench_args({"--nonces", "2", "--jobs", "2"}),
                           {.environment = {"SLURM_CPUS_PER_TASK=3"}});
    EXPECT_NE(given.out.find("with 2 jobs"), std::string::npos) << given.out;
}

TEST(KelBench, JobsBeyondTheOpenFileLimitAreClampedWithAWarning) {
    std::string out = scratch("many.jsonl");
    KelRun r =
        run_kel(bench_args({"--nonces", "40", "--jobs", "300", "--out", out}), {.open_files = 64});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("warning: --jobs 300 needs more open files than the limit allows"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(result_rows(out).size(), 40u);
}

// --- bench: the results file ---------------------------------------------------------------

TEST(KelBench, StreamsNoncesAndStopsCleanlyOnSigterm) {
    // 10^8 nonces planned up front would need some 20 GB before the first child.
    std::string out = scratch("endless.jsonl");
    std::filesystem::remove(out);
    std::filesystem::remove(out + ".partial");
    KelProcess bench(bench_args({"--nonces", "100000000", "--jobs", "2", "--out", out}),
                     {.address_space = address_space_of(2 * gib)});
    bool started = has_lines_within(out + ".partial", 3);
    EXPECT_TRUE(started) << "no record within 60 s";
    bench.signal(SIGTERM);
    KelRun r = bench.wait();
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_NE(r.err.find("run the same command with --resume"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out));
    std::string partial = read_file(out + ".partial");
    EXPECT_TRUE(ends_on_complete_line(partial));
    std::vector<std::string> lines = result_rows(out + ".partial");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        rapidjson::Document doc = json(lines[i]);
        ASSERT_TRUE(doc.IsObject() && doc.HasMember("nonce"));
        EXPECT_EQ(doc["nonce"].GetUint64(), i);
    }
}

TEST(KelBench, SigintKillsEveryChild) {
    std::string out = scratch("loops.jsonl");
    std::filesystem::remove(out);
    std::filesystem::remove(out + ".partial");
    std::string pid_file = scratch("child.pid");
    std::filesystem::remove(pid_file);
    KelProcess bench({"bench", "--track", ten_track, "--nonces", "4", "--jobs", "2", "--module",
                      KEL_FAKE_LOOP, "--hyperparameters", pid_file, "--out", out});
    pid_t child = pid_from_file(pid_file);
    ASSERT_GT(child, 0);
    bench.signal(SIGINT);
    KelRun r = bench.wait();
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    EXPECT_TRUE(process_ends_within(child, 10)) << "a child outlived the stopped bench";
    kill(child, SIGKILL);
    EXPECT_EQ(result_rows(out + ".partial").size(), 0u); // no call finished: only the metadata
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(KelBench, OutFileIsLeftAsItWasUnlessTheRunCompletes) {
    const std::string before = "the results of an earlier run\n";
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        KelConditions conditions;
        int status;
        const char* message;
        bool partial_left; // FILE.partial exists afterwards, ending on a complete line
    };
    const Case cases[] = {
        {"a mistyped module", {"--module", "no-such-module.so"}, {}, 4, "cannot load", false},
        {"a disk that fills up", {}, {.file_size = 3000}, 6, "File too large", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = write_file("kept.jsonl", before);
        std::filesystem::remove(out + ".partial");
        std::vector<std::string> args = bench_args({"--nonces", "24", "--out", out});
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        KelRun r = run_kel(args, c.conditions);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(read_file(out), before);
        EXPECT_EQ(std::filesystem::exists(out + ".partial"), c.partial_left);
        if (c.partial_left) {
            std::string partial = read_file(out + ".partial");
            EXPECT_TRUE(ends_on_complete_line(partial));
            EXPECT_FALSE(partial.empty());
            for (const std::string& line : lines_of(partial))
                EXPECT_EQ(str(json(line), "track"), bench_track); // the metadata's too
        }
    }
    KelRun bad_track = run_kel({"bench", "--track", "num_variables=x", "--nonces", "2", "--out",
                                write_file("kept.jsonl", before)});
    EXPECT_EQ(bad_track.status, 2);
    EXPECT_EQ(read_file(scratch("kept.jsonl")), before);
}

TEST(KelBench, ASecondRunOnTheSameOutIsRefusedByTheLock) {
    std::string out = scratch("shared.jsonl");
    std::filesystem::remove(out);
    std::filesystem::remove(out + ".partial");
    KelProcess first(bench_args({"--nonces", "100000000", "--jobs", "1", "--out", out}));
    ASSERT_TRUE(has_lines_within(out + ".partial", 1));
    KelRun second = run_kel(bench_args({"--nonces", "5", "--out", out}));
    EXPECT_EQ(second.status, 6) << second.err;
    EXPECT_NE(second.err.find("is locked: another kel bench is writing it"), std::string::npos)
        << second.err;
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait().status, 128 + SIGTERM);
    EXPECT_TRUE(ends_on_complete_line(read_file(out + ".partial")));
}

// The records of two runs, without their times.
std::vector<std::string> comparable_lines(const std::string& path) {
    std::vector<std::string> rows;
    for (const std::string& line : result_rows(path))
        rows.push_back(comparable(line));
    return rows;
}

TEST(KelBench, ResumeKeepsTheCompleteRecordsAndEndsWithTheUninterruptedFile) {
    std::string reference = scratch("reference.jsonl");
    KelRun whole = run_kel(bench_args({"--nonces", "40", "--first", "7", "--out", reference}));
    ASSERT_EQ(whole.status, 0) << whole.err;
    const std::string metadata = metadata_line(reference);
    std::vector<std::string> lines = result_rows(reference);
    ASSERT_EQ(lines.size(), 40u);

    struct Case {
        const char* name;
        std::size_t kept;     // complete record lines left in the partial file
        std::string torn;     // what follows them
        bool file = true;     // false: no partial file at all (a first run with --resume)
        bool metadata = true; // the partial file begins with the run's metadata record
    };
    const Case cases[] = {
        {"a torn last line", 13, lines[13].substr(0, 50)},
        {"complete lines only", 25, ""},
        {"the metadata record alone", 0, ""},
        {"an empty partial file", 0, "", true, false},
        {"a torn metadata record", 0, metadata.substr(0, 40), true, false},
        {"every line", 40, ""},
        {"no partial file", 0, "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = scratch("resumed.jsonl");
        std::filesystem::remove(out);
        std::string partial = c.metadata ? metadata + "\n" : "";
        for (std::size_t i = 0; i < c.kept; ++i)
            partial += lines[i] + "\n";
        if (c.file)
            write_file("resumed.jsonl.partial", partial + c.torn);
        else
            std::filesystem::remove(out + ".partial");
        KelRun r =
            run_kel(bench_args({"--nonces", "40", "--first", "7", "--out", out, "--resume"}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(comparable_lines(out), comparable_lines(reference));
        // The kept records are kept byte for byte (their times too).
        EXPECT_EQ(read_file(out).substr(0, partial.size()), partial);
        EXPECT_FALSE(std::filesystem::exists(out + ".partial"));
        EXPECT_EQ(without_lines(r.out, "wall time"), without_lines(whole.out, "wall time"));
    }

    // A partial file of another run is not continued (its metadata names --first 7), nor
    // rows that an older kel left without the metadata to tell their settings by.
    std::string out = scratch("other.jsonl");
    write_file("other.jsonl.partial", metadata + "\n" + lines[0] + "\n");
    KelRun other = run_kel(bench_args({"--nonces", "40", "--out", out, "--resume"}));
    EXPECT_EQ(other.status, 3) << other.err;
    EXPECT_NE(other.err.find("cannot resume"), std::string::npos) << other.err;
    EXPECT_NE(other.err.find("differs from this one in first"), std::string::npos) << other.err;
    write_file("other.jsonl.partial", lines[0] + "\n");
    KelRun older =
        run_kel(bench_args({"--nonces", "40", "--first", "7", "--out", out, "--resume"}));
    EXPECT_EQ(older.status, 3) << older.err;
    EXPECT_NE(older.err.find("does not begin with the run's metadata record"), std::string::npos)
        << older.err;
}

// A partial file is continued only by a run of the same settings: anything that changes what
// its rows hold, as its metadata record says, refuses the resume before any call, and the
// file is left as it was (one run of one configuration never mixes with another's rows).
TEST(KelBench, ResumeWithOtherSettingsThanThePartialFilesIsRefused) {
    const std::vector<std::string> run = {"--nonces", "6", "--hyperparameters", "{}"};
    std::string made = scratch("settings.jsonl");
    std::vector<std::string> first = run;
    first.insert(first.end(), {"--out", made});
    ASSERT_EQ(run_kel(bench_args(first)).status, 0);
    const std::vector<std::string> lines = lines_of(read_file(made));
    ASSERT_EQ(lines.size(), 7u);
    const std::string partial = joined(lines, 0, 4);
    struct Case {
        const char* name;
        std::vector<std::string> args; // the resumed run's, after the track
        const char* differs;           // the member named
    };
    const Case cases[] = {
        {"other hyperparameters",
         {"--nonces", "6", "--hyperparameters", "{\"noise\":1}"},
         "hyperparameters"},
        {"no hyperparameters", {"--nonces", "6"}, "hyperparameters"},
        {"another timeout",
         {"--nonces", "6", "--hyperparameters", "{}", "--timeout", "30"},
         "timeout"},
        {"a CPU limit",
         {"--nonces", "6", "--hyperparameters", "{}", "--cpu-timeout", "9"},
         "cpu_timeout"},
        {"a memory limit",
         {"--nonces", "6", "--hyperparameters", "{}", "--max-memory", "1G"},
         "max_memory"},
        {"more nonces", {"--nonces", "9", "--hyperparameters", "{}"}, "nonces"},
        {"another module",
         {"--nonces", "6", "--hyperparameters", "{}", "--module", KEL_UNMETERED_MODULE},
         "modules"},
    };
    std::string out = scratch("settings-resumed.jsonl");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(out);
        write_file("settings-resumed.jsonl.partial", partial);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--out", out, "--resume"});
        KelRun r = run_kel(bench_args(args));
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find(std::string("its run differs from this one in ") + c.differs),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(read_file(out + ".partial"), partial);
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    // The same settings continue it (the jobs and the way of running calls may differ).
    write_file("settings-resumed.jsonl.partial", partial);
    std::vector<std::string> same = run;
    same.insert(same.end(), {"--jobs", "1", "--workers", "per-call", "--out", out, "--resume"});
    KelRun r = run_kel(bench_args(same));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(comparable_lines(out), comparable_lines(made));
}

// A bench of 3000 nonces on two jobs: run whole into `reference`, then started again on a
// fresh `out` for the test to stop.
struct StoppedBench {
    std::string reference;
    std::string out;
    std::vector<std::string> args; // of the run on `out`
    std::optional<KelProcess> kel; // that run, once started
};

// Runs the reference, then starts the run on `out` and waits until it has written 10 records.
void start_stopped_bench(StoppedBench& bench) {
    const std::vector<std::string> run = {"--nonces", "3000", "--jobs", "2"};
    std::vector<std::string> args = bench_args(run);
    args.insert(args.end(), {"--out", bench.reference});
    ASSERT_EQ(run_kel(args).status, 0);

    std::filesystem::remove(bench.out);
    std::filesystem::remove(bench.out + ".partial");
    bench.args = bench_args(run);
    bench.args.insert(bench.args.end(), {"--out", bench.out});
    bench.kel.emplace(bench.args);
    ASSERT_TRUE(has_lines_within(bench.out + ".partial", 10));
}

// The stopped run, resumed, ends with the records of the uninterrupted one.
void expect_resume_gives_the_reference(const StoppedBench& bench) {
    std::vector<std::string> args = bench.args;
    args.push_back("--resume");
    KelRun resumed = run_kel(args);
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(comparable_lines(bench.out), comparable_lines(bench.reference));
}

TEST(KelBench, ResumeAfterSigtermGivesTheUninterruptedFile) {
    StoppedBench bench{.reference = scratch("reference.jsonl"), .out = scratch("stopped.jsonl")};
    ASSERT_NO_FATAL_FAILURE(start_stopped_bench(bench));
    KelProcess& stopped = *bench.kel;
    stopped.signal(SIGTERM);
    KelRun r = stopped.wait();
    ASSERT_EQ(r.status, 128 + SIGTERM) << "the run ended before the signal: " << r.err;
    std::size_t kept = result_rows(bench.out + ".partial").size();
    EXPECT_LT(kept, 3000u);
    EXPECT_TRUE(ends_on_complete_line(read_file(bench.out + ".partial")));
    expect_resume_gives_the_reference(bench);
}

// A scheduler that stops a job signals all of its processes, and kel's children often get the
// signal before kel does. A child ended that way did not finish its call: it must not become a
// "crashed" record that --resume would keep.
TEST(KelBench, ChildrenStoppedBeforeKelLeaveNoRecord) {
    StoppedBench bench{.reference = scratch("children-reference.jsonl"),
                       .out = scratch("children-stopped.jsonl")};
    ASSERT_NO_FATAL_FAILURE(start_stopped_bench(bench));
    KelProcess& stopped = *bench.kel;
    // Only the children get the signal (again, should it meet only children that had just
    // finished their calls); kel must stop as if it had got it too.
    std::string pid = std::to_string(stopped.pid());
    int rounds = 0;
    do {
        std::istringstream children(read_file("/proc/" + pid + "/task/" + pid + "/children"));
        for (pid_t child; children >> child;)
            kill(child, SIGTERM);
    } while (!stopped.ends_within(0.05) && ++rounds < 200);
    KelRun r = stopped.wait();
    ASSERT_EQ(r.status, 128 + SIGTERM) << r.err;
    std::string partial = read_file(bench.out + ".partial");
    EXPECT_EQ(partial.find("\"crashed\""), std::string::npos);
    EXPECT_TRUE(ends_on_complete_line(partial));
    expect_resume_gives_the_reference(bench);
}

// --- what --out may name ---------------------------------------------------------------------

// What a FIFO receives while `args` runs (the test holds the reading end open, so kel's open
// for writing never waits), with the run's result.
std::pair<KelRun, std::string> run_into_fifo(const std::vector<std::string>& args,
                                             const std::string& fifo) {
    int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0) << fifo << ": " << std::strerror(errno);
    std::string received;
    KelProcess kel(args);
    auto drain = [&] {
        char buffer[4096];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
            received.append(buffer, static_cast<std::size_t>(n));
    };
    while (!kel.ends_within(0.02))
        drain();
    KelRun r = kel.wait();
    drain();
    close(fd);
    return {r, received};
}

TEST(KelBenchOut, ATargetThatIsNoRegularFileIsWrittenInPlaceNeverRenamedOver) {
    namespace fs = std::filesystem;
    const std::string fifo = scratch("rows.fifo");
    fs::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = scratch("stdout"); // as /dev/stdout is, a link to a pipe
    fs::remove(link);
    fs::create_symlink(fifo, link);
    for (const std::string& out : {fifo, link}) {
        SCOPED_TRACE(out);
        auto [r, received] = run_into_fifo(bench_args({"--nonces", "12", "--out", out}), fifo);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(lines_of(received).size(), 13u); // the metadata record and 12 rows
        EXPECT_EQ(received.rfind("{\"record\":\"metadata\",", 0), 0u) << received;
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo))) << "the FIFO was replaced";
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))) << "the link was replaced";
        EXPECT_FALSE(fs::exists(fs::symlink_status(out + ".partial")));
    }
    // A link to a device (/dev/null is writable by everyone): the device stays what it was.
    const std::string null_link = scratch("null");
    fs::remove(null_link);
    fs::create_symlink("/dev/null", null_link);
    KelRun r = run_kel(bench_args({"--nonces", "4", "--out", null_link}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(null_link)));
    EXPECT_TRUE(fs::is_character_file(fs::symlink_status("/dev/null")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(null_link + ".partial")));
    // --resume has nothing to continue in a device.
    KelRun resumed = run_kel(bench_args({"--nonces", "4", "--out", null_link, "--resume"}));
    EXPECT_EQ(resumed.status, 2) << resumed.err;
    EXPECT_NE(resumed.err.find("not a regular file"), std::string::npos) << resumed.err;
}

TEST(KelBenchOut, APartialFileThatKelDidNotLeaveOrAFolderIsRefusedBeforeAnyCall) {
    namespace fs = std::filesystem;
    const std::string victim_text = "not kel's file\n";
    const std::string earlier_row = "{\"nonce\":0}\n";
    struct Case {
        const char* name;
        std::string out;
        std::function<void(const std::string& out)> prepare;
        bool resume;
        const char* message;
    };
    const std::string victim = scratch("victim.txt");
    const Case cases[] = {
        {"a symbolic link at FILE.partial", scratch("linked.jsonl"),
         [&](const std::string& out) { fs::create_symlink(victim, out + ".partial"); }, false,
         "is a symbolic link"},
        {"a symbolic link at FILE.partial, resumed", scratch("linked.jsonl"),
         [&](const std::string& out) { fs::create_symlink(victim, out + ".partial"); }, true,
         "is a symbolic link"},
        {"the rows of an earlier run without --resume", scratch("earlier.jsonl"),
         [&](const std::string& out) {
             write_file(fs::path(out + ".partial").filename(), earlier_row);
         },
         false, "--resume"},
        {"a folder", scratch("results.d"),
         [&](const std::string& out) { fs::create_directory(out); }, false, "is a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file("victim.txt", victim_text);
        fs::remove(c.out + ".partial");
        fs::remove(c.out);
        c.prepare(c.out);
        std::vector<std::string> args =
            bench_args({"--nonces", "100000000", "--jobs", "1", "--out", c.out});
        if (c.resume) args.push_back("--resume");
        KelProcess kel(args);
        if (!kel.ends_within(30)) kel.signal(SIGKILL); // it ran the calls: a failure below
        KelRun r = kel.wait();
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(read_file(victim) == victim_text) << "the link's target was written";
        if (fs::is_regular_file(fs::symlink_status(c.out + ".partial")))
            EXPECT_EQ(read_file(c.out + ".partial"), earlier_row);
    }
}

// --- what --module may name -----------------------------------------------------------------

TEST(KelModules, AModuleThatIsNoRegularFileIsRefusedWithoutReadingIt) {
    const std::string fifo = scratch("module.fifo");
    std::filesystem::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    KelRun made = run_kel({"solve", "--seed", zero_seed, "--track", ten_track, "--json"});
    ASSERT_EQ(made.status, 10) << made.err;
    const std::string rows = write_file("rows.jsonl", made.out);
    for (const std::string& module : {fifo, std::string("/dev/zero")}) {
        const std::vector<std::string> commands[] = {
            {"solve", "--seed", zero_seed, "--track", ten_track, "--module", module},
            {"verify", "--replay", rows, "--module", module},
            {"bench", "--track", ten_track, "--nonces", "2", "--module", module},
            {"module-help", "--module", module},
        };
        for (const std::vector<std::string>& args : commands) {
            SCOPED_TRACE(args[0] + " --module " + module);
            KelProcess kel(args);
            if (!kel.ends_within(30)) kel.signal(SIGKILL); // it waits on the module for ever
            KelRun r = kel.wait();
            EXPECT_EQ(r.status, 4) << r.err;
            EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
        }
    }
}

// --- the JSON kel writes -----------------------------------------------------------------------

TEST(KelJson, AModulesInvalidUtf8IsEscapedSoThatEveryRecordIsValidJson) {
    std::string two = write_file("two.cnf", two_cnf_text);
    const std::string out = scratch("bad-utf8.jsonl");
    std::filesystem::remove(out);
    KelRun solve = run_kel({"solve", "--cnf", two, "--module", KEL_FAKE_BAD_UTF8, "--json"});
    EXPECT_EQ(solve.status, 1) << solve.err;
    KelRun bench = run_kel({"bench", "--track", ten_track, "--nonces", "3", "--module",
                            KEL_FAKE_BAD_UTF8, "--out", out});
    EXPECT_EQ(bench.status, 8) << bench.err;
    std::vector<std::string> rows = result_rows(out);
    rows.push_back(solve.out);
    ASSERT_EQ(rows.size(), 4u);
    for (const std::string& row : rows) {
        rapidjson::Document doc;
        doc.Parse<rapidjson::kParseValidateEncodingFlag>(row.c_str());
        ASSERT_FALSE(doc.HasParseError()) << "invalid JSON (encoding): " << row.size() << " bytes";
        // Each invalid byte is the text \xHH; the valid character stays as it was.
        EXPECT_EQ(str(doc, "error"),
                  "bad \\xff bytes \\xed\\xa0\\x80 \\xc0\\xaf \xc3\xa9 \\xe2\\x82");
    }
    // The module's help text, in kel module-help --json, too.
    KelRun help = run_kel({"module-help", "--json", "--module", KEL_FAKE_BAD_UTF8});
    EXPECT_EQ(help.status, 0) << help.err;
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(help.out.c_str());
    ASSERT_FALSE(doc.HasParseError()) << "invalid JSON (encoding): " << help.out.size() << " bytes";
    EXPECT_EQ(str(doc, "help"), "help \\xff\\xfe text\n");
}

// --- what kel summarize takes from its files ---------------------------------------------------

// `row` with its string member `name` set to `value`.
std::string with_member(const std::string& row, const char* name, const std::string& value) {
    rapidjson::Document doc = json(row);
    doc[name].SetString(value.c_str(), static_cast<rapidjson::SizeType>(value.size()),
                        doc.GetAllocator());
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    return buffer.GetString();
}

TEST(KelSummarize, TextsOfARowThatKelDoesNotWriteAreRefusedQuoted) {
    const std::string good = scratch("good.jsonl");
    ASSERT_EQ(run_kel(bench_args({"--nonces", "3", "--out", good})).status, 0);
    const std::vector<std::string> rows = result_rows(good); // as an older kel wrote them
    const std::string fake_line = "\nsolved       1000000\n\x1b[2J";
    struct Case {
        const char* member;
        std::string value;
    };
    const Case cases[] = {
        {"track", bench_track + fake_line},
        {"track", "clauses_to_variables_permille=4200,num_variables=60"}, // not as kel writes it
        {"base_seed", zero_seed + fake_line},
        {"module_file", "libfilter_sat.so" + fake_line},
        {"module_sha256", std::string(64, 'a') + fake_line},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        std::string text;
        for (const std::string& row : rows)
            text += with_member(row, c.member, c.value) + "\n";
        KelRun r = run_kel({"summarize", write_file("forged.jsonl", text)});
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find(c.member == std::string("module_sha256") ? "sha256"
                             : c.member == std::string("module_file") ? "module file"
                             : c.member == std::string("base_seed")   ? "base seed"
                                                                      : "track"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("1000000"), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
        EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    }
}

TEST(KelSummarize, ShardsWithoutAnyRecordLeaveTheNonceCountToBeGiven) {
    // Half of a 32-shard split, as a summary job that took the default of 16 shards reads it.
    std::vector<std::string> files;
    for (int k = 0; k < 16; ++k) {
        std::string out = scratch("shard-" + std::to_string(k) + ".jsonl");
        std::filesystem::remove(out);
        KelRun b = run_kel(
            bench_args({"--nonces", "320", "--shard", std::to_string(k) + "/32", "--out", out}));
        ASSERT_EQ(b.status, 0) << b.err;
        files.push_back(out);
    }
    auto summarize = [&files](std::vector<std::string> options) {
        std::vector<std::string> args = {"summarize"};
        args.insert(args.end(), files.begin(), files.end());
        args.insert(args.end(), options.begin(), options.end());
        return run_kel(args);
    };
    // The records alone cannot tell where the run ends: the counts are lower bounds.
    KelRun guessed = summarize({});
    EXPECT_NE(guessed.out.find("missing      144 of at least 304 nonces"), std::string::npos)
        << guessed.out;
    EXPECT_NE(guessed.err.find("give --nonces"), std::string::npos) << guessed.err;
    // Shards without any record, and no --nonces: refused.
    KelRun sharded = summarize({"--shards", "32"});
    EXPECT_EQ(sharded.status, 3) << sharded.out << sharded.err;
    EXPECT_NE(sharded.err.find("16 of 32 shards have no records (16, 17, 18"), std::string::npos)
        << sharded.err;
    EXPECT_NE(sharded.err.find("give --nonces"), std::string::npos) << sharded.err;
    // With the run's count: the right counts.
    KelRun counted = summarize({"--shards", "32", "--nonces", "320", "--complete"});
    EXPECT_EQ(counted.status, 3) << counted.err;
    EXPECT_NE(counted.out.find("missing      160 of 320 nonces"), std::string::npos) << counted.out;
    EXPECT_NE(counted.out.find("shards       16 of 32 found; missing: 16, 17"), std::string::npos)
        << counted.out;
}

} // namespace
