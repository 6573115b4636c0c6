/*
 * Reads bench records from files into rows grouped by module, judges whether a module's rows make
 * up a whole run, and prints rows as text, as one list or with one column per module.
 * expand_record_paths turns folders into file names; read_bench_records opens each name and passes
 * every line through LineReader, the record parser and read_row before merging it. The first bad
 * line ends the reading with an error, except a last line without a line feed, which becomes a
 * warning and a count. That count and the merged rows are what check_completeness works on. The
 * functions keep no state between calls: results, warnings and notes travel in arguments and
 * return values.
 */
#include <host/report/summary.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <host/io/compression.h>
#include <host/io/exit_status.h>
#include <host/io/input_stream.h>
#include <host/io/quote.h>
#include <host/records/row_text.h>

namespace kel::host {
namespace {

// Nearest rank: the smallest value with at least `permille` thousandths of the values at or
// below it.
std::int64_t percentile(const std::vector<std::int64_t>& sorted, std::uint64_t permille) {
    // Adding 999 before the division rounds the rank up. For 4 values the median has rank (500 * 4
    // + 999) / 1000 = 2, so the second smallest is returned, not a mean of the middle two; for 20
    // values p95 has rank 19. The list must be sorted and must not be empty, since the last index
    // would wrap below zero; the callers test for empty first.
    std::uint64_t rank = (permille * sorted.size() + 999) / 1000;
    if (rank == 0) rank = 1;
    return sorted[std::min<std::uint64_t>(rank, sorted.size()) - 1];
}

} // namespace

// The rows come by value, so sorting them here leaves the caller's order alone. The caller's notes
// are printed between the challenge count and the outcome counts, and time_line is added as it
// stands, with a line feed after it.
std::string format_summary(const SummaryHeader& header, std::vector<SummaryRow> rows,
                           const std::string& time_line, const std::vector<SummaryNote>& notes) {
    std::sort(rows.begin(), rows.end(),
              [](const SummaryRow& a, const SummaryRow& b) { return a.nonce < b.nonce; });
    // Outcomes that no row has are absent from this map until the loop over outcome_table looks
    // them up; operator[] then adds them as 0, so each outcome of the table gets a line even in an
    // empty run.
    std::map<Outcome, std::uint64_t> counts;
    std::vector<std::int64_t> fuel;
    for (const SummaryRow& row : rows) {
        ++counts[row.outcome];
        // Rows without a reading are left out rather than counted as 0, which would pull the
        // median down. The number of readings is printed beside the figures because it can be
        // smaller than the number of challenges.
        if (row.fuel_used) fuel.push_back(*row.fuel_used);
    }
    std::sort(fuel.begin(), fuel.end());

    std::string out;
    auto line = [&out](std::string_view label, const std::string& value) {
        fmt::format_to(std::back_inserter(out), "{:<13}{}\n", label, value);
    };
    line("track", header.track);
    line("base seed", header.base_seed);
    line("fuel budget", fmt::format("{}", header.fuel_budget));
    // front() and back() are the smallest and largest nonce thanks to the sort above, and they
    // don't exist for an empty list. The range says nothing about gaps: nonces 0, 1 and 9 print as
    // "3 (nonces 0 to 9)".
    if (rows.empty())
        line("challenges", "0");
    else
        line("challenges", fmt::format("{} (nonces {} to {})", rows.size(), rows.front().nonce,
                                       rows.back().nonce));
    for (const SummaryNote& note : notes)
        line(note.label, note.value);
    for (const OutcomeInfo& info : outcome_table)
        line(info.label, fmt::format("{}", counts[info.outcome]));
    if (fuel.empty())
        line("fuel used", "no readings");
    else
        line("fuel used",
             fmt::format("median {}, p95 {}, max {} ({} readings)", percentile(fuel, 500),
                         percentile(fuel, 950), fuel.back(), fuel.size()));
    out += time_line;
    out += '\n';
    return out;
}

std::string module_text(const ModuleKey& module) {
    return fmt::format("{} (sha256 {})", module.file.value_or("an unnamed module file"),
                       module.sha256.value_or("unknown"));
}

namespace {

// The cells of one module's column, one per line of the side-by-side table.
std::vector<std::string> column_cells(const SummaryColumn& column) {
    // The cells are built in the same order as the labels in format_summary_columns, which pairs
    // the two by index; a cell added or moved here needs the same change there. The rows must
    // already be sorted by nonce, because the nonce range is taken from the first and last row.
    std::map<Outcome, std::uint64_t> counts;
    std::vector<std::int64_t> fuel, solved_fuel;
    long double total = 0; // up to 10^12 readings of up to 2^63-1 each

    for (const SummaryRow& row : column.rows) {
        ++counts[row.outcome];
        if (!row.fuel_used) continue;
        fuel.push_back(*row.fuel_used);
        // The sum takes the fuel of every row with a reading, solved or not, because "fuel per
        // solved" spreads the cost of failed calls over the solved ones. With a solved call of 100
        // and an unsolved one of 300 it is 400 / 1 = 400, while the solved median is 100.
        total += static_cast<long double>(*row.fuel_used);
        if (row.outcome == Outcome::solved) solved_fuel.push_back(*row.fuel_used);
    }
    std::sort(fuel.begin(), fuel.end());
    std::sort(solved_fuel.begin(), solved_fuel.end());
    auto n = [](std::uint64_t value) { return fmt::format("{}", value); };
    auto of = [](const std::vector<std::int64_t>& sorted, std::uint64_t permille) {
        return sorted.empty() ? std::string("-") : fmt::format("{}", percentile(sorted, permille));
    };
    const std::uint64_t solved = counts[Outcome::solved];
    // These five cells match the five labels that come before the outcomes. The hash is cut to its
    // first 16 characters to keep the column narrow, while module_text gives it in full.
    std::vector<std::string> cells = {
        column.module.file.value_or("(unnamed)"),
        column.module.sha256 ? column.module.sha256->substr(0, 16) : std::string("unknown"),
        column.provenance ? column.provenance->id() : std::string("none"),
        n(column.rows.size()),
        column.rows.empty()
            ? std::string("-")
            : fmt::format("{} to {}", column.rows.front().nonce, column.rows.back().nonce),
    };
    for (const OutcomeInfo& info : outcome_table)
        cells.push_back(n(counts[info.outcome]));
    // Six cells about fuel, in the order of the labels from "fuel median" to "fuel per solved". An
    // empty list or a solved count of 0 gives "-", which keeps the cell in place and avoids both
    // an index into nothing and a division by zero.
    cells.insert(cells.end(),
                 {
                     of(fuel, 500),
                     of(fuel, 950),
                     fuel.empty() ? std::string("-") : n(static_cast<std::uint64_t>(fuel.back())),
                     n(fuel.size()),
                     of(solved_fuel, 500),
                     solved == 0 ? std::string("-")
                                 : fmt::format("{:.0f}", total / static_cast<long double>(solved)),
                 });
    double seconds = 0;
    for (const SummaryRow& row : column.rows)
        seconds += row.seconds;
    cells.push_back(fmt::format("{:.3f}", seconds));
    // Without a wall time the column ends two cells early, and the table is later cut to its
    // shortest column. A wall time of 0 still yields both cells, with "-" for the rate, as there
    // is nothing to divide by.
    if (column.wall_seconds) {
        cells.push_back(fmt::format("{:.3f}", *column.wall_seconds));
        cells.push_back(*column.wall_seconds > 0
                            ? fmt::format("{:.1f}", static_cast<double>(column.timed_calls) /
                                                        *column.wall_seconds)
                            : std::string("-"));
    }
    return cells;
}

} // namespace

// Builds all the cells first and prints afterwards, since the column widths and the number of
// lines depend on every column. Fuel is compared with the first column alone, so the order of the
// columns decides which module is the reference.
std::string format_summary_columns(const SummaryHeader& header, std::vector<SummaryColumn> columns,
                                   const std::string& time_line,
                                   const std::vector<SummaryNote>& notes,
                                   bool incomparable_fuel_shown) {
    std::vector<std::string_view> labels = {"module", "sha256", "provenance", "challenges",
                                            "nonces"};
    for (const OutcomeInfo& info : outcome_table)
        labels.push_back(info.label);
    const std::size_t first_fuel_line = labels.size(); // fuel median to fuel per solved
    labels.insert(labels.end(),
                  {"fuel median", "fuel p95", "fuel max", "fuel readings", "solved median",
                   "fuel per solved", "call seconds", "wall seconds", "challenges/s"});
    // The offset 5 covers the six fuel labels, from "fuel median" to "fuel per solved". A fuel
    // line added to or taken from that group must change it, or the hiding and the marking would
    // cover the wrong lines.
    const std::size_t last_fuel_line = first_fuel_line + 5;
    constexpr std::size_t label_width = 17;
    std::vector<std::vector<std::string>> cells;
    std::vector<std::string> why_not; // one per column not comparable with the first
    for (SummaryColumn& column : columns) {
        // The sort must come before column_cells, which reads the nonce range from the ends of the
        // list.
        std::sort(column.rows.begin(), column.rows.end(),
                  [](const SummaryRow& a, const SummaryRow& b) { return a.nonce < b.nonce; });
        cells.push_back(column_cells(column));
        // The first column is the reference and has nothing to be compared with.
        if (cells.size() == 1) continue;
        FuelComparison c = fuel_comparable(columns.front().provenance, column.provenance,
                                           columns.front().module.file.value_or("(unnamed)"),
                                           column.module.file.value_or("(unnamed)"));
        if (c.comparable) continue;
        why_not.push_back(c.why_not);
        // The marks go into the cells before the widths are measured below, so a marked cell still
        // fits its column. Only the column that differs is marked; the reference stays plain.
        if (incomparable_fuel_shown)
            for (std::size_t k = first_fuel_line; k <= last_fuel_line; ++k)
                cells.back()[k] += "*";
    }
    // One column that can't be compared hides the fuel lines of the whole table, including those
    // of columns that can be, unless the caller asked to see them.
    const bool fuel_hidden = !why_not.empty() && !incomparable_fuel_shown;
    std::size_t lines = labels.size();
    std::vector<std::size_t> widths;
    for (const std::vector<std::string>& c : cells) {
        // The table ends with its shortest column. If a single column has no wall time, "wall
        // seconds" and "challenges/s" are dropped for all of them, and cells[c][k] below never
        // runs past the end of a column.
        lines = std::min(lines, c.size());
        std::size_t w = 0;
        for (const std::string& cell : c)
            w = std::max(w, cell.size());
        widths.push_back(w + 2);
    }

    std::string out;
    auto line = [&out, label_width](std::string_view label, const std::string& value) {
        fmt::format_to(std::back_inserter(out), "{:<{}}{}\n", label, label_width, value);
    };
    line("track", header.track);
    line("base seed", header.base_seed);
    line("fuel budget", fmt::format("{}", header.fuel_budget));
    for (std::size_t k = 0; k < lines; ++k) {
        // Where the fuel lines would begin, one line stands in for all six; the test after it then
        // skips each of them, this first one included. The reasons follow below the table as "fuel
        // differs".
        if (fuel_hidden && k == first_fuel_line)
            line("fuel", fmt::format("not comparable with {} ({} prints it, marked *)",
                                     columns.front().module.file.value_or("(unnamed)"),
                                     incomparable_fuel_option));
        if (fuel_hidden && k >= first_fuel_line && k <= last_fuel_line) continue;
        std::string row;
        // Each cell is padded to its column's width, two more than its longest cell. The last
        // column gets width 0, which pads nothing, so that lines don't end in blanks.
        for (std::size_t c = 0; c < cells.size(); ++c)
            row += fmt::format("{:<{}}", cells[c][k], c + 1 < cells.size() ? widths[c] : 0);
        line(labels[k], row);
    }
    for (const std::string& why : why_not)
        line(incomparable_fuel_shown ? "* fuel" : "fuel differs", why);
    for (const SummaryNote& note : notes)
        line(note.label, note.value);
    out += time_line;
    out += '\n';
    return out;
}

namespace {

// One row's values between the parser and the merge. read_row fills it, and read_bench_records
// then splits it up: track, seed and budget go to the common header, the module picks the group,
// and the rest becomes a SummaryRow. shard_index and shard_count are set together or not at all.
struct RecordFields {
    std::uint64_t nonce = 0;
    std::string track, base_seed;
    Outcome outcome = Outcome::error;
    std::int64_t fuel_budget = 0;
    std::optional<std::int64_t> fuel_used;
    double seconds = 0;
    std::optional<std::uint64_t> shard_index, shard_count;
    ModuleKey module;
    std::optional<ModuleProvenance> provenance;
};

// "K/N" with K < N.
bool parse_shard(std::string_view text, RecordFields& f) {
    std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    std::uint64_t k = 0, n = 0;
    std::string_view a = text.substr(0, slash), b = text.substr(slash + 1);
    // std::from_chars takes no leading blank or plus sign and reports overflow, and the end
    // pointers show whether the whole text was used. "3/8" gives 3 and 8; "8/8" fails as k >= n;
    // "1/2/3" fails because the second number stops at the next slash. N = 0 also fails, since no
    // k is below it, so later code may divide by the shard count.
    auto [pa, ea] = std::from_chars(a.data(), a.data() + a.size(), k);
    auto [pb, eb] = std::from_chars(b.data(), b.data() + b.size(), n);
    if (ea != std::errc{} || eb != std::errc{} || pa != a.data() + a.size() ||
        pb != b.data() + b.size() || a.empty() || b.empty() || k >= n || n > shards_max)
        return false;
    // Both fields are written only after every test has passed, so a refused text leaves the
    // record without a shard.
    f.shard_index = k;
    f.shard_count = n;
    return true;
}

// A bench row read by the one reader (host/records/record.h), with the members a bench row has.
// The error says why the line is not one, without where.
Result<RecordFields> read_row(Record& r) {
    // These three are optional in a parsed record but needed here, so they are tested before the
    // dereferences below. The message names the first one missing, in this order.
    for (auto [name, present] :
         {std::pair{"nonce", r.nonce.has_value()}, std::pair{"track", r.track.has_value()},
          std::pair{"base_seed", r.base_seed.has_value()}})
        if (!present)
            return fail(exit_input, "the member \"{}\" is missing; a bench row has it", name);
    RecordFields f;
    f.nonce = *r.nonce;
    // The texts are moved out of the record, which is of no use afterwards; whatever else needs
    // the record must run before read_row, as the check against the metadata does.
    f.track = std::move(*r.track);
    f.base_seed = std::move(*r.base_seed);
    f.outcome = r.outcome;
    f.fuel_budget = r.fuel_budget;
    f.fuel_used = r.fuel_used;
    f.seconds = r.seconds;
    f.module = {std::move(r.module_file), std::move(r.module_sha256)};
    if (r.module_provenance) {
        // The note is rebuilt from its members; an empty result means that they don't fit
        // together, and the row is refused rather than kept without provenance. A record that has
        // no note at all is accepted.
        f.provenance = provenance_of_members(*r.module_provenance);
        if (!f.provenance)
            return fail(exit_input,
                        "the member \"module_provenance\" is not the note that kel writes (its "
                        "\"id\" must match the other members)");
    }
    // The texts that reach the table and the messages are the ones kel writes.
    Result<void> texts =
        check_track_text(f.track)
            .and_then([&] { return check_seed_text(f.base_seed, "base seed"); })
            .and_then([&] {
                return f.module.file ? check_module_file_text(*f.module.file) : Result<void>();
            })
            .and_then([&] {
                return f.module.sha256 ? check_sha256_text(*f.module.sha256) : Result<void>();
            });
    if (!texts) return tl::unexpected(std::move(texts.error()));
    if (r.shard && !parse_shard(*r.shard, f))
        return fail(exit_input, "the member \"shard\" is not a string \"K/N\" with K < N <= {}",
                    shards_max);
    return f;
}

// The lines of a file, plain or compressed, read in blocks, none held beyond record_line_max
// bytes.
class LineReader {
public:
    // line is also returned for a last piece without a line feed, with cut_short set; end comes
    // only when no byte was left to read. Callers must therefore look at cut_short as well as the
    // status.
    enum class Status { line, end, too_long, unreadable };

    // The reader keeps a reference, so the stream must outlive it.
    explicit LineReader(InputStream& in) : in_(in), buffer_(64 * 1024) {}

    // Why the stream failed, once next() returned Status::unreadable.
    const Error& error() const { return error_; }

    // The next line, without its line feed; `cut_short` when the file ended before it.
    Status next(std::string& line, bool& cut_short) {
        // The text is gathered block by block, since a line may cross the end of the buffer. For a
        // file holding "a", a line feed and "b", the calls give "a", then "b" with cut_short set,
        // then end.
        line.clear();
        cut_short = false;
        bool started = false;
        for (;;) {
            if (pos_ == end_ && !refill()) {
                // refill() returns false both at the end of the stream and on a failure, so the
                // failure has to be asked for first; otherwise a read error would pass for the end
                // of the file and the rows after it would be lost silently.
                if (failed_) return Status::unreadable;
                cut_short = started;
                return started ? Status::line : Status::end;
            }
            started = true;
            const char* begin = buffer_.data() + pos_;
            const char* stop = buffer_.data() + end_;
            const char* feed = std::find(begin, stop, '\n');
            std::size_t take = static_cast<std::size_t>(feed - begin);
            // Tested before the append, so the string never grows past the limit even if the file
            // has no line feed at all. A line of exactly record_line_max bytes still passes.
            if (line.size() + take > record_line_max) return Status::too_long;
            line.append(begin, take);
            pos_ += take;
            if (feed != stop) {
                // Steps over the line feed, which is not part of the returned line. Without this
                // step the next call would find the same line feed and return an empty line
                // forever.
                ++pos_;
                return Status::line;
            }
        }
    }

private:
    bool refill() {
        Result<std::size_t> got = in_.read(buffer_.data(), buffer_.size());
        pos_ = 0;
        // A failed read also sets the end to 0, so no old bytes of the buffer are taken for new
        // ones.
        end_ = got ? *got : 0;
        failed_ = !got;
        if (!got) error_ = std::move(got.error());
        return end_ > 0;
    }

    InputStream& in_;
    std::vector<char> buffer_;
    std::size_t pos_ = 0, end_ = 0;
    bool failed_ = false;
    Error error_;
};

// The members whose difference between files means that their rows are not of one run.
constexpr std::string_view settings_of_a_run[] = {
    "track", "base_seed", "fuel_budget", "hyperparameters", "timeout", "cpu_timeout", "max_memory"};

// The rows of one module in a summary are of one run: the files whose metadata names the same
// module (shards of a run, or resumed pieces) must agree in every setting of the calls.
// Files of other modules may differ in these (each module its own settings); the rows already
// share their track, base seed and budget. Another kel is only a warning.
Result<void> check_metadata_agree(const std::deque<FileMetadata>& files,
                                  std::vector<std::string>& warnings) {
    // Each later file is compared with the first one that names the same module, not with every
    // other file. If files 0 and 2 name module A and file 1 names B, file 2 is held against file
    // 0, and file 1 may have other settings.
    std::map<ModuleKey, std::size_t> first_naming; // module -> the first file naming it
    for (std::size_t k = 0; k < files.size(); ++k) {
        const RunMetadata& m = files[k].metadata;
        const RunMetadata& first = files[0].metadata;
        if (k > 0 && (m.kel_version != first.kel_version || m.kel_commit != first.kel_commit))
            warnings.push_back(fmt::format(
                "{}: made by kel {} (commit {}), {} by kel {} (commit {})", files[k].path,
                quote_for_message(m.kel_version), quote_for_message(m.kel_commit), files[0].path,
                quote_for_message(first.kel_version), quote_for_message(first.kel_commit)));
        for (const ModuleMetadata& module : m.modules) {
            auto [it, added] = first_naming.emplace(ModuleKey{module.file, module.sha256}, k);
            if (added) continue;
            const FileMetadata& other = files[it->second];
            std::vector<std::string> settings;
            // metadata_differences can name members that don't matter here; only those in
            // settings_of_a_run count, and all of them are gathered so that one message lists
            // every setting that differs.
            for (const std::string& name : metadata_differences(other.metadata, m))
                if (std::find(std::begin(settings_of_a_run), std::end(settings_of_a_run), name) !=
                    std::end(settings_of_a_run))
                    settings.push_back(name);
            if (!settings.empty())
                return fail(exit_input,
                            "{}: its metadata differs from that of {} in {}: the rows of {} are "
                            "of two runs",
                            files[k].path, other.path, fmt::join(settings, ", "),
                            module_text(it->first));
        }
    }
    return {};
}

// A results file's name: NAME.jsonl, or NAME.jsonl with a compressed file's suffix.
bool is_records_name(const std::filesystem::path& name) {
    // "a.jsonl" passes here. "a.jsonl.gz" passes below, because its suffix names a compression and
    // its stem "a.jsonl" ends in .jsonl; "a.gz" fails, as its stem has no such ending.
    if (name.extension() == ".jsonl") return true;
    return compression_of_name(name.string()) != Compression::none &&
           name.stem().extension() == ".jsonl";
}

} // namespace

Result<std::vector<std::string>> expand_record_paths(const std::vector<std::string>& paths,
                                                     std::vector<std::string>& warnings) {
    namespace fs = std::filesystem;
    std::vector<std::string> files;
    for (const std::string& path : paths) {
        std::error_code ec;
        // A path that doesn't exist or can't be examined also counts as "not a directory" and is
        // passed on, so the error comes when the file is opened.
        if (!fs::is_directory(path, ec)) {
            files.push_back(path);
            continue;
        }
        std::vector<std::string> found;
        std::vector<std::string> partial;
        // If the folder can't be opened, the iterator starts at its end and ec is set; the loop
        // then does nothing, and ec is tested after it, ahead of the test for an empty folder.
        // Subfolders are skipped, not searched.
        for (const fs::directory_entry& entry : fs::directory_iterator(path, ec)) {
            if (entry.is_directory()) continue;
            const fs::path& name = entry.path();
            if (is_records_name(name)) found.push_back(name.string());
            // The name without ".partial" must itself be that of a results file: "a.jsonl.partial"
            // and "a.jsonl.gz.partial" give a warning, "notes.partial" is ignored.
            if (name.extension() == ".partial" && is_records_name(name.stem()))
                partial.push_back(name.string());
        }
        std::sort(partial.begin(), partial.end());
        for (const std::string& p : partial)
            warnings.push_back(
                fmt::format("{}: the output of an unfinished run; it is not read", p));
        if (ec) return fail(exit_input, "{}: cannot list: {}", path, ec.message());
        if (found.empty())
            return fail(exit_input,
                        "{}: a folder without .jsonl files (plain, or compressed: .jsonl.gz, "
                        ".xz, .zst, .bz2, .lzma)",
                        path);
        // The order in which a directory lists its entries is unspecified; sorting makes the order
        // of the runs and of the messages repeatable. It goes by text, so "run10.jsonl" comes
        // before "run2.jsonl". The order of the paths given by the caller is kept.
        std::sort(found.begin(), found.end());
        files.insert(files.end(), found.begin(), found.end());
    }
    return files;
}

// Merges all files into one set of records with one track, base seed and fuel budget, grouped by
// module. Any error discards what was read so far. module_index gives a module its position, and
// that position is used in merged.modules, seen and shards alike, so the three must grow together.
Result<MergedRecords> read_bench_records(const std::vector<std::string>& paths) {
    MergedRecords merged;
    std::optional<std::string> first_source;
    std::map<ModuleKey, std::size_t> module_index;
    std::vector<std::map<std::uint64_t, std::string>> seen; // per module: nonce -> where
    std::vector<std::set<std::uint64_t>> shards;            // per module: the shards named
    std::optional<std::string> shard_source;
    for (const std::string& path : paths) {
        Result<std::unique_ptr<InputStream>> in = InputStream::open(path);
        if (!in) return tl::unexpected(std::move(in.error())); // "PATH: cannot open: REASON"
        LineReader lines(**in);
        std::string line;
        std::uint64_t line_number = 0;
        std::uint64_t rows_in_file = 0;
        // Points at the element just added to merged.metadata. A second metadata record in the
        // same file is refused, so nothing is added to the list while the pointer is in use, and
        // it starts as null again for the next file.
        const RunMetadata* metadata = nullptr; // of this file, when its first line is one
        bool cut_short = false;                // the file ended before this line's line feed
        for (;;) {
            LineReader::Status status = lines.next(line, cut_short);
            if (status == LineReader::Status::end) break;
            ++line_number;
            std::string where = fmt::format("{}:{}", path, line_number);
            if (status == LineReader::Status::unreadable)
                return fail(exit_input, "{}: {}{}", path, lines.error().message,
                            (*in)->description());
            if (status == LineReader::Status::too_long)
                return fail(exit_input,
                            "{}: a line of more than {} bytes; a result record is far shorter",
                            where, record_line_max);
            // Blank lines are skipped but still counted, so the line numbers in messages match the
            // file. They don't count as rows either, so a metadata record may follow them.
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            std::string reason;
            Result<ResultLine> read = read_result_line(line);
            if (read && std::holds_alternative<RunMetadata>(*read)) {
                // Both tests are needed: the first refuses a second metadata record, the second
                // one that comes after a row. Files joined end to end, each with its own metadata,
                // are refused here.
                if (metadata != nullptr || rows_in_file > 0)
                    return fail(exit_input,
                                "{}: a metadata record that is not the first line of its file; "
                                "the run's metadata comes before its records",
                                where);
                for (const ModuleMetadata& module : std::get<RunMetadata>(*read).modules)
                    if (module.provenance && !provenance_of_members(*module.provenance))
                        return fail(exit_input,
                                    "{}: the metadata's provenance of the module {} is not the "
                                    "note that kel writes (its \"id\" must match the other "
                                    "members)",
                                    where, quote_for_message(module.file));
                merged.metadata.push_back({path, std::move(std::get<RunMetadata>(*read))});
                metadata = &merged.metadata.back().metadata;
                continue;
            }
            // Starts as an error, so that a line that doesn't parse, one that contradicts the
            // metadata and one that read_row refuses all leave f empty with the cause in reason,
            // and the two tests below handle them alike.
            Result<RecordFields> f = tl::unexpected(Error{});
            if (read) {
                // Must run before read_row, which moves the texts out of the record.
                if (metadata != nullptr)
                    if (Result<void> of_run =
                            record_against_metadata(std::get<Record>(*read), *metadata);
                        !of_run)
                        reason = of_run.error().message;
                if (reason.empty()) {
                    f = read_row(std::get<Record>(*read));
                    if (!f) reason = f.error().message;
                }
            } else {
                reason = read.error().message;
            }
            // A missing line feed alone is no fault: if the last line is a whole record, f is set
            // and the row is kept. Only a line that is both cut short and refused is left out; the
            // same text with a line feed after it is an error.
            if (!f && cut_short) {
                merged.warnings.push_back(fmt::format(
                    "{}: the last line is cut short (no line feed, not a whole record: {}); "
                    "it is left out",
                    where, reason));
                ++merged.incomplete_lines;
                continue;
            }
            if (!f) return fail(exit_input, "{}: {}", where, reason);
            ++rows_in_file;
            // The first row read, from whichever file, sets the header, and each later row must
            // match it across all files and modules. Its place is kept so that the message can
            // name both sides of a conflict.
            if (!first_source) {
                merged.header = {f->track, f->base_seed, f->fuel_budget};
                first_source = where;
            } else if (f->track != merged.header.track || f->base_seed != merged.header.base_seed ||
                       f->fuel_budget != merged.header.fuel_budget) {
                return fail(exit_input, "{}: track, base seed or fuel budget differs from {}",
                            where, *first_source);
            }
            auto [found, added] = module_index.emplace(f->module, merged.modules.size());
            const std::size_t m = found->second;
            // The provenance of a module is that of its first row; later rows of the module don't
            // change it.
            if (added) {
                merged.modules.push_back({f->module, f->provenance, {}, {}});
                seen.emplace_back();
                shards.emplace_back();
            }
            // The size of the split is shared by all modules, while the shards seen are kept for
            // each one. Rows that name no shard are accepted among rows that do.
            if (f->shard_count) {
                if (merged.shard_count && *merged.shard_count != *f->shard_count)
                    return fail(exit_input, "{}: shard {}/{} of a split into {} shards at {}",
                                where, *f->shard_index, *f->shard_count, *merged.shard_count,
                                *shard_source);
                merged.shard_count = f->shard_count;
                if (!shard_source) shard_source = where;
                shards[m].insert(*f->shard_index);
            }
            // Nonces are unique within a module, not overall: two modules run side by side have
            // the same nonces. A file given twice is caught here at its first row, and the message
            // names both places.
            auto [it, fresh] = seen[m].emplace(f->nonce, where);
            if (!fresh)
                return fail(
                    exit_input, "{}: nonce {} already appears at {}{}", where, f->nonce, it->second,
                    merged.modules.size() > 1 ? " for " + module_text(merged.modules[m].module)
                                              : std::string());
            merged.modules[m].rows.push_back({f->nonce, f->outcome, f->fuel_used, f->seconds});
            // One module index per row, in the order read, so that the original mix of the modules
            // can be followed after the rows were split into groups.
            merged.order.push_back(m);
        }
    }
    // The sets drop repeated shards and hand them over in rising order.
    for (std::size_t m = 0; m < merged.modules.size(); ++m)
        merged.modules[m].shards_named.assign(shards[m].begin(), shards[m].end());
    if (Result<void> agree = check_metadata_agree(merged.metadata, merged.warnings); !agree)
        return tl::unexpected(std::move(agree.error()));
    return merged;
}

namespace {

constexpr std::size_t ranges_shown = 5;
constexpr std::size_t shards_shown = 8;

struct Range {
    std::uint64_t first, last;
};

std::string range_text(const Range& r) {
    return r.first == r.last ? fmt::format("{}", r.first)
                             : fmt::format("{} to {}", r.first, r.last);
}

// "3 to 8, 12" and, past `shown` ranges, "... (N ranges)".
std::string ranges_text(const std::vector<Range>& ranges, std::uint64_t total_ranges) {
    std::string out;
    for (std::size_t i = 0; i < ranges.size(); ++i)
        out += (i > 0 ? ", " : "") + range_text(ranges[i]);
    // The list holds at most the first ranges_shown gaps, while the total counts them all. Seven
    // gaps print as five ranges followed by ", ... (7 ranges)".
    if (total_ranges > ranges.size()) out += fmt::format(", ... ({} ranges)", total_ranges);
    return out;
}

std::string list_text(const std::vector<std::uint64_t>& values) {
    std::string out;
    for (std::size_t i = 0; i < values.size() && i < shards_shown; ++i)
        out += fmt::format("{}{}", i > 0 ? ", " : "", values[i]);
    // Ten values print as the first eight followed by ", ... (10 in all)"; exactly eight print
    // without the ending.
    if (values.size() > shards_shown) out += fmt::format(", ... ({} in all)", values.size());
    return out;
}

} // namespace

SummaryNote cut_short_note(std::uint64_t incomplete_lines) {
    return {"cut short", fmt::format("{} last line{} without a line feed, left out",
                                     incomplete_lines, incomplete_lines == 1 ? "" : "s")};
}

std::string cut_short_text(std::uint64_t incomplete_lines) {
    return fmt::format("{} line{} cut short", incomplete_lines, incomplete_lines == 1 ? "" : "s");
}

// Works out the run's nonces from the plan, or from the records where the plan is silent, walks
// the sorted nonces to find the gaps, and projects each gap onto the shards. The notes are for the
// table; missing_parts decides whether the run is complete and becomes the one-line summary.
Result<Completeness> check_completeness(const ModuleRecords& records,
                                        std::optional<std::uint64_t> shard_count,
                                        std::uint64_t incomplete_lines, const RunPlan& plan) {
    std::vector<std::uint64_t> nonces;
    for (const SummaryRow& row : records.rows)
        nonces.push_back(row.nonce);
    std::sort(nonces.begin(), nonces.end());

    Completeness result;
    std::vector<std::string> missing_parts;
    const std::uint64_t first = plan.first ? *plan.first : nonces.empty() ? 0 : nonces.front();
    std::uint64_t count = 0;
    if (plan.nonces) {
        count = *plan.nonces;
        // Tests for overflow without causing one: the last nonce is first + (count - 1), so 3
        // nonces from UINT64_MAX - 2 still fit and 4 do not. The test count > 0 keeps count - 1
        // from wrapping.
        if (count > 0 && first > UINT64_MAX - (count - 1))
            return fail(exit_input, "the run of {} nonces from {} passes the last nonce", count,
                        first);
    } else if (!nonces.empty() && nonces.back() >= first) {
        count = nonces.back() - first + 1;
    }
    const std::uint64_t last = count > 0 ? first + (count - 1) : first;
    // With a count of 0, last equals first, which would make the first nonce look like part of the
    // run; the test on count prevents that.
    auto in_run = [&](std::uint64_t n) { return count > 0 && n >= first && n <= last; };

    // The gaps between the records within the run.
    std::vector<Range> shown;
    std::uint64_t missing = 0, total_ranges = 0, outside = 0;
    // A difference array over the shards: after its prefix sums, the number of gaps that
    // reach each shard.
    std::vector<std::int64_t> gaps_over;
    std::optional<std::uint64_t> shards = plan.shards ? plan.shards : shard_count;
    // The two must agree because the names in the records index an array of this size further
    // down.
    if (plan.shards && shard_count && *plan.shards != *shard_count)
        return fail(exit_input, "--shards {}, but the records name shards of a split into {}",
                    *plan.shards, *shard_count);
    // One slot more than there are shards, so that a mark ending at the last shard can write its
    // -1 at to + 1.
    if (shards) gaps_over.assign(*shards + 1, 0);
    auto mark_shards = [&](std::uint64_t from, std::uint64_t to) { // from <= to < shards
        ++gaps_over[from];
        --gaps_over[to + 1];
    };
    auto add_gap = [&](std::uint64_t a, std::uint64_t b) { // a..b, both within the run
        missing += b - a + 1;
        if (++total_ranges <= ranges_shown) shown.push_back({a, b});
        if (!shards) return;
        // Nonce n belongs to shard (n - first) % shards, so a gap at least as long as the split
        // touches every shard. With 4 shards from nonce 0, the gap 5 to 8 has b - a = 3 and marks
        // them all.
        if (b - a >= *shards - 1) return mark_shards(0, *shards - 1);
        // A shorter gap covers neighbouring shards but may pass the end of a round. With 4 shards
        // from nonce 0, the gap 6 to 7 marks shards 2 to 3; the gap 7 to 8 gives sa = 3 and sb =
        // 0, so it is marked in two pieces, 3 to 3 and 0 to 0.
        std::uint64_t sa = (a - first) % *shards, sb = (b - first) % *shards;
        if (sa <= sb) return mark_shards(sa, sb);
        mark_shards(sa, *shards - 1);
        mark_shards(0, sb);
    };
    // For a run from 0 to 9 with records 0, 1, 2 and 9, next is 3 when 9 is met, so the gap is 3
    // to 8 and 6 nonces are missing.
    std::uint64_t next = first; // the first nonce of the run not yet accounted for
    // Says that nothing is left after the last record. Comparing next with last could not tell
    // this when the run ends at UINT64_MAX, where n + 1 wraps to 0. An empty run is done from the
    // start.
    bool run_done = count == 0;
    for (std::uint64_t n : nonces) {
        if (!in_run(n)) {
            ++outside;
            continue;
        }
        if (n > next) add_gap(next, n - 1);
        if (n == last) run_done = true;
        next = n + 1;
    }
    // Happens only when the plan gives the number of nonces; otherwise the run ends at the largest
    // nonce found. With no records at all this one gap is the whole run.
    if (!run_done) add_gap(next, last);

    // Without --nonces the run is taken to end at the largest nonce found: it may end later,
    // so the counts are lower bounds.
    const char* at_least = plan.nonces ? "" : "at least ";
    if (missing > 0) {
        result.notes.push_back(
            {"missing", fmt::format("{} of {}{} nonces ({}): {}", missing, at_least, count,
                                    range_text({first, last}), ranges_text(shown, total_ranges))});
        missing_parts.push_back(
            fmt::format("{} of {}{} nonces missing ({}){}", missing, at_least, count,
                        ranges_text(shown, total_ranges),
                        plan.nonces ? "" : " (give --nonces for the run's end)"));
    }
    // With a planned count above 0 an empty list has already been reported as one gap; this covers
    // the case where no run could be made out.
    if (nonces.empty() && count == 0) {
        result.notes.push_back({"missing", "every record: none was found"});
        missing_parts.push_back("no records");
    }
    if (incomplete_lines > 0) {
        result.notes.push_back(cut_short_note(incomplete_lines));
        missing_parts.push_back(cut_short_text(incomplete_lines));
    }
    // Only a note: records outside the run are not added to missing_parts and don't make it
    // incomplete.
    if (outside > 0)
        result.notes.push_back({"outside", fmt::format("{} records outside the run's nonces {}",
                                                       outside, range_text({first, last}))});
    if (shards) {
        // A shard is found when a record names it, or, without names, holds one of its nonces.
        std::vector<bool> found(*shards, false);
        if (shard_count) {
            // The names are below the split's size, since parse_shard requires K < N and a
            // differing plan was refused above, so the index stays in range.
            for (std::uint64_t k : records.shards_named)
                found[k] = true;
        } else {
            for (std::uint64_t n : nonces)
                if (in_run(n)) found[(n - first) % *shards] = true;
        }
        std::vector<std::uint64_t> absent, partial;
        std::int64_t gaps = 0;
        for (std::uint64_t k = 0; k < *shards; ++k) {
            // The running sum must be updated for absent shards too, or those after them would get
            // a wrong count. With 4 shards and a gap over 2 to 3, the array is 0, 0, 1, 0, -1 and
            // the sums are 0, 0, 1, 1. An absent shard is listed once, as missing, not also as
            // incomplete.
            gaps += gaps_over[k];
            if (!found[k])
                absent.push_back(k);
            else if (gaps > 0)
                partial.push_back(k);
        }
        // Without --nonces the run's end is taken from the records; a shard without any
        // record leaves it unknown (the run may end anywhere in the last round of the split).
        if (!absent.empty() && !plan.nonces)
            return fail(exit_input,
                        "{} of {} shards have no records ({}), so the run's nonce count cannot "
                        "be told from the records: give --nonces",
                        absent.size(), *shards, list_text(absent));
        std::string value = fmt::format("{} of {} found", *shards - absent.size(), *shards);
        if (!absent.empty()) value += fmt::format("; missing: {}", list_text(absent));
        // Without --first, a lost shard 0 would shift every position: say where they start.
        if (!absent.empty() && !plan.first && !shard_count)
            value += fmt::format(" (positions counted from nonce {}, the smallest found)", first);
        if (!partial.empty()) value += fmt::format("; incomplete: {}", list_text(partial));
        result.notes.push_back({"shards", value});
        if (!absent.empty())
            missing_parts.push_back(fmt::format("{} of {} shards missing ({})", absent.size(),
                                                *shards, list_text(absent)));
    }
    // Incomplete shards add no part of their own: a shard is incomplete only through a gap, which
    // has already been reported as missing nonces.
    result.complete = missing_parts.empty();
    for (std::size_t i = 0; i < missing_parts.size(); ++i)
        result.summary += (i > 0 ? "; " : "") + missing_parts[i];
    return result;
}

} // namespace kel::host
