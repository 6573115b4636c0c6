/*
 * Turns option text into checked values and registers the CLI11 options that use these parsers. A
 * parser returns either the value or an error built by reject(), so refusals share one wording.
 * The add functions wrap a parser in a callback that CLI11 runs while parsing the command line;
 * option_value() there stores the value or throws CLI11's validation error. The callbacks write
 * through references to the caller's variables, which must therefore outlive the parse.
 */
#include "host/arguments.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "challenges/satisfiability/track_text.h"
#include "host/exit_status.h"
#include "host/module_loader.h"
#include "host/quote.h"

namespace kel::host {
namespace {

namespace sat = challenges::satisfiability;

tl::unexpected<Error> reject(std::string_view option, std::string_view text, std::string_view why) {
    return fail(exit_usage, "bad {} {}: {}", option, quote_for_message(text), why);
}

// The whole of `text` as an unsigned decimal number, or nullopt (a sign is never accepted).
std::optional<std::uint64_t> whole_number(std::string_view text) {
    std::uint64_t value = 0;
    // Demanding a leading digit refuses empty text, signs and leading spaces before from_chars
    // runs.
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // ec catches a number above 64 bits; the end test catches trailing text, as in "12x", where
    // from_chars stops at the x.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

} // namespace

Result<Seed> parse_seed_argument(std::string_view option, std::string_view text) {
    std::optional<Seed> seed = parse_seed(text);
    if (!seed) return reject(option, text, "expected 64 hex digits (32 bytes, byte 0 first)");
    return *seed;
}

Result<Track> parse_track_argument(std::string_view text) {
    std::string error;
    // The track parser fills `error` on failure, and that text becomes the reason in the message.
    std::optional<Track> track = sat::parse_track_to_generate(std::string(text), &error);
    if (!track) return reject("--track", text, error);
    return *track;
}

Result<std::int64_t> parse_fuel_argument(std::string_view option, std::string_view text) {
    // The upper bound INT64_MAX makes the cast to a signed value lossless.
    return parse_count_argument(option, text, 1, INT64_MAX).map([](std::uint64_t fuel) {
        return static_cast<std::int64_t>(fuel);
    });
}

Result<std::uint64_t> parse_count_argument(std::string_view option, std::string_view text,
                                           std::uint64_t low, std::uint64_t high) {
    std::optional<std::uint64_t> value = whole_number(text);
    // Both bounds are inclusive, and the message names them as the caller gave them.
    std::string range = fmt::format("expected a whole number from {} to {}", low, high);
    if (!value && all_digits(text)) return reject(option, text, range); // too large for 64 bits
    if (!value) return reject(option, text, range);
    if (*value < low || *value > high) return reject(option, text, range);
    return *value;
}

// Splits off the suffix as a shift, then reads the rest as a whole number: "4M" gives 4 with shift
// 20, so 4 << 20 = 4194304 bytes.
Result<std::uint64_t> parse_bytes_argument(std::string_view option, std::string_view text) {
    constexpr std::uint64_t kib = 1u << 10;
    const std::string expected = "expected bytes, with an optional suffix K, M or G (powers of "
                                 "1024), from 1K to 16384G";
    std::string_view digits = text;
    int shift = 0;
    if (!digits.empty()) {
        switch (digits.back()) {
        case 'K':
        case 'k':
            shift = 10;
            break;
        case 'M':
        case 'm':
            shift = 20;
            break;
        case 'G':
        case 'g':
            shift = 30;
            break;
        default:
            break;
        }
        // Only a known suffix is removed. "10T" keeps its T and fails as a number, and a bare "K"
        // leaves empty text, which fails too.
        if (shift != 0) digits.remove_suffix(1);
    }
    std::optional<std::uint64_t> value = whole_number(digits);
    constexpr std::uint64_t most = std::uint64_t{16384} << 30;
    // Comparing with the limit shifted down, before the value is shifted up, keeps the shift below
    // from overflowing: with G the largest value let through is 16384.
    if (!value || *value > (most >> shift)) return reject(option, text, expected);
    std::uint64_t bytes = *value << shift;
    // The lower bound applies to the final byte count, so "1K" and "1024" pass while "512" and
    // "0G" are refused.
    if (bytes < kib) return reject(option, text, expected);
    return bytes;
}

Result<double> parse_seconds_argument(std::string_view option, std::string_view text) {
    double seconds = 0;
    // from_chars reads fractions and exponents such as "1.5" or "1e3", whatever the locale, but
    // also "inf" and "nan".
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    constexpr double year = 365.0 * 24 * 3600;
    // isfinite is needed for NaN, since both range comparisons are false for it and would let it
    // through.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() ||
        !std::isfinite(seconds) || seconds <= 0 || seconds > year)
        return reject(option, text, "expected seconds above 0 and at most a year (31536000)");
    return seconds;
}

// Splits at the first slash, so "2/4" gives index 2 of 4. In "1/2/3" the second part is "2/3",
// which is no whole number and is refused.
Result<Shard> parse_shard_argument(std::string_view text) {
    std::size_t slash = text.find('/');
    std::optional<std::uint64_t> index, count;
    if (slash != std::string_view::npos) {
        index = whole_number(text.substr(0, slash));
        count = whole_number(text.substr(slash + 1));
    }
    // Without a slash both values stay unset and are refused here. An index below the count means
    // that the N shards together cover each position exactly once.
    if (!index || !count || *count == 0 || *index >= *count)
        return reject("--shard", text, "expected K/N with 0 <= K < N");
    return Shard{*index, *count};
}

// The callback runs only when the option is given, so `seed` otherwise keeps what the caller put
// there.
CLI::Option* add_seed_option(CLI::App& command, std::optional<Seed>& seed,
                             const std::string& description) {
    return command
        .add_option_function<std::string>(
            "--seed",
            [&seed](const std::string& text) {
                seed = option_value(parse_seed_argument("--seed", text));
            },
            description)
        ->type_name("HEX");
}

CLI::Option* add_track_option(CLI::App& command, std::optional<Track>& track,
                              const std::string& description) {
    return command
        .add_option_function<std::string>(
            "--track",
            [&track](const std::string& text) { track = option_value(parse_track_argument(text)); },
            description)
        ->type_name("TRACK");
}

CLI::Option* add_module_option(CLI::App& command, std::string& module) {
    // The default overwrites whatever the caller had in `module`, and it must be set before
    // capture_default_str() reads the variable for the help text.
    module = default_module_path();
    return command.add_option("--module", module, "the solver module")
        ->capture_default_str()
        ->type_name("FILE");
}

// The default shown in the help is the value `fuel` holds at registration, so the caller must set
// it before this call.
CLI::Option* add_fuel_option(CLI::App& command, std::int64_t& fuel,
                             const std::string& description) {
    return command
        .add_option_function<std::string>(
            "--fuel",
            [&fuel](const std::string& text) {
                fuel = option_value(parse_fuel_argument("--fuel", text));
            },
            description)
        ->default_str(fmt::format("{}", fuel))
        ->type_name("N");
}

CLI::Option* add_count_option(CLI::App& command, const std::string& name, std::uint64_t& count,
                              std::uint64_t low, std::uint64_t high,
                              const std::string& description) {
    return command
        .add_option_function<std::string>(
            name,
            [&count, name, low, high](const std::string& text) {
                count = option_value(parse_count_argument(name, text, low, high));
            },
            description)
        ->type_name("N");
}

CLI::Option* add_count_option(CLI::App& command, const std::string& name,
                              std::optional<std::uint64_t>& count, std::uint64_t low,
                              std::uint64_t high, const std::string& description) {
    return command
        .add_option_function<std::string>(
            name,
            [&count, name, low, high](const std::string& text) {
                count = option_value(parse_count_argument(name, text, low, high));
            },
            description)
        ->type_name("N");
}

CLI::Option* add_bytes_option(CLI::App& command, const std::string& name,
                              std::optional<std::uint64_t>& bytes, const std::string& description) {
    return command
        .add_option_function<std::string>(
            name,
            [&bytes, name](const std::string& text) {
                bytes = option_value(parse_bytes_argument(name, text));
            },
            description)
        ->type_name("BYTES");
}

CLI::Option* add_seconds_option(CLI::App& command, const std::string& name,
                                std::optional<double>& seconds, const std::string& description) {
    return command
        .add_option_function<std::string>(
            name,
            [&seconds, name](const std::string& text) {
                seconds = option_value(parse_seconds_argument(name, text));
            },
            description)
        ->type_name("SECONDS");
}

CLI::Option* add_shard_option(CLI::App& command, std::optional<Shard>& shard) {
    return command
        .add_option_function<std::string>(
            "--shard",
            [&shard](const std::string& text) { shard = option_value(parse_shard_argument(text)); },
            "K/N: run only the nonces whose position (nonce - first) modulo N is K")
        ->type_name("K/N");
}

} // namespace kel::host
