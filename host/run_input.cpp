/*
 * Turns result paths into labelled runs, one per module found under a path, and decides whether
 * two runs' fuel figures can be compared. Paths are read one at a time, and the first failure ends
 * the reading with no partial list. Labels are made unique only after the last path, because a
 * clash can come from any two of them.
 */
#include "host/run_input.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include <fmt/format.h>

namespace kel::host {

std::optional<std::vector<Run>> read_runs(const std::vector<std::string>& paths,
                                          std::string* error) {
    std::vector<Run> runs;
    for (const std::string& path : paths) {
        std::vector<std::string> warnings;
        std::optional<std::vector<std::string>> files =
            expand_record_paths({path}, error, &warnings);
        if (!files) return std::nullopt;
        std::optional<MergedRecords> merged = read_bench_records(*files, error);
        if (!merged) return std::nullopt;
        warnings.insert(warnings.end(), merged->warnings.begin(), merged->warnings.end());
        if (merged->modules.empty()) {
            *error = fmt::format("{}: no records", path);
            return std::nullopt;
        }
        std::string stem = std::filesystem::path(path).filename().string();
        // A path ending in a slash has an empty filename: "out/night/" takes "night" from its
        // parent path instead.
        if (stem.empty()) stem = std::filesystem::path(path).parent_path().filename().string();
        for (ModuleRecords& records : merged->modules) {
            Run run;
            run.source = path;
            run.label = merged->modules.size() > 1
                            ? fmt::format("{}:{}", stem, records.module.file.value_or("(unnamed)"))
                            : stem;
            run.module = records.module;
            run.header = merged->header;
            run.rows = std::move(records.rows);
            // The rows leave here in nonce order, whatever order the files held them in.
            std::sort(run.rows.begin(), run.rows.end(),
                      [](const SummaryRow& a, const SummaryRow& b) { return a.nonce < b.nonce; });
            run.warnings = warnings;
            runs.push_back(std::move(run));
        }
    }
    // Labels name their run alone: a second run of the same name gets its position.
    std::map<std::string, int> seen;
    // Counting finishes before any label changes, so the next loop looks up original names: a, b,
    // a becomes a#1, b, a#3, the number being the place among all runs.
    for (const Run& run : runs)
        ++seen[run.label];
    for (std::size_t i = 0; i < runs.size(); ++i)
        if (seen[runs[i].label] > 1) runs[i].label = fmt::format("{}#{}", runs[i].label, i + 1);
    return runs;
}

FuelVerdict fuel_comparability(const Run& a, const Run& b) {
    // The records name a module by its file's sha256 only: the same file meters the same way;
    // of two different files nothing in the records says they count fuel alike.
    if (!a.module.sha256 || !b.module.sha256)
        return {false, "a run does not name the sha256 of its module"};
    // The whole hashes are compared; the 16 characters are only for the message.
    if (*a.module.sha256 != *b.module.sha256)
        return {false, fmt::format("different modules (sha256 {} and {}); the records do not say "
                                   "that they meter fuel alike",
                                   a.module.sha256->substr(0, 16), b.module.sha256->substr(0, 16))};
    return {true, fmt::format("the same module (sha256 {})", a.module.sha256->substr(0, 16))};
}

std::string run_text(const Run& run) {
    return fmt::format("{} ({})", run.label, module_text(run.module));
}

} // namespace kel::host
