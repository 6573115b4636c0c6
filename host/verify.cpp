// kel verify. Without --replay a reader thread cuts the JSONL files into batches of lines and
// a pool of workers parses and checks them, each worker keeping its own tally, merged at the
// end. With --replay everything runs on one thread, which keeps up to --jobs child calls
// going at once (the calls dominate the time). Either way memory stays bounded by the batches
// in flight and the problems kept for the listing, whatever the number of rows.
#include "host/verify.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "challenges/satisfiability/track_text.h"
#include "host/child_call.h"
#include "host/commands.h"
#include "host/dimacs.h"
#include "host/executor.h"
#include "host/input_file.h"
#include "host/instances.h"
#include "host/module_identity.h"
#include "host/module_loader.h"
#include "host/run_metadata.h"
#include "host/seed.h"
#include "host/sha256.h"
#include "host/verify_check.h"
#include "host/verify_record.h"

namespace kel::host {
namespace {

template <class... Args>
void complain(fmt::format_string<Args...> format, Args&&... args) {
    fmt::print(stderr, "kel verify: {}\n", fmt::format(format, std::forward<Args>(args)...));
}

const char* kind_name(VerdictKind kind) {
    switch (kind) {
    case VerdictKind::unreadable:
        return "unreadable";
    case VerdictKind::wrong_assignment:
        return "wrong assignment";
    case VerdictKind::inconsistent:
        return "inconsistent";
    case VerdictKind::mismatch:
        return "mismatch";
    case VerdictKind::not_comparable:
        return "not comparable";
    case VerdictKind::verified:
        return "verified";
    }
    return "?";
}

struct Problem {
    std::size_t file = 0;
    std::uint64_t line = 0;
    std::string text;
    bool operator<(const Problem& o) const {
        return file != o.file ? file < o.file : line < o.line;
    }
};

// Counts of one worker (or of all, once merged) and the first problems by place.
struct Tally {
    std::uint64_t records = 0;
    std::uint64_t replayed = 0; // records whose call was made again
    std::array<std::uint64_t, verdict_kind_count> kinds{};
    std::uint64_t satisfying = 0;
    std::array<std::uint64_t, field_count> fields{};
    std::vector<Problem> problems;
    std::uint64_t problem_count = 0;
    // Records not comparable are no problem; they are counted by reason (which names the
    // module that made them) instead of listed.
    std::map<std::string, std::uint64_t> not_comparable;

    // `where` names the record ("FILE:LINE: nonce N: "); it is called for problems only.
    template <class Where>
    void add(const Verdict& v, std::size_t file, std::uint64_t line, const Where& where,
             std::size_t show) {
        ++records;
        ++kinds[static_cast<std::size_t>(v.kind)];
        if (v.kind == VerdictKind::verified && v.satisfying) ++satisfying;
        for (std::size_t f = 0; f < field_count; ++f)
            fields[f] += v.differs[f] ? 1 : 0;
        if (v.kind == VerdictKind::verified) return;
        if (v.kind == VerdictKind::not_comparable) {
            ++not_comparable[v.detail];
            return;
        }
        ++problem_count;
        problems.push_back(
            {file, line, fmt::format("{}{}: {}", where(), kind_name(v.kind), v.detail)});
        if (problems.size() > 2 * show + 16) keep_first(show);
    }
    void keep_first(std::size_t show) {
        std::sort(problems.begin(), problems.end());
        if (problems.size() > show) problems.resize(show);
    }
    void merge(Tally&& o) {
        records += o.records;
        replayed += o.replayed;
        satisfying += o.satisfying;
        problem_count += o.problem_count;
        for (std::size_t k = 0; k < verdict_kind_count; ++k)
            kinds[k] += o.kinds[k];
        for (std::size_t f = 0; f < field_count; ++f)
            fields[f] += o.fields[f];
        for (Problem& p : o.problems)
            problems.push_back(std::move(p));
        for (const auto& [reason, n] : o.not_comparable)
            not_comparable[reason] += n;
    }
    std::uint64_t count(VerdictKind kind) const { return kinds[static_cast<std::size_t>(kind)]; }
};

struct Batch {
    std::size_t file = 0;
    std::uint64_t first_line = 0; // the line number of lines[0]
    std::vector<std::string> lines;
    const RunMetadata* metadata = nullptr; // of the file, when it begins with one
};

// The metadata record of each file that begins with one, by file (sized before the first file
// is read; an entry is set before any batch of its file goes out).
using FilesMetadata = std::vector<std::optional<RunMetadata>>;

// A bounded queue of batches between the reader and the workers.
class BatchQueue {
public:
    explicit BatchQueue(std::size_t capacity) : capacity_(capacity) {}
    void push(Batch batch) {
        std::unique_lock lock(mutex_);
        not_full_.wait(lock, [this] { return queue_.size() < capacity_; });
        queue_.push_back(std::move(batch));
        not_empty_.notify_one();
    }
    std::optional<Batch> pop() {
        std::unique_lock lock(mutex_);
        not_empty_.wait(lock, [this] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return std::nullopt;
        Batch batch = std::move(queue_.front());
        queue_.pop_front();
        not_full_.notify_one();
        return batch;
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        not_empty_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable not_empty_, not_full_;
    std::deque<Batch> queue_;
    std::size_t capacity_;
    bool closed_ = false;
};

// The name of a record in a problem line: "FILE:LINE: nonce N: ".
std::string where(const std::string& file, std::uint64_t line, const ClaimedRecord* record) {
    std::string nonce = record && record->nonce ? fmt::format("nonce {}: ", *record->nonce) : "";
    return fmt::format("{}:{}: {}", file, line, nonce);
}

// Replays run on the thread that reads the files, with up to `jobs` children at once through
// the executor (deadlines, stop signals, reaping): kel forks only while no other thread of its
// own runs, because a child inherits every lock that another thread holds at the fork (the
// allocator's, the dynamic loader's) and the child loads the module and allocates.
class ReplayRunner {
public:
    ReplayRunner(const ReplaySettings& replay, unsigned jobs, const VerifyOptions& options,
                 Tally& tally)
        : replay_(replay), options_(options), tally_(tally), executor_(jobs) {}
    ReplayRunner(const ReplayRunner&) = delete;
    ReplayRunner& operator=(const ReplayRunner&) = delete;

    // Starts the call of a record due for one, once a child slot is free.
    Result<void> start(std::size_t file, std::uint64_t line, ClaimedRecord record,
                       RecordCheck check) {
        while (executor_.full())
            if (Result<void> took = take_one(); !took) return took;
        const std::uint64_t tag = next_tag_++;
        auto [it, added] =
            running_.emplace(tag, Running{file, line, std::move(record), std::move(check)});
        return executor_.submit(tag,
                                replay_request(it->second.record, it->second.check.formula->raw(),
                                               replay_, it->second.check.module));
    }
    Result<void> finish() {
        while (executor_.running() != 0)
            if (Result<void> took = take_one(); !took) return took;
        return {};
    }

private:
    struct Running {
        std::size_t file;
        std::uint64_t line;
        ClaimedRecord record;
        RecordCheck check;
    };

    // Waits for a call to end; it is judged, compared and counted.
    Result<void> take_one() {
        Result<std::optional<EndedCall>> ended = executor_.next_finished();
        if (!ended) return tl::unexpected(ended.error());
        if (!*ended) return {};
        auto it = running_.find((*ended)->tag);
        Running& r = it->second;
        const kel_challenge& formula = r.check.formula->raw();
        compare_replay(r.record, judge((*ended)->result, formula, r.record.fuel_budget),
                       r.check.verdict);
        ++tally_.replayed;
        tally_.add(
            r.check.verdict, r.file, r.line,
            [&] { return where(options_.files[r.file], r.line, &r.record); }, options_.show);
        running_.erase(it);
        return {};
    }

    const ReplaySettings& replay_;
    const VerifyOptions& options_;
    Tally& tally_;
    std::map<std::uint64_t, Running> running_; // by tag; each challenge lives until judged
    std::uint64_t next_tag_ = 0;
    ChildExecutor executor_; // last: its calls are killed before the challenges go
};

// The replays cannot go on (a stop signal, or a child that cannot be started or watched):
// carried out of the file reader's callbacks to verify_with_replay.
struct ReplayFailed {
    Error error;
};

// Checks the lines of a batch; the records due for a replay go to `replays`, the others are
// counted in `tally`.
void check_batch(const Batch& batch, const VerifyOptions& options, const ReplaySettings* replay,
                 ReplayRunner* replays, Tally& tally) {
    for (std::size_t i = 0; i < batch.lines.size(); ++i) {
        const std::string& line = batch.lines[i];
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::uint64_t line_number = batch.first_line + i;
        Result<ClaimedRecord> record = read_record(line);
        RecordCheck check;
        if (!record) {
            check.verdict.kind = VerdictKind::unreadable;
            check.verdict.detail = record.error().message;
        } else {
            check = check_record(*record, replay, batch.metadata);
        }
        if (check.call_due) {
            Result<void> started =
                replays->start(batch.file, line_number, std::move(*record), std::move(check));
            if (!started) throw ReplayFailed{started.error()};
            continue;
        }
        tally.add(
            check.verdict, batch.file, line_number,
            [&] {
                return where(options.files[batch.file], line_number, record ? &*record : nullptr);
            },
            options.show);
    }
}

void work(BatchQueue& queue, const VerifyOptions& options, Tally& tally) {
    while (std::optional<Batch> batch = queue.pop())
        check_batch(*batch, options, nullptr, nullptr, tally);
}

// The challenge of competition-format files, built once from --cnf or --seed and --track.
class CompetitionChallenge {
public:
    explicit CompetitionChallenge(const VerifyOptions& options) : options_(options) {}

    // The formula, or nullopt with the exit status in `status` (the reason already said).
    const kel_challenge* get(const std::string& file, int* status) {
        if (!built_) build(file);
        *status = status_;
        return formula_ ? &formula_->raw() : nullptr;
    }

private:
    void build(const std::string& file) {
        built_ = true;
        std::string error;
        std::optional<Seed> seed;
        if (options_.seed) {
            seed = parse_seed(*options_.seed);
            if (!seed)
                return fail(exit_usage,
                            fmt::format("bad --seed '{}': expected 64 hex digits", *options_.seed));
        }
        if (options_.cnf) {
            std::optional<DimacsFile> dimacs = read_dimacs(*options_.cnf, &error);
            if (!dimacs) return fail(exit_input, error);
            dimacs->formula.set_seed(seed ? *seed : dimacs->seed.value_or(Seed{}));
            formula_ = HeldChallenge(std::move(dimacs->formula));
            return;
        }
        if (!options_.track || !seed)
            return fail(exit_usage, fmt::format("{} is in the SAT competition's format: name its "
                                                "challenge with --cnf FILE, or --seed and --track",
                                                file));
        std::optional<Track> track =
            challenges::satisfiability::parse_track(*options_.track, &error);
        if (!track)
            return fail(exit_usage, fmt::format("bad --track '{}': {}", *options_.track, error));
        formula_ = generate_challenge(*seed, *track, &error);
        if (!formula_) return fail(exit_input, error);
    }
    void fail(int status, const std::string& reason) {
        complain("{}", reason);
        status_ = status;
    }

    const VerifyOptions& options_;
    bool built_ = false;
    int status_ = 0;
    std::optional<HeldChallenge> formula_;
};

std::string read_whole(std::istream& in) {
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Whether the file holds JSON records: its first character other than white space is '{'
// (an empty file counts, with no records). Reads the start of the stream.
bool holds_json(std::istream& in) {
    for (int c; (c = in.get()) != std::char_traits<char>::eof();) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        return c == '{';
    }
    return true;
}

// Hands the JSON records of one file to `sink` in batches of lines, or checks a
// competition-format file here.
// Returns 0, or the exit status of a failure already said.
template <class Sink>
int read_file(std::size_t index, const VerifyOptions& options, const Sink& sink,
              CompetitionChallenge& competition, Tally& tally, FilesMetadata& metadata) {
    const std::string& path = options.files[index];
    std::string open_error;
    // Opened twice: once to tell the format by the first bytes, once to read from the start
    // (a compressed stream cannot seek back).
    std::unique_ptr<InputFile> file = InputFile::open(path, &open_error);
    bool json = file && holds_json(file->stream());
    if (file) file = InputFile::open(path, &open_error);
    if (!file) {
        complain("{}", open_error);
        return exit_input;
    }
    std::istream& in = file->stream();
    if (!json) {
        std::string error;
        std::optional<CompetitionClaim> claim =
            parse_competition_output(read_whole(in), path, &error);
        if (!claim) {
            complain("{}", error);
            return exit_input;
        }
        int status = 0;
        const kel_challenge* formula = competition.get(path, &status);
        if (formula == nullptr) return status;
        tally.add(
            check_competition_claim(*claim, *formula, options.replay), index, 1,
            [&path] { return path + ": "; }, options.show);
        return 0;
    }
    constexpr std::size_t batch_lines = 256;
    Batch batch{index, 1, {}, nullptr};
    std::uint64_t line_number = 0;
    for (std::string line; std::getline(in, line);) {
        ++line_number;
        if (line_number == 1 && line.find("\"record\"") != std::string::npos) {
            // The run's metadata, which the file's rows are checked against.
            Result<ResultLine> read = read_result_line(line);
            if (read && std::holds_alternative<RunMetadata>(*read)) {
                metadata[index] = std::move(std::get<RunMetadata>(*read));
                batch = Batch{index, line_number + 1, {}, &*metadata[index]};
                continue;
            }
        }
        batch.lines.push_back(std::move(line));
        if (batch.lines.size() == batch_lines) {
            const RunMetadata* of_file = batch.metadata;
            sink(std::move(batch));
            batch = Batch{index, line_number + 1, {}, of_file};
        }
    }
    if (in.bad()) {
        complain("{}: cannot read{}", path, file->error().empty() ? "" : ": " + file->error());
        return exit_input;
    }
    if (!batch.lines.empty()) sink(std::move(batch));
    return 0;
}

void print_table(const Tally& t, const VerifyOptions& options, const ReplaySettings* replay,
                 double seconds, unsigned jobs) {
    auto line = [](std::string_view label, const std::string& value) {
        fmt::print("{:<18}{}\n", label, value);
    };
    line("files", fmt::format("{}", options.files.size()));
    line("records", fmt::format("{}", t.records));
    line("verified", fmt::format("{} ({} with a satisfying assignment)",
                                 t.count(VerdictKind::verified), t.satisfying));
    line("wrong assignment", fmt::format("{}", t.count(VerdictKind::wrong_assignment)));
    line("inconsistent", fmt::format("{}", t.count(VerdictKind::inconsistent)));
    line("mismatch", fmt::format("{}", t.count(VerdictKind::mismatch)));
    for (std::size_t f = 0; f < field_count; ++f)
        line(fmt::format("  {}", field_name(static_cast<Field>(f))),
             fmt::format("{}", t.fields[f]));
    line("not comparable", fmt::format("{}", t.count(VerdictKind::not_comparable)));
    line("unreadable", fmt::format("{}", t.count(VerdictKind::unreadable)));
    if (replay) {
        std::vector<std::string> modules;
        for (const ReplayModule& m : replay->modules)
            modules.push_back(fmt::format("{} (sha256 {})", m.path, m.sha256));
        line("replayed with", fmt::format("{}", fmt::join(modules, "; ")));
    } else
        line("replayed with", "nothing (no --replay)");
    double rate = seconds > 0 ? static_cast<double>(t.records) / seconds : 0;
    line("time", fmt::format("{:.3f} s with {} threads, {:.0f} records/s", seconds, jobs, rate));
}

int exit_status_of(const Tally& t, const VerifyOptions& options) {
    if (t.count(VerdictKind::wrong_assignment) + t.count(VerdictKind::inconsistent) +
            t.count(VerdictKind::mismatch) >
        0)
        return exit_module_error;
    if (options.require_replay && t.count(VerdictKind::not_comparable) > 0)
        return exit_module_error;
    if (t.count(VerdictKind::unreadable) > 0) return exit_input;
    return 0;
}

std::optional<ReplaySettings> replay_settings(const VerifyOptions& options, int* status) {
    ReplaySettings settings{{},
                            options.hyperparameters,
                            options.timeout.value_or(default_bench_timeout),
                            options.max_memory};
    for (const std::string& path : options.modules) {
        ModuleIdentity id;
        try {
            id = identify_module(path);
        } catch (const std::runtime_error& e) {
            complain("cannot run the module: {}", e.what());
            *status = exit_host_failure;
            return std::nullopt;
        }
        if (id.problem) {
            complain("{}", *id.problem);
            *status = exit_module_unusable;
            return std::nullopt;
        }
        settings.modules.push_back({path, *id.sha256});
    }
    return settings;
}

// What the files' metadata says that differs from this verification: another kel made the
// run, or its modules are not the replaying ones (without --replay: not the module beside
// this kel). Said once per file; none of it is a problem of a record.
void say_what_metadata_differs(const VerifyOptions& options, const FilesMetadata& metadata,
                               const ReplaySettings* replay) {
    std::vector<std::string> here;
    if (replay) {
        for (const ReplayModule& m : replay->modules)
            here.push_back(m.sha256);
    } else {
        std::string error;
        if (auto sha = sha256_of_file(default_module_path(), &error)) here.push_back(*sha);
    }
    for (std::size_t k = 0; k < metadata.size(); ++k) {
        if (!metadata[k]) continue;
        const RunMetadata& m = *metadata[k];
        const std::string& file = options.files[k];
        if (m.kel_version != kel_version() || m.kel_commit != kel_commit())
            complain("{}: the run was made by kel {} (commit {}); this is kel {} (commit {})", file,
                     m.kel_version, m.kel_commit, kel_version(), kel_commit());
        std::vector<std::string> others;
        for (const ModuleMetadata& module : m.modules)
            if (!module.sha256 || std::find(here.begin(), here.end(), *module.sha256) == here.end())
                others.push_back(
                    fmt::format("{} (sha256 {})", module.file, module.sha256.value_or("unknown")));
        if (!others.empty())
            complain("{}: the run's metadata names the module{} {}, not {}", file,
                     others.size() == 1 ? "" : "s", fmt::join(others, ", "),
                     replay ? "one given with --module" : "the one beside this kel");
    }
}

// Checks every JSON record on a pool of threads, while this one reads the files.
int verify_in_parallel(const VerifyOptions& options, unsigned jobs, Tally& total,
                       FilesMetadata& metadata) {
    BatchQueue queue(4 * static_cast<std::size_t>(jobs));
    std::vector<Tally> tallies(jobs);
    std::vector<std::thread> workers;
    for (unsigned j = 0; j < jobs; ++j)
        workers.emplace_back(
            [&queue, &options, &tally = tallies[j]] { work(queue, options, tally); });
    CompetitionChallenge competition(options);
    auto sink = [&queue](Batch batch) { queue.push(std::move(batch)); };
    int status = 0;
    for (std::size_t i = 0; i < options.files.size() && status == 0; ++i)
        status = read_file(i, options, sink, competition, total, metadata);
    queue.close();
    for (std::thread& w : workers)
        w.join();
    for (Tally& t : tallies)
        total.merge(std::move(t));
    return status;
}

// Checks every record and replays its call, all on this thread (see ReplayRunner).
int verify_with_replay(const VerifyOptions& options, const ReplaySettings& replay, unsigned jobs,
                       Tally& total, FilesMetadata& metadata) {
    ReplayRunner replays(replay, jobs, options, total);
    CompetitionChallenge competition(options);
    auto sink = [&](Batch batch) { check_batch(batch, options, &replay, &replays, total); };
    int status = 0;
    try {
        for (std::size_t i = 0; i < options.files.size() && status == 0; ++i)
            status = read_file(i, options, sink, competition, total, metadata);
        if (Result<void> done = replays.finish(); !done) throw ReplayFailed{done.error()};
    } catch (const ReplayFailed& failed) {
        if (failed.error.status > 128) {
            complain("{}; every replayed call was killed", failed.error.message);
            return failed.error.status;
        }
        complain("cannot run the module: {}", failed.error.message);
        return failed.error.status;
    }
    return status;
}

} // namespace

int run_verify(const VerifyOptions& options) {
    std::optional<ReplaySettings> replay;
    if (options.replay) {
        int status = 0;
        replay = replay_settings(options, &status);
        if (!replay) return status;
    }
    const unsigned jobs =
        options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
    auto started = std::chrono::steady_clock::now();
    Tally total;
    FilesMetadata metadata(options.files.size());
    int status = replay ? verify_with_replay(options, *replay, jobs, total, metadata)
                        : verify_in_parallel(options, jobs, total, metadata);
    if (status != 0) return status;
    say_what_metadata_differs(options, metadata, replay ? &*replay : nullptr);

    total.keep_first(options.show);
    for (const Problem& p : total.problems)
        complain("{}", p.text);
    if (total.problem_count > total.problems.size())
        complain("... and {} more (--show N lists more)",
                 total.problem_count - total.problems.size());
    for (const auto& [reason, n] : total.not_comparable)
        complain("{} record{} not comparable{}: {}", n, n == 1 ? "" : "s",
                 options.require_replay ? " (an error with --require-replay)" : "", reason);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    print_table(total, options, replay ? &*replay : nullptr, seconds, jobs);
    if (replay && total.replayed == 0) {
        complain("nothing was replayed: no record was made by a module given with --module");
        return exit_module_error;
    }
    return exit_status_of(total, options);
}

} // namespace kel::host
