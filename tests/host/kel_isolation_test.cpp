// What each way of running calls holds against a module that misbehaves inside its call: one
// module (hostile_module.cpp), its misdeed chosen by KEL_HOSTILE. Every misdeed gives the same
// records in every mode (--workers per-call, fork-server, in-process), blamed on the module,
// and the run goes on to its end; a call's limits hold whatever the module does to its own
// process; the module that the run names is the module that every call ran.
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tests/host/kel_runner.h>

namespace {

using namespace kel::test;

const std::string ten_track = "num_variables=10,clauses_to_variables_permille=1000";
const char* const modes[] = {"per-call", "fork-server", "in-process"};
constexpr rlim_t mib = rlim_t{1} << 20;

// A row without what was measured of its call (its time, CPU seconds and resident set),
// which differs from run to run and from mode to mode.
std::string without_seconds(const std::string& line) {
    static const std::regex measured(
        ",\"(seconds|cpu_user_seconds|cpu_system_seconds|max_rss_bytes)\":([-+.0-9eE]+|null)");
    static const std::regex timeout("within its time \\([.0-9]+ s\\)");
    return std::regex_replace(std::regex_replace(line, measured, ""), timeout, "within its time");
}

// An address-space limit for kel, where the build allows one.
std::optional<rlim_t> address_space_of(rlim_t bytes) {
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    (void)bytes;
    return std::nullopt;
#else
    return bytes;
#endif
}

struct Bench {
    KelRun run;
    std::vector<std::string> lines;
    bool ended = false; // within the guard's time
};

// kel bench of the hostile module in each of `modes`, run at once; each is killed if it has
// not ended within 20 s.
std::vector<Bench> bench_in_every_mode(const std::string& name,
                                       const std::vector<std::string>& args,
                                       const KelConditions& conditions) {
    std::vector<std::string> outs;
    std::vector<std::unique_ptr<KelProcess>> running;
    for (const char* mode : modes) {
        std::string out = scratch(name + "-" + mode + ".jsonl");
        std::filesystem::remove(out);
        std::filesystem::remove(out + ".partial");
        std::vector<std::string> all = {
            "bench",     "--track", ten_track, "--module", KEL_HOSTILE_MODULE,
            "--workers", mode,      "--out",   out};
        all.insert(all.end(), args.begin(), args.end());
        outs.push_back(out);
        running.push_back(std::make_unique<KelProcess>(all, conditions));
    }
    std::vector<Bench> benches;
    for (std::size_t m = 0; m < running.size(); ++m) {
        Bench b;
        b.ended = running[m]->ends_within(20);
        if (!b.ended) running[m]->signal(SIGKILL);
        b.run = running[m]->wait();
        const std::string& out = outs[m];
        b.lines = result_rows(std::filesystem::exists(out) ? out : out + ".partial");
        benches.push_back(std::move(b));
    }
    return benches;
}

TEST(KelIsolation, AMisbehavingModuleGetsTheSameRecordsInEveryModeAndTheRunGoesOn) {
    struct Case {
        const char* misdeed; // KEL_HOSTILE
        std::vector<std::string> args;
        int status;          // of kel bench, in every mode
        const char* outcome; // of every record
        const char* error;   // in every record's error; nullptr: no error
        const char* warning; // in kel's standard error with in-process calls, or nullptr
        std::optional<rlim_t> address_space;
    };
    const std::vector<std::string> three = {"--nonces", "3", "--jobs", "2"};
    const std::vector<std::string> timed = {"--nonces", "2", "--jobs", "2", "--timeout", "0.25"};
    const Case cases[] = {
        {"exit-0",
         three,
         8,
         "crashed",
         "exited with status 0 before the call returned",
         nullptr,
         {}},
        {"exit-71",
         three,
         8,
         "crashed",
         "exited with status 71 before the call returned",
         nullptr,
         {}},
        {"ignore-alarm", timed, 8, "timeout", "did not end within its time", nullptr, {}},
        {"block-alarm", timed, 8, "timeout", "did not end within its time", nullptr, {}},
        {"own-timer", timed, 8, "timeout", "did not end within its time", nullptr, {}},
        {"throw",
         three,
         8,
         "error",
         "the module's call ended with an exception: the module's own exception",
         nullptr,
         {}},
        {"thread",
         {"--nonces", "3", "--jobs", "1"},
         0,
         "unknown",
         nullptr,
         "left a thread running",
         {}},
        {"write-result-fd", three, 8, "crashed", "unreadable result", "unreadable message", {}},
        {"close-result-fd", three, 8, "crashed", "closed or replaced", nullptr, {}},
        {"sigterm",
         three,
         8,
         "crashed",
         "killed by signal 15 (Terminated), which it sent itself",
         nullptr,
         {}},
        {"sigint",
         three,
         8,
         "crashed",
         "killed by signal 2 (Interrupt), which it sent itself",
         nullptr,
         {}},
        {"null-report", three, 8, "error", "the module reported a null solution", nullptr, {}},
        {"null-values",
         three,
         8,
         "error",
         "the module reported 10 values at a null pointer",
         nullptr,
         {}},
        {"huge-length",
         three,
         8,
         "error",
         "the first report has 1099511627776 entries",
         nullptr,
         {}},
        {"flood-stdout",
         {"--nonces", "1"},
         0,
         "unknown",
         nullptr,
         nullptr,
         address_space_of(256 * mib)},
        {"flood-stderr",
         {"--nonces", "1"},
         0,
         "unknown",
         nullptr,
         nullptr,
         address_space_of(256 * mib)},
    };
    // (one case at a time, so that a case that fails leaves the others to be seen)
    auto check = [](const Case& c) {
        KelConditions conditions{.address_space = c.address_space,
                                 .environment = {std::string("KEL_HOSTILE=") + c.misdeed}};
        std::vector<std::string> first;
        std::vector<Bench> benches = bench_in_every_mode(c.misdeed, c.args, conditions);
        for (std::size_t m = 0; m < benches.size(); ++m) {
            const char* mode = modes[m];
            SCOPED_TRACE(mode);
            const Bench& b = benches[m];
            ASSERT_TRUE(b.ended) << "kel bench still runs after 20 s";
            EXPECT_EQ(b.run.status, c.status) << b.run.err;
            ASSERT_FALSE(b.lines.empty()) << b.run.err;
            for (const std::string& line : b.lines) {
                rapidjson::Document doc = json(line);
                EXPECT_EQ(str(doc, "outcome"), c.outcome) << line;
                if (c.error != nullptr)
                    EXPECT_NE(str(doc, "error").find(c.error), std::string::npos) << line;
                else
                    EXPECT_EQ(str(doc, "error"), "<none>") << line;
                EXPECT_EQ(str(doc, "error").find("kel failed"), std::string::npos) << line;
            }
            if (c.warning != nullptr && std::string(mode) == "in-process")
                EXPECT_NE(b.run.err.find(c.warning), std::string::npos) << b.run.err;
            std::vector<std::string> lines;
            for (const std::string& line : b.lines)
                lines.push_back(without_seconds(line));
            if (first.empty())
                first = lines;
            else
                EXPECT_EQ(lines, first);
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.misdeed);
        check(c);
    }
}

// kel solve blames a broken contract on the module, never on its own side of the child.
TEST(KelIsolation, KelSolveBlamesTheModuleForWhatItDidInItsCall) {
    struct Case {
        const char* misdeed;
        int status;
        const char* message; // in standard error
    };
    const Case cases[] = {
        {"null-report", 1, "the module reported a null solution"},
        {"huge-length", 1, "the first report has 1099511627776 entries"},
        {"close-result-fd", 5, "closed or replaced"},
        {"exit-71", 5, "exited with status 71 before the call returned"},
        {"throw", 1, "the module's call ended with an exception"},
        {"sigterm", 5, "which it sent itself"},
        {"flood-stderr", 0,
         "the module wrote 335544320 bytes to standard error; the last 65536 "
         "follow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.misdeed);
        KelRun r = run_kel({"solve", "--seed", std::string(64, '0'), "--track", ten_track,
                            "--module", KEL_HOSTILE_MODULE},
                           {.environment = {std::string("KEL_HOSTILE=") + c.misdeed}});
        EXPECT_EQ(r.status, c.status) << r.err.substr(0, 1000);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err.substr(0, 1000);
        EXPECT_EQ(r.err.find("kel failed"), std::string::npos) << r.err.substr(0, 1000);
        EXPECT_LT(r.err.size(), 70'000u); // (the last 64 KiB of a flood)
    }
}

// kel stopped by SIGTERM while a module that ignores SIGTERM runs its call: kel still ends
// with 128 + SIGTERM, in every mode (in-process, the worker that makes the call is killed).
TEST(KelIsolation, KelStopsWhileAModuleIgnoresSigterm) {
    for (const char* mode : modes) {
        SCOPED_TRACE(mode);
        std::string mark = scratch(std::string("ignoring-") + mode);
        std::filesystem::remove(mark);
        KelProcess kel({"bench", "--track", ten_track, "--module", KEL_HOSTILE_MODULE, "--workers",
                        mode, "--nonces", "2", "--jobs", "1"},
                       {.environment = {"KEL_HOSTILE=ignore-sigterm", "KEL_HOSTILE_MARK=" + mark}});
        for (int i = 0; i < 1000 && !std::filesystem::exists(mark); ++i)
            usleep(10'000);
        ASSERT_TRUE(std::filesystem::exists(mark)) << "the call did not begin";
        kel.signal(SIGTERM);
        bool ended = kel.ends_within(10);
        EXPECT_TRUE(ended) << "kel still waits for the call";
        if (!ended) kel.signal(SIGKILL);
        EXPECT_EQ(kel.wait().status, 128 + SIGTERM);
    }
}

// The module file replaced in the middle of a run (renamed over, as an install does): every
// call still runs the module that the run started with, the one its records name.
TEST(KelIsolation, EveryCallRunsTheModuleTheRunOpened) {
    for (const char* mode : modes) {
        SCOPED_TRACE(mode);
        std::string module = scratch(std::string("replaced-") + mode + ".so");
        std::filesystem::copy_file(KEL_HOSTILE_MODULE, module,
                                   std::filesystem::copy_options::overwrite_existing);
        std::string replacement = scratch("replacement.so");
        std::string out = scratch(std::string("replaced-") + mode + ".jsonl");
        std::filesystem::remove(out);
        std::filesystem::remove(out + ".partial");
        KelProcess kel({"bench", "--track", ten_track, "--module", module, "--workers", mode,
                        "--nonces", "60", "--jobs", "1", "--out", out},
                       {.environment = {"KEL_HOSTILE=slow"}});
        for (int i = 0; i < 1000 && lines_of(read_file(out + ".partial")).size() < 4; ++i)
            usleep(10'000);
        std::filesystem::copy_file(KEL_FAKE_CRASH, replacement,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::rename(replacement, module);
        // A worker that ends is replaced by one that loads the module again.
        ASSERT_TRUE(kel.ends_within(30));
        KelRun r = kel.wait();
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines = result_rows(out);
        EXPECT_EQ(lines.size(), 60u) << r.err;
        for (const std::string& line : lines)
            EXPECT_EQ(str(json(line), "outcome"), "unknown") << line;
    }
}

} // namespace
