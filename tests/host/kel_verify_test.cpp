// Runs the real kel binary on what kel bench and kel solve wrote, and on tampered copies:
// kel verify must pass the good files and catch every kind of tampering, and the module
// identity it compares must be the sha256 of the module file.
#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <tests/support/kel_runner.h>
#include <tests/support/resident_bound.h>

namespace {

using namespace kel::test;

// Seeds on kel's command line and in its records are 64 hex digits. The tests of the competition
// format write out the solution that this seed gives on ten_track, so another seed or track needs
// those literals changed too. A ratio of 1000 permille on 10 variables means one clause per
// variable.
const std::string zero_seed(64, '0');
const std::string ten_track = "num_variables=10,clauses_to_variables_permille=1000";
// Dense enough that some calls solve, some stop on fuel and some give up, at this budget.
const std::string bench_track = "num_variables=40,clauses_to_variables_permille=4200";
// Kept as text because it is both a command-line argument and a piece of the metadata line that
// RowsAreCheckedAgainstTheirFilesMetadata searches for. bench_rows does not use it; it works out a
// budget of its own.
const std::string bench_fuel = "300000";

// Every count of the table at once, for comparing a whole verdict.
std::map<std::string, long long> table(const std::string& out) {
    std::map<std::string, long long> t;
    // The two leading spaces belong to the label: they mark the lines that break a mismatch down
    // by field. Since a whole map is compared, a row counted under a second, unexpected line fails
    // a test as surely as a missing count. The duplicate and replayed counts are not in the map,
    // so tests that need them call table_count themselves.
    for (const char* label : {"records", "verified", "wrong assignment", "inconsistent", "mismatch",
                              "  outcome", "  reports", "  assignment", "  fuel", "  signature",
                              "  memory", "not comparable", "unreadable"})
        t[label] = table_count(out, label);
    return t;
}

// The clauses of a DIMACS file that kel generate wrote (one clause per line).
std::vector<std::vector<int>> clauses_of(const std::string& path) {
    std::vector<std::vector<int>> clauses;
    for (const std::string& line : nonempty_lines_of(read_file(path))) {
        // Comment lines and the "p cnf" header carry no literals; letting them through would add
        // an empty clause, which no assignment satisfies.
        if (line[0] == 'c' || line[0] == 'p') continue;
        std::istringstream words(line);
        std::vector<int> clause;
        // Reading ends at the 0 that closes a DIMACS clause, or when no number is left. The line
        // "1 -4 7 0" gives the clause {1, -4, 7}.
        for (int literal; words >> literal && literal != 0;)
            clause.push_back(literal);
        clauses.push_back(clause);
    }
    return clauses;
}

// DIMACS numbers variables from 1, so variable v is character v-1. Literal -3 against "110" looks
// at character 2, finds '0', and false == false makes the clause true. The assignment needs a
// character for every variable the clauses name, as the index is not checked. A clause without
// literals is never satisfied, while a formula without clauses always is.
bool satisfies(const std::vector<std::vector<int>>& clauses, const std::string& assignment) {
    for (const std::vector<int>& clause : clauses) {
        bool satisfied = false;
        for (int literal : clause)
            satisfied |= (assignment[static_cast<std::size_t>(std::abs(literal) - 1)] == '1') ==
                         (literal > 0);
        if (!satisfied) return false;
    }
    return true;
}

// The rows come back from the output file, not from standard output, so what the tests tamper with
// is what kel wrote to disk. A failed run is recorded with EXPECT because gtest's ASSERT macros
// return without a value and so cannot stand in a function that returns one.
std::vector<std::string> bench(const std::string& fuel, const std::string& name) {
    std::string path = scratch(name);
    KelRun b = run_kel({"bench", "--track", bench_track, "--nonces", "60", "--jobs", "4", "--fuel",
                        fuel, "--out", path});
    EXPECT_EQ(b.status, 0) << b.err;
    return result_rows(path);
}

// One bench run per test process (ctest runs each test in its own, at the same time), on the
// default (metered) module. Its budget is the median fuel of the calls that solve with an
// unlimited one, so that some calls solve and some stop on fuel in every build (a sanitizer
// build meters more).
const std::vector<std::string>& bench_rows() {
    // Initialised on first use and then shared by every test in the process, so the two bench runs
    // happen once. Callers get a const reference and must copy the rows before changing any.
    static const std::vector<std::string> rows = [] {
        std::vector<std::int64_t> used;
        for (const std::string& row : bench("1000000000000", "unlimited.jsonl")) {
            rapidjson::Document doc = json(row);
            // Calls that gave up are left out: their fuel says nothing about what a solution
            // costs, and the median below has to fall among the solving calls.
            if (doc["solved"].GetBool()) used.push_back(doc["fuel_used"].GetInt64());
        }
        EXPECT_FALSE(used.empty());
        std::sort(used.begin(), used.end());
        // With 5 solving calls this takes the third smallest, with 4 the third as well (index 4 /
        // 2 = 2). Calls that need more than this then stop on fuel and the cheaper ones still
        // solve. An empty list has already failed the check above; the 1 only keeps the index
        // within bounds.
        std::int64_t budget = used.empty() ? 1 : used[used.size() / 2];
        return bench(std::to_string(budget), "bench.jsonl");
    }();
    return rows;
}

// The first bench row whose outcome is `outcome`.
std::size_t first_row_with(const std::string& outcome) {
    // Gives an index into bench_rows, so the row stands on line index + 1 of a file written from
    // those rows alone. When no row matches, the test is marked as failed and 0 is returned, which
    // lets the caller run on with a valid index.
    const std::vector<std::string>& rows = bench_rows();
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (json(rows[i])["outcome"].GetString() == outcome) return i;
    ADD_FAILURE() << "no bench row has the outcome " << outcome;
    return 0;
}

// The keys must stay the same as those table() collects, because comparing two maps compares their
// keys as well. A label added to one function and not to the other makes every whole-verdict
// comparison fail.
std::map<std::string, long long> clean_table(long long records) {
    std::map<std::string, long long> t;
    for (const char* label :
         {"wrong assignment", "inconsistent", "mismatch", "  outcome", "  reports", "  assignment",
          "  fuel", "  signature", "  memory", "not comparable", "unreadable"})
        t[label] = 0;
    t["records"] = records;
    t["verified"] = records;
    return t;
}

// --- good files ------------------------------------------------------------------------------

TEST(KelVerify, AGoodBenchFileVerifiesWithAndWithoutReplay) {
    const std::vector<std::string>& rows = bench_rows();
    ASSERT_EQ(rows.size(), 60u);
    // Indexing the map creates a zero for an outcome that never occurred, so the checks below fail
    // with a readable count.
    std::map<std::string, int> outcomes;
    for (const std::string& row : rows)
        ++outcomes[json(row)["outcome"].GetString()];
    // The fixture is only useful if it holds every outcome that replay has to reproduce.
    ASSERT_GT(outcomes["solved"], 0);
    ASSERT_GT(outcomes["out_of_fuel"], 0);
    ASSERT_GT(outcomes["unknown"], 0);

    // Both passes read the same file. Without --replay the records are checked from their own
    // contents; with it each call is run again, and the verdict has to be identical.
    std::string path = write_file("good.jsonl", joined(rows));
    for (bool replay : {false, true}) {
        SCOPED_TRACE(replay ? "with --replay" : "without --replay");
        std::vector<std::string> args = {"verify", path};
        if (replay) args.push_back("--replay");
        KelRun r = run_kel(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(table(r.out), clean_table(60)) << r.out;
        EXPECT_NE(
            r.out.find("(" + std::to_string(outcomes["solved"]) + " with a satisfying assignment)"),
            std::string::npos)
            << r.out;
        EXPECT_EQ(r.err, "");
    }
}

// The module releases the hyperparameters text that kel allocated and counts that release, so
// the current memory reading of such a call ends below zero by the text's length: every worker
// mode writes it, and verify reads it as consistent, though not a reading further below.
TEST(KelVerify, CallsWithHyperparametersEndBelowZeroByTheirTextAndVerify) {
    // These are 18 characters, so each row is expected to record a current reading of -18. The
    // expectations use text.size(), so another text may be put here freely.
    const std::string text = "{\"max_flips\":1000}";
    // Each worker mode writes a file of its own name, and the rows of each are checked separately,
    // so a mode that counted the release differently would show up under its trace.
    for (const char* workers : {"per-call", "fork-server", "in-process"}) {
        SCOPED_TRACE(workers);
        std::string path = scratch(std::string("hyper-") + workers + ".jsonl");
        KelRun b = run_kel({"bench", "--track", bench_track, "--nonces", "20", "--jobs", "4",
                            "--hyperparameters", text, "--workers", workers, "--out", path});
        ASSERT_EQ(b.status, 0) << b.err;
        std::vector<std::string> rows = result_rows(path);
        ASSERT_EQ(rows.size(), 20u);
        for (const std::string& row : rows)
            EXPECT_EQ(json(row)["memory"]["current"].GetInt64(),
                      -static_cast<std::int64_t>(text.size()))
                << row;
        for (bool replay : {false, true}) {
            std::vector<std::string> args = {"verify", path};
            if (replay) args.push_back("--replay");
            KelRun r = run_kel(args);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(table(r.out), clean_table(20)) << r.out;
        }
        rapidjson::Document doc = json(rows[0]);
        // One byte further down, -19 for the 18-character text, is more than the release of the
        // text accounts for. Only the first row is changed, and it must be found without a replay,
        // by the record's own figures.
        doc["memory"]["current"].SetInt64(-static_cast<std::int64_t>(text.size()) - 1);
        rows[0] = written(doc);
        KelRun r = run_kel({"verify", write_file("below.jsonl", joined(rows))});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(table_count(r.out, "inconsistent"), 1) << r.out;
        EXPECT_NE(r.err.find("a negative memory reading"), std::string::npos) << r.err;
    }
}

TEST(KelVerify, SolveJsonFromATrackAndFromADimacsFileVerifies) {
    std::string cnf = scratch("ten.cnf");
    ASSERT_EQ(run_kel({"generate", "--seed", zero_seed, "--track", ten_track, "--out", cnf}).status,
              0);
    KelRun from_track = run_kel({"solve", "--seed", zero_seed, "--track", ten_track, "--json"});
    KelRun from_cnf = run_kel({"solve", "--cnf", cnf, "--json"});
    // Exit status 10 is the SAT competition's code for a satisfiable formula. Both calls have to
    // solve, since the verdict below expects two satisfying assignments.
    ASSERT_EQ(from_track.status, 10) << from_track.err;
    ASSERT_EQ(from_cnf.status, 10) << from_cnf.err;
    std::string a = write_file("track.json", from_track.out);
    std::string b = write_file("cnf.json", from_cnf.out);
    // One call checks both kinds of record. The first carries its seed and track, from which the
    // formula can be generated again; the second was made from a file, which has to be named with
    // --cnf.
    KelRun r = run_kel({"verify", "--replay", a, b, "--cnf", cnf});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(table(r.out), clean_table(2)) << r.out;
    EXPECT_NE(r.out.find("(2 with a satisfying assignment)"), std::string::npos) << r.out;
}

// --- tampered records ------------------------------------------------------------------------

using Tamper = std::function<void(rapidjson::Document&)>;

// The member must already exist, since RapidJSON's operator[] asserts on a name it does not find.
// The old value is replaced in place and the other members stay as they were.
void set_int(rapidjson::Document& doc, const char* name, std::int64_t value) {
    doc[name].SetInt64(value);
}

// Each case edits one row of the sixty and leaves the other 59 as they were. The whole table is
// compared, so the edit must be caught by the expected check and by no other, and it must not
// disturb the neighbouring rows.
TEST(KelVerify, TamperedRowsAreCaughtByTheRightCheck) {
    const std::vector<std::string>& rows = bench_rows();
    ASSERT_EQ(rows.size(), 60u);
    const std::size_t solved = first_row_with("solved");
    const std::size_t stopped = first_row_with("out_of_fuel");
    rapidjson::Document solved_doc = json(rows[solved]);
    const std::string assignment = solved_doc["assignment"].GetString();

    // Which single-bit flips break the assignment, found on the formula itself.
    std::string cnf = scratch("solved.cnf");
    // The formula is generated again from the seed the row records, so the flips below are judged
    // on the very clauses that call had to satisfy.
    ASSERT_EQ(run_kel({"generate", "--seed", solved_doc["seed"].GetString(), "--track", bench_track,
                       "--out", cnf})
                  .status,
              0);
    const std::vector<std::vector<int>> clauses = clauses_of(cnf);
    // A check of the test's own helpers: if the recorded solution did not satisfy the parsed
    // clauses, the search for breaking bits below would mean nothing.
    ASSERT_TRUE(satisfies(clauses, assignment));
    std::optional<std::size_t> breaking, harmless;
    // Every bit is flipped alone and the formula decides which of the two results takes the
    // position. Later positions overwrite earlier ones, so the last of each sort is kept.
    for (std::size_t k = 0; k < assignment.size(); ++k) {
        std::string flipped = assignment;
        flipped[k] = flipped[k] == '1' ? '0' : '1';
        (satisfies(clauses, flipped) ? harmless : breaking) = k;
    }
    // The first two cases dereference this, so the test stops here without it. A harmless flip may
    // well not exist, and its case is added only when one was found.
    ASSERT_TRUE(breaking.has_value());
    auto flip = [&](std::size_t k) {
        // The position is captured by value because it is a parameter of flip and is gone by the
        // time a case runs. The assignment is captured by reference, which holds because it lives
        // until the test ends.
        return [&assignment, k](rapidjson::Document& doc) {
            std::string flipped = assignment;
            flipped[k] = flipped[k] == '1' ? '0' : '1';
            // The allocator makes the document copy the characters; the local string they come
            // from ends with this function.
            doc["assignment"].SetString(flipped.c_str(), doc.GetAllocator());
        };
    };

    // One edit and the verdict it must lead to. The row is an index into bench_rows, and the
    // tamper function receives that row already parsed.
    struct Case {
        std::string name;
        std::size_t row;
        Tamper tamper;
        bool replay;
        std::string kind;  // the table line that must count the row
        std::string field; // with replay: the field that must differ, or ""
    };
    std::vector<Case> cases = {
        {"one flipped bit that breaks the assignment", solved, flip(*breaking), false,
         "wrong assignment", ""},
        {"the same flip, replayed", solved, flip(*breaking), true, "wrong assignment",
         "  assignment"},
        {"fuel_used changed alone", stopped,
         [](rapidjson::Document& d) { set_int(d, "fuel_used", d["fuel_used"].GetInt64() - 1); },
         false, "inconsistent", ""},
        {"fuel used and remaining changed together", solved,
         [](rapidjson::Document& d) {
             // Moving 1000 units from used to remaining keeps their sum equal to the budget: 4000
             // + 1000 of a budget of 5000 becomes 3000 + 2000. The record still agrees with
             // itself, so only running the call again can show the difference.
             set_int(d, "fuel_used", d["fuel_used"].GetInt64() - 1000);
             set_int(d, "fuel_remaining", d["fuel_remaining"].GetInt64() + 1000);
         },
         true, "mismatch", "  fuel"},
        {"signature changed", stopped,
         [](rapidjson::Document& d) { d["signature"].SetUint64(d["signature"].GetUint64() ^ 1); },
         true, "mismatch", "  signature"},
        {"memory peak changed", solved,
         [](rapidjson::Document& d) {
             // The raised peak must still not exceed the recorded total. Otherwise the row would
             // count as inconsistent, as in the later case with the total below the peak, and not
             // as a mismatch.
             d["memory"]["peak"].SetInt64(d["memory"]["peak"].GetInt64() + 8);
         },
         true, "mismatch", "  memory"},
        {"a solved call recorded as unknown", solved,
         [](rapidjson::Document& d) {
             // All four members change together so that the record describes a believable unknown
             // call. Changing the outcome alone would contradict the assignment and be caught
             // before any replay. The literals need no allocator, as they outlive the document.
             d["outcome"].SetString("unknown");
             d["solved"].SetBool(false);
             d["assignment"].SetNull();
             d["reports"].SetUint64(1);
         },
         true, "mismatch", "  outcome"},
        {"the seed of another nonce", stopped,
         [](rapidjson::Document& d) {
             std::string seed = d["seed"].GetString();
             // The result is still 64 hex digits, so the seed is well formed and merely not the
             // one that belongs to this nonce. A final 'a' or '1' becomes '0', and a '0' becomes
             // '1'.
             seed[63] = seed[63] == '0' ? '1' : '0';
             d["seed"].SetString(seed.c_str(), d.GetAllocator());
         },
         false, "inconsistent", ""},
        {"solved claimed for a stopped call", stopped,
         [](rapidjson::Document& d) { d["solved"].SetBool(true); }, false, "inconsistent", ""},
        // Fields that agree in their sums but contradict the outcome or each other.
        {"out of fuel with fuel remaining", stopped,
         [](rapidjson::Document& d) {
             // The sum still holds: with a budget of 1000 the row says 995 used and 5 remaining.
             // What gives it away is the outcome, as a call that stopped on fuel has none left.
             set_int(d, "fuel_remaining", 5);
             set_int(d, "fuel_used", d["fuel_budget"].GetInt64() - 5);
         },
         false, "inconsistent", ""},
        {"solved with the budget overdrawn", solved,
         [](rapidjson::Document& d) {
             // The mirror image of the case above: for a budget of 1000, 1005 used and -5
             // remaining add up, but a call that solved cannot have overdrawn its budget.
             set_int(d, "fuel_remaining", -5);
             set_int(d, "fuel_used", d["fuel_budget"].GetInt64() + 5);
         },
         false, "inconsistent", ""},
        {"memory total below the peak", solved,
         [](rapidjson::Document& d) {
             // The total of all allocations can never be less than the most that was held at one
             // time, so a total one byte under the peak contradicts itself.
             d["memory"]["total"].SetInt64(d["memory"]["peak"].GetInt64() - 1);
         },
         false, "inconsistent", ""},
        {"unknown with two reports", first_row_with("unknown"),
         [](rapidjson::Document& d) { d["reports"].SetUint64(2); }, false, "inconsistent", ""},
        {"the seed in upper case", 10, // nonce 10: its seed has the hex digit a
         [](rapidjson::Document& d) {
             std::string seed = d["seed"].GetString();
             // The digits still stand for the same bytes; only their spelling changes. A record's
             // seed is thus compared in the lower-case form that kel writes, not by its value.
             std::transform(seed.begin(), seed.end(), seed.begin(), ::toupper);
             d["seed"].SetString(seed.c_str(), d.GetAllocator());
         },
         false, "inconsistent", ""},
        {"the track's keys in another order", stopped,
         [](rapidjson::Document& d) {
             // Same parameters, same formula, other text. The order of bench_track is the only
             // accepted one, so a track has a single spelling in the records.
             d["track"].SetString("clauses_to_variables_permille=4200,num_variables=40");
         },
         false, "inconsistent", ""},
    };
    if (harmless) // a flip that still satisfies is no wrong assignment, but replay sees it
        cases.push_back({"one flipped bit that still satisfies, replayed", solved, flip(*harmless),
                         true, "mismatch", "  assignment"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that the edits do not pile up and the count of 59
        // verified rows stays right.
        std::vector<std::string> tampered = rows;
        rapidjson::Document doc = json(rows[c.row]);
        c.tamper(doc);
        tampered[c.row] = written(doc);
        std::string path = write_file("tampered.jsonl", joined(tampered));
        std::vector<std::string> args = {"verify", path};
        if (c.replay) args.push_back("--replay");
        KelRun r = run_kel(args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        std::map<std::string, long long> expected = clean_table(60);
        expected["verified"] = 59;
        expected[c.kind] = 1;
        // The mismatch line counts rows, while the indented lines below it count the fields that
        // differ, so one row adds 1 to its kind and 1 to each differing field.
        if (!c.field.empty()) expected[c.field] = 1;
        // This case changes three fields that replay compares, and Case has room for one. The test
        // goes by the case's name, so renaming the case above means changing the text here too.
        if (c.name == "a solved call recorded as unknown") {
            expected["  reports"] = 1;
            expected["  assignment"] = 1;
        }
        EXPECT_EQ(table(r.out), expected) << r.out;
        // The problem names its file, line and nonce.
        std::string where = path + ":" + std::to_string(c.row + 1) + ": nonce " +
                            std::to_string(json(rows[c.row])["nonce"].GetUint64()) + ": ";
        EXPECT_NE(r.err.find(where + c.kind.substr(c.kind.find_first_not_of(' '))),
                  std::string::npos)
            << r.err;
    }
}

TEST(KelVerify, UnreadableRowsAreCountedWithTheirLine) {
    std::vector<std::string> rows = bench_rows();
    ASSERT_EQ(rows.size(), 60u);
    rows[3] = "{\"nonce\": 3, not json";
    rapidjson::Document doc = json(rows[5]);
    doc.RemoveMember("fuel_budget");
    rows[5] = written(doc);
    // Blank lines, before the first record or between two, are lines of the file too.
    std::vector<std::string> spaced = rows;
    spaced.insert(spaced.begin() + 4, "");
    spaced.insert(spaced.begin(), {"", " \t"});
    // So is the run's metadata record, here after a blank line.
    std::vector<std::string> with_metadata = rows;
    with_metadata.insert(with_metadata.begin(), {"", metadata_line(scratch("bench.jsonl"))});
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        int not_json_line, missing_member_line;
    };
    for (const Case& c :
         {Case{"unreadable.jsonl", rows, 4, 6}, Case{"unreadable_spaced.jsonl", spaced, 6, 9},
          Case{"unreadable_after_metadata.jsonl", with_metadata, 6, 8}}) {
        std::string path = write_file(c.name, joined(c.lines));
        KelRun r = run_kel({"verify", path});
        EXPECT_EQ(r.status, 3) << c.name << r.out << r.err;
        EXPECT_EQ(table_count(r.out, "unreadable"), 2) << c.name;
        // The 58 remaining rows must still be verified: a bad line is counted and skipped, and
        // does not end the reading of the file.
        EXPECT_EQ(table_count(r.out, "verified"), 58) << c.name;
        EXPECT_NE(
            r.err.find(path + ":" + std::to_string(c.not_json_line) + ": unreadable: not JSON"),
            std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(path + ":" + std::to_string(c.missing_member_line) +
                             ": unreadable: the member \"fuel_budget\" is missing"),
                  std::string::npos)
            << r.err;
    }
}

// --- module identity -------------------------------------------------------------------------

TEST(KelVerify, RecordsOfAnotherModuleAreNotComparable) {
    std::string made = scratch("unmetered.jsonl");
    KelRun b = run_kel({"bench", "--module", KEL_UNMETERED_MODULE, "--track", bench_track,
                        "--nonces", "12", "--fuel", bench_fuel, "--out", made});
    ASSERT_EQ(b.status, 0) << b.err;
    std::vector<std::string> rows = result_rows(made);
    ASSERT_EQ(rows.size(), 12u);
    // A changed fuel figure in a record of another module is still no mismatch.
    rapidjson::Document doc = json(rows[2]);
    // Used and remaining move by the same 5 in opposite directions, so the sum still matches the
    // budget and the row is not inconsistent. Only a replay with the module that made it can
    // object.
    set_int(doc, "fuel_used", doc["fuel_used"].GetInt64() + 5);
    set_int(doc, "fuel_remaining", doc["fuel_remaining"].GetInt64() - 5);
    rows[2] = written(doc);
    // And a record that names no module cannot be compared with any.
    doc = json(rows[4]);
    doc.RemoveMember("module_sha256");
    rows[4] = written(doc);
    std::string path = write_file("other-module.jsonl", joined(rows));

    // Nothing could be replayed: that is no verification, and says so.
    KelRun metered = run_kel({"verify", "--replay", path});
    EXPECT_EQ(metered.status, 1) << metered.out << metered.err;
    std::map<std::string, long long> expected = clean_table(12);
    // All 12 rows were left without a replay: 11 name the unmetered module and one names none. A
    // verify call that was asked to replay and could not replay a single row must not end with
    // success.
    expected["verified"] = 0;
    expected["not comparable"] = 12;
    EXPECT_EQ(table(metered.out), expected) << metered.out;
    // Counted by the module that made them (in the order of the reasons' text), not listed
    // one by one.
    EXPECT_EQ(metered.err, "kel verify: 11 records not comparable: recorded with the module of "
                           "sha256 " +
                               sha256_of(KEL_UNMETERED_MODULE) + ", replayed with " +
                               sha256_of(KEL_MODULE) +
                               "\nkel verify: 1 record not comparable: the record names no "
                               "module sha256\nkel verify: nothing was replayed: no record was "
                               "made by a module given with --module\n");

    // Replayed with the module that made it, the same file has one mismatch.
    KelRun same = run_kel({"verify", "--replay", "--module", KEL_UNMETERED_MODULE, path});
    EXPECT_EQ(same.status, 1) << same.out << same.err;
    expected = clean_table(12);
    // The 12 rows split into 10 that replay exactly, the one with altered fuel figures, and the
    // one without a module hash, which no choice of --module can make comparable.
    expected["verified"] = 10;
    expected["not comparable"] = 1;
    expected["mismatch"] = 1;
    expected["  fuel"] = 1;
    EXPECT_EQ(table(same.out), expected) << same.out;
}

TEST(KelVerify, VersionModuleHelpAndRecordsNameTheModuleFile) {
    const std::string metered = sha256_of(KEL_MODULE);
    const std::string unmetered = sha256_of(KEL_UNMETERED_MODULE);
    // If both files had the same hash, the checks below could not tell which of the two kel had
    // read.
    ASSERT_NE(metered, unmetered);

    KelRun version = run_kel({"--version"});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_NE(version.out.find("sha256   " + metered + "\n"), std::string::npos) << version.out;
    EXPECT_NE(version.out.find(std::string("salt     ") + KEL_BUILD_SALT +
                               " (the module's starting signature agrees)\n"),
              std::string::npos)
        << version.out;

    for (const std::string& module : {std::string(KEL_MODULE), std::string(KEL_UNMETERED_MODULE)}) {
        // The same checks run for the default module and for one given by path, so a hash that kel
        // took from the wrong file would fail in one of the two rounds.
        SCOPED_TRACE(module);
        KelRun help = run_kel({"module-help", "--json", "--module", module});
        EXPECT_EQ(help.status, 0) << help.err;
        rapidjson::Document doc = json(help.out);
        ASSERT_TRUE(doc.IsObject());
        EXPECT_EQ(std::string(doc["module_sha256"].GetString()), sha256_of(module));
        EXPECT_EQ(std::string(doc["salt"].GetString()), KEL_BUILD_SALT);
        EXPECT_TRUE(doc["salt_agrees"].GetBool());
        EXPECT_EQ(std::string(doc["help"].GetString()), "No help information available.\n");
    }

    for (const std::string& row : bench_rows())
        EXPECT_EQ(std::string(json(row)["module_sha256"].GetString()), metered);
    KelRun solve = run_kel({"solve", "--seed", zero_seed, "--track", ten_track, "--json",
                            "--module", KEL_UNMETERED_MODULE});
    EXPECT_EQ(std::string(json(solve.out)["module_sha256"].GetString()), unmetered);
    // Without --json the hash appears on a "c" line, the comment form of the competition's output,
    // so programs that read that format skip it.
    KelRun text = run_kel({"solve", "--seed", zero_seed, "--track", ten_track});
    EXPECT_NE(text.out.find("c module sha256 " + metered + "\n"), std::string::npos) << text.out;
}

TEST(KelVerify, AModuleOfAnotherSaltIsNamedAsSuch) {
    // The fake module's globals start at zero, as no module of this build's salt does.
    KelRun version = run_kel({"module-help", "--json", "--module", KEL_FAKE_WRONG});
    // A differing salt is something module-help reports, not a reason to refuse the module: the
    // status stays 0 and the disagreement appears in salt_agrees.
    EXPECT_EQ(version.status, 0) << version.err;
    rapidjson::Document doc = json(version.out);
    ASSERT_TRUE(doc.IsObject());
    EXPECT_FALSE(doc["salt_agrees"].GetBool());
    EXPECT_EQ(std::string(doc["module_sha256"].GetString()), sha256_of(KEL_FAKE_WRONG));
}

TEST(KelVerify, AModuleThatCannotBeLoadedIsNeitherDescribedNorReplayed) {
    KelRun help = run_kel({"module-help", "--json", "--module", KEL_FAKE_NO_HELP});
    // Status 4 stands for a module that cannot be loaded. Standard output must stay empty, so that
    // a program reading the JSON does not get half a description.
    EXPECT_EQ(help.status, 4) << help.err;
    EXPECT_EQ(help.out, "");
    EXPECT_NE(help.err.find("does not export 'help'"), std::string::npos) << help.err;

    // The row itself is a good one, so the failure below can only come from the module. No table
    // may be printed either: the module is loaded before a verdict is given.
    std::string path = write_file("one.jsonl", bench_rows().at(0) + "\n");
    KelRun replay = run_kel({"verify", "--replay", "--module", KEL_FAKE_NO_HELP, path});
    EXPECT_EQ(replay.status, 4) << replay.err;
    EXPECT_EQ(replay.out, "");
    EXPECT_NE(replay.err.find("does not export 'help'"), std::string::npos) << replay.err;
}

// --- several modules and the run's metadata --------------------------------------------------

// One file of two modules' rows (the metered module's, then its unmetered twin's), as kel bench
// with two --module writes it.
std::string two_module_file() {
    // Eight nonces for each of two modules give 16 rows, the number the replay test counts on.
    // Changing --nonces here means changing every count in that test.
    std::string out = scratch("two-modules.jsonl");
    KelRun b =
        run_kel({"bench", "--module", KEL_MODULE, "--module", KEL_UNMETERED_MODULE, "--track",
                 bench_track, "--nonces", "8", "--fuel", bench_fuel, "--jobs", "4", "--out", out});
    EXPECT_EQ(b.status, 0) << b.err;
    return out;
}

// Each row is replayed by the --module of its sha256; the rows of no module given are not
// comparable, an error only with --require-replay.
TEST(KelVerify, ReplayPicksEachRowsModuleBySha256AmongSeveral) {
    const std::string file = two_module_file();
    struct Case {
        const char* name;
        std::vector<std::string> options;
        int status;
        long long verified, not_comparable, replayed;
    };
    // The first case names the modules in the opposite order to the file, so pairing rows with
    // modules by position would fail. With one module given, its 8 rows are replayed and the other
    // 8 are not comparable, which is accepted unless --require-replay turns it into status 1.
    const Case cases[] = {
        {"both modules", {"--module", KEL_UNMETERED_MODULE, "--module", KEL_MODULE}, 0, 16, 0, 16},
        {"both modules, every row required",
         {"--module", KEL_MODULE, "--module", KEL_UNMETERED_MODULE, "--require-replay"},
         0,
         16,
         0,
         16},
        {"the metered module alone", {"--module", KEL_MODULE}, 0, 8, 8, 8},
        {"the metered module alone, every row required",
         {"--module", KEL_MODULE, "--require-replay"},
         1,
         8,
         8,
         8},
        {"the default module", {}, 0, 8, 8, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"verify", "--replay", "--jobs", "4", file};
        args.insert(args.end(), c.options.begin(), c.options.end());
        KelRun r = run_kel(args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(table_count(r.out, "records"), 16) << r.out;
        EXPECT_EQ(table_count(r.out, "verified"), c.verified) << r.out;
        EXPECT_EQ(table_count(r.out, "mismatch"), 0) << r.out;
        EXPECT_EQ(table_count(r.out, "not comparable"), c.not_comparable) << r.out;
        EXPECT_EQ(table_count(r.out, "replayed"), c.replayed) << r.out;
        // Both sides are truth values: the message must appear in the one case that has unreplayed
        // rows and a failing status, and be absent from all the others.
        EXPECT_EQ(r.err.find("an error with --require-replay") != std::string::npos,
                  c.not_comparable > 0 && c.status != 0)
            << r.err;
    }
    // The machine-readable verdict names every replaying module and the count replayed.
    KelRun j = run_kel({"verify", "--replay", "--json", "--module", KEL_MODULE, "--module",
                        KEL_UNMETERED_MODULE, file});
    EXPECT_EQ(j.status, 0) << j.err;
    rapidjson::Document doc = json(j.out);
    ASSERT_TRUE(doc["replayed_with"].IsArray()) << j.out;
    ASSERT_EQ(doc["replayed_with"].Size(), 2u) << j.out;
    // The list follows the order of the --module options, so index 1 is the module named last on
    // the command line.
    EXPECT_EQ(std::string(doc["replayed_with"][1].GetString()), sha256_of(KEL_UNMETERED_MODULE));
    EXPECT_EQ(doc["replayed"].GetUint64(), 16u) << j.out;
    // --require-replay goes with --replay.
    EXPECT_EQ(run_kel({"verify", "--require-replay", file}).status, 2);
}

// `text` with the first `from` replaced by `to` (which must be there).
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    std::size_t at = text.find(from);
    // A text that is not found fails the test by name, so a change in how kel writes its metadata
    // cannot leave a case running on an unedited record. The guard below is needed as well, since
    // std::string::replace throws when the position is npos.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// A file that begins with the run's metadata record has every row checked against it; what the
// metadata says of another kel or another module is said; a metadata record anywhere but first
// is unreadable; and files without one (an older kel's) verify as they did.
TEST(KelVerify, RowsAreCheckedAgainstTheirFilesMetadata) {
    const std::string made = scratch("with-metadata.jsonl");
    // The timeout and the budget are given explicitly because the cases below look for them
    // literally in the metadata, as 600.000000 and as bench_fuel. Another value here would leave
    // those replacements without a match.
    KelRun b = run_kel({"bench", "--track", bench_track, "--nonces", "6", "--fuel", bench_fuel,
                        "--timeout", "600", "--out", made});
    ASSERT_EQ(b.status, 0) << b.err;
    const std::string metadata = metadata_line(made);
    const std::vector<std::string> rows = result_rows(made);
    ASSERT_EQ(rows.size(), 6u);
    const std::string metered = sha256_of(KEL_MODULE);
    struct Case {
        const char* name;
        std::string text;
        int status;
        long long verified, inconsistent, unreadable;
        std::string said; // on standard error ("" for nothing at all)
    };
    // Three degrees of trouble are told apart. A different kel version is only mentioned and all
    // six rows verify; metadata that contradicts the rows makes all six inconsistent; a metadata
    // record that is misplaced or too new counts as one unreadable line, and the rows still verify
    // on their own.
    const Case cases[] = {
        {"as written", metadata + "\n" + joined(rows), 0, 6, 0, 0, ""},
        {"without its metadata", joined(rows), 0, 6, 0, 0, ""},
        {"made by another kel",
         replaced(metadata, "\"kel_version\":\"", "\"kel_version\":\"0.0.0-") + "\n" + joined(rows),
         0, 6, 0, 0, "the run was made by kel '0.0.0-"},
        {"naming another module",
         replaced(metadata, metered, std::string(64, 'e')) + "\n" + joined(rows), 1, 0, 6, 0,
         "the run's metadata names the module 'libfilter_sat.so' (sha256 '" + std::string(64, 'e') +
             "'), not the one beside this kel"},
        {"of other hyperparameters",
         replaced(metadata, "\"hyperparameters\":null", "\"hyperparameters\":\"{}\"") + "\n" +
             joined(rows),
         1, 0, 6, 0, "its hyperparameters or limits are not those of its file's metadata"},
        {"of another timeout",
         replaced(metadata, "\"timeout\":600.000000", "\"timeout\":60") + "\n" + joined(rows), 1, 0,
         6, 0, "its hyperparameters or limits are not those of its file's metadata"},
        {"of another budget",
         replaced(metadata, "\"fuel_budget\":" + bench_fuel, "\"fuel_budget\":1") + "\n" +
             joined(rows),
         1, 0, 6, 0, "its track, base seed or fuel budget is not that of its file's metadata"},
        {"after the first row", rows[0] + "\n" + metadata + "\n" + joined(rows, 1), 3, 6, 0, 1,
         "the run's metadata record, not the record of a call"},
        {"of a newer format",
         replaced(metadata, "\"format\":1", "\"format\":7") + "\n" + joined(rows), 3, 6, 0, 1,
         "the metadata is of format 7, newer than this kel reads (1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KelRun r = run_kel({"verify", write_file("checked.jsonl", c.text)});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(table_count(r.out, "verified"), c.verified) << r.out;
        EXPECT_EQ(table_count(r.out, "inconsistent"), c.inconsistent) << r.out;
        EXPECT_EQ(table_count(r.out, "unreadable"), c.unreadable) << r.out;
        if (c.said.empty())
            EXPECT_EQ(r.err, "");
        else
            EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
    // With --replay the metadata is checked against the replaying modules.
    KelRun other = run_kel({"verify", "--replay", "--module", KEL_UNMETERED_MODULE, made});
    EXPECT_EQ(other.status, 1) << other.err;
    EXPECT_NE(other.err.find("names the module 'libfilter_sat.so' (sha256 '" + metered +
                             "'), not one given with --module"),
              std::string::npos)
        << other.err;
}

// --- the SAT competition's format ------------------------------------------------------------

TEST(KelVerify, CompetitionOutputIsCheckedAgainstItsChallenge) {
    std::string cnf = scratch("ten.cnf");
    ASSERT_EQ(run_kel({"generate", "--seed", zero_seed, "--track", ten_track, "--out", cnf}).status,
              0);
    KelRun solved = run_kel({"solve", "--seed", zero_seed, "--track", ten_track});
    ASSERT_EQ(solved.status, 10);
    std::string good = write_file("good.out", solved.out);
    // Variable 1 (false in the solution) set true: clause checking must see it.
    std::string bad_text = solved.out;
    // The trailing space matters: without it the search could stop at "v -10". Variable 1 must
    // also be the first literal on its "v" line for the text to be found.
    std::size_t v = bad_text.find("v -1 ");
    ASSERT_NE(v, std::string::npos) << bad_text;
    bad_text.replace(v, 5, "v 1 ");
    std::string bad = write_file("bad.out", bad_text);
    const std::vector<std::vector<int>> clauses = clauses_of(cnf);
    // Flipping one variable may or may not break the formula, so the test works that out from the
    // clauses, and the cases below take their expected status and counts from the result.
    std::string flipped = "1110101001"; // the solution 0110101001 with variable 1 true
    const bool flip_satisfies = satisfies(clauses, flipped);
    // The partial assignment below (variables 2 and 3 true, the rest unnamed) must leave a
    // clause without a true literal.
    bool partial_satisfies = true;
    // With variables 2 and 3 true and the others unnamed, a clause holds only if it contains the
    // literal 2 or 3. A clause {-1, 2} passes, while {-2, 5} does not: -2 is false and 5 has no
    // value.
    for (const std::vector<int>& clause : clauses)
        partial_satisfies &= std::count(clause.begin(), clause.end(), 2) +
                                 std::count(clause.begin(), clause.end(), 3) >
                             0;
    ASSERT_FALSE(partial_satisfies);

    struct Case {
        std::string name;
        std::vector<std::string> args;
        int status;
        long long verified, wrong, unreadable, satisfying;
    };
    // The literal 11 and the pair 10 and -10 are added to the full, correct solution, so nothing
    // but the added literal can be the reason for a wrong assignment. UNKNOWN counts as verified
    // but adds no satisfying assignment, and UNSATISFIABLE counts as unreadable because kel has no
    // proof to check.
    const Case cases[] = {
        {"kel solve's output, seed and track",
         {good, "--seed", zero_seed, "--track", ten_track},
         0,
         1,
         0,
         0,
         1},
        {"kel solve's output, cnf", {good, "--cnf", cnf}, 0, 1, 0, 0, 1},
        {"a changed literal",
         {bad, "--cnf", cnf},
         flip_satisfies ? 0 : 1,
         flip_satisfies ? 1 : 0,
         flip_satisfies ? 0 : 1,
         0,
         flip_satisfies ? 1 : 0},
        {"a partial assignment that leaves a clause open",
         {write_file("partial.out", "s SATISFIABLE\nv 2 3 0\n"), "--cnf", cnf},
         1,
         0,
         1,
         0,
         0},
        {"a literal of no variable",
         {write_file("far.out", "s SATISFIABLE\nv -1 2 3 -4 5 -6 7 -8 -9 10 11 0\n"), "--cnf", cnf},
         1,
         0,
         1,
         0,
         0},
        {"both values of one variable",
         {write_file("both.out", "s SATISFIABLE\nv -1 2 3 -4 5 -6 7 -8 -9 10 -10 0\n"), "--cnf",
          cnf},
         1,
         0,
         1,
         0,
         0},
        {"UNKNOWN claims nothing",
         {write_file("unknown.out", "c x\ns UNKNOWN\n"), "--cnf", cnf},
         0,
         1,
         0,
         0,
         0},
        {"UNSATISFIABLE cannot be checked",
         {write_file("unsat.out", "s UNSATISFIABLE\n"), "--cnf", cnf},
         3,
         0,
         0,
         1,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"verify"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        KelRun r = run_kel(args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(table_count(r.out, "verified"), c.verified) << r.out;
        EXPECT_EQ(table_count(r.out, "wrong assignment"), c.wrong) << r.out;
        EXPECT_EQ(table_count(r.out, "unreadable"), c.unreadable) << r.out;
        EXPECT_NE(r.out.find("(" + std::to_string(c.satisfying) + " with a satisfying"),
                  std::string::npos)
            << r.out;
    }
    // The literal-by-literal check agrees with the formula on the changed literal.
    EXPECT_EQ(run_kel({"verify", bad, "--seed", zero_seed, "--track", ten_track}).status,
              flip_satisfies ? 0 : 1);

    // Replay has nothing to compare a competition output with: replaying nothing fails.
    KelRun replay = run_kel({"verify", "--replay", good, "--cnf", cnf});
    EXPECT_EQ(replay.status, 1) << replay.err;
    EXPECT_NE(replay.err.find("nothing was replayed"), std::string::npos) << replay.err;
    EXPECT_EQ(table_count(replay.out, "not comparable"), 1) << replay.out;

    // Without its challenge a competition output cannot be checked; malformed ones name a line.
    KelRun bare = run_kel({"verify", good});
    // Status 2 marks a wrong use of the command, unlike the 3 for input that cannot be read: the
    // output itself is fine and only its formula was not named.
    EXPECT_EQ(bare.status, 2) << bare.err;
    EXPECT_NE(bare.err.find("--cnf FILE, or --seed and --track"), std::string::npos) << bare.err;
    KelRun garbled =
        run_kel({"verify", write_file("garbled.out", "s SATISFIABLE\nv 1 2 x 0\n"), "--cnf", cnf});
    EXPECT_EQ(garbled.status, 3);
    EXPECT_NE(garbled.err.find("garbled.out:2: 'x' is not a literal"), std::string::npos)
        << garbled.err;
}

// --- coverage, duplicates and untrusted text ---------------------------------------------------

TEST(KelVerify, ADuplicateCountsOnceAndMissingNoncesAreFoundAgainstTheRun) {
    const std::vector<std::string>& rows = bench_rows();
    ASSERT_EQ(rows.size(), 60u);
    const std::size_t solved = first_row_with("solved");
    long long satisfying = 0;
    for (const std::string& row : rows)
        satisfying += json(row)["solved"].GetBool() ? 1 : 0;
    const std::string twice = write_file("twice.jsonl", joined(rows) + rows[solved] + "\n");
    const std::string head = write_file("head.jsonl", joined(rows, 0, 40));
    // The first file ends with the row at index 39 and this one starts at index 30, so ten rows
    // are in both: 40 + 30 = 70 records, 60 of them verified and 10 duplicates.
    const std::string tail = write_file("tail.jsonl", joined(rows, 30));
    std::vector<std::string> gap = rows;
    // Removes the rows at indexes 10, 11 and 12, which hold the nonces 10 to 12. The 57 left are
    // all good, so the gap shows only because --nonces says how many there should be.
    gap.erase(gap.begin() + 10, gap.begin() + 13);
    const std::string gapped = write_file("gapped.jsonl", joined(gap));
    const std::string whole = write_file("whole.jsonl", joined(rows));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        // A value of -1 for satisfying means that the number is not checked: the three removed
        // rows may include solved ones, so the count over all rows does not apply to that file.
        long long records, verified, satisfying, duplicates;
        const char* message; // in standard error, or "" for none
    };
    const std::string nonce = std::to_string(json(rows[solved])["nonce"].GetUint64());
    const Case cases[] = {
        {"a solved row twice in one file",
         {twice},
         1,
         61,
         60,
         satisfying,
         1,
         ":61: nonce " /* then the nonce */},
        {"overlapping files",
         {head, tail},
         1,
         70,
         60,
         satisfying,
         10,
         "duplicate: the same record as "},
        {"three rows missing, with --nonces",
         {gapped, "--nonces", "60"},
         1,
         57,
         57,
         -1,
         0,
         "3 of 60 nonces missing (10 to 12)"},
        {"three rows missing, with --shards",
         {gapped, "--shards", "3", "--nonces", "60"},
         1,
         57,
         57,
         -1,
         0,
         "3 of 60 nonces missing"},
        {"every row, with --first and --nonces",
         {whole, "--first", "0", "--nonces", "60"},
         0,
         60,
         60,
         satisfying,
         0,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"verify"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        KelRun r = run_kel(args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(table_count(r.out, "records"), c.records);
        EXPECT_EQ(table_count(r.out, "verified"), c.verified);
        EXPECT_EQ(table_count(r.out, "duplicate"), c.duplicates);
        if (c.satisfying >= 0)
            EXPECT_NE(
                r.out.find("(" + std::to_string(c.satisfying) + " with a satisfying assignment)"),
                std::string::npos)
                << r.out;
        if (*c.message == 0)
            EXPECT_EQ(r.err, "");
        else
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // The table above can only look for a fixed piece of the message. Here the full text is
    // checked, including that it points back to the line where the record first stood.
    KelRun dup = run_kel({"verify", twice});
    EXPECT_NE(dup.err.find(twice + ":61: nonce " + nonce + ": duplicate: the same record as " +
                           twice + ":" + std::to_string(solved + 1)),
              std::string::npos)
        << dup.err;
}

TEST(KelVerify, TextAndPathsFromARecordAreNeverTrusted) {
    namespace fs = std::filesystem;
    std::string cnf = scratch("ten.cnf");
    ASSERT_EQ(run_kel({"generate", "--seed", zero_seed, "--track", ten_track, "--out", cnf}).status,
              0);
    KelRun from_cnf = run_kel({"solve", "--cnf", cnf, "--json"});
    ASSERT_EQ(from_cnf.status, 10) << from_cnf.err;
    const std::string fifo = scratch("challenge.fifo");
    // A FIFO left by an earlier run has to go first, since mkfifo fails when the path already
    // exists.
    fs::remove(fifo);
    // Opening a FIFO for reading waits until someone opens it for writing, and nobody does here.
    // If kel opened the path that the record names, it would hang, which makes the opening visible
    // to the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The text starts with a line break followed by an imitation of a kel message, and ends with
    // the terminal sequence that clears the screen. Printed as it stands, it would add a false
    // line to standard error and wipe what came before.
    const std::string fake = "\nkel verify: fake.jsonl:1: verified\x1b[2J";
    auto with = [&](const char* name, const std::string& value) {
        // Starts from a record that kel wrote itself and changes one member, so each complaint can
        // be traced to that member alone. The length is passed along with the characters, and the
        // allocator copies them into the document.
        rapidjson::Document doc = json(from_cnf.out);
        doc[name].SetString(value.c_str(), static_cast<rapidjson::SizeType>(value.size()),
                            doc.GetAllocator());
        return written(doc) + "\n";
    };
    struct Case {
        const char* name;
        std::string row;
        const char* message;
    };
    const Case cases[] = {
        {"a cnf member naming a system file", with("cnf", "/etc/passwd"), "give it with --cnf"},
        {"a cnf member naming a FIFO", with("cnf", fifo), "give it with --cnf"},
        {"escape codes in the cnf member", with("cnf", fake), "give it with --cnf"},
        {"escape codes in the outcome", with("outcome", "solved" + fake), "unknown outcome"},
        {"escape codes in the seed", with("seed", fake), "is not 64 hex digits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Started as a process that can be watched, because a plain run_kel would wait for ever if
        // kel did hang on the FIFO.
        KelProcess kel({"verify", write_file("forged.jsonl", c.row)});
        if (!kel.ends_within(30)) kel.signal(SIGKILL); // it opened the FIFO
        KelRun r = kel.wait();
        EXPECT_EQ(r.status, 3) << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
        // Exactly one line proves that the line break inside the forged text was not passed on;
        // the check before it does the same for the escape character.
        EXPECT_EQ(nonempty_lines_of(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.out.find("fake"), std::string::npos) << r.out;
    }
    // The file named on the command line is the one a cnf record is checked against.
    KelRun named =
        run_kel({"verify", write_file("named.jsonl", with("cnf", "/etc/passwd")), "--cnf", cnf});
    EXPECT_EQ(named.status, 0) << named.out << named.err;
    EXPECT_EQ(table_count(named.out, "verified"), 1);
}

TEST(KelVerify, ALineLongerThanAnyRecordIsRefusedWithoutBeingHeld) {
    const std::vector<std::string>& rows = bench_rows();
    const std::string path = scratch("long.jsonl");
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // A good row stands on either side of the long line. Both must be verified, which shows
        // that reading picks up again at the next line break.
        out << rows[0] << "\n{\"nonce\":1,\"seed\":\"";
        // The line is written in 300 pieces of 1 MiB, so the test does not have to hold it either.
        // At 300 MiB it lies over the limit of 268435456 bytes, which is 256 MiB.
        const std::string block(1 << 20, 'x');
        for (int i = 0; i < 300; ++i) // 300 MiB
            out << block;
        out << "\"}\n" << rows[2] << "\n";
        ASSERT_TRUE(out.good());
    }
    KelRun r = run_kel({"verify", path, "--jobs", "2"});
    std::filesystem::remove(path);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_EQ(table_count(r.out, "verified"), 2);
    EXPECT_EQ(table_count(r.out, "unreadable"), 1);
    EXPECT_NE(r.err.find(path + ":2: unreadable: a line longer than 268435456 bytes"),
              std::string::npos)
        << r.err;
    // At most the limit (256 MiB) is held, in the pieces read, never the whole line and its
    // copies (which took 900 MiB). A ThreadSanitizer build's kel keeps shadow memory beside
    // what it holds, about twice as much again.
    EXPECT_LT(r.max_rss_kib, resident_bound_kib(400 * 1024))
        << "peak resident memory " << r.max_rss_kib << " KiB";
}

TEST(KelVerify, CompressedFilesAndFoldersAreReadAndJsonGivesTheVerdict) {
    namespace fs = std::filesystem;
    const std::vector<std::string>& rows = bench_rows();
    const std::string plain = write_file("rows.jsonl", joined(rows));
    // The -k option keeps the plain file beside the .gz, and -f overwrites a .gz left by an
    // earlier run.
    ASSERT_EQ(run_tool({"gzip", "-kf", plain}), 0);
    const std::string folder = scratch("results");
    fs::create_directories(folder);
    // The folder holds the same 60 rows split at index 25. Only if both files are read, and
    // neither twice, does the verdict equal that of the single file.
    write_file("results/a.jsonl", joined(rows, 0, 25));
    write_file("results/b.jsonl", joined(rows, 25));
    for (const std::string& input : {plain + ".gz", folder}) {
        SCOPED_TRACE(input);
        KelRun r = run_kel({"verify", input});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(table(r.out), clean_table(60)) << r.out;
    }

    // A wrong assignment and a duplicate, as one JSON object.
    const std::size_t solved = first_row_with("solved");
    std::vector<std::string> tampered = rows;
    rapidjson::Document doc = json(rows[solved]);
    std::string assignment = doc["assignment"].GetString();
    // All variables are set to false. The formula must therefore have a clause without a negative
    // literal, as such a clause is the one left open.
    for (char& bit : assignment)
        bit = '0';
    doc["assignment"].SetString(assignment.c_str(), doc.GetAllocator());
    tampered[solved] = written(doc);
    tampered.push_back(rows[0]);
    const std::string path = write_file("tampered.jsonl", joined(tampered));
    // Even with --show 0 the JSON is expected to list both problems, so the option does not
    // shorten that list.
    KelRun r = run_kel({"verify", path, "--json", "--show", "0"});
    EXPECT_EQ(r.status, 1) << r.err;
    rapidjson::Document verdict = json(r.out);
    EXPECT_EQ(verdict["status"].GetInt(), 1);
    EXPECT_EQ(verdict["records"].GetUint64(), 61u);
    EXPECT_EQ(verdict["verified"].GetUint64(), 59u);
    EXPECT_EQ(verdict["duplicate"].GetUint64(), 1u);
    ASSERT_TRUE(verdict["problems"].IsArray());
    ASSERT_EQ(verdict["problems"].Size(), 2u) << r.out;
    // Collected by kind, so that the test does not depend on the order in which the problems are
    // listed. The size check above rules out a second problem of the same kind hiding behind the
    // first.
    std::map<std::string, std::uint64_t> lines_by_kind;
    for (const auto& p : verdict["problems"].GetArray()) {
        EXPECT_EQ(std::string(p["file"].GetString()), path);
        lines_by_kind[p["kind"].GetString()] = p["line"].GetUint64();
    }
    // Of the 61 records, 59 are verified, the changed row is wrong and the last repeats the first.
    // Lines count from 1, so the row at index solved is on line solved + 1.
    EXPECT_EQ(lines_by_kind["wrong assignment"], solved + 1);
    EXPECT_EQ(lines_by_kind["duplicate"], 61u);
}

// --- replays of calls that did not end by themselves -----------------------------------------

struct LimitCase {
    // The name also becomes part of the scratch file's name and of the test's name, where gtest
    // accepts only letters, digits and underscores.
    const char* name;
    const char* module;
    std::vector<std::string> limits; // of the bench, which its rows carry
    const char* outcome;
};

// gtest finds this function through the namespace of its argument, so it must stay in the same one
// as LimitCase. Without it, a failing test would show the parameter as raw bytes.
void PrintTo(const LimitCase& c, std::ostream* os) {
    *os << c.name;
}

class ReplayOfLimitedCalls : public ::testing::TestWithParam<LimitCase> {};

// A row whose call timed out, ran out of memory or was killed is replayed under the limits
// the row records, so the replay ends as the call did and every row is reported.
TEST_P(ReplayOfLimitedCalls, EndsWithinTheRecordedLimits) {
    const LimitCase& c = GetParam();
    std::string out = scratch(std::string(c.name) + ".jsonl");
    std::vector<std::string> args = {"bench",   "--module", c.module, "--track",
                                     ten_track, "--nonces", "3",      "--jobs",
                                     "3",       "--out",    out};
    args.insert(args.end(), c.limits.begin(), c.limits.end());
    KelRun b = run_kel(args);
    ASSERT_EQ(b.status, 8) << b.err; // every call ended in a failure
    for (const std::string& row : result_rows(out))
        ASSERT_EQ(str(json(row), "outcome"), c.outcome) << row;

    // No limits are given on this command line on purpose. They have to come from the rows;
    // without them, the replay of the looping module would not end.
    KelProcess replay({"verify", "--replay", "--module", c.module, "--jobs", "3", out});
    // A guard against a hang (the limits are well under a second), not a speed test.
    ASSERT_TRUE(replay.ends_within(60)) << "kel verify --replay did not end";
    KelRun r = replay.wait();
    // A call that fails again in the same way counts as verified, so the status is 0 here although
    // the bench run itself ended with 8.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(table_count(r.out, "records"), 3) << r.out;
    EXPECT_EQ(table_count(r.out, "verified"), 3) << r.out;
    EXPECT_EQ(table_count(r.out, "mismatch"), 0) << r.out;
}

// The killed module is expected to be recorded as crashed: being ended by a signal from outside
// has no outcome of its own. Each case brings the limit that ends its calls soon enough for the
// guard above.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ReplayOfLimitedCalls,
    ::testing::Values(LimitCase{"timeout", KEL_FAKE_LOOP, {"--timeout", "0.3"}, "timeout"},
                      LimitCase{
                          "memory_limit", KEL_FAKE_GREEDY, {"--max-memory", "8M"}, "memory_limit"},
                      LimitCase{"crashed", KEL_FAKE_CRASH, {"--timeout", "5"}, "crashed"},
                      LimitCase{"killed", KEL_FAKE_KILLED, {"--timeout", "5"}, "crashed"}),
    [](const auto& info) { return std::string(info.param.name); });

// Rows of an older kel carry no limits: the replay takes --timeout from the command line.
TEST(KelVerify, RowsWithoutLimitsAreReplayedWithTheCommandLinesTimeout) {
    std::string out = scratch("loop.jsonl");
    KelRun b = run_kel({"bench", "--module", KEL_FAKE_LOOP, "--track", ten_track, "--nonces", "2",
                        "--timeout", "0.3", "--out", out});
    ASSERT_EQ(b.status, 8) << b.err;
    std::string older;
    for (const std::string& row : result_rows(out)) {
        rapidjson::Document doc = json(row);
        for (const char* name : {"timeout", "max_memory", "hyperparameters"}) {
            // Checks that the bench did write each member before it is taken out; otherwise the
            // test would pass without having turned the rows into older ones.
            ASSERT_TRUE(doc.HasMember(name)) << row;
            doc.RemoveMember(name);
        }
        older += written(doc) + "\n";
    }
    std::string path = write_file("older.jsonl", older);
    // The timeout is the one the bench ran with. As the rows no longer carry any limit, this
    // option is all that ends the replay of a module that loops.
    KelProcess replay({"verify", "--replay", "--module", KEL_FAKE_LOOP, "--timeout", "0.3", path});
    ASSERT_TRUE(replay.ends_within(60)) << "kel verify --replay did not end";
    KelRun r = replay.wait();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(table_count(r.out, "verified"), 2) << r.out;
}

} // namespace

// The lines read and not yet checked (in the batch being filled, the queue, the workers'
// hands) are held within --verify-memory: twelve lines of 24 MiB took 345 MiB resident with
// --verify-memory 64M while one batch gathered them all, and take 130 MiB now (the 64 MiB of
// lines in hand, the line being read, and the copy that each worker's reader makes of the one
// it parses).
TEST(KelVerify, LongLinesInFlightStayWithinTheVerifyMemory) {
    const std::vector<std::string>& rows = bench_rows();
    const std::string path = scratch("long-lines.jsonl");
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << rows[0] << "\n";
        const std::string block(1 << 20, 'x');
        // Twelve lines of 24 MiB make 288 MiB, well over the 64 MiB allowed in flight. Each line
        // is under the 256 MiB limit for a single one, so it is read in full and counted as
        // unreadable because it lacks the other members of a record.
        for (int line = 0; line < 12; ++line) {
            out << "{\"nonce\":" << 10 + line << ",\"seed\":\"";
            for (int i = 0; i < 24; ++i) // 24 MiB
                out << block;
            out << "\"}\n";
        }
        out << rows[2] << "\n";
        ASSERT_TRUE(out.good());
    }
    KelRun r = run_kel({"verify", path, "--jobs", "4", "--verify-memory", "64M"});
    std::filesystem::remove(path);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    // The good rows at the start and the end must both be verified: a reader that waits for memory
    // to be given back has to go on to the last line.
    EXPECT_EQ(table_count(r.out, "verified"), 2);
    EXPECT_EQ(table_count(r.out, "unreadable"), 12);
    // The basic bound of 200 MiB is less than the 288 MiB of long lines, so holding them all at
    // once cannot pass, while the expected 130 MiB leaves room for variation between runs.
    EXPECT_LT(r.max_rss_kib, resident_bound_kib(200 * 1024) + sanitizer_allowance_kib())
        << "peak resident memory " << r.max_rss_kib << " KiB";
}
