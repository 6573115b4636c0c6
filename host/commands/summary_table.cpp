/*
 * Reduces runs to a table with one row per run, for two callers: one reads result files, the other
 * takes rows held in memory. Both build a list of runs, settle the labels and pass it to the same
 * table builder, so equal rows give equal cells. The builder tallies each run once and reads its
 * percentiles from the sorted fuel lists of that tally. Labels must be final before the table is
 * built, because the builder copies them into its cells.
 */
#include <host/commands/summary_table.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include <host/commands/commands.h>
#include <host/io/output.h>

namespace kel::host {

std::int64_t nearest_rank(const std::vector<std::int64_t>& sorted, std::uint64_t permille) {
    // Rounds permille * size / 1000 up, so the result is a value that occurs and never an average:
    // the median of 4 values has rank (2000 + 999) / 1000 = 2, the second smallest.
    std::uint64_t rank = (permille * sorted.size() + 999) / 1000;
    // The lower bound turns rank 0 (permille 0) into the first value; with no values the bounds
    // would cross, so callers test for empty first.
    return sorted[std::clamp<std::uint64_t>(rank, 1, sorted.size()) - 1];
}

RowTally tally_rows(const std::vector<SummaryRow>& rows) {
    RowTally t;
    for (const SummaryRow& row : rows) {
        ++t.counts[row.outcome];
        t.seconds += row.seconds;
        // A row without a fuel reading still counts in its outcome and the seconds, so the fuel
        // lists can be shorter than the rows.
        if (!row.fuel_used) continue;
        t.fuel.push_back(*row.fuel_used);
        if (row.outcome == Outcome::solved) t.solved_fuel.push_back(*row.fuel_used);
    }
    std::sort(t.fuel.begin(), t.fuel.end());
    std::sort(t.solved_fuel.begin(), t.solved_fuel.end());
    return t;
}

Table runs_summary_table(const std::vector<Run>& runs) {
    Table t;
    // Cells are matched to these names by position alone: a new column needs its push at the same
    // place below.
    t.columns = {"run",           "module_file",        "module_sha256", "track",      "base_seed",
                 "fuel_budget",   "challenges",         "first_nonce",   "last_nonce", "solved",
                 "unknown",       "out_of_fuel",        "error",         "crashed",    "timeout",
                 "memory_limit",  "solved_fraction",    "fuel_median",   "fuel_p95",   "fuel_max",
                 "fuel_readings", "solved_fuel_median", "call_seconds"};
    auto n = [](std::uint64_t v) { return number_cell(fmt::format("{}", v)); };
    for (const Run& run : runs) {
        // The tally is a copy, not const, because counts[o] below inserts a zero for an outcome
        // that no row had.
        auto [counts, fuel, solved_fuel, seconds] = tally_rows(run.rows);
        auto rank = [](const std::vector<std::int64_t>& v, unsigned p) {
            return number_cell(v.empty() ? "-" : fmt::format("{}", nearest_rank(v, p)));
        };
        const bool empty = run.rows.empty();
        // The front and back rows give the first and last nonce, which holds only for rows in
        // nonce order.
        std::vector<Cell> row = {
            text_cell(run.label),
            text_cell(run.module.file.value_or("")),
            text_cell(run.module.sha256.value_or("")),
            text_cell(run.header.track),
            text_cell(run.header.base_seed),
            number_cell(fmt::format("{}", run.header.fuel_budget)),
            n(run.rows.size()),
            number_cell(empty ? "-" : fmt::format("{}", run.rows.front().nonce)),
            number_cell(empty ? "-" : fmt::format("{}", run.rows.back().nonce)),
        };
        for (Outcome o : {Outcome::solved, Outcome::unknown, Outcome::out_of_fuel, Outcome::error,
                          Outcome::crashed, Outcome::timeout, Outcome::memory_limit})
            row.push_back(n(counts[o]));
        // The divisor is all rows, failed calls included: 3 solved of 8 gives 0.375. A run without
        // rows gets "-" instead of a division by zero.
        row.push_back(
            number_cell(empty ? "-"
                              : fmt::format("{:.6g}", static_cast<double>(counts[Outcome::solved]) /
                                                          static_cast<double>(run.rows.size()))));
        row.push_back(rank(fuel, 500));
        row.push_back(rank(fuel, 950));
        // Permille 1000 gives a rank equal to the size, hence the largest reading.
        row.push_back(rank(fuel, 1000));
        row.push_back(n(fuel.size()));
        row.push_back(rank(solved_fuel, 500));
        row.push_back(number_cell(fmt::format("{:.3f}", seconds)));
        t.rows.push_back(std::move(row));
    }
    return t;
}

namespace {

// By module, a run is named by its module file, and by its track too when several share one.
void label_by_module(std::vector<Run>& runs) {
    // Counted in full before any label changes, since the first run of a file must already know
    // whether another shares it.
    std::map<std::string, int> files;
    for (const Run& run : runs)
        ++files[run.module.file.value_or("(unnamed)")];
    for (Run& run : runs) {
        std::string file = run.module.file.value_or("(unnamed)");
        // Extends the label the run already has: two runs of a.so labelled t1 and t2 become
        // a.so:t1 and a.so:t2, while a lone one becomes a.so.
        run.label = files[file] > 1 ? fmt::format("{}:{}", file, run.label) : file;
    }
}

} // namespace

std::string bench_summary_table(const SummaryHeader& header, std::vector<SummaryColumn> columns,
                                TableFormat format) {
    std::vector<Run> runs;
    for (SummaryColumn& column : columns) {
        Run run;
        run.module = column.module;
        run.provenance = column.provenance;
        run.header = header;
        run.rows = std::move(column.rows);
        // The table takes the first and last nonce from the ends of the rows.
        std::sort(run.rows.begin(), run.rows.end(),
                  [](const SummaryRow& a, const SummaryRow& b) { return a.nonce < b.nonce; });
        // The seconds as the records hold them (to the microsecond), so that the sums are
        // those kel summarize makes of the records.
        for (SummaryRow& row : run.rows)
            row.seconds = std::strtod(fmt::format("{:.6f}", row.seconds).c_str(), nullptr);
        runs.push_back(std::move(run));
    }
    label_merged_runs(runs); // as read_runs labels the runs of the run's results file
    // Must follow the labelling above, whose labels it builds on when modules share a file name.
    label_by_module(runs);
    return format_table(runs_summary_table(runs), format);
}

int run_summary_table(const SummarizeOptions& options, const SummaryLayout& layout) {
    // Refused before any file is read, so these options are not silently ignored.
    if (options.complete || options.plan.first || options.plan.nonces || options.plan.shards) {
        complain("--first, --nonces, --shards and --complete go with the text table by module "
                 "(without --format or --by)");
        return exit_usage;
    }
    // The flag is true by module and by track, and false when each file is to keep its own row.
    Result<std::vector<Run>> runs = read_runs(options.paths, layout.by != SummaryBy::run);
    if (!runs) return complain_of(runs.error());
    // Several runs can carry the same warning text; it is said once, in the order first met.
    std::vector<std::string> warned;
    for (const Run& run : *runs)
        for (const std::string& warning : run.warnings)
            if (std::find(warned.begin(), warned.end(), warning) == warned.end()) {
                complain("warning: {}", warning);
                warned.push_back(warning);
            }
    // By track or by run, the labels from read_runs stay as they are.
    if (layout.by == SummaryBy::module) label_by_module(*runs);
    Table table = runs_summary_table(*runs);
    print_out(layout.format == TableFormat::text ? format_table_transposed(table)
                                                 : format_table(table, layout.format));
    flush_out();
    // The status does not depend on the outcomes: warnings or crashed calls in the table still
    // give 0.
    return 0;
}

} // namespace kel::host
