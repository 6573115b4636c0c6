// What a finished child process of a call left behind, as the parent read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kel::host {

// The five metering globals as the child read them.
struct Metering {
    std::int64_t fuel_remaining = 0;
    std::uint64_t signature = 0;
    std::int64_t total_memory = 0;
    std::int64_t current_memory = 0;
    std::int64_t peak_memory = 0;
};

struct AllocationFailure {
    std::uint64_t size = 0;
    std::uint64_t alignment = 0;
    bool over_limit = false; // refused by --max-memory, not by the machine
};

// One save_solution call. Its bytes are kept only for the second report (the solution) when
// it is no longer than the formula has variables (a longer one breaks the contract whatever it
// holds); of the first, the all-false report, only the length is checked.
struct Report {
    std::uint64_t length = 0;
    std::string bytes; // one per variable (0 or 1 when valid); empty unless kept
};

// What the kernel counted for the process of a call (wait4): CPU seconds in user and in system
// mode, and the peak resident set in bytes. A call made in-process (kel bench --workers
// in-process) has no process of its own: its CPU seconds are the worker thread's during the
// call (getrusage RUSAGE_THREAD), and its peak resident set is unknown (the worker's peak
// covers all of its calls).
struct ResourceUse {
    double user_seconds = 0;
    double system_seconds = 0;
    std::optional<std::uint64_t> max_rss_bytes;
};

struct ChildResult {
    bool exited = false;        // ended through exit; otherwise killed by `signal`
    int exit_status = -1;       // with exited
    int signal = 0;             // without exited
    bool timed_out = false;     // killed by kel when its time was up
    bool cpu_timed_out = false; // killed by the kernel at its CPU limit (RLIMIT_CPU)
    // The last bytes of the child's standard output and error (kept_output_bytes; of a help
    // call the first kept_help_bytes), and how many more were written and dropped.
    std::string out;
    std::string err;
    std::uint64_t out_dropped = 0, err_dropped = 0;
    bool call_began = false;               // the module was called: what follows is its doing
    int signalled_itself = 0;              // the signal the module sent its own process, or 0
    std::optional<std::string> threw;      // the exception that left the module's call
    std::optional<std::string> bad_report; // why a report could not be read

    std::optional<std::string> load_error; // the module could not be loaded
    std::optional<AllocationFailure> allocation_failure;
    // kel's own side of the child failed (not the module): what failed.
    std::optional<std::string> host_failure;
    bool returned = false;                   // the call (entry_point or help) returned
    std::optional<std::string> module_error; // the message of the error entry_point returned
    std::uint64_t reports = 0;               // save_solution calls
    std::vector<Report> first_reports;       // the first two
    // After the call returned, or as the process ended inside the call (a fuel stop).
    std::optional<Metering> metering;
    bool garbled = false; // the child's messages could not be read
    double seconds = 0;   // from fork to the end of the child
    std::optional<ResourceUse> resources;
};

} // namespace kel::host
