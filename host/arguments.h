// The command-line arguments that several commands share, parsed in one place: seeds, tracks,
// the module, counts, fuel, byte sizes, seconds and shards. Each add_*_option registers the
// option on a CLI11 command with a parser that rejects a bad value with one plain message
// (CLI11 prints it and kel exits with status 2).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "host/error.h"
#include "host/instances.h"
#include "host/seed.h"

namespace kel::host {

struct Shard {
    std::uint64_t index = 0;
    std::uint64_t count = 1;
};

// The parsers, also for values that do not come from an option (the Python bindings); each
// refuses a bad value with exit_usage and one plain message, "bad OPTION 'TEXT': why".
Result<Seed> parse_seed_argument(std::string_view option, std::string_view text);
Result<Track> parse_track_argument(std::string_view text);
Result<std::int64_t> parse_fuel_argument(std::string_view option, std::string_view text);
// A whole number from `low` to `high` (no sign, no suffix).
Result<std::uint64_t> parse_count_argument(std::string_view option, std::string_view text,
                                           std::uint64_t low, std::uint64_t high);
// Bytes with an optional suffix K, M or G (powers of 1024), from 1K to 16384G.
Result<std::uint64_t> parse_bytes_argument(std::string_view option, std::string_view text);
// Positive seconds, fractions allowed, at most a year.
Result<double> parse_seconds_argument(std::string_view option, std::string_view text);
Result<Shard> parse_shard_argument(std::string_view text);

// The value of a parsed option, or CLI11's refusal of it (which CLI11 prints; kel exits 2).
template <class T>
T option_value(Result<T> parsed) {
    if (!parsed) throw CLI::ValidationError(parsed.error().message);
    return std::move(*parsed);
}

CLI::Option* add_seed_option(CLI::App& command, std::optional<Seed>& seed,
                             const std::string& description);
CLI::Option* add_track_option(CLI::App& command, std::optional<Track>& track,
                              const std::string& description);
CLI::Option* add_module_option(CLI::App& command, std::string& module);
CLI::Option* add_fuel_option(CLI::App& command, std::int64_t& fuel, const std::string& description);
CLI::Option* add_count_option(CLI::App& command, const std::string& name, std::uint64_t& count,
                              std::uint64_t low, std::uint64_t high,
                              const std::string& description);
// The same for a count that stays unset unless the option is given.
CLI::Option* add_count_option(CLI::App& command, const std::string& name,
                              std::optional<std::uint64_t>& count, std::uint64_t low,
                              std::uint64_t high, const std::string& description);
CLI::Option* add_bytes_option(CLI::App& command, const std::string& name,
                              std::optional<std::uint64_t>& bytes, const std::string& description);
CLI::Option* add_seconds_option(CLI::App& command, const std::string& name,
                                std::optional<double>& seconds, const std::string& description);
CLI::Option* add_shard_option(CLI::App& command, std::optional<Shard>& shard);

} // namespace kel::host
