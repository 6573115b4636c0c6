// Runs the real kel binary (no shell) and checks what it prints and how it exits.
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <tests/support/kel_runner.h>

namespace {

using namespace kel::test;

// Sixty-four hex digits make a 32-byte seed. The tests share this one so that the expected
// clauses, assignment and exit statuses below can be written out as constants.
const std::string zero_seed(64, '0');
// A ratio of 1000 permille gives one clause per variable, 10 * 1000 / 1000 = 10, which is why the
// generated header must read "p cnf 10 10".
const std::string ten_track = "num_variables=10,clauses_to_variables_permille=1000";
// Variables 1, 2, 4, 6 and 9 (from 0) true.
const std::string ten_v_line = "v -1 2 3 -4 5 -6 7 -8 -9 10 0\n";

// Writes the example formula to the scratch file ten.cnf and returns its path. The function
// returns a value, so it can't use ASSERT macros: a failed generate is recorded, the path still
// comes back, and the caller goes on to fail at its own checks.
std::string generate_ten() {
    std::string path = scratch("ten.cnf");
    KelRun g = run_kel({"generate", "--seed", zero_seed, "--track", ten_track, "--out", path});
    EXPECT_EQ(g.status, 0) << g.err;
    return path;
}

// --- generate and solve ---------------------------------------------------------------------

TEST(KelSolve, WorkedExampleFromSeedAndTrackAndFromItsDimacsFile) {
    // The formula is reached in two ways, generated from seed and track inside solve and read back
    // from the file that generate wrote. Both must lead to the same model, first in the text form
    // and then in the JSON form.
    std::string path = generate_ten();
    std::vector<std::string> lines = lines_of(read_file(path));
    std::vector<std::string> clauses;
    bool header = false;
    for (const std::string& line : lines) {
        if (line.rfind("c", 0) == 0) continue;
        if (line.rfind("p ", 0) == 0) {
            EXPECT_EQ(line, "p cnf 10 10");
            header = true;
            continue;
        }
        // Whatever is neither comment nor header counts as a clause, so a stray blank line would
        // raise the count above 10 and also fail the check for the closing 0.
        clauses.push_back(line);
        // The length is tested first because size() - 2 would wrap round on a shorter line and
        // substr would throw.
        EXPECT_TRUE(line.size() >= 2 && line.substr(line.size() - 2) == " 0") << line;
    }
    EXPECT_TRUE(header);
    EXPECT_EQ(clauses.size(), 10u);
    // The generated file carries its seed in a comment line, so a formula on disk can be traced
    // back to the seed it came from.
    EXPECT_NE(read_file(path).find("c seed " + zero_seed + "\n"), std::string::npos);

    KelRun from_seed = run_kel({"solve", "--seed", zero_seed, "--track", ten_track});
    // Status 10 is the usual SAT solver status for a satisfiable formula. The other statuses
    // checked in these tests are 0 for a call that ran out of fuel, 1 for a solver error, 2 for
    // bad usage, 3 for bad input, 4 for a module that can't be loaded and 5 for a child that died.
    EXPECT_EQ(from_seed.status, 10) << from_seed.err;
    // Both lines are searched for as one string, so the v line has to follow the s line directly.
    EXPECT_NE(from_seed.out.find("s SATISFIABLE\n" + ten_v_line), std::string::npos)
        << from_seed.out;

    KelRun from_file = run_kel({"solve", "--cnf", path});
    EXPECT_EQ(from_file.status, 10) << from_file.err;
    EXPECT_NE(from_file.out.find("s SATISFIABLE\n" + ten_v_line), std::string::npos)
        << from_file.out;

    KelRun json_seed = run_kel({"solve", "--seed", zero_seed, "--track", ten_track, "--json"});
    KelRun json_file = run_kel({"solve", "--cnf", path, "--json"});
    rapidjson::Document a = json(json_seed.out), b = json(json_file.out);
    // Character i stands for variable i counted from 0, so the ones at 1, 2, 4, 6 and 9 are the
    // positive literals 2, 3, 5, 7 and 10 of the v line, where DIMACS counts from 1.
    EXPECT_EQ(str(a, "assignment"), "0110101001");
    EXPECT_EQ(str(a, "outcome"), "solved");
    EXPECT_EQ(str(a, "track"), ten_track);
    EXPECT_EQ(str(b, "cnf"), path);
    // RapidJSON asserts when operator[] is given a missing member, so the shape is confirmed with
    // a fatal check before any field is read by name.
    ASSERT_TRUE(a.IsObject() && a.HasMember("reports"));
    EXPECT_EQ(a["reports"].GetUint64(), 2u);
    EXPECT_TRUE(a["solved"].GetBool());
    EXPECT_TRUE(a["error"].IsNull());
    // Fuel, signature and memory counters too: the same challenge, the same call.
    EXPECT_EQ(comparable(json_seed.out), comparable(json_file.out));
}

// The text given to --hyperparameters decides how the call ends. A JSON object lets it solve as
// usual, and anything else must come back as an error of the call, with status 1, not as a usage
// error with status 2.
TEST(KelSolve, HyperparametersReachTheModule) {
    struct Case {
        std::string text;
        bool accepted;
    };
    // An array, null, a number, the empty text and an object with a trailing comma are refused.
    // White space around an object and nested values inside it are accepted.
    const Case cases[] = {{"[]", false},
                          {"null", false},
                          {"7", false},
                          {"", false},
                          {"{\"a\":1,}", false},
                          {"{}", true},
                          {" {\"b\": [1, {\"c\": null}], \"a\": \"x\"}\n", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("hyperparameters '" + c.text + "'");
        KelRun r = run_kel({"solve", "--seed", zero_seed, "--track", ten_track, "--hyperparameters",
                            c.text, "--json"});
        rapidjson::Document doc = json(r.out);
        if (c.accepted) {
            EXPECT_EQ(r.status, 10) << r.err;
            EXPECT_EQ(str(doc, "outcome"), "solved");
            EXPECT_EQ(str(doc, "assignment"), "0110101001");
        } else {
            // JSON mode still prints a full record for the failed call, and the error appears on
            // standard error as well. Zero reports shows that the call failed before the solver
            // offered any assignment.
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(str(doc, "outcome"), "error");
            EXPECT_EQ(str(doc, "error"), "Panic occurred calling solve_challenge");
            ASSERT_TRUE(doc.IsObject() && doc.HasMember("reports"));
            EXPECT_EQ(doc["reports"].GetUint64(), 0u);
            EXPECT_NE(r.err.find("Panic occurred calling solve_challenge"), std::string::npos);
        }
    }
}

// --- the DIMACS reader ---------------------------------------------------------------------

TEST(KelDimacs, EquivalentLayoutsGiveTheSameResult) {
    // Takes the canonical file apart into literals and writes it again in several layouts. The
    // order of clauses and literals stays the same, so even the fuel and signature of the call
    // have to agree.
    std::string canonical_path = generate_ten();
    std::vector<std::vector<std::string>> clauses; // words without the 0
    for (const std::string& line : lines_of(read_file(canonical_path))) {
        if (line.empty() || line[0] == 'c' || line[0] == 'p') continue;
        std::istringstream words(line);
        std::vector<std::string> clause;
        for (std::string w; words >> w;)
            if (w != "0") clause.push_back(w);
        clauses.push_back(clause);
    }
    // The layouts below declare 10 clauses in a fixed header, so a different number here would
    // make each of them malformed for the wrong reason.
    ASSERT_EQ(clauses.size(), 10u);
    // Builds one layout: head goes before the header, between after each literal, end_of_clause
    // after each closing 0, and tail at the end. With between "\t\n" and end_of_clause "\n\n", the
    // clause 1 -2 becomes "1\t\n-2\t\n0\n\n".
    auto layout = [&](const std::string& head, const std::string& between,
                      const std::string& end_of_clause, const std::string& tail,
                      bool drop_last_zero) {
        std::string text = head + "p cnf 10 10\n";
        for (std::size_t i = 0; i < clauses.size(); ++i) {
            for (const std::string& w : clauses[i])
                text += w + between;
            bool last = i + 1 == clauses.size();
            // Leaving out the last 0 also leaves out its line end, so the file stops right after
            // the final literal and its separator, and the end of the file has to close the
            // clause.
            if (!(last && drop_last_zero)) text += "0" + end_of_clause;
        }
        return text + tail;
    };
    struct Case {
        const char* name;
        std::string text;
    };
    // The layouts show that line breaks carry no meaning between literals and that comments may
    // stand between clauses. In the SATLIB trailer the 0 after the '%' must not be read as an
    // eleventh, empty clause.
    const Case cases[] = {
        {"one clause a line", layout("", " ", "\n", "", false)},
        {"comments and CRLF", layout("c a comment\r\nc\r\n", " ", "\r\nc between\r\n", "", false)},
        {"all clauses on one line", layout("", "  ", " ", "\n", false)},
        {"a literal a line, tabs", layout("\n", "\t\n", "\n\n", "", false)},
        {"no final 0 at the end", layout("", " ", "\n", "", true)},
        {"SATLIB trailer", layout("", " ", "\n", "%\n0\n\n", false)},
    };
    KelRun reference = run_kel({"solve", "--cnf", canonical_path, "--json"});
    ASSERT_EQ(reference.status, 10) << reference.err;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name becomes the file name, spaces and comma included. That needs no quoting,
        // since the binary is started without a shell.
        std::string path = write_file(std::string(c.name) + ".cnf", c.text);
        // Rewriting the file dropped its comments, the "c seed" line among them, so the seed is
        // passed as an option here while the reference run does without it.
        KelRun r = run_kel({"solve", "--cnf", path, "--seed", zero_seed, "--json"});
        EXPECT_EQ(r.status, 10) << r.err;
        EXPECT_EQ(comparable(r.out), comparable(reference.out));
    }
}

// Each malformed file must end with status 3 and a message of the form path:line: reason, with
// lines counted from 1 and comment lines included.
TEST(KelDimacs, MalformedFilesAreRejectedWithTheirLine) {
    struct Case {
        const char* name;
        const char* text;
        const char* where_and_why; // after the file name
    };
    // A wrong clause count is reported at the header's line, not at the end of the file. In the
    // last case a line end doesn't close a clause, so "1 2" and "3 0" join into the single clause
    // 1 2 3 and the file has 1 clause instead of 2. The 20-digit literal is too long for 64 bits
    // and must be called out of range, not wrapped to some smaller value.
    const Case cases[] = {
        {"clause before header", "c x\n1 2 0\n", ":2: a clause before the 'p cnf"},
        {"no header", "c only a comment\n", ":1: no 'p cnf VARIABLES CLAUSES' header"},
        {"empty file", "", ":1: no 'p cnf VARIABLES CLAUSES' header"},
        {"not cnf", "p dnf 3 1\n1 0\n", ":1: the header must read 'p cnf VARIABLES CLAUSES'"},
        {"short header", "p cnf 3\n1 0\n", ":1: the header must read"},
        {"variable count not a number", "p cnf x 1\n1 0\n", ":1: the variable count 'x'"},
        {"negative clause count", "p cnf 3 -1\n", ":1: the clause count '-1'"},
        {"too many variables", "p cnf 4294967296 0\n", ":1: 4294967296 variables"},
        {"second header", "p cnf 3 1\np cnf 3 1\n1 0\n", ":2: a second header"},
        {"literal out of range", "c\np cnf 3 2\n1 2 0\n-4 1 0\n",
         ":4: the literal -4 is out of range"},
        {"huge literal", "p cnf 3 1\n99999999999999999999 0\n",
         ":2: the literal 99999999999999999999 is out of range"},
        {"not a number", "p cnf 3 1\n1 x1 0\n", ":2: 'x1' is not an integer literal"},
        {"plus sign", "p cnf 3 1\n+1 0\n", ":2: '+1' is not an integer literal"},
        {"fewer clauses than declared", "p cnf 3 3\n1 0\n2 0\n",
         ":1: the header declares 3 clauses, but the file has 2"},
        {"more clauses than declared", "p cnf 3 1\n1 0\n2 0\n",
         ":1: the header declares 1 clauses, but the file has 2"},
        {"missing 0 before the end", "p cnf 3 2\n1 2\n3 0\n",
         ":1: the header declares 2 clauses, but the file has 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = write_file("bad.cnf", c.text);
        KelRun r = run_kel({"solve", "--cnf", path, "--seed", zero_seed});
        EXPECT_EQ(r.status, 3);
        EXPECT_NE(r.err.find(path + c.where_and_why), std::string::npos) << r.err;
        // Nothing may reach standard output for a refused file, not even an "s UNKNOWN" line that
        // a reader could take for a solver's answer.
        EXPECT_EQ(r.out, "");
    }
    // A file that can't be opened has no line to point at, so its message goes straight from the
    // name to the reason, with the same status as a malformed one.
    KelRun missing = run_kel({"solve", "--cnf", scratch("absent.cnf")});
    EXPECT_EQ(missing.status, 3);
    EXPECT_NE(missing.err.find("absent.cnf: cannot open"), std::string::npos) << missing.err;
}

// --- fuel ------------------------------------------------------------------------------------

TEST(KelFuel, ATinyBudgetStopsTheCallWithItsSignature) {
    // The first run, under the default budget, measures what the example costs in full. That gives
    // the upper bound for the stopped run below.
    KelRun probe = run_kel({"solve", "--seed", zero_seed, "--track", ten_track, "--json"});
    rapidjson::Document full = json(probe.out);
    ASSERT_TRUE(full.IsObject() && full.HasMember("fuel_used"));
    // A module that the metering pass skipped never moves __fuel_remaining: that is a failure.
    ASSERT_TRUE(full["fuel_used"].IsInt64() && full["fuel_used"].GetInt64() > 0)
        << "the module is not metered: __fuel_remaining did not move\n"
        << probe.out;

    KelRun stopped =
        run_kel({"solve", "--seed", zero_seed, "--track", ten_track, "--fuel", "100", "--json"});
    // Running out of fuel is an ordinary outcome with no answer, so the status is 0 and not one of
    // the failure statuses.
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    rapidjson::Document doc = json(stopped.out);
    EXPECT_EQ(str(doc, "outcome"), "out_of_fuel");
    ASSERT_TRUE(doc.IsObject() && doc.HasMember("signature"));
    ASSERT_TRUE(doc["signature"].IsUint64());
    EXPECT_FALSE(doc["solved"].GetBool());
    EXPECT_TRUE(doc["assignment"].IsNull());
    // The call stops at the charge that takes the counter below zero, so its use ends above the
    // budget: a charge that brings the use to 130 would leave -30 of 100. Staying under the full
    // cost shows that the call really was cut short.
    EXPECT_GT(doc["fuel_used"].GetInt64(), 100);
    EXPECT_LT(doc["fuel_used"].GetInt64(), full["fuel_used"].GetInt64());
    EXPECT_LT(doc["fuel_remaining"].GetInt64(), 0);

    // The text form shows the same stop, and the stop is deterministic.
    KelRun text = run_kel({"solve", "--seed", zero_seed, "--track", ten_track, "--fuel", "100"});
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("c outcome out_of_fuel\n"), std::string::npos) << text.out;
    // The signature printed in the text form must be the number from the separate JSON run, which
    // is how the test sees that the same budget stops the call at the same point.
    EXPECT_NE(text.out.find("c signature " + std::to_string(doc["signature"].GetUint64()) + "\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("s UNKNOWN\n"), std::string::npos);
    EXPECT_EQ(text.out.find("s SATISFIABLE"), std::string::npos);

    // The unmetered twin never moves its globals, so no budget stops it.
    KelRun unmetered = run_kel({"solve", "--seed", zero_seed, "--track", ten_track, "--fuel", "1",
                                "--module", KEL_UNMETERED_MODULE, "--json"});
    // With a budget of 1, any charge at all beyond that would have stopped this call. It solves
    // with the usual assignment and a use of 0.
    EXPECT_EQ(unmetered.status, 10) << unmetered.err;
    rapidjson::Document u = json(unmetered.out);
    EXPECT_EQ(str(u, "assignment"), "0110101001");
    ASSERT_TRUE(u.IsObject() && u.HasMember("fuel_used"));
    EXPECT_EQ(u["fuel_used"].GetInt64(), 0);
}

// --- modules that fail ------------------------------------------------------------------------

TEST(KelModules, FailuresAreReportedAndNeverShownAsSolutions) {
    // One clause over two variables is enough, because the fake modules report zeros: the
    // assignment 00 leaves "1 2 0" unsatisfied, so no report of theirs can pass for a solution by
    // luck.
    std::string two = write_file("two.cnf", "p cnf 2 1\n1 2 0\n"); // all-false does not satisfy
    struct Case {
        const char* name;
        std::string module;
        int status;
        const char* outcome;
        const char* error;
    };
    // The status tells where a call failed: 4 before the module could run, 5 when the child died,
    // 1 when it returned but its reports were not acceptable. The short module reports twice,
    // first 2 entries and then 2 - 1 = 1, and the message is about the second report. The crashing
    // module reports before it raises the signal, so a report received earlier must not survive a
    // crash.
    const Case cases[] = {
        {"absent file", scratch("no-such-module.so"), 4, "error", "cannot load the module"},
        {"no help entry", KEL_FAKE_NO_HELP, 4, "error", "does not export 'help'"},
        // (a sanitizer's handler may turn the signal into an exit status of its own)
        {"crash", KEL_FAKE_CRASH, 5, "crashed", "the child process "},
        {"wrong solution", KEL_FAKE_WRONG, 1, "error", "leaves clause 1 (of 1) unsatisfied"},
        {"short solution", KEL_FAKE_SHORT, 1, "error", "has 1 entries for 2 variables"},
        {"three reports", KEL_FAKE_MANY, 1, "error", "made 3 reports"},
        {"exit 87 without a stop line", KEL_FAKE_EXIT87, 5, "crashed",
         "without the 'Runtime signature' line"},
    };
    // Each case runs in JSON and in text form, and both must give the same status. The error text
    // is in the record in the first form and on standard error in the second.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KelRun j = run_kel({"solve", "--cnf", two, "--module", c.module, "--json"});
        EXPECT_EQ(j.status, c.status) << j.err;
        rapidjson::Document doc = json(j.out);
        EXPECT_EQ(str(doc, "outcome"), c.outcome);
        EXPECT_NE(str(doc, "error").find(c.error), std::string::npos) << j.out;
        // The assignment must be present and null. The && chain keeps operator[] from being
        // reached when the member is missing.
        EXPECT_TRUE(doc.IsObject() && doc.HasMember("assignment") && doc["assignment"].IsNull());

        KelRun t = run_kel({"solve", "--cnf", two, "--module", c.module});
        EXPECT_EQ(t.status, c.status);
        EXPECT_EQ(t.out.find("s SATISFIABLE"), std::string::npos) << t.out;
        EXPECT_NE(t.out.find("s UNKNOWN\n"), std::string::npos) << t.out;
        EXPECT_NE(t.err.find(c.error), std::string::npos) << t.err;
    }

#if !__has_feature(address_sanitizer)
    // Without a sanitizer's handler in the way the child dies of the signal itself.
    KelRun crash = run_kel({"solve", "--cnf", two, "--module", KEL_FAKE_CRASH});
    // Signal 11 is the SIGSEGV that the module raises on itself.
    EXPECT_NE(crash.err.find("killed by signal 11"), std::string::npos) << crash.err;
#endif

    // Without --module the command asks the default module. A module lacking the 'help' entry is
    // refused here with the same status and words as in solve, although solving would not need its
    // help text.
    KelRun help = run_kel({"module-help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, "No help information available.\n");
    KelRun no_help = run_kel({"module-help", "--module", KEL_FAKE_NO_HELP});
    EXPECT_EQ(no_help.status, 4);
    EXPECT_NE(no_help.err.find("does not export 'help'"), std::string::npos) << no_help.err;
}

// --- bench and summarize ----------------------------------------------------------------------

const std::string bench_track = "num_variables=60,clauses_to_variables_permille=4200";

// Runs bench with the track and fuel that the tests below share, followed by the caller's
// arguments. The track gives 60 * 4200 / 1000 = 252 clauses, and under 300000 units of fuel some
// calls are stopped, which the shard test relies on.
KelRun bench(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"bench", "--track", bench_track, "--fuel", "300000"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_kel(args);
}

// The number of jobs may change how long a run takes but nothing else, neither the records, nor
// their order in the file, nor the summary.
TEST(KelBench, ParallelJobsGiveEveryNonceTheSameRecord) {
    std::string one = scratch("jobs1.jsonl"), four = scratch("jobs4.jsonl");
    KelRun a = bench({"--nonces", "24", "--jobs", "1", "--out", one});
    KelRun b = bench({"--nonces", "24", "--jobs", "4", "--out", four});
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    std::vector<std::string> la = result_rows(one), lb = result_rows(four);
    ASSERT_EQ(la.size(), 24u);
    ASSERT_EQ(lb.size(), 24u);
    for (std::size_t i = 0; i < la.size(); ++i) {
        rapidjson::Document doc = json(la[i]);
        ASSERT_TRUE(doc.IsObject() && doc.HasMember("nonce"));
        // Row i must hold nonce i. Calls finish in any order when four run at once, so comparing
        // row by row also checks that the records were put back in nonce order.
        EXPECT_EQ(doc["nonce"].GetUint64(), i);
        EXPECT_EQ(comparable(la[i]), comparable(lb[i])) << "nonce " << i;
    }
    // Wall time is the one summary line that may differ between the two runs, so it is removed
    // from both sides.
    EXPECT_EQ(without_lines(a.out, "wall time"), without_lines(b.out, "wall time"));
    EXPECT_NE(a.out.find("challenges   24 (nonces 0 to 23)"), std::string::npos) << a.out;
}

// Nonce 258 needs two bytes, so the test can tell little-endian from big-endian order, which a
// nonce below 256 in a single byte would show less clearly.
TEST(KelBench, NonceSeedsFollowTheBaseSeedAndMatchSolve) {
    const std::string base = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    std::string out = scratch("one.jsonl");
    KelRun r = bench({"--seed", base, "--first", "258", "--nonces", "1", "--out", out});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(result_rows(out).size(), 1u);
    std::string line = result_rows(out).front();
    rapidjson::Document doc = json(line);
    // Nonce 258 = 0x0102, little-endian into bytes 24 and 25: 0x88 ^ 0x02, 0x99 ^ 0x01.
    const std::string expected = base.substr(0, 48) + "8a98" + base.substr(52);
    // The first 48 digits are bytes 0 to 23 of the base seed, unchanged. Bytes 24 and 25 go from
    // 88 and 99 to 8a and 98, and the rest follows from digit 52 on, since the higher bytes of the
    // nonce are zero.
    EXPECT_EQ(str(doc, "seed"), expected);
    EXPECT_EQ(str(doc, "base_seed"), base);
    KelRun solve = run_kel({"solve", "--seed", expected, "--track", bench_track, "--fuel", "300000",
                            "--timeout", "3600",
                            "--json"}); // the limits of bench's call, which the records carry
    rapidjson::Document s = json(solve.out);
    EXPECT_EQ(str(s, "outcome"), str(doc, "outcome"));
    std::string bench_fields = comparable(line), solve_fields = comparable(solve.out);
    // The bench record has nonce and base_seed in front; the rest is the solve record.
    EXPECT_NE(bench_fields.find(solve_fields), std::string::npos) << bench_fields << "\n"
                                                                  << solve_fields;
}

// Splitting a run into shards and summarizing the files together must lose nothing and count
// nothing twice. The unsharded run uses three jobs as well, so the comparison doesn't depend on
// how the calls were scheduled.
TEST(KelBench, ShardsSummarizedTogetherGiveTheUnshardedSummary) {
    std::string full = scratch("full.jsonl");
    KelRun whole = bench({"--nonces", "30", "--first", "5", "--jobs", "3", "--out", full});
    ASSERT_EQ(whole.status, 0) << whole.err;
    std::vector<std::string> shards;
    for (int k = 0; k < 3; ++k) {
        shards.push_back(scratch("shard" + std::to_string(k) + ".jsonl"));
        KelRun s = bench({"--nonces", "30", "--first", "5", "--shard", std::to_string(k) + "/3",
                          "--out", shards.back()});
        ASSERT_EQ(s.status, 0) << s.err;
        // Thirty nonces over three shards leave exactly ten for each.
        EXPECT_EQ(result_rows(shards.back()).size(), 10u);
    }
    // The shards are passed out of order on purpose: the summary may not depend on the order of
    // its files.
    KelRun merged = run_kel({"summarize", shards[2], shards[0], shards[1]});
    ASSERT_EQ(merged.status, 0) << merged.err;
    EXPECT_EQ(without_lines(merged.out, "wall time"), without_lines(whole.out, "wall time"));
    EXPECT_NE(whole.out.find("challenges   30 (nonces 5 to 34)"), std::string::npos) << whole.out;
    // The run mixes outcomes (the budget stops some calls), so the counts are worth comparing.
    int outcome_kinds = 0;
    // A label counts when its line doesn't end in " 0". The space matters, because a count such as
    // 10 also ends in a zero but must be taken as present.
    for (const std::string& line : lines_of(whole.out))
        for (const char* label : {"solved ", "unknown ", "out of fuel "})
            if (line.rfind(label, 0) == 0 && line.substr(line.size() - 2) != " 0") ++outcome_kinds;
    EXPECT_GE(outcome_kinds, 2) << whole.out;

    // Naming a shard twice would double its nonces in the totals, so the repeated records are
    // refused as bad input.
    KelRun twice = run_kel({"summarize", shards[0], shards[0]});
    EXPECT_EQ(twice.status, 3);
    EXPECT_NE(twice.err.find("already appears"), std::string::npos) << twice.err;
}

// --- the command line -------------------------------------------------------------------------

TEST(KelCommandLine, EveryCommandHasHelpWithAnExample) {
    for (const char* command : {"generate", "solve", "bench", "summarize", "module-help"}) {
        SCOPED_TRACE(command);
        KelRun r = run_kel({command, "--help"});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("Example"), std::string::npos) << r.out;
    }
    KelRun top = run_kel({"--help"});
    EXPECT_EQ(top.status, 0);
    EXPECT_NE(top.out.find("Exit statuses"), std::string::npos);

    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // Shards are numbered from 0, so with two of them only 0/2 and 1/2 exist and 2/2 is out of
    // range. The seed "00" is one byte instead of 32, and the track "num_variables=10" lacks its
    // second key.
    const Case bad[] = {
        {{"solve"}, "--cnf"},
        {{"solve", "--seed", "00", "--track", ten_track}, "bad --seed"},
        {{"solve", "--seed", zero_seed, "--track", "num_variables=10"}, "key=value,key=value"},
        {{"bench", "--track", ten_track, "--nonces", "2", "--shard", "2/2"}, "bad --shard"},
        {{"generate", "--seed", zero_seed}, "--track"},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.args[0] + " " + c.message);
        KelRun r = run_kel(c.args);
        // Mistakes in the arguments give status 2, apart from the 3 that a malformed or missing
        // CNF file gives.
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

} // namespace

namespace {

// --- the conventions of a command-line tool --------------------------------------------------

TEST(KelConventions, DashIsStandardOutputForOutAndStandardInputForCnf) {
    std::string file = generate_ten();
    KelRun to_stdout =
        run_kel({"generate", "--seed", zero_seed, "--track", ten_track, "--out", "-"});
    EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
    EXPECT_NE(to_stdout.out.find("p cnf 10 10\n"), std::string::npos) << to_stdout.out;
    KelRun from_file = run_kel({"solve", "--cnf", file, "--json"});
    KelRun from_stdin = run_kel({"solve", "--cnf", "-", "--json"}, {.stdin_file = file});
    EXPECT_EQ(from_stdin.status, 10) << from_stdin.err;
    rapidjson::Document a, b;
    a.Parse(from_file.out.c_str());
    b.Parse(from_stdin.out.c_str());
    ASSERT_TRUE(a.IsObject() && b.IsObject()) << from_file.out << from_stdin.out;
    EXPECT_STREQ(a["assignment"].GetString(), b["assignment"].GetString());
    EXPECT_EQ(a["fuel_used"].GetInt64(), b["fuel_used"].GetInt64());
    // The record names its source as it was given on the command line, so input from standard
    // input shows up as "-".
    EXPECT_STREQ(b["cnf"].GetString(), "-");

    // bench --out -: the metadata record and the records on standard output, the table on
    // standard error, no file.
    KelRun bench = run_kel({"bench", "--track", ten_track, "--nonces", "5", "--out", "-"});
    EXPECT_EQ(bench.status, 0) << bench.err;
    std::istringstream lines(bench.out);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    // The metadata record has to be the first line, and "record" its first key, so that a reader
    // of the stream can recognize it before any result.
    EXPECT_EQ(line.rfind("{\"record\":\"metadata\",", 0), 0u) << line;
    int records = 0;
    while (std::getline(lines, line)) {
        rapidjson::Document record;
        record.Parse(line.c_str());
        ASSERT_TRUE(record.IsObject()) << line;
        // Counting the rows and comparing the count with the nonce checks order and completeness
        // together: the five results must be nonces 0 to 4 with no gap.
        EXPECT_EQ(record["nonce"].GetUint64(), static_cast<std::uint64_t>(records));
        ++records;
    }
    EXPECT_EQ(records, 5);
    EXPECT_NE(bench.err.find("challenges   5 (nonces 0 to 4)"), std::string::npos) << bench.err;
    // Taking "-" for an ordinary name would leave a file called "-" or "-.partial" in the working
    // directory.
    EXPECT_FALSE(std::filesystem::exists("-"));
    EXPECT_FALSE(std::filesystem::exists("-.partial"));
    KelRun resume =
        run_kel({"bench", "--track", ten_track, "--nonces", "5", "--out", "-", "--resume"});
    // Resuming needs the records of an earlier run, and standard output can't be read back, so the
    // combination is refused as a usage error.
    EXPECT_EQ(resume.status, 2) << resume.err;
}

// Every error is one line on standard error starting with "kel:", CLI11's own included.
struct UsageCase {
    std::vector<std::string> args;
    const char* words;
};

// The fixture holds no state of its own. It only gives the test body its UsageCase through
// GetParam().
class KelUsageErrors : public ::testing::TestWithParam<UsageCase> {};

TEST_P(KelUsageErrors, AreOneLineWithThePrefix) {
    KelRun r = run_kel(GetParam().args);
    EXPECT_EQ(r.status, 2);
    // This check must be fatal, because the one-line check below would pass on empty text: find
    // returns npos, and size() - 1 wraps round to that same value.
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.rfind("kel: ", 0), 0u) << r.err;
    // The first line end has to be the last character, which rules out both a second line and a
    // missing line end.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find(GetParam().words), std::string::npos) << r.err;
}

// The fuel case must complain about the option and not about x.cnf. A missing file given to
// summarize counts as a usage error with status 2, unlike a missing --cnf file in solve, which
// gives 3.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, KelUsageErrors,
    ::testing::Values(UsageCase{{}, "A subcommand is required (see kel --help)"},
                      UsageCase{{"frobnicate"}, "subcommand"},
                      UsageCase{{"solve", "--fuel", "0", "--cnf", "x.cnf"}, "bad --fuel '0'"},
                      UsageCase{{"solve", "--no-such-option"}, "(see kel solve --help)"},
                      UsageCase{{"bench", "--nonces", "3"}, "--track is required"},
                      UsageCase{{"bench", "--track",
                                 "num_variables=10,clauses_to_variables_permille=1000", "--nonces",
                                 "3", "--workers", "threads"},
                                "threads"},
                      UsageCase{{"summarize", "/no/such/file.jsonl"}, "/no/such/file.jsonl"}));

TEST(KelConventions, VersionStartsWithTheVersionAndCommit) {
    KelRun r = run_kel({"--version"});
    EXPECT_EQ(r.status, 0) << r.err;
    // If the output has no line end, find returns npos and substr keeps the whole text, so both
    // layouts work.
    std::string first = r.out.substr(0, r.out.find('\n'));
    // The first line has the shape "kel 0.x (...)": the version comes first, then one part in
    // parentheses that closes the line.
    EXPECT_EQ(first.rfind("kel 0.", 0), 0u) << first;
    EXPECT_EQ(first.back(), ')') << first;
    EXPECT_NE(first.find(" ("), std::string::npos) << first;
}

// Off a terminal, bench writes a plain progress line for each tenth of the run.
TEST(KelConventions, ProgressOffATerminalIsAPlainLinePerTenth) {
    // With 50 nonces a tenth is 5 calls, so lines are due at 5, 10 and so on up to 50, ten in all,
    // even though two jobs finish calls side by side.
    KelRun r = run_kel({"bench", "--track", ten_track, "--nonces", "50", "--jobs", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.err);
    std::string line;
    std::vector<std::string> progress;
    while (std::getline(lines, line)) {
        // Carriage returns and escape sequences redraw a line on a terminal but would only clutter
        // a log file, so they are ruled out on all of standard error, not just in the progress
        // lines.
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        if (line.rfind("kel bench: ", 0) == 0) progress.push_back(line);
    }
    // A fatal check, since front() and back() below need at least one line.
    ASSERT_EQ(progress.size(), 10u) << r.err;
    // Only the beginning is compared, which leaves the rest of the progress line free to hold text
    // that changes from run to run.
    EXPECT_EQ(progress.front().rfind("kel bench: 5/50 done (10 %)", 0), 0u) << progress.front();
    EXPECT_EQ(progress.back().rfind("kel bench: 50/50 done (100 %)", 0), 0u) << progress.back();
}

} // namespace
