/*
 * Turns what was observed of a finished child process into one record with an outcome, an error
 * text and the metering readings. The causes are tested in a fixed order and the first match
 * decides, so a more specific cause must stay ahead of the general ones: a child that ran out of
 * time or memory often also died by a signal. Reports are checked both after a normal return and
 * after a fuel stop, and assignment text is stored only for a solved call.
 */
#include "host/solve_record.h"

#include <charconv>
#include <csignal>
#include <cstring>

#include <fmt/format.h>

#include "host/formula.h"
#include "kel/module.h"

namespace kel::host {

std::optional<std::uint64_t> parse_stop_line(const std::string& out) {
    constexpr std::string_view prefix = KEL_FUEL_STOP_LINE_PREFIX;
    // The search runs from the end, so the last stop line counts. If that one is malformed, an
    // earlier one is not tried.
    std::size_t at = out.rfind(prefix);
    if (at == std::string::npos) return std::nullopt;
    const char* first = out.data() + at + prefix.size();
    const char* last = out.data() + out.size();
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(first, last, value);
    // The number must have at least one digit, fit in 64 bits and be followed directly by a line
    // feed. "42" at the very end of the output is refused as possibly cut short; testing end ==
    // last first also keeps *end inside the text.
    if (ec != std::errc{} || end == first || end == last || *end != '\n') return std::nullopt;
    return value;
}

namespace {

std::string as_text(std::string_view assignment) {
    std::string text;
    text.reserve(assignment.size());
    // Zero becomes '0' and any other byte '1', so the bytes 0, 1, 1 give "011".
    for (char v : assignment)
        text.push_back(v == 0 ? '0' : '1');
    return text;
}

// Why the reports break the call's contract (the first one all-false, at most one more, which
// must satisfy the formula), or nullopt.
std::optional<std::string> check_reports(const ChildResult& child, const kel_challenge& challenge) {
    if (child.reports > 2)
        return fmt::format("the module made {} reports; at most 2 are allowed", child.reports);
    if (!child.first_reports.empty() && child.first_reports[0].length != challenge.num_variables)
        return fmt::format("the first report has {} entries for {} variables",
                           child.first_reports[0].length, challenge.num_variables);
    if (child.first_reports.size() == 2) {
        const Report& second = child.first_reports[1];
        // The length is compared first, so check_assignment is not asked about a report whose
        // stated length does not fit the formula.
        std::optional<std::string> problem =
            second.length != challenge.num_variables
                ? fmt::format("the assignment has {} entries for {} variables", second.length,
                              challenge.num_variables)
                : check_assignment(challenge, std::span(reinterpret_cast<const std::uint8_t*>(
                                                            second.bytes.data()),
                                                        second.bytes.size()));
        if (problem) return fmt::format("the reported solution is wrong: {}", *problem);
    }
    return std::nullopt;
}

std::string describe_end(const ChildResult& child) {
    // SIGKILL gets its own text because the signal alone does not tell who sent it; the memory
    // explanation is offered as a possibility only.
    if (!child.exited && child.signal == SIGKILL)
        return fmt::format("the child process was killed by signal {} ({}); it may have been "
                           "killed for memory (the kernel's out-of-memory killer sends it)",
                           child.signal, strsignal(child.signal));
    if (!child.exited)
        return fmt::format("the child process was killed by signal {} ({})", child.signal,
                           strsignal(child.signal));
    return fmt::format("the child process exited with status {} before the call returned",
                       child.exit_status);
}

} // namespace

// The fields filled before the first test are kept by every outcome, so a timeout or a crash still
// carries its time, resources and any metering.
SolveRecord judge(const ChildResult& child, const kel_challenge& formula,
                  std::int64_t fuel_budget) {
    SolveRecord r;
    r.reports = child.reports;
    r.fuel_budget = fuel_budget;
    r.seconds = child.seconds;
    r.resources = child.resources;
    if (child.metering) {
        const Metering& m = *child.metering;
        r.fuel_remaining = m.fuel_remaining;
        // Used fuel is derived, not reported: a budget of 1000 with 250 remaining gives 750.
        // Without metering both fields stay empty, which differs from a use of 0.
        r.fuel_used = fuel_budget - m.fuel_remaining;
        r.signature = m.signature;
        r.memory = MemoryReading{m.total_memory, m.current_memory, m.peak_memory};
    }

    if (child.load_error) {
        r.outcome = Outcome::error;
        r.error = *child.load_error;
        r.module_unusable = true;
        return r;
    }
    if (child.timed_out) {
        r.outcome = Outcome::timeout;
        r.error = fmt::format("the call did not end within its time ({:.3f} s)", child.seconds);
        return r;
    }
    // The message reads child.resources, so whoever sets cpu_timed_out must have filled them in.
    if (child.cpu_timed_out) {
        r.outcome = Outcome::timeout;
        r.error = fmt::format("the call used up its CPU time ({:.3f} s of user and system time)",
                              child.resources->user_seconds + child.resources->system_seconds);
        return r;
    }
    if (child.host_failure) {
        r.outcome = Outcome::error;
        r.host_failure = true;
        r.error =
            fmt::format("kel failed in the child process, not the module: {}", *child.host_failure);
        return r;
    }
    // A request over the limit and one the heap refused arrive in the same field. The limit is
    // tested first, or it would be recorded as a plain error.
    if (child.allocation_failure && child.allocation_failure->over_limit) {
        r.outcome = Outcome::memory_limit;
        r.error = fmt::format("the module's request for {} bytes would pass the memory limit",
                              child.allocation_failure->size);
        return r;
    }
    if (child.allocation_failure) {
        r.outcome = Outcome::error;
        r.error = fmt::format("the module's request for {} bytes aligned to {} failed",
                              child.allocation_failure->size, child.allocation_failure->alignment);
        return r;
    }
    if (child.garbled) {
        r.outcome = Outcome::crashed;
        r.error = "the child process sent an unreadable result";
        return r;
    }
    // All three are needed: a child whose call returned but which then died or exited with another
    // status is judged further down by how it ended.
    if (child.returned && child.exited && child.exit_status == 0) {
        // A broken report outranks the module's own error message, and that error in turn outranks
        // a correct assignment.
        if (std::optional<std::string> problem = check_reports(child, formula)) {
            r.outcome = Outcome::error;
            r.error = *problem;
        } else if (child.module_error) {
            r.outcome = Outcome::error;
            r.error = *child.module_error;
        } else if (child.first_reports.size() == 2) {
            r.outcome = Outcome::solved;
            r.assignment = as_text(child.first_reports[1].bytes);
        } else {
            // At most one report and no error: the module ended normally without offering a
            // solution.
            r.outcome = Outcome::unknown;
        }
        return r;
    }
    // The status alone does not prove a fuel stop, since a module could exit with the same number;
    // the line in the output must confirm it.
    if (child.exited && child.exit_status == KEL_FUEL_STOP_STATUS) {
        if (std::optional<std::uint64_t> signature = parse_stop_line(child.out)) {
            r.outcome = Outcome::out_of_fuel;
            // Replaces any signature taken from the metering above.
            r.signature = *signature;
            // Reports made before the stop are still checked: a wrong one is an error.
            if (std::optional<std::string> problem = check_reports(child, formula)) {
                r.outcome = Outcome::error;
                r.error = *problem;
            }
            return r;
        }
        r.outcome = Outcome::crashed;
        r.error = fmt::format("the child process exited with status {} without the "
                              "'Runtime signature' line",
                              KEL_FUEL_STOP_STATUS);
        return r;
    }
    r.outcome = Outcome::crashed;
    r.error = describe_end(child);
    return r;
}

bool stopped_from_outside(const ChildResult& child) {
    // A child that caught the signal and exited by itself does not match, whatever its status.
    return !child.exited && (child.signal == SIGINT || child.signal == SIGTERM);
}

} // namespace kel::host
