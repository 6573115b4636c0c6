// What `kel verify` reads: records that kel wrote (one JSON object per line, from
// `kel bench --out` or `kel solve --json`) and the SAT competition's solution format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/solve_record.h"

namespace kel::host {

// One JSON record as written. Members that kel writes as null, or that an older kel did not
// write (module_sha256), are nullopt.
struct ClaimedRecord {
    std::optional<std::uint64_t> nonce;   // bench rows
    std::optional<std::string> base_seed; // bench rows
    std::string seed;
    std::optional<std::string> track;
    std::optional<std::string> cnf;
    std::optional<std::string> module_sha256;
    std::int64_t fuel_budget = 0;
    std::uint64_t reports = 0;
    bool solved = false;
    std::string outcome;
    std::optional<std::string> assignment; // 0/1 text, one entry per variable
    std::optional<std::int64_t> fuel_used;
    std::optional<std::int64_t> fuel_remaining;
    std::optional<std::uint64_t> signature;
    std::optional<MemoryReading> memory;
};

// Parses one line; on a problem (not JSON, a member missing or of the wrong type) returns
// nullopt with `reason` set.
std::optional<ClaimedRecord> parse_claimed_record(std::string_view line, std::string* reason);

// A solver's output in the SAT competition's format: "c" comments, one "s" line, and for
// SATISFIABLE the "v" lines, whose literals end with 0.
struct CompetitionClaim {
    enum class Answer { satisfiable, unsatisfiable, unknown };
    Answer answer = Answer::unknown;
    std::vector<std::int64_t> literals; // without the closing 0
};

// On malformed text returns nullopt with `error` set to "NAME:LINE: reason".
std::optional<CompetitionClaim> parse_competition_output(std::string_view text,
                                                         std::string_view name, std::string* error);

} // namespace kel::host
