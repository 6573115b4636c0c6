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
#include <variant>

#include "host/error.h"
#include "host/solve_record.h"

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
};

// The record of a judged call.
Record record_of(const RecordSource& source, const SolveRecord& judged, const RecordLimits& limits);

// One line of JSON without a line feed.
std::string record_json(const Record& record);

// Records nest at most this deep (the record object is level 1); deeper lines are rejected
// before they are built.
constexpr unsigned record_depth_max = 4;

// Reads one line. Refuses (exit status 3, the reason as message) text that is not JSON, nests
// deeper than record_depth_max, is not an object, names a member twice, lacks seed,
// fuel_budget, reports, solved, outcome or seconds, or has a member of the wrong type or an
// unknown outcome. Members it does not know are allowed; members written as null, and members
// that older rows lack, are nullopt.
Result<Record> read_record(std::string_view line);

// A member's value for a caller that walks the record (the Python bindings).
using MemberValue = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double,
                                 std::string, MemoryReading>; // MeasuredSeconds as double
// Calls `each` for every member in the order written; absent members are monostate.
void for_each_member(const Record& record,
                     const std::function<void(std::string_view, const MemberValue&)>& each);

} // namespace kel::host
