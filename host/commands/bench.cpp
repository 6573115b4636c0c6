// kel bench: many generated challenges, one child call each, up to --jobs children at once.
// Planning checks everything that can be checked before the first child; scheduling streams
// the nonces through the call scheduler; writing puts the records in nonce order into the
// results file and the summary. Several modules run one after another on the same nonces,
// each with every job, and their records follow each other in the results file, module by
// module in the order given.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <challenges/satisfiability/track_text/track_text.h>
#include <host/commands/commands.h>
#include <host/commands/progress.h>
#include <host/commands/summary_table.h>
#include <host/io/instances.h>
#include <host/io/output.h>
#include <host/io/seed.h>
#include <host/io/sha256.h>
#include <host/records/record.h>
#include <host/records/results_file.h>
#include <host/records/run_metadata.h>
#include <host/report/summary.h>
#include <host/run/call_scheduler.h>
#include <host/run/child_side.h>
#include <host/run/executor.h>
#include <host/run/machine.h>
#include <host/run/module_loader.h>
#include <host/run/module_provenance.h>
#include <host/run/solve_record.h>

namespace kel::host {
namespace {

namespace sat = challenges::satisfiability;

// --- planning -------------------------------------------------------------------------------

// A module of the run: where it is, and what its records name.
struct BenchModule {
    std::string path;
    std::string file; // the file opened once (pin_module_file), which every call loads
    ModuleKey key;    // the file name and the sha256 of `file`
    std::optional<ModuleProvenance> provenance;          // read from `file`
    std::optional<ProvenanceMembers> provenance_members; // what its records name (null: none)
};

struct BenchPlan {
    Seed base{};
    Track track;
    Shard shard;
    std::uint64_t first = 0;
    std::uint64_t positions = 0; // the nonces of this shard
    unsigned jobs = 1;
    ExecutorKind workers = ExecutorKind::fork_server;
    CallRequest call; // every field but the challenge; the module is that of `module`
    std::string track_text, base_text;
    std::vector<BenchModule> modules; // in the order given
    std::size_t module = 0;           // the module of `call`
    bool incomparable_fuel = false;   // the summary prints fuel of other provenance, marked

    // This plan for modules[m].
    BenchPlan for_module(std::size_t m) const {
        BenchPlan plan = *this;
        plan.module = m;
        plan.call.module_path = modules[m].path;
        plan.call.module_file = modules[m].file;
        return plan;
    }

    // --max-memory as given: null in the records when the machine's share was taken, so
    // that the records do not depend on the machine or on --jobs.
    std::optional<std::uint64_t> max_memory_given;

    // What every record of the run carries of its calls' settings.
    RecordLimits limits() const {
        return {call.timeout_seconds, max_memory_given, call.hyperparameters,
                call.cpu_timeout_seconds};
    }

    // The nonce at position `k` of this shard's run.
    std::uint64_t nonce_at(std::uint64_t k) const { return first + shard.index + k * shard.count; }
};

// The calls at once: --jobs (or the default) within the open file limit; a warning in
// `warnings` when the limit takes some away.
unsigned planned_jobs(const BenchOptions& options, std::vector<std::string>& warnings) {
    std::uint64_t wanted = options.jobs != 0 ? options.jobs : default_jobs();
    std::uint64_t allowed = jobs_within_open_file_limit(wanted);
    if (allowed < wanted)
        warnings.push_back(fmt::format(
            "warning: --jobs {} needs more open files than the limit allows; running {} jobs",
            wanted, allowed));
    return static_cast<unsigned>(allowed);
}

// Whether the module at `path` loads: a module that cannot be loaded would fail every
// challenge the same way.
Result<void> probe_module(const std::string& path, std::optional<double> timeout_seconds) {
    CallRequest probe;
    probe.kind = CallRequest::Kind::probe;
    probe.module_path = path;
    probe.timeout_seconds = timeout_seconds; // a module whose loading never ends
    Result<ChildResult> loaded = run_call(probe);
    if (!loaded)
        return fail(loaded.error().status, "cannot run the module: {}", loaded.error().message);
    if (loaded->load_error) return fail(exit_module_unusable, *loaded->load_error);
    return {};
}

// What every row of the module at `path`, opened as `file`, names: its file name and sha256.
ModuleKey module_key_of(const std::string& path, const std::string& file) {
    return {std::filesystem::path(path).filename().string(), value_or_none(sha256_of_file(file))};
}

// Everything that can fail before the first challenge runs. What the plan warns of goes to
// `warnings`, also when it fails (they come before its error).
Result<BenchPlan> plan_bench(const BenchOptions& options, std::vector<std::string>& warnings) {
    BenchPlan plan;
    plan.base = options.seed;
    plan.track = *options.track;
    if (options.shard) plan.shard = *options.shard;
    plan.first = options.first;
    if (options.first > UINT64_MAX - options.nonces)
        return fail(exit_usage, "--first {} with --nonces {} runs past the last nonce",
                    options.first, options.nonces);
    if (options.nonces > plan.shard.index)
        plan.positions = (options.nonces - plan.shard.index - 1) / plan.shard.count + 1;
    plan.jobs = planned_jobs(options, warnings);
    plan.workers = options.workers;

    plan.call.fuel = options.fuel;
    plan.call.hyperparameters = options.hyperparameters;
    plan.call.timeout_seconds = options.timeout.value_or(default_bench_timeout);
    plan.call.max_memory = options.max_memory;
    plan.call.cpu_timeout_seconds = options.cpu_timeout;
    plan.max_memory_given = options.max_memory;
    if (!plan.call.max_memory && machine_memory() != 0)
        plan.call.max_memory = machine_memory() / plan.jobs;
    plan.track_text = sat::format_track(plan.track);
    plan.base_text = format_seed(plan.base);
    if (std::optional<std::string> problem =
            report_memory_problem(plan.track.num_variables, plan.call.max_memory))
        return fail(exit_input, "the track {}: {}", plan.track_text, *problem);

    std::set<ModuleKey> seen;
    std::vector<std::string> paths = options.modules;
    if (paths.empty()) paths.push_back(default_module_path());
    for (const std::string& path : paths) {
        if (Result<void> loads = probe_module(path, plan.call.timeout_seconds); !loads)
            return tl::unexpected(std::move(loads.error()));
        std::string file = pin_module_file(path);
        BenchModule module{path, file, module_key_of(path, file), std::nullopt, std::nullopt};
        if (auto provenance = read_module_provenance(file)) {
            module.provenance_members = provenance_members(*provenance);
            module.provenance = std::move(*provenance);
        }
        if (!seen.insert(module.key).second)
            return fail(exit_usage,
                        "--module {}: the same module is given twice ({}); each column of the "
                        "summary is one module",
                        shown_path(path), module_text(module.key));
        plan.modules.push_back(std::move(module));
    }
    plan.call.module_path = plan.modules.front().path;
    plan.call.module_file = plan.modules.front().file;
    plan.incomparable_fuel = options.incomparable_fuel;
    return plan;
}

// The metadata record that begins the run's results file.
RunMetadata run_metadata(const BenchPlan& plan, const BenchOptions& options) {
    RunMetadata m = metadata_here(options.command_line);
    m.track = plan.track_text;
    m.base_seed = plan.base_text;
    m.fuel_budget = plan.call.fuel;
    m.first = plan.first;
    m.nonces = options.nonces;
    if (options.shard) m.shard = fmt::format("{}/{}", plan.shard.index, plan.shard.count);
    RecordLimits limits = plan.limits();
    m.hyperparameters = limits.hyperparameters;
    m.timeout = limits.timeout;
    m.cpu_timeout = limits.cpu_timeout;
    m.max_memory = limits.max_memory;
    m.jobs = plan.jobs;
    m.workers = executor_kind_name(plan.workers);
    for (const BenchModule& module : plan.modules)
        m.modules.push_back(
            {module.key.file.value_or(""), module.key.sha256, module.provenance_members});
    return m;
}

// --- writing --------------------------------------------------------------------------------

// The JSON line of the record at `position`.
std::string record_line(const BenchPlan& plan, std::uint64_t position, const SolveRecord& record) {
    std::uint64_t nonce = plan.nonce_at(position);
    RecordSource source;
    source.nonce = nonce;
    source.base_seed = plan.base_text;
    source.seed = format_seed(nonce_seed(plan.base, nonce));
    source.track = plan.track_text;
    source.module_file = plan.modules[plan.module].key.file;
    source.module_sha256 = plan.modules[plan.module].key.sha256;
    source.module_provenance = plan.modules[plan.module].provenance_members;
    return record_json(record_of(source, record, plan.limits()));
}

// Takes records in any order and writes them in nonce order, each as soon as all before it
// are in; keeps a summary row per record.
class RecordWriter {
public:
    RecordWriter(const BenchPlan& plan, ResultsFile* file) : plan_(plan), file_(file) {}

    // The positions before `next` are in the file already (a resumed run).
    void start_at(std::uint64_t next) { next_ = next; }

    void add(std::uint64_t position, SolveRecord record) {
        pending_.emplace(position, std::move(record));
        for (auto it = pending_.begin(); it != pending_.end() && it->first == next_;
             it = pending_.erase(it), ++next_)
            write(it->first, it->second);
    }

    void keep_row(const SummaryRow& row) {
        rows_.push_back(row);
        if (outcome_info(row.outcome).failure) ++failures_;
    }
    std::vector<SummaryRow>& rows() { return rows_; }
    std::uint64_t failures() const { return failures_; }

private:
    void write(std::uint64_t position, const SolveRecord& record) {
        std::uint64_t nonce = plan_.nonce_at(position);
        keep_row({nonce, record.outcome, record.fuel_used, record.seconds});
        if (file_ != nullptr) file_->append_line(record_line(plan_, position, record));
    }

    const BenchPlan& plan_;
    ResultsFile* file_;
    std::uint64_t next_ = 0;                       // the next position to write
    std::map<std::uint64_t, SolveRecord> pending_; // finished out of order, at most --jobs
    std::vector<SummaryRow> rows_;
    std::uint64_t failures_ = 0;
};

// The records that a resumed partial file keeps: they must be of the same track, base seed
// and budget, and be what this run writes first: each module's first nonces in order, the
// modules in the order given, a module's records only after all of the one before it.
// Returns how many each module keeps, or why the file cannot be resumed (exit_input).
Result<std::vector<std::uint64_t>> resume_records(const BenchPlan& plan,
                                                  const RunMetadata& metadata,
                                                  const ResultsFile& file,
                                                  std::vector<RecordWriter>& writers) {
    std::vector<std::uint64_t> kept(plan.modules.size(), 0);
    if (file.kept_bytes() == 0) return kept;
    Result<MergedRecords> read = read_bench_records({file.partial_path()});
    if (!read) return fail(exit_input, "cannot resume: {}", read.error().message);
    // The run's settings are in its metadata, which the first line must be (what an older kel
    // left has none, and so nothing to tell its hyperparameters or limits by).
    if (read->metadata.empty()) {
        return fail(exit_input,
                    "cannot resume {}: it does not begin with the run's metadata record (an older "
                    "kel wrote it); remove it to start again",
                    file.partial_path());
    }
    // Compared as written: the metadata of this run read back through the one reader.
    Result<ResultLine> ours = read_result_line(metadata_json(metadata));
    if (!ours || !std::holds_alternative<RunMetadata>(*ours))
        return fail(exit_host_failure, "the run's metadata does not read back");
    if (std::vector<std::string> differ =
            metadata_differences(read->metadata.front().metadata, std::get<RunMetadata>(*ours));
        !differ.empty()) {
        return fail(exit_input,
                    "cannot resume {}: its run differs from this one in {} (see its first line); "
                    "run with the settings it was made with, or remove it to start again",
                    file.partial_path(), fmt::join(differ, ", "));
    }
    if (!read->modules.empty() &&
        (read->header.track != plan.track_text || read->header.base_seed != plan.base_text ||
         read->header.fuel_budget != plan.call.fuel)) {
        return fail(exit_input,
                    "cannot resume {}: its records are of another track, base seed or fuel budget",
                    file.partial_path());
    }
    std::vector<std::size_t> next_row(read->modules.size(), 0);
    std::size_t m = 0; // the module this run writes at this point of the file
    for (std::size_t k = 0; k < read->order.size(); ++k) {
        const ModuleRecords& group = read->modules[read->order[k]];
        const SummaryRow& row = group.rows[next_row[read->order[k]]++];
        if (kept[m] == plan.positions && m + 1 < plan.modules.size() &&
            group.module == plan.modules[m + 1].key)
            ++m;
        if (group.module != plan.modules[m].key) {
            return fail(exit_input,
                        "cannot resume {}: record {} is of the module {}, where this run has {}",
                        file.partial_path(), k + 1, module_text(group.module),
                        module_text(plan.modules[m].key));
        }
        if (kept[m] >= plan.positions || row.nonce != plan.nonce_at(kept[m])) {
            return fail(
                exit_input, "cannot resume {}: record {} has nonce {}, where this run has {}",
                file.partial_path(), k + 1, row.nonce,
                kept[m] < plan.positions ? fmt::format("{}", plan.nonce_at(kept[m])) : "no more");
        }
        writers[m].keep_row(row);
        ++kept[m];
    }
    return kept;
}

// --- scheduling -----------------------------------------------------------------------------

// Runs positions [start, plan.positions) through the executor that --workers picks and hands
// each record to `writer`. Gives 0, or the signal that stopped the run; fails as run_in_order
// does (exit_input for a challenge the generator refuses).
Result<int> schedule_calls(const BenchPlan& plan, std::uint64_t start, RecordWriter& writer,
                           ProgressBar& progress) {
    ExecutorOptions options;
    options.kind = plan.workers;
    options.jobs = plan.jobs;
    options.every_call = plan.call;
    std::unique_ptr<Executor> executor = make_executor(options);
    auto request_of = [&](std::uint64_t position) {
        std::uint64_t nonce = plan.nonce_at(position);
        CallRequest request = plan.call;
        request.recipe = ChallengeRecipe{nonce_seed(plan.base, nonce), plan.track,
                                         fmt::format("nonce {}", nonce)};
        return request;
    };
    std::uint64_t done = start;
    return run_in_order(*executor, start, plan.positions, 64u * plan.jobs, request_of,
                        [&](std::uint64_t position, EndedCall call) {
                            writer.add(position, std::move(*call.record));
                            progress.update(++done);
                        });
}

// How long each module's calls took, and how many were timed (none of those resumed).
struct ModuleTime {
    double seconds = 0;
    std::uint64_t calls = 0;
};

// The summary table goes to standard output, or to standard error when the records do (--out -).
void print_summary(const BenchPlan& plan, std::vector<RecordWriter>& writers,
                   const std::vector<ModuleTime>& times, bool to_stderr, TableFormat format) {
    auto print = [to_stderr](const std::string& table) {
        if (to_stderr)
            pass_to_stderr(table);
        else
            print_out(table);
    };
    SummaryHeader header{plan.track_text, plan.base_text, plan.call.fuel};
    if (format != TableFormat::text) {
        std::vector<SummaryColumn> columns;
        for (std::size_t m = 0; m < writers.size(); ++m)
            columns.push_back({plan.modules[m].key, std::move(writers[m].rows()), times[m].seconds,
                               times[m].calls, plan.modules[m].provenance});
        print(bench_summary_table(header, std::move(columns), format));
    } else if (writers.size() == 1) {
        double seconds = times[0].seconds;
        double rate = seconds > 0 ? static_cast<double>(times[0].calls) / seconds : 0;
        std::string time_line = fmt::format("{:<13}{:.3f} s with {} jobs, {:.1f} challenges/s",
                                            "wall time", seconds, plan.jobs, rate);
        print(format_summary(header, std::move(writers[0].rows()), time_line));
    } else {
        std::vector<SummaryColumn> columns;
        double seconds = 0;
        for (std::size_t m = 0; m < writers.size(); ++m) {
            columns.push_back({plan.modules[m].key, std::move(writers[m].rows()), times[m].seconds,
                               times[m].calls, plan.modules[m].provenance});
            seconds += times[m].seconds;
        }
        std::string time_line =
            fmt::format("{:<17}{:.3f} s with {} jobs, the modules one after another", "wall time",
                        seconds, plan.jobs);
        print(format_summary_columns(header, std::move(columns), time_line, {},
                                     plan.incomparable_fuel));
    }
    flush_out();
}

} // namespace

int run_bench(const BenchOptions& options) {
    std::vector<std::string> warnings;
    Result<BenchPlan> planned = plan_bench(options, warnings);
    for (const std::string& warning : warnings)
        complain(warning);
    if (!planned) return complain_of(planned.error());
    const BenchPlan& plan = *planned;

    std::unique_ptr<ResultsFile> file;
    if (options.out) {
        Result<std::unique_ptr<ResultsFile>> opened =
            ResultsFile::open(*options.out, options.resume);
        if (!opened) return complain_of(opened.error());
        file = std::move(*opened);
    }
    std::vector<BenchPlan> plans; // one per module; each writer refers to its own
    for (std::size_t m = 0; m < plan.modules.size(); ++m)
        plans.push_back(plan.for_module(m));
    std::vector<RecordWriter> writers;
    for (const BenchPlan& module_plan : plans)
        writers.emplace_back(module_plan, file.get());
    std::vector<std::uint64_t> start(plans.size(), 0);
    const RunMetadata metadata = run_metadata(plan, options);
    if (file && options.resume) {
        Result<std::vector<std::uint64_t>> kept = resume_records(plan, metadata, *file, writers);
        if (!kept) return complain_of(kept.error());
        start = *kept;
        for (std::size_t m = 0; m < plans.size(); ++m)
            writers[m].start_at(start[m]);
    }

    std::vector<ModuleTime> times(plans.size());
    int stopped = 0;
    try {
        // A file that starts afresh begins with the run's metadata; a resumed one keeps its own.
        if (file && file->kept_bytes() == 0) file->append_line(metadata_json(metadata));
        for (std::size_t m = 0; m < plans.size() && stopped == 0; ++m) {
            if (start[m] == plan.positions) continue; // all kept by --resume
            ProgressBar progress(plan.positions);
            auto started = std::chrono::steady_clock::now();
            Result<int> ran = schedule_calls(plans[m], start[m], writers[m], progress);
            progress.finish();
            if (!ran) return complain_of(ran.error());
            stopped = *ran;
            times[m].seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            times[m].calls = plan.positions - start[m];
        }
        if (stopped == 0 && file)
            if (Result<void> committed = file->commit(); !committed)
                return complain_of(committed.error());
    } catch (const OutputFailure& e) { // the results file cannot be written
        complain("{}", e.what());
        return exit_host_failure;
    }
    if (stopped != 0) {
        complain("stopped by signal {}; every child was killed{}", stopped,
                 file && !file->in_place()
                     ? fmt::format(", and {} keeps the finished records in order (run the same "
                                   "command with --resume to continue)",
                                   file->partial_path())
                     : "");
        return 128 + stopped;
    }
    print_summary(plan, writers, times, file && file->is_standard_output(), options.format);
    std::uint64_t failures = 0;
    for (const RecordWriter& writer : writers)
        failures += writer.failures();
    return failures != 0 ? exit_bench_failures : 0;
}

} // namespace kel::host
