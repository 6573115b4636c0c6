// The one record of a call: a row of `kel bench --out`, a line of `kel solve --json`. It is
// written by record_json and read back by read_record, and nowhere else: bench (and its
// --resume), summarize, verify and the Python package all go through these two.
//
// Its members, in the order written, are listed once, in visit_members (record.cpp): adding a
// member is one field here and one line there.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <host/io/error.h>
#include <host/run/module_provenance.h>
#include <host/run/solve_record.h>

namespace kel::host {

// Seconds that were measured (CPU time), written to the microsecond as "seconds" is.
struct MeasuredSeconds {
    double value = 0;
    bool operator==(const MeasuredSeconds&) const = default;
};

struct Record {
    // What the call was made on. nonce, base_seed and module_file: bench rows only.
    std::optional<std::uint64_t> nonce;
    std::optional<std::string> base_seed;
    std::optional<std::string> module_file; // without its folder
    std::string seed;                       // hex
    std::optional<std::string> track;       // generated challenges
    std::optional<std::string> cnf;         // the DIMACS file, for solve --cnf
    std::optional<std::string> module_sha256;
    // How the module was compiled and metered (its provenance note); null without one.
    std::optional<ProvenanceMembers> module_provenance;
    // What came of it.
    std::int64_t fuel_budget = 0;
    std::uint64_t reports = 0;
    bool solved = false;
    std::optional<std::string> assignment; // 0/1 text, one entry per variable
    std::optional<std::int64_t> fuel_used;
    std::optional<std::int64_t> fuel_remaining;
    std::optional<std::uint64_t> signature;
    std::optional<MemoryReading> memory;
    Outcome outcome = Outcome::error;
    std::optional<std::string> error;
    double seconds = 0;
    // The limits the call ran under, which a replay gives it again (absent in older rows).
    std::optional<double> timeout; // seconds
    std::optional<std::uint64_t> max_memory;
    std::optional<std::string> hyperparameters;
    // "K/N" when a scheduler's script adds it; kel bench does not write it.
    std::optional<std::string> shard;
    // The CPU-time limit of the call in whole seconds (absent in older rows).
    std::optional<std::uint64_t> cpu_timeout;
    // What the kernel counted for the call's process (host/child_result.h, ResourceUse): null
    // when unknown (no process was started; in-process calls have no max_rss_bytes).
    std::optional<MeasuredSeconds> cpu_user_seconds;
    std::optional<MeasuredSeconds> cpu_system_seconds;
    std::optional<std::uint64_t> max_rss_bytes;
    // Whether the formula passes the solver's literal-balance filter: written by the Python
    // package's sweep, not by kel.
    std::optional<bool> passes_filter;
    // Whether the challenge is satisfiable, as a complete solver labelled it (the Python
    // package's `kel label`); null when it could not tell.
    std::optional<bool> satisfiable;
};

// The limits and hyperparameters of a call, as a record carries them.
struct RecordLimits {
    std::optional<double> timeout;
    std::optional<std::uint64_t> max_memory;
    std::optional<std::string> hyperparameters;
    std::optional<std::uint64_t> cpu_timeout;
};

// What a call was run on, for its record.
struct RecordSource {
    std::optional<std::uint64_t> nonce;
    std::optional<std::string> base_seed;
    std::optional<std::string> module_file;
    std::string seed;
    std::optional<std::string> track;
    std::optional<std::string> cnf;
    std::optional<std::string> module_sha256;
    std::optional<ProvenanceMembers> module_provenance;
};

// The record of a judged call.
Record record_of(const RecordSource& source, const SolveRecord& judged, const RecordLimits& limits);

// One line of JSON without a line feed.
std::string record_json(const Record& record);

// Records nest at most this deep (the record object is level 1); deeper lines are rejected
// before they are built.
constexpr unsigned record_depth_max = 4;

// Reads one line of a call's record. Refuses (exit status 3, the reason as message) the run's
// metadata line, text that is not JSON, nests deeper than record_depth_max, is not an object,
// names a member twice, lacks seed,
// fuel_budget, reports, solved, outcome or seconds, or has a member of the wrong type or an
// unknown outcome. Members it does not know are allowed; members written as null, and members
// that older rows lack, are nullopt.
Result<Record> read_record(std::string_view line);

// --- the run's metadata ----------------------------------------------------------------------
//
// The first line of every results file of kel bench --out: {"record":"metadata", ...}, what
// made the run and what it was asked, written by metadata_json and read by read_result_line.
// Its members are listed once, in visit_metadata (record.cpp); docs/using-kel.md describes each.

// A module of the run, in the order the run took them.
struct ModuleMetadata {
    std::string file;                  // without its folder
    std::optional<std::string> sha256; // null when the file could not be read
    // Its provenance note's members, as rows carry them ("id" first); null without a note.
    std::optional<ProvenanceMembers> provenance;
    bool operator==(const ModuleMetadata&) const = default;
};

struct RunMetadata {
    std::uint64_t format = 1; // of this record; a reader refuses a newer one
    std::string kel_version;  // the project's version
    std::string kel_commit;   // the git commit kel was built from ("-dirty" when changed)
    std::string date;         // of the run's start, UTC, ISO 8601
    std::string host;         // gethostname
    std::string cpu_model;    // /proc/cpuinfo's "model name"
    std::string kernel;       // uname: system, release, version, machine
    std::vector<std::string> command_line; // kel's arguments, the program's name first
    // What the run was asked: every setting that its rows' challenges and limits follow.
    std::string track;
    std::string base_seed;
    std::int64_t fuel_budget = 0;
    std::uint64_t first = 0;
    std::uint64_t nonces = 0;
    std::optional<std::string> shard; // "K/N", or nullopt for the whole run
    std::optional<std::string> hyperparameters;
    std::optional<double> timeout; // seconds, as every call got it
    std::optional<std::uint64_t> cpu_timeout;
    std::optional<std::uint64_t> max_memory; // as given (null: the machine's share)
    std::uint64_t jobs = 0;
    std::string workers; // fork-server, per-call or in-process
    std::vector<ModuleMetadata> modules;
};

// One line of JSON without a line feed.
std::string metadata_json(const RunMetadata& metadata);

// A line of a results file: the run's metadata or a call's record.
using ResultLine = std::variant<Record, RunMetadata>;

// Reads one line of a results file, with the refusals of read_record; a line whose "record"
// member is "metadata" is the run's metadata, which must have every member that metadata_json
// writes (a newer format is refused). Any other "record" member is refused.
Result<ResultLine> read_result_line(std::string_view line);

// The members of the metadata that change what a run's rows hold and differ between `a` and
// `b`, by name (empty when they agree). The place, time and way of the run (date, host, CPU,
// kernel, command line, jobs, workers) are not among them, nor are the modules' provenance
// notes (a module's sha256 stands for its whole file).
std::vector<std::string> metadata_differences(const RunMetadata& a, const RunMetadata& b);

// Why `record` is not a call of the run that `metadata` describes (another track, base seed,
// budget, limits or hyperparameters, or a module it does not name), as an Error (exit_input).
Result<void> record_against_metadata(const Record& record, const RunMetadata& metadata);

// A member's value for a caller that walks the record (the Python bindings).
using MemberValue =
    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string,
                 MemoryReading, ProvenanceMembers>; // MeasuredSeconds as double
// Calls `each` for every member that record_json writes, in its order; a member written as
// null is monostate.
void for_each_member(const Record& record,
                     const std::function<void(std::string_view, const MemberValue&)>& each);

} // namespace kel::host
