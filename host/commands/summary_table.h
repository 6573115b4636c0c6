// kel summarize --format and --by: one row per run, module or track (JSON, CSV, Markdown),
// or in text one column each, so that a sweep or a side-by-side run gives one table.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <host/report/run_input.h>
#include <host/report/table_format.h>

namespace kel::host {

// What one row (one text column) of the table stands for: each module of the files merged
// (the default), each track of the files merged (a sweep), or each file (a rerun beside its
// first run; they may share nonces and differ in budget).
enum class SummaryBy { module, track, run };

struct SummaryLayout {
    TableFormat format = TableFormat::text;
    SummaryBy by = SummaryBy::module;
    // The text table by module is the classic table of kel summarize.
    bool classic() const { return format == TableFormat::text && by == SummaryBy::module; }
};

// Nearest rank: the smallest value with at least `permille` thousandths of `sorted` at or
// below it (sorted is not empty).
std::int64_t nearest_rank(const std::vector<std::int64_t>& sorted, std::uint64_t permille);

// What the tables say of a run's rows: their count by outcome, their fuel readings and those of
// the solved calls (each sorted, for nearest_rank), and their calls' seconds.
struct RowTally {
    std::map<Outcome, std::uint64_t> counts;
    std::vector<std::int64_t> fuel, solved_fuel;
    double seconds = 0;
};

RowTally tally_rows(const std::vector<SummaryRow>& rows);

// One row per run: its module, track, outcome counts, fuel percentiles and call seconds.
Table runs_summary_table(const std::vector<Run>& runs);

int run_summary_table(const SummarizeOptions& options, const SummaryLayout& layout);

// kel bench --format: the table of its own run, one row per module (`columns` as it kept
// them), in `format`; the table that kel summarize --format prints for the run's records.
std::string bench_summary_table(const SummaryHeader& header, std::vector<SummaryColumn> columns,
                                TableFormat format);

} // namespace kel::host
