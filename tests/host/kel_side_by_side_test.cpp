// kel bench with several modules on the same nonces, and kel summarize of files that mix
// modules: each column must be what that module's own run gives, the records of one module
// must be the records of its own run, and one module must give the single table as before.
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <tests/host/kel_runner.h>

namespace {

using namespace kel::test;

const std::string track = "num_variables=60,clauses_to_variables_permille=4200";
constexpr std::size_t nonces = 12;

// The metered module, its unmetered twin (no fuel charged, so never out of fuel) and a module
// that takes memory until the limit stops it (every call ends in memory_limit).
struct Module {
    const char* path;
    const char* file; // what its records name
};
const Module modules[] = {
    {KEL_MODULE, "libfilter_sat.so"},
    {KEL_UNMETERED_MODULE, "libfilter_sat_unmetered.so"},
    {KEL_FAKE_GREEDY, "libkel_fake_greedy.so"},
};

KelRun bench(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"bench",  "--track",  track,
                                     "--fuel", "300000",   "--first",
                                     "3",      "--nonces", std::to_string(nonces),
                                     "--jobs", "4",        "--max-memory",
                                     "4M"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_kel(args);
}

std::vector<std::string> all_modules() {
    std::vector<std::string> args;
    for (const Module& m : modules)
        args.insert(args.end(), {"--module", m.path});
    return args;
}

// The words after `label` on the table line that starts with it.
std::vector<std::string> cells(const std::string& table, const std::string& label) {
    for (const std::string& line : lines_of(table)) {
        if (line.rfind(label + " ", 0) != 0) continue;
        std::istringstream words(line.substr(label.size()));
        std::vector<std::string> found;
        for (std::string w; words >> w;)
            found.push_back(w);
        return found;
    }
    return {};
}

// The table without its lines of times, which differ from run to run.
std::string untimed(const std::string& table) {
    std::string out;
    for (const std::string& line : lines_of(table))
        if (line.rfind("wall ", 0) != 0 && line.rfind("call seconds", 0) != 0 &&
            line.rfind("challenges/s", 0) != 0)
            out += line + "\n";
    return out;
}

// The value of `label` in a single-module table ("solved       3" gives "3").
std::string single_value(const std::string& table, const std::string& label) {
    std::vector<std::string> found = cells(table, label);
    return found.size() == 1 ? found[0] : "";
}

std::vector<std::string> member_names(const std::string& line) {
    rapidjson::Document doc = json(line);
    std::vector<std::string> names;
    for (rapidjson::SizeType i = 0; i < doc.MemberCount(); ++i)
        names.push_back((doc.MemberBegin() + i)->name.GetString());
    return names;
}

// The results of each module run alone, its table, and all of them side by side.
struct Runs {
    std::vector<std::string> single_files, single_tables;
    std::string mixed_file, mixed_table;
    int mixed_status = -1;
};

Runs run_alone_and_together() {
    Runs runs;
    for (const Module& m : modules) {
        runs.single_files.push_back(scratch(std::string(m.file) + ".jsonl"));
        KelRun r = bench({"--module", m.path, "--out", runs.single_files.back()});
        EXPECT_EQ(r.status, std::string(m.file) == "libkel_fake_greedy.so" ? 8 : 0) << r.err;
        runs.single_tables.push_back(r.out);
    }
    runs.mixed_file = scratch("mixed.jsonl");
    // The twin's fuel (always 0) and the fake's (no provenance note) are not the module's
    // measure: printed anyway, marked.
    std::vector<std::string> args = all_modules();
    args.insert(args.end(), {"--out", runs.mixed_file, "--incomparable-fuel"});
    KelRun r = bench(args);
    runs.mixed_status = r.status;
    runs.mixed_table = r.out;
    return runs;
}

TEST(KelSideBySide, EachColumnAndEachRecordIsThatOfTheModuleRunAlone) {
    Runs runs = run_alone_and_together();
    EXPECT_EQ(runs.mixed_status, 8); // the memory-greedy module's calls end in memory_limit

    // The file holds the records of each module in turn, each in nonce order, each the
    // record of the module's own run.
    std::vector<std::string> mixed = result_rows(runs.mixed_file);
    ASSERT_EQ(mixed.size(), std::size(modules) * nonces);
    for (std::size_t m = 0; m < std::size(modules); ++m) {
        std::vector<std::string> alone = result_rows(runs.single_files[m]);
        ASSERT_EQ(alone.size(), nonces);
        for (std::size_t k = 0; k < nonces; ++k) {
            const std::string& line = mixed[m * nonces + k];
            rapidjson::Document doc = json(line);
            EXPECT_EQ(doc["nonce"].GetUint64(), 3 + k);
            EXPECT_EQ(str(doc, "module_file"), modules[m].file);
            EXPECT_EQ(str(doc, "module_sha256"), str(json(alone[k]), "module_sha256"));
            EXPECT_EQ(comparable(line), comparable(alone[k])) << modules[m].file << " " << k;
        }
    }

    // Every column is the module's own table, and the modules really differ.
    const std::string& table = runs.mixed_table;
    std::vector<std::string> files;
    for (const Module& m : modules)
        files.push_back(m.file);
    EXPECT_EQ(cells(table, "module"), files) << table;
    for (const char* label : {"solved", "unknown", "out of fuel", "errors", "memory limit"}) {
        std::vector<std::string> expected;
        for (const std::string& alone : runs.single_tables)
            expected.push_back(single_value(alone, label));
        EXPECT_EQ(cells(table, label), expected) << label << "\n" << table;
    }
    EXPECT_EQ(cells(table, "challenges"), std::vector<std::string>(3, std::to_string(nonces)));
    EXPECT_EQ(cells(table, "memory limit")[2], std::to_string(nonces)) << table;
    EXPECT_NE(cells(table, "out of fuel")[0], "0") << table; // the budget stops some calls
    EXPECT_EQ(cells(table, "out of fuel")[1], "0") << table; // but never the unmetered twin
    EXPECT_EQ(cells(table, "fuel median")[1], "0*") << table;
    // "median 300003, p95 300585, ..." of the metered module's own table.
    std::vector<std::string> fuel = cells(runs.single_tables[0], "fuel used");
    ASSERT_GE(fuel.size(), 4u);
    EXPECT_EQ(cells(table, "fuel median")[0] + ",", fuel[1]);
    EXPECT_EQ(cells(table, "fuel p95")[0] + ",", fuel[3]);
    EXPECT_EQ(cells(table, "challenges/s").size(), 3u) << table;
}

TEST(KelSideBySide, SummarizeGroupsMixedFilesByModule) {
    Runs runs = run_alone_and_together();
    // The one file of the side-by-side run, the bench's own table, and the three files of
    // the runs alone make the same table (only the times differ).
    KelRun mixed = run_kel({"summarize", runs.mixed_file, "--incomparable-fuel"});
    ASSERT_EQ(mixed.status, 0) << mixed.err;
    KelRun apart = run_kel({"summarize", runs.single_files[0], runs.single_files[1],
                            runs.single_files[2], "--incomparable-fuel"});
    ASSERT_EQ(apart.status, 0) << apart.err;
    EXPECT_EQ(untimed(mixed.out), untimed(apart.out));
    EXPECT_EQ(untimed(mixed.out), untimed(runs.mixed_table));
    // Columns follow the modules as first read.
    KelRun reordered =
        run_kel({"summarize", runs.single_files[0], runs.single_files[2], runs.single_files[1]});
    ASSERT_EQ(reordered.status, 0) << reordered.err;
    EXPECT_EQ(cells(reordered.out, "module"),
              (std::vector<std::string>{modules[0].file, modules[2].file, modules[1].file}));
    EXPECT_EQ(cells(reordered.out, "memory limit"),
              (std::vector<std::string>{"0", std::to_string(nonces), "0"}));

    // Each module's own file still gives its single table.
    for (std::size_t m = 0; m < std::size(modules); ++m) {
        KelRun one = run_kel({"summarize", runs.single_files[m]});
        ASSERT_EQ(one.status, 0) << one.err;
        EXPECT_EQ(without_lines(one.out, "wall time"),
                  without_lines(runs.single_tables[m], "wall time"));
    }

    // A nonce twice for one module is still refused, and names the module.
    KelRun twice = run_kel({"summarize", runs.mixed_file, runs.single_files[1]});
    EXPECT_EQ(twice.status, 3);
    EXPECT_NE(twice.err.find("already appears"), std::string::npos) << twice.err;
    EXPECT_NE(twice.err.find("libfilter_sat_unmetered.so"), std::string::npos) << twice.err;

    // What is missing is told per module: drop the twin's last record.
    std::vector<std::string> lines = result_rows(runs.mixed_file);
    std::string cut;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (i != 2 * nonces - 1) cut += lines[i] + "\n";
    std::string partial = write_file("cut.jsonl", cut);
    KelRun gap = run_kel(
        {"summarize", partial, "--first", "3", "--nonces", std::to_string(nonces), "--complete"});
    EXPECT_EQ(gap.status, 3);
    EXPECT_NE(gap.out.find("missing          libfilter_sat_unmetered.so: 1 of 12 nonces"),
              std::string::npos)
        << gap.out;
    EXPECT_EQ(gap.out.find("libfilter_sat.so: 1 of"), std::string::npos) << gap.out;
}

TEST(KelSideBySide, OneModuleWritesTheRecordsAndTableItDidBefore) {
    std::string named = scratch("named.jsonl"), implicit = scratch("default.jsonl");
    KelRun a = bench({"--module", KEL_MODULE, "--out", named});
    KelRun b = bench({"--out", implicit});
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(without_lines(a.out, "wall time"), without_lines(b.out, "wall time"));
    EXPECT_EQ(result_rows(named).size(), nonces);
    // The single table, line by line.
    std::vector<std::string> labels;
    for (const std::string& line : lines_of(a.out))
        labels.push_back(line.substr(0, 13));
    EXPECT_EQ(labels, (std::vector<std::string>{"track        ", "base seed    ", "fuel budget  ",
                                                "challenges   ", "solved       ", "unknown      ",
                                                "out of fuel  ", "errors       ", "crashes      ",
                                                "timeouts     ", "memory limit ", "fuel used    ",
                                                "wall time    "}))
        << a.out;
    // Each record has the members it had, the module's file name after the base seed, and
    // the call's limits, its CPU limit and what the kernel measured at the end.
    for (const std::string& line : result_rows(named))
        EXPECT_EQ(member_names(line), (std::vector<std::string>{"nonce",
                                                                "base_seed",
                                                                "module_file",
                                                                "seed",
                                                                "track",
                                                                "module_sha256",
                                                                "module_provenance",
                                                                "fuel_budget",
                                                                "reports",
                                                                "solved",
                                                                "assignment",
                                                                "fuel_used",
                                                                "fuel_remaining",
                                                                "signature",
                                                                "memory",
                                                                "outcome",
                                                                "error",
                                                                "seconds",
                                                                "timeout",
                                                                "max_memory",
                                                                "hyperparameters",
                                                                "cpu_timeout",
                                                                "cpu_user_seconds",
                                                                "cpu_system_seconds",
                                                                "max_rss_bytes"}))
            << line;
    std::vector<std::string> la = result_rows(named), lb = result_rows(implicit);
    ASSERT_EQ(la.size(), lb.size());
    for (std::size_t k = 0; k < la.size(); ++k)
        EXPECT_EQ(comparable(la[k]), comparable(lb[k])) << k;
}

TEST(KelSideBySide, ResumeContinuesARunOfSeveralModules) {
    std::string reference = scratch("reference.jsonl");
    std::vector<std::string> args = all_modules();
    args.insert(args.end(), {"--out", reference});
    KelRun whole = bench(args);
    ASSERT_EQ(whole.status, 8) << whole.err;
    const std::string metadata = metadata_line(reference) + "\n";
    std::vector<std::string> lines = result_rows(reference);
    ASSERT_EQ(lines.size(), 3 * nonces);

    // Cut inside the first module, at its end, inside the second, inside the last.
    for (std::size_t kept : {nonces / 2, nonces, nonces + 5, 3 * nonces - 1}) {
        SCOPED_TRACE(kept);
        std::string out = scratch("resumed.jsonl");
        std::filesystem::remove(out);
        std::string partial = metadata;
        for (std::size_t i = 0; i < kept; ++i)
            partial += lines[i] + "\n";
        write_file("resumed.jsonl.partial", partial);
        std::vector<std::string> again = all_modules();
        again.insert(again.end(), {"--out", out, "--resume"});
        KelRun r = bench(again);
        EXPECT_EQ(r.status, 8) << r.err;
        std::vector<std::string> resumed = result_rows(out);
        ASSERT_EQ(resumed.size(), lines.size());
        for (std::size_t k = 0; k < lines.size(); ++k)
            EXPECT_EQ(comparable(resumed[k]), comparable(lines[k])) << k;
        EXPECT_EQ(read_file(out).substr(0, partial.size()), partial);
        EXPECT_EQ(untimed(r.out), untimed(whole.out));
    }

    // Records that this run would not write first are not continued: the second module's
    // before the first's are complete, or the modules in another order.
    std::string out = scratch("other.jsonl");
    write_file("other.jsonl.partial", metadata + lines[0] + "\n" + lines[nonces] + "\n");
    std::vector<std::string> again = all_modules();
    again.insert(again.end(), {"--out", out, "--resume"});
    KelRun other = bench(again);
    EXPECT_EQ(other.status, 3) << other.err;
    EXPECT_NE(other.err.find("record 2 is of the module libfilter_sat_unmetered.so"),
              std::string::npos)
        << other.err;
    write_file("other.jsonl.partial", metadata + lines[0] + "\n");
    KelRun swapped =
        bench({"--module", KEL_UNMETERED_MODULE, "--module", KEL_MODULE, "--out", out, "--resume"});
    EXPECT_EQ(swapped.status, 3) << swapped.err;
    EXPECT_NE(swapped.err.find("cannot resume"), std::string::npos) << swapped.err;
}

TEST(KelSideBySide, TheSameModuleTwiceIsRefused) {
    // The same file under another path is the same module: its columns could not be told apart.
    std::string copy = scratch("libfilter_sat.so");
    std::filesystem::copy_file(KEL_MODULE, copy, std::filesystem::copy_options::overwrite_existing);
    for (const std::string& second : {std::string(KEL_MODULE), copy}) {
        KelRun r = bench({"--module", KEL_MODULE, "--module", second});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("the same module is given twice"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // A module that does not load stops the run before any challenge, whichever it is.
    KelRun missing = bench({"--module", KEL_MODULE, "--module", scratch("absent.so")});
    EXPECT_EQ(missing.status, 4) << missing.err;
    EXPECT_EQ(missing.out, "");
}

// kel bench --format json|csv|markdown prints the table that kel summarize --format prints for
// the run's records, with one module and with several. With --out - the records alone go to
// standard output and the table, in any format, to standard error.
struct FormatCase {
    const char* format;
    bool several; // every module of `modules`, or the metered one alone
};
class BenchFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(BenchFormat, IsTheTableOfItsRecordsAndLeavesTheRecordsAlone) {
    const FormatCase& c = GetParam();
    const std::vector<std::string> chosen =
        c.several ? all_modules() : std::vector<std::string>{"--module", KEL_MODULE};
    const std::size_t module_count = c.several ? std::size(modules) : 1;
    const std::string format = c.format;
    auto with = [&chosen](std::vector<std::string> more) {
        more.insert(more.begin(), chosen.begin(), chosen.end());
        return more;
    };
    const std::string out = scratch("run.jsonl");
    KelRun run = bench(with({"--out", out, "--format", format}));
    ASSERT_TRUE(run.status == 0 || run.status == 8) << run.err; // 8: the greedy module's limit
    if (format != "text") {
        KelRun summary = run_kel({"summarize", "--format", format, out});
        ASSERT_EQ(summary.status, 0) << summary.err;
        EXPECT_EQ(run.out, summary.out);
        if (format == "csv") EXPECT_EQ(nonempty_lines_of(run.out).size(), 1 + module_count);
    }
    KelRun piped = bench(with({"--out", "-", "--format", format}));
    EXPECT_EQ(piped.status, run.status) << piped.err;
    std::vector<std::string> records = nonempty_lines_of(piped.out);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().rfind("{\"record\":\"metadata\",", 0), 0u) << records.front();
    records.erase(records.begin()); // the run's metadata record, then only rows
    EXPECT_EQ(records.size(), nonces * module_count);
    for (const std::string& line : records)
        EXPECT_EQ(line.rfind("{\"nonce\":", 0), 0u) << line;
    const std::string table_start = format == "text"   ? "track"
                                    : format == "json" ? "[{\"run\":"
                                    : format == "csv"  ? "run,module_file,"
                                                       : "| run | module_file |";
    EXPECT_NE(piped.err.find(table_start), std::string::npos) << piped.err;
}

INSTANTIATE_TEST_SUITE_P(Formats, BenchFormat,
                         testing::Values(FormatCase{"json", false}, FormatCase{"csv", false},
                                         FormatCase{"markdown", false}, FormatCase{"json", true},
                                         FormatCase{"csv", true}, FormatCase{"markdown", true},
                                         FormatCase{"text", true}),
                         [](const testing::TestParamInfo<FormatCase>& info) {
                             return std::string(info.param.format) +
                                    (info.param.several ? "_several" : "_one");
                         });

} // namespace
