// What one solve call came to: the outcome, the checked assignment, the metering readings.
// `kel solve` prints it, `kel bench` writes one per nonce, `kel summarize` reads them back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/child_result.h"
#include "host/outcome.h"
#include "kel/module.h"

namespace kel::host {

struct MemoryReading {
    std::int64_t total = 0;
    std::int64_t current = 0;
    std::int64_t peak = 0;
};

struct SolveRecord {
    Outcome outcome = Outcome::error;
    std::uint64_t reports = 0;
    std::optional<std::string> assignment; // the second report as 0/1 text, once checked
    std::int64_t fuel_budget = 0;
    std::optional<std::int64_t> fuel_used;
    std::optional<std::int64_t> fuel_remaining;
    std::optional<std::uint64_t> signature;
    std::optional<MemoryReading> memory;
    // The module's own message when entry_point returned an error; otherwise what the host
    // found wrong (a module that does not load, an assignment that does not satisfy, a crash).
    std::optional<std::string> error;
    bool module_unusable = false; // the module could not be loaded or lacks a name
    bool host_failure = false;    // kel's own side of the child failed, not the module
    double seconds = 0;
    std::optional<ResourceUse> resources; // what the kernel counted for the call's process
};

// The signature of the last fuel-stop line in `out`, if there is one.
std::optional<std::uint64_t> parse_stop_line(const std::string& out);

// A child ended by SIGINT or SIGTERM, the signals with which a user or a scheduler stops a
// run. A scheduler stopping a job signals every process of it, the children often before kel:
// such a call did not end by itself and is judged by no one; the run stops instead.
bool stopped_from_outside(const ChildResult& child);

// Judges a finished child: checks every report against `challenge` (an assignment that does
// not satisfy it is an error, never a solution), reads the stop line, and names the outcome.
SolveRecord judge(const ChildResult& child, const kel_challenge& challenge,
                  std::int64_t fuel_budget);

} // namespace kel::host
