// The outcomes of a call, in one table: the name a record carries, the label of the summary
// table, whether a bench counts it as a failure, and the exit status of kel solve. Adding an
// outcome is one more enumerator and one more row here (and the judging that gives it).
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <host/io/exit_status.h>

namespace kel::host {

// timeout: killed at --timeout; memory_limit: a request of the module would have passed
// --max-memory.
enum class Outcome { solved, unknown, out_of_fuel, error, crashed, timeout, memory_limit };

struct OutcomeInfo {
    Outcome outcome;
    std::string_view name;  // in records: "outcome":"<name>"
    std::string_view label; // the summary table's line
    bool failure;           // counted as a failed challenge by kel bench (exit status 8)
    int exit_status;        // of kel solve (an error may be more precise: see commands.cpp)
};

// In the order of the enumeration and of the summary table.
inline constexpr std::array<OutcomeInfo, 7> outcome_table = {{
    {Outcome::solved, "solved", "solved", false, exit_solved},
    {Outcome::unknown, "unknown", "unknown", false, exit_not_solved},
    {Outcome::out_of_fuel, "out_of_fuel", "out of fuel", false, exit_not_solved},
    {Outcome::error, "error", "errors", true, exit_module_error},
    {Outcome::crashed, "crashed", "crashes", true, exit_crashed},
    {Outcome::timeout, "timeout", "timeouts", true, exit_limit},
    {Outcome::memory_limit, "memory_limit", "memory limit", true, exit_limit},
}};

constexpr const OutcomeInfo& outcome_info(Outcome outcome) {
    return outcome_table[static_cast<std::size_t>(outcome)];
}

inline const char* outcome_name(Outcome outcome) {
    return outcome_info(outcome).name.data(); // each name is a whole literal: NUL-terminated
}

inline std::optional<Outcome> parse_outcome(std::string_view name) {
    for (const OutcomeInfo& info : outcome_table)
        if (info.name == name) return info.outcome;
    return std::nullopt;
}

} // namespace kel::host
