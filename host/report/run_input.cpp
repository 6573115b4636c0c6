/*
 * Loads benchmark record files into Runs that can be compared, one per module and track. read_runs
 * expands each set of paths, and read_by_track unpacks compressed files and splits mixed ones so
 * that read_bench_records gets a single track at a time. Each module in the result then becomes a
 * Run with sorted rows and a label, and labels are made unique once all the runs are known. The
 * remaining functions relabel runs, decide whether two of them count fuel alike, and describe one
 * as text.
 */
#include <host/report/run_input.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <unistd.h>

#include <host/io/exit_status.h>
#include <host/io/input_stream.h>

#include <fmt/format.h>

namespace kel::host {

namespace {

// The text of a line's "track" member as kel writes it (`"track":"..."`), or "" without one.
std::string_view track_text_of(std::string_view line) {
    // This is a plain text search, not a JSON parse: the key must be spelled exactly so, without
    // spaces, and the value ends at the next quote.
    constexpr std::string_view key = "\"track\":\"";
    std::size_t at = line.find(key);
    if (at == std::string_view::npos) return {};
    std::size_t end = line.find('"', at + key.size());
    return end == std::string_view::npos ? std::string_view{}
                                         : line.substr(at + key.size(), end - at - key.size());
}

// A folder that is removed with everything in it when this goes out of scope.
struct ScratchFolder {
    std::filesystem::path path;
    ScratchFolder() {
        // mkdtemp fills in the X's within `name` itself. If it fails, `path` stays empty, which
        // callers test before using the folder and the destructor tests before removing it.
        std::string name = (std::filesystem::temp_directory_path() / "kel-runs-XXXXXX").string();
        if (mkdtemp(name.data()) != nullptr) path = name;
    }
    ~ScratchFolder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

// The records of `files`: one MergedRecords per track, in the order first seen (a sweep's
// file holds many). With one track the files are read as they are; with several each track's
// lines are copied to a scratch file of their own first.
// `files`, each compressed one (gzip, xz, bzip2, zstd, lzma) replaced by its decompressed copy
// in `scratch`, under the same file name so that messages still name it.
Result<std::vector<std::string>> decompressed(const std::vector<std::string>& files,
                                              ScratchFolder& scratch) {
    std::vector<std::string> out;
    for (std::size_t f = 0; f < files.size(); ++f) {
        Result<std::unique_ptr<InputStream>> opened = InputStream::open(files[f]);
        if (!opened) return tl::unexpected(std::move(opened.error()));
        InputStream* in = opened->get();
        if (in->compression() == Compression::none) {
            out.push_back(files[f]);
            continue;
        }
        // Tested only once a compressed file turns up, so plain files can be read even where no
        // scratch folder could be made.
        if (scratch.path.empty())
            return fail(exit_input, "cannot make a scratch folder to decompress records in");
        // The index keeps files of the same name apart: a/r.gz and b/r.gz, given in that order,
        // become z0/r.gz and z1/r.gz.
        std::filesystem::path copy = scratch.path / ("z" + std::to_string(f));
        std::filesystem::create_directories(copy);
        copy /= std::filesystem::path(files[f]).filename();
        std::ofstream to(copy, std::ios::binary);
        std::vector<char> buffer(1 << 20);
        for (;;) {
            Result<std::size_t> got = in->read(buffer.data(), buffer.size());
            if (!got)
                return fail(exit_input, "{}: {}{}", files[f], got.error().message,
                            in->description());
            if (*got == 0) break;
            to.write(buffer.data(), static_cast<std::streamsize>(*got));
        }
        // The stream keeps its failed state, so this one test also catches an open or an earlier
        // write that failed.
        if (!to) return fail(exit_input, "{}: cannot decompress into {}", files[f], copy.string());
        out.push_back(copy.string());
    }
    return out;
}

// Reads the files twice when they mix tracks: a first pass lists the distinct tracks, a second
// deals the lines out. The groups come back in the order of that list.
Result<std::vector<MergedRecords>> read_by_track(const std::vector<std::string>& given) {
    // Must live until the records are read, since the paths in `files` may point into it.
    ScratchFolder unpacked;
    Result<std::vector<std::string>> plain = decompressed(given, unpacked);
    if (!plain) return tl::unexpected(std::move(plain.error()));
    const std::vector<std::string>& files = *plain;
    std::vector<std::string> tracks;
    for (const std::string& file : files) {
        std::ifstream in(file, std::ios::binary);
        for (std::string line; std::getline(in, line);) {
            std::string_view t = track_text_of(line);
            if (!t.empty() && std::find(tracks.begin(), tracks.end(), t) == tracks.end())
                tracks.emplace_back(t);
        }
    }
    std::vector<MergedRecords> groups;
    // Files that name no track take this way too, and the reader decides what to make of them.
    if (tracks.size() <= 1) {
        Result<MergedRecords> merged = read_bench_records(files);
        if (!merged) return tl::unexpected(std::move(merged.error()));
        groups.push_back(std::move(*merged));
        return groups;
    }
    ScratchFolder scratch;
    if (scratch.path.empty())
        return fail(exit_input, "cannot make a scratch folder to split the tracks in");
    // parts[k] lists only the files that hold lines for track k. If file 0 has tracks A and B and
    // file 1 only B, parts[0] gets one path, under 0/0, and parts[1] gets two, under 1/0 and 1/1.
    std::vector<std::vector<std::string>> parts(tracks.size());
    for (std::size_t f = 0; f < files.size(); ++f) {
        std::ifstream in(files[f], std::ios::binary);
        // Declared inside the loop so that the streams are flushed and closed as each input file
        // ends, before read_bench_records opens the parts below.
        std::vector<std::ofstream> outs(tracks.size());
        for (std::string line; std::getline(in, line);) {
            std::string_view t = track_text_of(line);
            std::size_t k = std::find(tracks.begin(), tracks.end(), t) - tracks.begin();
            if (k == tracks.size()) k = 0; // a line without a track: the reader names it
            if (!outs[k].is_open()) {
                // Named after the original file, so the reader's messages still name it.
                std::filesystem::path part = scratch.path / std::to_string(k) / std::to_string(f);
                std::filesystem::create_directories(part);
                part /= std::filesystem::path(files[f]).filename();
                parts[k].push_back(part.string());
                outs[k].open(part, std::ios::binary);
            }
            outs[k] << line << '\n';
        }
    }
    for (std::vector<std::string>& part : parts) {
        Result<MergedRecords> merged = read_bench_records(part);
        if (!merged) return tl::unexpected(std::move(merged.error()));
        groups.push_back(std::move(*merged));
    }
    return groups;
}

// "n=50,p=4200" for a label.
std::string short_track(std::string track) {
    // Each name is replaced at its first occurrence, and a track without it is left alone. `track`
    // is a copy, so the run's header keeps the full text.
    for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"num_variables=", "n="},
                            {"clauses_to_variables_permille=", "p="}})
        if (std::size_t at = track.find(from); at != std::string::npos)
            track.replace(at, from.size(), to);
    return track;
}

// Labels name their run alone: a second run of the same name gets its position.
void make_labels_unique(std::vector<Run>& runs) {
    std::map<std::string, int> seen;
    // Counting before renaming gives the first of several equal labels a position as well. The
    // position is the place in the whole list, from 1: "a", "b", "a" become "a#1", "b", "a#3".
    for (const Run& run : runs)
        ++seen[run.label];
    for (std::size_t i = 0; i < runs.size(); ++i)
        if (seen[runs[i].label] > 1) runs[i].label = fmt::format("{}#{}", runs[i].label, i + 1);
}

} // namespace

Result<std::vector<Run>> read_runs(const std::vector<std::string>& paths, bool merged_paths) {
    std::vector<Run> runs;
    std::vector<std::vector<std::string>> sets;
    // Merged paths form one set whose records are read together; otherwise each path is a set of
    // its own and its records are never joined with another's.
    if (merged_paths)
        sets.push_back(paths);
    else
        for (const std::string& path : paths)
            sets.push_back({path});
    for (const std::vector<std::string>& set : sets) {
        const std::string path = set.size() == 1 ? set.front() : std::string("the files");
        std::vector<std::string> warnings;
        Result<std::vector<std::string>> files = expand_record_paths(set, warnings);
        if (!files) return tl::unexpected(std::move(files.error()));
        Result<std::vector<MergedRecords>> groups = read_by_track(*files);
        if (!groups) return tl::unexpected(std::move(groups.error()));
        for (MergedRecords& group : *groups) {
            MergedRecords* merged = &group;
            warnings.insert(warnings.end(), merged->warnings.begin(), merged->warnings.end());
            if (merged->modules.empty()) return fail(exit_input, "{}: no records", path);
            std::string stem = std::filesystem::path(path).filename().string();
            // A path with a trailing slash has an empty file name: "out/runs/" takes "runs" from
            // its parent path instead.
            if (stem.empty()) stem = std::filesystem::path(path).parent_path().filename().string();
            // A merged set has no single file to be named after, so its track names it. A lone
            // path adds its track only when it holds several, as in "r.jsonl:n=50,p=4200".
            if (merged_paths)
                stem = short_track(merged->header.track);
            else if (groups->size() > 1)
                stem += ":" + short_track(merged->header.track);
            for (ModuleRecords& records : merged->modules) {
                Run run;
                run.source = path;
                run.label =
                    merged->modules.size() > 1
                        ? fmt::format("{}:{}", stem, records.module.file.value_or("(unnamed)"))
                        : stem;
                run.module = records.module;
                run.provenance = records.provenance;
                run.header = merged->header;
                run.rows = std::move(records.rows);
                // Ordering by nonce makes the rows independent of the order in which files and
                // lines were read.
                std::sort(
                    run.rows.begin(), run.rows.end(),
                    [](const SummaryRow& a, const SummaryRow& b) { return a.nonce < b.nonce; });
                run.warnings = warnings;
                runs.push_back(std::move(run));
            }
        }
    }
    make_labels_unique(runs);
    return runs;
}

// Builds the labels afresh from header and module, dropping the old ones with any position they
// had. The module is named whenever there is more than one run, even if each run has a track of
// its own, whereas read_runs names it only when one track has several modules.
void label_merged_runs(std::vector<Run>& runs) {
    for (Run& run : runs) {
        std::string stem = short_track(run.header.track);
        run.label = runs.size() > 1
                        ? fmt::format("{}:{}", stem, run.module.file.value_or("(unnamed)"))
                        : stem;
    }
    make_labels_unique(runs);
}

// Equal hashes settle the question before provenance is looked at, so two runs of one module
// compare even without notes. A missing hash on either side leaves it to the notes.
FuelVerdict fuel_comparability(const Run& a, const Run& b) {
    // The same file meters the same way; two different files count fuel alike when their
    // provenance notes, as the records name them, say so.
    if (a.module.sha256 && b.module.sha256 && *a.module.sha256 == *b.module.sha256)
        return {true, fmt::format("the same module (sha256 {})", a.module.sha256->substr(0, 16))};
    FuelComparison c = fuel_comparable(a.provenance, b.provenance, a.label, b.label);
    if (!c.comparable) return {false, c.why_not};
    // Reading a.provenance here relies on fuel_comparable answering comparable only when `a` has
    // notes.
    return {true, fmt::format("the modules' provenance notes give the same fuel measure ({})",
                              a.provenance->id())};
}

std::string run_text(const Run& run) {
    return fmt::format("{}: {}", run.label, module_text(run.module));
}

} // namespace kel::host
