// Runs read for comparison: each path (a JSONL file of kel bench --out, or a folder of them) is
// one run; a file of several modules side by side gives one run per module. Every reader of
// rows for kel compare and kel report goes through read_runs, and every "is fuel comparable"
// question through fuel_comparability.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <host/io/error.h>
#include <host/report/summary.h>

namespace kel::host {

struct Run {
    std::string source; // the path it was read from
    std::string label;  // a short name for tables and charts, unique among the runs read
    ModuleKey module;   // the module that made its records
    std::optional<ModuleProvenance> provenance; // as its records name it
    SummaryHeader header;                       // track, base seed, fuel budget
    std::vector<SummaryRow> rows;               // sorted by nonce, each nonce once
    std::vector<std::string> warnings;
};

// The runs of `paths`, in order; an error "FILE:LINE: reason" (status exit_input) on the first
// problem of the reader. Each path is one run, split by track (a sweep's file holds many) and
// by module; with `merged` all paths together are one (as the shards of one run), split the
// same way.
Result<std::vector<Run>> read_runs(const std::vector<std::string>& paths, bool merged = false);

// The labels that read_runs gives the runs of merged paths (one run per module of one track):
// the track in short ("n=50,p=4200"), and the module file after it when there are several,
// each made unique by its position.
void label_merged_runs(std::vector<Run>& runs);

// Whether the fuel of two runs' calls measures the same work, so that fuel ratios mean
// something: `reason` says why not (or why so).
struct FuelVerdict {
    bool comparable = false;
    std::string reason;
};
FuelVerdict fuel_comparability(const Run& a, const Run& b);

// "libx.so (sha256 0123456789abcdef)" when the label does not already say it.
std::string run_text(const Run& run);

} // namespace kel::host
