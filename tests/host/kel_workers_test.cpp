// kel bench's three ways to run calls (--workers fork-server, the default, per-call and
// in-process) write
// the same records, byte for byte apart from "seconds", for the same nonces: solved, unknown,
// out of fuel, crashed, timed out, over the memory limit, refused at loading. And neither lets
// a call see what an earlier call did to the module's memory.
#include <csignal>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tests/host/kel_runner.h>

namespace {

using namespace kel::test;

const std::string ten_track = "num_variables=10,clauses_to_variables_permille=1000";
const std::string sixty_track = "num_variables=60,clauses_to_variables_permille=4200";
const char* const modes[] = {"per-call", "fork-server", "in-process"};

// The record's line without its timings: the "seconds" member, the time a timed-out call
// ran in its error, and what the kernel measured (CPU seconds and the peak resident set,
// which in-process calls do not have). Nothing else may differ between runs.
std::string without_seconds(const std::string& line) {
    static const std::regex seconds(",\"seconds\":[-+.0-9eE]+");
    static const std::regex timeout("within its time \\([.0-9]+ s\\)");
    static const std::regex measured(
        ",\"(cpu_user_seconds|cpu_system_seconds|max_rss_bytes)\":([-+.0-9eE]+|null)");
    return std::regex_replace(
        std::regex_replace(std::regex_replace(line, seconds, ""), timeout, "within its time"),
        measured, "");
}

struct ModeRun {
    KelRun run;
    std::vector<std::string> lines;
};

ModeRun bench_in(const char* mode, const std::string& name, std::vector<std::string> args) {
    std::string out = scratch(name + "-" + mode + ".jsonl");
    args.insert(args.begin(), "bench");
    for (const char* extra : {"--workers", mode, "--out", out.c_str()})
        args.emplace_back(extra);
    ModeRun r{run_kel(args), {}};
    r.lines = result_rows(out);
    return r;
}

TEST(KelWorkers, EveryModeWritesTheSameRecords) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* outcome; // of at least one record
    };
    const Case cases[] = {
        {"solved and unknown",
         {"--track", sixty_track, "--nonces", "40", "--jobs", "3"},
         0,
         "solved"},
        {"out of fuel",
         {"--track", sixty_track, "--nonces", "30", "--fuel", "200000", "--jobs", "4"},
         0,
         "out_of_fuel"},
        {"one job", {"--track", sixty_track, "--nonces", "12", "--jobs", "1"}, 0, "solved"},
        {"a shard from a first nonce",
         {"--track", sixty_track, "--nonces", "30", "--first", "1000", "--shard", "2/3", "--jobs",
          "2"},
         0,
         "solved"},
        {"crashes",
         {"--track", ten_track, "--nonces", "6", "--module", KEL_FAKE_CRASH},
         8,
         "crashed"},
        {"exit 87 without a stop line",
         {"--track", ten_track, "--nonces", "6", "--module", KEL_FAKE_EXIT87},
         8,
         "crashed"},
        {"killed",
         {"--track", ten_track, "--nonces", "4", "--module", KEL_FAKE_KILLED},
         8,
         "crashed"},
        {"timeout",
         {"--track", ten_track, "--nonces", "3", "--module", KEL_FAKE_LOOP, "--timeout", "0.2"},
         8,
         "timeout"},
        {"memory limit",
         {"--track", ten_track, "--nonces", "3", "--module", KEL_FAKE_GREEDY, "--max-memory", "4M"},
         8,
         "memory_limit"},
        {"an error with escapes",
         {"--track", ten_track, "--nonces", "3", "--module", KEL_FAKE_ESCAPE},
         8,
         "error"},
        {"wrong assignments",
         {"--track", ten_track, "--nonces", "5", "--module", KEL_FAKE_WRONG},
         8,
         "error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModeRun a = bench_in(modes[0], c.name, c.args);
        EXPECT_EQ(a.run.status, c.status) << a.run.err;
        ASSERT_FALSE(a.lines.empty());
        bool outcome_seen = false;
        for (const std::string& line : a.lines) {
            EXPECT_NE(without_seconds(line), line) << "no seconds in " << line;
            outcome_seen |= str(json(line), "outcome") == c.outcome;
        }
        EXPECT_TRUE(outcome_seen) << a.lines.front();
        for (const char* mode : {modes[1], modes[2]}) {
            SCOPED_TRACE(mode);
            ModeRun b = bench_in(mode, c.name, c.args);
            EXPECT_EQ(b.run.status, c.status) << b.run.err;
            ASSERT_EQ(a.lines.size(), b.lines.size());
            for (std::size_t i = 0; i < a.lines.size(); ++i)
                EXPECT_EQ(without_seconds(a.lines[i]), without_seconds(b.lines[i])) << i;
            EXPECT_EQ(without_lines(a.run.out, "wall time"), without_lines(b.run.out, "wall time"));
        }
    }
}

// Every call of a module that scribbles over its own globals and leaks finds them as loaded:
// a worker that ran many calls must still give each the module as the loading left it (a
// call that finds a trace of an earlier one crashes, and the signature and memory would add
// up). In-process calls get it from the module's memory put back; a leak retires the worker.
TEST(KelWorkers, NoCallSeesWhatAnEarlierCallDidToTheModule) {
    for (bool leaks : {false, true})
        for (const char* mode : modes) {
            SCOPED_TRACE(std::string(mode) + (leaks ? ", leaking" : ""));
            std::vector<std::string> args = {"--track", ten_track, "--nonces", "20",
                                             "--jobs",  "2",       "--module", KEL_STATEFUL_MODULE};
            if (leaks) args.insert(args.end(), {"--hyperparameters", "{}"});
            ModeRun r = bench_in(mode, leaks ? "stateful-leaking" : "stateful", args);
            // (its all-false reports satisfy few of these formulas: most records are errors)
            EXPECT_EQ(r.run.status, 8) << r.run.out << r.run.err;
            EXPECT_NE(r.run.out.find("crashes      0\n"), std::string::npos) << r.run.out;
            ASSERT_EQ(r.lines.size(), 20u);
            for (const std::string& line : r.lines) {
                rapidjson::Document doc = json(line);
                EXPECT_NE(str(doc, "outcome"), "crashed")
                    << line; // it found an earlier call's trace
                ASSERT_TRUE(doc.HasMember("signature") && doc["signature"].IsUint64()) << line;
                EXPECT_EQ(doc["signature"].GetUint64(), 12345u ^ 0xdeadbeefu) << line;
                ASSERT_TRUE(doc.HasMember("memory") && doc["memory"].IsObject()) << line;
                EXPECT_EQ(doc["memory"]["total"].GetInt64(), 1 << 20) << line;
            }
        }
}

// The parent of process `pid` as /proc says, or -1.
pid_t parent_of(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::size_t end = stat.rfind(')');
    if (end == std::string::npos) return -1;
    std::istringstream fields(stat.substr(end + 1));
    std::string state;
    long parent = -1;
    fields >> state >> parent;
    return static_cast<pid_t>(parent);
}

// A call runs under a worker, not under kel (in-process: in the worker); whether kel is
// stopped (SIGTERM, SIGINT) or killed outright (SIGKILL), neither the worker nor the call
// outlives it.
TEST(KelWorkers, NoWorkerOrCallOutlivesKel) {
    for (const char* mode : {"fork-server", "in-process"})
        for (int signal : {SIGTERM, SIGINT, SIGKILL}) {
            SCOPED_TRACE(std::string(mode) + " " + std::to_string(signal));
            bool in_process = std::string(mode) == "in-process";
            std::string pid_file = scratch("worker-loop.pid");
            std::filesystem::remove(pid_file);
            KelProcess p({"bench", "--track", ten_track, "--nonces", "5", "--module", KEL_FAKE_LOOP,
                          "--hyperparameters", pid_file, "--workers", mode, "--jobs", "2"});
            pid_t call = pid_from_file(pid_file);
            ASSERT_GT(call, 0);
            pid_t worker = in_process ? call : parent_of(call);
            ASSERT_GT(worker, 0);
            EXPECT_NE(worker, p.pid());
            EXPECT_EQ(parent_of(worker), p.pid());
            p.signal(signal);
            KelRun r = p.wait();
            EXPECT_EQ(r.status, 128 + signal) << r.err;
            EXPECT_TRUE(process_ends_within(call, 10)) << "a call outlived kel";
            EXPECT_TRUE(process_ends_within(worker, 10)) << "a worker outlived kel";
            kill(call, SIGKILL);
        }
}

} // namespace
