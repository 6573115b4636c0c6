// Every exit status of kel, in one place.
#pragma once

namespace kel::host {

// solve follows the SAT competition: 10 solved, 0 not solved (unknown or out of fuel).
constexpr int exit_solved = 10;
constexpr int exit_not_solved = 0;
constexpr int exit_module_error = 1;    // entry_point returned an error, or a report was wrong
constexpr int exit_usage = 2;           // bad arguments (also a malformed seed or track)
constexpr int exit_input = 3;           // an input that cannot be read, parsed or held; generation
constexpr int exit_module_unusable = 4; // the module cannot be loaded or lacks a name
constexpr int exit_crashed = 5;         // the module crashed the child process
constexpr int exit_host_failure = 6;    // the host itself failed (pipe, fork, writing output)
constexpr int exit_limit = 7;           // solve: the call hit --timeout or --max-memory
constexpr int exit_bench_failures = 8;  // bench: a challenge ended in error, crash or a limit
// A command stopped by SIGINT or SIGTERM exits with 128 + the signal's number.

} // namespace kel::host
