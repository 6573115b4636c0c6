// The summary table of a benchmark: outcome counts, fuel-use percentiles, time. `kel bench`
// prints it for its own run and `kel summarize` for merged JSONL outputs; apart from the
// time line, the same records always give the same table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/solve_record.h"

namespace kel::host {

struct SummaryRow {
    std::uint64_t nonce = 0;
    Outcome outcome = Outcome::error;
    std::optional<std::int64_t> fuel_used;
    double seconds = 0;
};

struct SummaryHeader {
    std::string track;
    std::string base_seed;
    std::int64_t fuel_budget = 0;
};

// The table's lines, each ending in a line feed. `time_line` is its last line, without the
// line feed.
std::string format_summary(const SummaryHeader& header, std::vector<SummaryRow> rows,
                           const std::string& time_line);

// The JSONL files of `kel bench --out`, merged: on a problem (an unreadable line, a nonce seen
// twice, records of different tracks, seeds or budgets) returns nullopt with `error` set.
struct MergedRecords {
    SummaryHeader header;
    std::vector<SummaryRow> rows;
};
std::optional<MergedRecords> read_bench_records(const std::vector<std::string>& paths,
                                                std::string* error);

} // namespace kel::host
