/*
 * Reads JSONL benchmark records back into rows and formats rows as the summary table. Reading is
 * strict: the first bad line, repeated nonce or differing run setting ends it, with the place
 * named in the error and no rows returned. Formatting sorts its own copy of the rows, so the order
 * in which records were read does not change the counts or percentiles.
 */
#include "host/summary.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

namespace kel::host {
namespace {

// Nearest rank: the smallest value with at least `permille` thousandths of the values at or
// below it.
std::int64_t percentile(const std::vector<std::int64_t>& sorted, std::uint64_t permille) {
    // Adding 999 rounds the division up. For 10 values the median has rank (5000 + 999) / 1000 =
    // 5, the fifth smallest, and p95 has rank (9500 + 999) / 1000 = 10, the largest. The values
    // must be sorted and there must be at least one.
    std::uint64_t rank = (permille * sorted.size() + 999) / 1000;
    // A permille of 0 gives rank 0, which would wrap below the first index.
    if (rank == 0) rank = 1;
    return sorted[std::min<std::uint64_t>(rank, sorted.size()) - 1];
}

} // namespace

std::string format_summary(const SummaryHeader& header, std::vector<SummaryRow> rows,
                           const std::string& time_line) {
    // The challenges line takes its lowest and highest nonce from the two ends. It promises no
    // unbroken range: nonces 3, 7 and 9 read "3 (nonces 3 to 9)".
    std::sort(rows.begin(), rows.end(),
              [](const SummaryRow& a, const SummaryRow& b) { return a.nonce < b.nonce; });
    std::map<Outcome, std::uint64_t> counts;
    std::vector<std::int64_t> fuel;
    for (const SummaryRow& row : rows) {
        ++counts[row.outcome];
        // Rows without a reading stay out of the percentiles instead of counting as 0, which is
        // why the table also gives the number of readings.
        if (row.fuel_used) fuel.push_back(*row.fuel_used);
    }
    std::sort(fuel.begin(), fuel.end());

    std::string out;
    auto line = [&out](std::string_view label, const std::string& value) {
        // The longest label, "memory limit", has 12 characters, so a width of 13 leaves one space
        // before its value. A longer label would need a greater width.
        fmt::format_to(std::back_inserter(out), "{:<13}{}\n", label, value);
    };
    line("track", header.track);
    line("base seed", header.base_seed);
    line("fuel budget", fmt::format("{}", header.fuel_budget));
    if (rows.empty())
        line("challenges", "0");
    else
        line("challenges", fmt::format("{} (nonces {} to {})", rows.size(), rows.front().nonce,
                                       rows.back().nonce));
    // Indexing the map adds a missing outcome with the count 0, so outcomes that did not occur are
    // still printed.
    line("solved", fmt::format("{}", counts[Outcome::solved]));
    line("unknown", fmt::format("{}", counts[Outcome::unknown]));
    line("out of fuel", fmt::format("{}", counts[Outcome::out_of_fuel]));
    line("errors", fmt::format("{}", counts[Outcome::error]));
    line("crashes", fmt::format("{}", counts[Outcome::crashed]));
    line("timeouts", fmt::format("{}", counts[Outcome::timeout]));
    line("memory limit", fmt::format("{}", counts[Outcome::memory_limit]));
    if (fuel.empty())
        line("fuel used", "no readings");
    else
        line("fuel used",
             fmt::format("median {}, p95 {}, max {} ({} readings)", percentile(fuel, 500),
                         percentile(fuel, 950), fuel.back(), fuel.size()));
    // Appended as it stands, so the caller must bring its own label and padding.
    out += time_line;
    out += '\n';
    return out;
}

namespace {

struct RecordFields {
    std::uint64_t nonce = 0;
    std::string track, base_seed, outcome;
    std::int64_t fuel_budget = 0;
    std::optional<std::int64_t> fuel_used;
    double seconds = 0;
};

// Members are checked in a fixed order and the first that is absent or of the wrong type sets the
// reason. The outcome stays text here; the caller translates it.
std::optional<RecordFields> read_record(const std::string& line, std::string* reason) {
    rapidjson::Document doc;
    doc.Parse(line.data(), line.size());
    if (doc.HasParseError()) {
        *reason =
            fmt::format("not JSON: {} (at byte {})",
                        rapidjson::GetParseError_En(doc.GetParseError()), doc.GetErrorOffset());
        return std::nullopt;
    }
    if (!doc.IsObject()) {
        *reason = "not a JSON object";
        return std::nullopt;
    }
    RecordFields f;
    auto missing = [reason](const char* name, const char* kind) {
        *reason = fmt::format("no {} member \"{}\"", kind, name);
        return std::nullopt;
    };
    auto get = [&doc](const char* name) -> const rapidjson::Value* {
        // RapidJSON's operator[] asserts that the member exists, so absence has to be tested
        // first.
        return doc.HasMember(name) ? &doc[name] : nullptr;
    };
    const rapidjson::Value* v = get("nonce");
    // Negative and fractional numbers fail this test, so the nonce is taken without loss.
    if (v == nullptr || !v->IsUint64()) return missing("nonce", "unsigned integer");
    f.nonce = v->GetUint64();
    v = get("track");
    if (v == nullptr || !v->IsString()) return missing("track", "string");
    f.track = v->GetString();
    v = get("base_seed");
    if (v == nullptr || !v->IsString()) return missing("base_seed", "string");
    f.base_seed = v->GetString();
    v = get("outcome");
    if (v == nullptr || !v->IsString()) return missing("outcome", "string");
    f.outcome = v->GetString();
    v = get("fuel_budget");
    if (v == nullptr || !v->IsInt64()) return missing("fuel_budget", "integer");
    f.fuel_budget = v->GetInt64();
    v = get("fuel_used");
    // The member must be present even when there was no reading: null means none, while a missing
    // member rejects the record.
    if (v == nullptr || !(v->IsNull() || v->IsInt64()))
        return missing("fuel_used", "integer or null");
    if (v->IsInt64()) f.fuel_used = v->GetInt64();
    v = get("seconds");
    if (v == nullptr || !v->IsNumber()) return missing("seconds", "number");
    f.seconds = v->GetDouble();
    return f;
}

} // namespace

std::optional<MergedRecords> read_bench_records(const std::vector<std::string>& paths,
                                                std::string* error) {
    MergedRecords merged;
    std::optional<std::string> first_source;
    // Shared by all the files, so a nonce repeated in another file is caught as well.
    std::map<std::uint64_t, std::string> seen; // nonce -> where
    for (const std::string& path : paths) {
        std::ifstream in(path);
        if (!in) {
            *error = fmt::format("{}: cannot open: {}", path, std::strerror(errno));
            return std::nullopt;
        }
        std::string line;
        std::uint64_t line_number = 0;
        while (std::getline(in, line)) {
            // Blank lines are counted before they are skipped, so the place in an error matches
            // the line an editor shows.
            ++line_number;
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            std::string where = fmt::format("{}:{}", path, line_number);
            std::string reason;
            std::optional<RecordFields> f = read_record(line, &reason);
            if (!f) {
                *error = fmt::format("{}: {}", where, reason);
                return std::nullopt;
            }
            std::optional<Outcome> outcome = parse_outcome(f->outcome);
            if (!outcome) {
                *error = fmt::format("{}: unknown outcome \"{}\"", where, f->outcome);
                return std::nullopt;
            }
            // The first record read sets the track, seed and budget that later ones must equal,
            // across files too. With no records at all the header keeps its defaults.
            if (!first_source) {
                merged.header = {f->track, f->base_seed, f->fuel_budget};
                first_source = where;
            } else if (f->track != merged.header.track || f->base_seed != merged.header.base_seed ||
                       f->fuel_budget != merged.header.fuel_budget) {
                *error = fmt::format("{}: track, base seed or fuel budget differs from {}", where,
                                     *first_source);
                return std::nullopt;
            }
            // emplace leaves an existing entry alone, so on a repeat it->second still names the
            // first place.
            auto [it, fresh] = seen.emplace(f->nonce, where);
            if (!fresh) {
                *error =
                    fmt::format("{}: nonce {} already appears at {}", where, f->nonce, it->second);
                return std::nullopt;
            }
            merged.rows.push_back({f->nonce, *outcome, f->fuel_used, f->seconds});
        }
        // getline ends the loop both at the end of the file and on a read error; only bad() tells
        // them apart, and without it a partly read file would pass as complete.
        if (in.bad()) {
            *error = fmt::format("{}: cannot read", path);
            return std::nullopt;
        }
    }
    return merged;
}

} // namespace kel::host
