// The summary table of a benchmark: outcome counts, fuel-use percentiles, time. `kel bench`
// prints it for its own run and `kel summarize` for merged JSONL outputs; apart from the
// time lines, the same records always give the same table. `kel summarize` adds what is
// missing when the records do not cover the run. Records of several modules give one column
// per module, side by side.
#pragma once

#include <compare>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <host/records/record.h>
#include <host/run/module_provenance.h>
#include <host/run/solve_record.h>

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

// A labelled line of the table.
struct SummaryNote {
    std::string label;
    std::string value;
};

// The table's lines, each ending in a line feed. `time_line` is its last line, without the
// line feed; `notes` follow the line of the challenge count.
std::string format_summary(const SummaryHeader& header, std::vector<SummaryRow> rows,
                           const std::string& time_line,
                           const std::vector<SummaryNote>& notes = {});

// The module that made a record: the file name (without its folder) and the sha256 of the
// module file, each absent when the record does not name it (records of older runs).
struct ModuleKey {
    std::optional<std::string> file;
    std::optional<std::string> sha256;
    auto operator<=>(const ModuleKey&) const = default;
};
// "libx.so (sha256 0123...)" for messages.
std::string module_text(const ModuleKey& module);

// One column of a side-by-side table: one module's records, and for kel bench the wall time
// of the `timed_calls` it ran (fewer than the rows after --resume); challenges/s is their
// quotient.
struct SummaryColumn {
    ModuleKey module;
    std::vector<SummaryRow> rows;
    std::optional<double> wall_seconds;
    std::uint64_t timed_calls = 0;
    std::optional<ModuleProvenance> provenance; // as the module's note or records name it
};

// The side-by-side table of several modules run on the same challenges, one column each:
// the lines of format_summary per module, and the fuel per solved challenge. `notes` (each
// value naming its module) follow the columns; `time_line` is the last line.
// The fuel lines are printed only when every column's fuel is comparable with the first's
// (fuel_comparable); otherwise one line says why not, or, with `incomparable_fuel_shown`, the
// fuel lines are printed with the cells of the incomparable columns marked '*'.
std::string format_summary_columns(const SummaryHeader& header, std::vector<SummaryColumn> columns,
                                   const std::string& time_line,
                                   const std::vector<SummaryNote>& notes = {},
                                   bool incomparable_fuel_shown = false);

// The option of kel bench and kel summarize that prints incomparable fuel anyway.
inline constexpr const char* incomparable_fuel_option = "--incomparable-fuel";

// No line of a records file is held beyond this many bytes.
constexpr std::size_t record_line_max = std::size_t{256} << 20;

// The records of one module, told by the records' "module_file" and "module_sha256".
struct ModuleRecords {
    ModuleKey module;
    // The first record's "module_provenance".
    std::optional<ModuleProvenance> provenance;
    std::vector<SummaryRow> rows;            // in the order read
    std::vector<std::uint64_t> shards_named; // the K of every shard that a record names
};

// The metadata record that a file begins with (files of older runs, and sweeps, have none).
struct FileMetadata {
    std::string path;
    RunMetadata metadata;
};

// The JSONL files of `kel bench --out` (plain or compressed), merged and grouped by module: on
// a problem (an unreadable line, a nonce seen twice for one module, records of different
// tracks, seeds or budgets, a metadata record that is not the first line of its file, a row
// that its file's metadata does not describe, files whose metadata names one module with other
// settings of the calls) returns nullopt with `error` set to "FILE:LINE: reason". A last line
// without its line feed that is not a whole record (a run cut short, a full disk) is not an
// error: it is left out and named in `warnings`; so are files made by different kels.
struct MergedRecords {
    SummaryHeader header;
    std::deque<FileMetadata> metadata;  // of the files that have one, in the order read
    std::vector<ModuleRecords> modules; // in the order first seen
    std::vector<std::size_t> order;     // the index in `modules` of every record, as read
    std::vector<std::string> warnings;
    std::uint64_t incomplete_lines = 0;
    // From the records' optional "shard" members ("K/N", as given to kel bench --shard).
    std::optional<std::uint64_t> shard_count;
};
// An error (status exit_input) says the file and line of the first record that cannot be read
// or does not belong with the others.
Result<MergedRecords> read_bench_records(const std::vector<std::string>& paths);

// The files to read: each path that is a folder stands for its *.jsonl files, plain or
// compressed (*.jsonl.gz, .xz, .zst, .bz2, .lzma), in name order.
// A folder's *.jsonl.partial files (the output of a run still going or cut short) are not
// read; each is named in `warnings`. A folder that cannot be listed or holds no *.jsonl file is
// an error (status exit_input).
Result<std::vector<std::string>> expand_record_paths(const std::vector<std::string>& paths,
                                                     std::vector<std::string>& warnings);

// The most shards a run may be split into, as summarize counts them.
constexpr std::uint64_t shards_max = 1'000'000;

// What the run covered: its first nonce and nonce count (each taken from the records when not
// given) and its shard count (none when not given and no record names one).
struct RunPlan {
    std::optional<std::uint64_t> first;
    std::optional<std::uint64_t> nonces;
    std::optional<std::uint64_t> shards;
};

// What is missing from `merged` for the run `plan` describes: notes for the table (none when
// nothing is missing and no shard count is known) and whether anything is missing at all.
// A shard is named by the records' "shard" members when they have them, otherwise by the
// nonce: shard K of N holds the nonces whose position (nonce - first) modulo N is K.
struct Completeness {
    std::vector<SummaryNote> notes;
    bool complete = true;
    std::string summary; // one line naming what is missing, for messages
};
// kel summarize: the files or folders, the run they should cover, and whether a gap fails.
struct SummarizeOptions {
    std::vector<std::string> paths;
    RunPlan plan;
    bool complete = false; // anything missing is exit status 3 (otherwise it is only reported)
    bool incomparable_fuel = false; // print the fuel of modules of other provenance, marked
};

// What is missing from one module's records; `incomplete_lines` are the lines cut short. A plan
// that passes the last nonce or disagrees with the records' shards is an error (exit_input).
Result<Completeness> check_completeness(const ModuleRecords& records,
                                        std::optional<std::uint64_t> shard_count,
                                        std::uint64_t incomplete_lines, const RunPlan& plan);
// The note and the message part of `incomplete_lines` lines cut short.
SummaryNote cut_short_note(std::uint64_t incomplete_lines);
std::string cut_short_text(std::uint64_t incomplete_lines);

} // namespace kel::host
