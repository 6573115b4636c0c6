// The subcommands of kel and their exit statuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <host/io/error.h>
#include <host/io/exit_status.h>
#include <host/io/instances.h>
#include <host/io/seed.h>
#include <host/report/summary.h>
#include <host/report/table_format.h>
#include <host/run/child_result.h>
#include <host/run/executor.h>

namespace kel::host {

// The fuel budget when --fuel is not given.
constexpr std::int64_t default_fuel = 1'000'000'000'000;
// bench's wall-clock limit per call when --timeout is not given.
constexpr double default_bench_timeout = 3600;
// The largest --cpu-timeout: a year of seconds.
constexpr std::uint64_t cpu_timeout_max = 31'536'000;

// Shard `index` of `count` of a run: its nonces are first + index + k * count.
struct Shard {
    std::uint64_t index = 0;
    std::uint64_t count = 1;
};

struct GenerateOptions {
    std::optional<Seed> seed;
    std::optional<Track> track;
    std::optional<std::string> out;
};
int run_generate(const GenerateOptions& options);

struct SolveOptions {
    std::string module;
    std::optional<Seed> seed;
    std::optional<Track> track;
    std::optional<std::string> cnf;
    std::int64_t fuel = default_fuel;
    std::optional<std::string> hyperparameters;
    bool json = false;
    std::optional<double> timeout;
    std::optional<std::uint64_t> max_memory;
    std::optional<std::uint64_t> cpu_timeout; // whole seconds
};
int run_solve(const SolveOptions& options);

struct BenchOptions {
    // Run one after another on the same nonces, in this order; one summary column each when
    // there are several. Never empty (kel's default module when --module is not given).
    std::vector<std::string> modules;
    std::optional<Track> track;
    std::uint64_t nonces = 0;
    std::uint64_t first = 0;
    Seed seed{};            // the base seed
    std::uint64_t jobs = 0; // 0: default_jobs()
    std::int64_t fuel = default_fuel;
    std::optional<std::string> out;
    std::optional<Shard> shard;
    std::optional<std::string> hyperparameters;
    std::optional<double> timeout;
    std::optional<std::uint64_t> max_memory;
    bool resume = false;
    // How the calls run (host/run/executor.h): every call in a child forked from kel
    // (per_call), or from a worker per job that loaded the module once (fork_server) — both
    // give each call a process of its own — or in that worker itself, its module's memory put
    // back after every call (in_process: weaker isolation).
    ExecutorKind workers = ExecutorKind::fork_server;
    bool incomparable_fuel = false; // print the fuel of modules of other provenance, marked
    std::optional<std::uint64_t> cpu_timeout; // whole seconds
    std::vector<std::string> command_line;    // kel's arguments, for the run's metadata
    // The end-of-run summary: text is the table of kel summarize; json, csv and markdown the
    // table of kel summarize --format for the run's records.
    TableFormat format = TableFormat::text;
};
int run_bench(const BenchOptions& options);

int run_summarize(const SummarizeOptions& options);

// The help call of `module` in a child process; an error only when the call cannot be made.
Result<ChildResult> run_help_call(const std::string& module);
// Whether the help call loaded the module and returned; the error says why not, with the exit
// status of `kel module-help`.
Result<void> help_returned(const ChildResult& child);

int run_module_help(const std::string& module);
// `kel module-help --json`: one JSON object with the module's identity and its help text.
int run_module_help_json(const std::string& module);

} // namespace kel::host
