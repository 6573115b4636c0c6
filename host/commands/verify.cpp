// kel verify. Without --replay a reader thread cuts the JSONL files into batches of lines and
// a pool of workers parses and checks them, each worker keeping its own tally, merged at the
// end. With --replay everything runs on one thread, which keeps up to --jobs child calls
// going at once (the calls dominate the time). Either way memory stays bounded by the batches
// in flight and the problems kept for the listing, whatever the number of rows.
#include <host/commands/verify.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <challenges/satisfiability/track_text/track_text.h>
#include <host/commands/commands.h>
#include <host/commands/verify_check.h>
#include <host/commands/verify_memory.h>
#include <host/io/dimacs.h>
#include <host/io/instances.h>
#include <host/io/quote.h>
#include <host/io/seed.h>
#include <host/io/sha256.h>
#include <host/records/run_metadata.h>
#include <host/records/verify_lines.h>
#include <host/records/verify_record.h>
#include <host/report/summary.h>
#include <host/run/child_call.h>
#include <host/run/executor.h>
#include <host/run/machine.h>
#include <host/run/module_identity.h>
#include <host/run/module_loader.h>

namespace kel::host {
namespace {

template <class... Args>
void complain(fmt::format_string<Args...> format, Args&&... args) {
    fmt::print(stderr, "kel verify: {}\n", fmt::format(format, std::forward<Args>(args)...));
}

// Says `error` ("kel verify: MESSAGE") and gives its exit status. The messages of kel
// verify's errors are said as they are: the paths and texts in them are escaped already.
int complain_of_verify(const Error& error) {
    complain("{}", error.message);
    return error.status;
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
    std::optional<std::uint64_t> nonce;
    std::string kind;
    std::string detail; // escaped: no control bytes, valid UTF-8
    bool operator<(const Problem& o) const {
        return file != o.file ? file < o.file : line < o.line;
    }
};

// One record that was read, for the duplicate and coverage checks: 40 bytes per record.
struct Seen {
    std::uint32_t group = 0; // the run: module, challenge, base seed and budget
    std::uint8_t kind = 0;   // its VerdictKind
    bool satisfying = false;
    std::uint32_t file = 0;
    std::uint64_t nonce = 0; // 0 for a record without a nonce (its seed is in the group)
    std::uint64_t line = 0;
    bool has_nonce = false;
};

// The run a record belongs to, as text: two records of one run and nonce are duplicates.
std::string group_of(const ClaimedRecord& r) {
    return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", r.module_sha256.value_or(""),
                       r.track ? "track " + *r.track : "cnf " + r.cnf.value_or(""),
                       r.base_seed.value_or(""), r.fuel_budget, r.nonce ? "" : r.seed,
                       r.nonce ? "nonce" : "");
}

// Counts of one worker (or of all, once merged) and the first problems by place.
struct Tally {
    std::uint64_t records = 0;
    std::uint64_t replayed = 0; // records whose call was made again
    std::array<std::uint64_t, verdict_kind_count> kinds{};
    std::uint64_t satisfying = 0;
    std::array<std::uint64_t, field_count> fields{};
    std::uint64_t duplicates = 0;
    std::vector<Problem> problems;
    std::uint64_t problem_count = 0;
    bool keep_all = false; // --json lists every problem
    // Records not comparable are no problem; they are counted by reason (which names the
    // module that made them) instead of listed.
    std::map<std::string, std::uint64_t> not_comparable;
    std::vector<Seen> seen;
    std::map<std::string, std::uint32_t> groups;

    void add(const Verdict& v, std::size_t file, std::uint64_t line, const ClaimedRecord* record,
             std::size_t show) {
        ++records;
        ++kinds[static_cast<std::size_t>(v.kind)];
        if (v.kind == VerdictKind::verified && v.satisfying) ++satisfying;
        for (std::size_t f = 0; f < field_count; ++f)
            fields[f] += v.differs[f] ? 1 : 0;
        if (record && v.kind != VerdictKind::unreadable) note_seen(*record, v, file, line);
        if (v.kind == VerdictKind::verified) return;
        if (v.kind == VerdictKind::not_comparable) {
            ++not_comparable[escape_for_message(v.detail)];
            return;
        }
        add_problem({file, line, record ? record->nonce : std::nullopt, kind_name(v.kind),
                     escape_for_message(v.detail)},
                    show);
    }
    void add_problem(Problem problem, std::size_t show) {
        ++problem_count;
        problems.push_back(std::move(problem));
        if (!keep_all && problems.size() > 2 * show + 16) keep_first(show);
    }
    void note_seen(const ClaimedRecord& r, const Verdict& v, std::size_t file, std::uint64_t line) {
        auto [it, added] =
            groups.try_emplace(group_of(r), static_cast<std::uint32_t>(groups.size()));
        seen.push_back({it->second, static_cast<std::uint8_t>(v.kind),
                        v.kind == VerdictKind::verified && v.satisfying,
                        static_cast<std::uint32_t>(file), r.nonce.value_or(0), line,
                        r.nonce.has_value()});
    }
    void keep_first(std::size_t show) {
        std::sort(problems.begin(), problems.end());
        if (!keep_all && problems.size() > show) problems.resize(show);
    }
    void merge(Tally&& o) {
        records += o.records;
        replayed += o.replayed;
        satisfying += o.satisfying;
        problem_count += o.problem_count;
        duplicates += o.duplicates;
        for (std::size_t k = 0; k < verdict_kind_count; ++k)
            kinds[k] += o.kinds[k];
        for (std::size_t f = 0; f < field_count; ++f)
            fields[f] += o.fields[f];
        for (Problem& p : o.problems)
            problems.push_back(std::move(p));
        for (const auto& [reason, n] : o.not_comparable)
            not_comparable[reason] += n;
        // The other tally's groups are renumbered into this one's.
        std::vector<std::uint32_t> renumbered(o.groups.size());
        for (const auto& [name, id] : o.groups)
            renumbered[id] =
                groups.try_emplace(name, static_cast<std::uint32_t>(groups.size())).first->second;
        for (Seen& s : o.seen) {
            s.group = renumbered[s.group];
            seen.push_back(s);
        }
    }
    std::uint64_t count(VerdictKind kind) const { return kinds[static_cast<std::size_t>(kind)]; }
};

struct Batch {
    std::size_t file = 0;
    std::uint64_t first_line = 0; // the line number of lines[0]
    std::vector<std::string> lines;
    std::vector<bool> too_long;            // per line: longer than record_line_max, skipped
    const RunMetadata* metadata = nullptr; // of the file, when it begins with one
    std::uint64_t line_bytes = 0;          // taken of the lines' allowance (take_line_bytes)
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

// Replays run on the thread that reads the files, with up to `jobs` children at once through
// the executor (deadlines, stop signals, reaping): kel forks only while no other thread of its
// own runs, because a child inherits every lock that another thread holds at the fork (the
// allocator's, the dynamic loader's) and the child loads the module and allocates.
class ReplayRunner {
public:
    ReplayRunner(const ReplaySettings& replay, unsigned jobs, const VerifyOptions& options,
                 Tally& tally, MemoryBudget& budget)
        : replay_(replay), options_(options), tally_(tally), budget_(budget), executor_(jobs) {}
    ReplayRunner(const ReplayRunner&) = delete;
    ReplayRunner& operator=(const ReplayRunner&) = delete;

    // Takes `need` bytes (at most the bound) of the budget, once the calls that end have given
    // back enough: on this thread only the running calls hold any.
    Result<void> make_room(std::uint64_t need) {
        while (!budget_.try_take(need)) {
            if (executor_.running() == 0)
                return fail(exit_host_failure,
                            "{} bytes do not fit in --verify-memory with no "
                            "call running",
                            need);
            if (Result<void> took = take_one(); !took) return took;
        }
        return {};
    }

    // Starts the call of a record due for one, once a child slot is free; the `need` bytes
    // it took of the budget are given back once the call is judged.
    Result<void> start(std::size_t file, std::uint64_t line, ClaimedRecord record,
                       RecordCheck check, std::uint64_t need) {
        while (executor_.full())
            if (Result<void> took = take_one(); !took) return took;
        const std::uint64_t tag = next_tag_++;
        auto [it, added] =
            running_.emplace(tag, Running{file, line, std::move(record), std::move(check), need});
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
        std::uint64_t need; // of the budget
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
        tally_.add(r.check.verdict, r.file, r.line, &r.record, options_.show);
        const std::uint64_t need = r.need;
        running_.erase(it);
        budget_.give_back(need);
        return {};
    }

    const ReplaySettings& replay_;
    const VerifyOptions& options_;
    Tally& tally_;
    MemoryBudget& budget_;
    std::map<std::uint64_t, Running> running_; // by tag; each challenge lives until judged
    std::uint64_t next_tag_ = 0;
    ChildExecutor executor_; // last: its calls are killed before the challenges go
};

// The replays cannot go on: a stop signal (every replayed call was killed), or a child that
// cannot be started or watched.
tl::unexpected<Error> replays_stopped(Error error) {
    if (error.status > 128)
        error.message = fmt::format("{}; every replayed call was killed", error.message);
    else
        error.message = fmt::format("cannot run the module: {}", error.message);
    return tl::unexpected(std::move(error));
}

// Takes what checking `record` holds of `budget` (waiting for other threads, or with replays
// for calls to end), or says in `check` why the record is too large to check within it.
// Returns the bytes taken, or why the replays cannot go on.
Result<std::uint64_t> take_memory_for(const ClaimedRecord& record, const Formula* cnf,
                                      MemoryBudget& budget, ReplayRunner* replays,
                                      RecordCheck& check) {
    const std::uint64_t need = record_memory_need(record, cnf);
    if (std::optional<std::string> beyond = beyond_verify_memory(need, budget.bound())) {
        check.verdict.kind = VerdictKind::unreadable;
        check.verdict.detail = *beyond;
        return 0;
    }
    if (replays == nullptr) {
        budget.take(need);
    } else if (Result<void> room = replays->make_room(need); !room) {
        return replays_stopped(std::move(room.error()));
    }
    return need;
}

// Checks the lines of a batch; the records due for a replay go to `replays`, the others are
// counted in `tally`. Fails only when the replays cannot go on.
Result<void> check_batch(const Batch& batch, const VerifyOptions& options,
                         const ReplaySettings* replay, const Formula* cnf, ReplayRunner* replays,
                         MemoryBudget& budget, Tally& tally) {
    for (std::size_t i = 0; i < batch.lines.size(); ++i) {
        const std::string& line = batch.lines[i];
        std::uint64_t line_number = batch.first_line + i;
        Result<ClaimedRecord> record;
        RecordCheck check;
        std::uint64_t taken = 0; // of the budget, while the challenge is held
        if (batch.too_long[i]) {
            record = fail(exit_input, "a line longer than {} bytes: no record is that long",
                          record_line_max);
        } else {
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            record = read_record(line);
        }
        if (!record) {
            check.verdict.kind = VerdictKind::unreadable;
            check.verdict.detail = record.error().message;
        } else {
            Result<std::uint64_t> took = take_memory_for(*record, cnf, budget, replays, check);
            if (!took) return tl::unexpected(std::move(took.error()));
            taken = *took;
            if (check.verdict.kind != VerdictKind::unreadable)
                check = check_record(*record, replay, cnf, batch.metadata);
        }
        if (check.call_due) {
            Result<void> started = replays->start(batch.file, line_number, std::move(*record),
                                                  std::move(check), taken);
            if (!started) return replays_stopped(std::move(started.error()));
            continue;
        }
        tally.add(check.verdict, batch.file, line_number, record ? &*record : nullptr,
                  options.show);
        check.formula.reset(); // before its bytes are given back
        budget.give_back(taken);
    }
    return {};
}

// Checks the batches of `queue` until it is closed. Without replays check_batch cannot fail;
// should it, the first failure is kept in `failed` and the rest of the queue is only drained.
void work(BatchQueue& queue, const VerifyOptions& options, const Formula* cnf, MemoryBudget& budget,
          MemoryBudget& held_lines, Tally& tally, std::optional<Error>& failed) {
    while (std::optional<Batch> batch = queue.pop()) {
        if (!failed) {
            Result<void> checked =
                check_batch(*batch, options, nullptr, cnf, nullptr, budget, tally);
            if (!checked) failed = std::move(checked.error());
        }
        held_lines.give_back(batch->line_bytes); // also once failed: the reader may wait for it
    }
}

// The challenge of competition-format files, built once from --cnf or --seed and --track.
class CompetitionChallenge {
public:
    explicit CompetitionChallenge(const VerifyOptions& options) : options_(options) {}

    // The formula, or why it cannot be built (the same Error at every call).
    Result<const kel_challenge*> get(const std::string& file) {
        if (!built_) {
            built_ = true;
            failure_ = build(file);
        }
        if (failure_) return tl::unexpected(*failure_);
        return &formula_->raw();
    }

private:
    // Builds formula_, or says why it cannot.
    std::optional<Error> build(const std::string& file) {
        std::string error;
        std::optional<Seed> seed;
        if (options_.seed) {
            seed = parse_seed(*options_.seed);
            if (!seed)
                return Error{exit_usage, fmt::format("bad --seed '{}': expected 64 hex digits",
                                                     *options_.seed)};
        }
        if (options_.cnf) {
            Result<DimacsFile> dimacs = read_dimacs(*options_.cnf);
            if (!dimacs) return Error{exit_input, dimacs.error().message};
            dimacs->formula.set_seed(seed ? *seed : dimacs->seed.value_or(Seed{}));
            formula_ = HeldChallenge(std::move(dimacs->formula));
            return std::nullopt;
        }
        if (!options_.track || !seed)
            return Error{exit_usage, fmt::format("{} is in the SAT competition's format: name its "
                                                 "challenge with --cnf FILE, or --seed and --track",
                                                 file)};
        std::optional<Track> track =
            challenges::satisfiability::parse_track(*options_.track, &error);
        if (!track)
            return Error{exit_usage, fmt::format("bad --track '{}': {}", *options_.track, error)};
        Result<HeldChallenge> generated = generate_challenge(*seed, *track);
        if (!generated) return Error{exit_input, generated.error().message};
        formula_ = std::move(*generated);
        return std::nullopt;
    }

    const VerifyOptions& options_;
    bool built_ = false;
    std::optional<Error> failure_; // once built, why there is no formula_
    std::optional<HeldChallenge> formula_;
};

// Takes the `bytes` of a line about to join `batch` from `held_lines`, the allowance of the
// lines read and not yet checked (in batches being filled, queued or checked), which the sinks
// give back once a batch is checked. When they do not fit, the batch goes to `sink` first, so
// that the wait is for lines that the workers (or the sink itself) check without any
// allowance. A line longer than the allowance takes all of it: it is read alone.
// Fails when `sink` does.
template <class Sink>
Result<void> take_line_bytes(MemoryBudget& held_lines, std::uint64_t bytes, Batch& batch,
                             const Sink& sink) {
    bytes = std::min(bytes, held_lines.bound());
    if (!held_lines.try_take(bytes)) {
        if (!batch.lines.empty()) {
            Batch next{batch.file, batch.first_line + batch.lines.size(), {}, {}, batch.metadata};
            if (Result<void> taken = sink(std::move(batch)); !taken) return taken;
            batch = std::move(next);
        }
        held_lines.take(bytes);
    }
    batch.line_bytes += bytes;
    return {};
}

// Hands the JSON records of one file (plain or compressed) to `sink` in batches of lines, or
// checks a competition-format file here: a file whose first character other than white space
// is not '{'. Fails when the file cannot be read, or `sink` fails.
template <class Sink>
Result<void> read_file(std::size_t index, const VerifyOptions& options, const Sink& sink,
                       CompetitionChallenge& competition, Tally& tally, FilesMetadata& metadata,
                       MemoryBudget& held_lines) {
    const std::string& path = options.files[index];
    Result<std::unique_ptr<InputStream>> opened = InputStream::open(path);
    if (!opened) return fail(exit_input, escape_for_message(opened.error().message));
    std::unique_ptr<InputStream> in = std::move(*opened);
    BoundedLines lines(*in, record_line_max);
    constexpr std::size_t batch_lines = 256;
    Batch batch{index, 1, {}, {}, nullptr};
    bool first_record = true; // no JSON line but blank ones yet
    std::uint64_t line_number = 0;
    std::optional<bool> json; // known at the first line that is not blank
    std::string competition_text;
    std::string line;
    for (BoundedLines::Status status; (status = lines.next(line)) != BoundedLines::Status::end;) {
        if (status == BoundedLines::Status::failed)
            return fail(exit_input, "{}: {}{}", path, escape_for_message(lines.error().message),
                        in->description());
        ++line_number;
        bool too_long = status == BoundedLines::Status::too_long;
        if (!json && (too_long || line.find_first_not_of(" \t\r") != std::string::npos)) {
            json = too_long || line[line.find_first_not_of(" \t\r")] == '{';
            if (!*json)
                for (const std::string& blank : batch.lines)
                    competition_text += blank + "\n";
        }
        if (json && !*json) {
            if (too_long)
                return fail(exit_input, "{}:{}: a line longer than {} bytes", path, line_number,
                            record_line_max);
            competition_text += line + "\n";
            continue;
        }
        if (first_record && !too_long && line.find_first_not_of(" \t\r") != std::string::npos) {
            first_record = false;
            // The run's metadata, which the file's rows are checked against; a line that is
            // not one is read as a record (and any later metadata line is refused as one).
            Result<ResultLine> read = read_result_line(line);
            if (read && std::holds_alternative<RunMetadata>(*read)) {
                metadata[index] = std::move(std::get<RunMetadata>(*read));
                batch = Batch{index, line_number + 1, {}, {}, &*metadata[index]};
                continue;
            }
        }
        if (json) // (not blank ones first)
            if (Result<void> taken = take_line_bytes(held_lines, line.size(), batch, sink); !taken)
                return taken;
        batch.lines.push_back(std::move(line));
        batch.too_long.push_back(too_long);
        if (batch.lines.size() == batch_lines) {
            const RunMetadata* of_file = batch.metadata;
            if (Result<void> taken = sink(std::move(batch)); !taken) return taken;
            batch = Batch{index, line_number + 1, {}, {}, of_file};
        }
    }
    if (json && !*json) {
        Result<CompetitionClaim> claim = parse_competition_output(competition_text, path);
        if (!claim) return fail(exit_input, escape_for_message(claim.error().message));
        Result<const kel_challenge*> formula = competition.get(path);
        if (!formula) return tl::unexpected(std::move(formula.error()));
        tally.add(check_competition_claim(*claim, **formula, options.replay), index, 0, nullptr,
                  options.show);
        return {};
    }
    if (!batch.lines.empty()) return sink(std::move(batch));
    return {};
}

// "FILE:LINE: nonce N: " (the line left out for a competition-format file).
std::string place_text(const VerifyOptions& options, std::size_t file, std::uint64_t line,
                       std::optional<std::uint64_t> nonce) {
    std::string out = escape_for_message(options.files[file]);
    if (line > 0) fmt::format_to(std::back_inserter(out), ":{}", line);
    out += ": ";
    if (nonce) fmt::format_to(std::back_inserter(out), "nonce {}: ", *nonce);
    return out;
}

// A second record of one run and nonce (or, without a nonce, of one seed) is an error: each
// is counted once, as the first record read, and every later one is a duplicate.
void count_duplicates(Tally& t, const VerifyOptions& options) {
    std::sort(t.seen.begin(), t.seen.end(), [](const Seen& a, const Seen& b) {
        return std::tie(a.group, a.nonce, a.file, a.line) <
               std::tie(b.group, b.nonce, b.file, b.line);
    });
    for (std::size_t i = 1; i < t.seen.size(); ++i) {
        std::size_t first = i - 1;
        while (i < t.seen.size() && t.seen[i].group == t.seen[first].group &&
               t.seen[i].nonce == t.seen[first].nonce) {
            const Seen& again = t.seen[i];
            --t.kinds[again.kind];
            if (again.satisfying) --t.satisfying;
            ++t.duplicates;
            const Seen& original = t.seen[first];
            t.add_problem(
                {again.file, again.line,
                 again.has_nonce ? std::optional(again.nonce) : std::nullopt, "duplicate",
                 fmt::format("the same record as {}:{}",
                             escape_for_message(options.files[original.file]), original.line)},
                options.show);
            ++i;
        }
    }
}

// What the bench records of each run miss of the run that --first, --nonces and --shards
// describe (kel summarize's check); one line per incomplete run. Fails (exit_usage) when
// those options and the records describe no run.
Result<std::vector<std::string>> missing_of_runs(const Tally& t, const VerifyOptions& options) {
    std::vector<std::string> names(t.groups.size());
    for (const auto& [name, id] : t.groups)
        names[id] = name;
    std::vector<ModuleRecords> runs(t.groups.size());
    std::vector<bool> bench(t.groups.size(), false);
    for (const Seen& s : t.seen) {
        if (!s.has_nonce) continue;
        bench[s.group] = true;
        runs[s.group].rows.push_back({s.nonce, Outcome::solved, std::nullopt, 0});
    }
    RunPlan plan{options.first, options.nonces, options.shards};
    std::vector<std::string> missing;
    for (std::size_t g = 0; g < runs.size(); ++g) {
        if (!bench[g]) continue;
        Result<Completeness> c = check_completeness(runs[g], std::nullopt, 0, plan);
        if (!c) return fail(exit_usage, escape_for_message(c.error().message));
        if (c->complete) continue;
        // The run's name: its track (or cnf), base seed and module, as the group holds them.
        std::vector<std::string> parts;
        for (std::size_t at = 0, next; at <= names[g].size(); at = next + 1) {
            next = names[g].find('\n', at);
            if (next == std::string::npos) next = names[g].size();
            parts.push_back(names[g].substr(at, next - at));
        }
        missing.push_back(escape_for_message(fmt::format(
            "the run of {}, base seed {}, budget {}, module {}: {}", parts[1], parts[2], parts[3],
            parts[0].empty() ? "unnamed" : parts[0].substr(0, 16), c->summary)));
    }
    if (missing.empty() && !bench.empty() &&
        std::find(bench.begin(), bench.end(), true) == bench.end())
        missing.push_back("no bench records (with a nonce) were found");
    return missing;
}

void print_table(const Tally& t, const VerifyOptions& options, const ReplaySettings* replay,
                 const std::vector<std::string>& missing, double seconds, unsigned jobs) {
    auto line = [](std::string_view label, const std::string& value) {
        fmt::print("{:<18}{}\n", label, value);
    };
    line("files", fmt::format("{}", options.files.size()));
    line("records", fmt::format("{}", t.records));
    line("verified", fmt::format("{} ({} with a satisfying assignment)",
                                 t.count(VerdictKind::verified), t.satisfying));
    line("wrong assignment", fmt::format("{}", t.count(VerdictKind::wrong_assignment)));
    line("inconsistent", fmt::format("{}", t.count(VerdictKind::inconsistent)));
    line("duplicate", fmt::format("{}", t.duplicates));
    line("mismatch", fmt::format("{}", t.count(VerdictKind::mismatch)));
    for (std::size_t f = 0; f < field_count; ++f)
        line(fmt::format("  {}", field_name(static_cast<Field>(f))),
             fmt::format("{}", t.fields[f]));
    line("not comparable", fmt::format("{}", t.count(VerdictKind::not_comparable)));
    line("unreadable", fmt::format("{}", t.count(VerdictKind::unreadable)));
    if (options.first || options.nonces || options.shards)
        line("incomplete runs", fmt::format("{}", missing.size()));
    if (replay) {
        std::vector<std::string> modules;
        for (const ReplayModule& m : replay->modules)
            modules.push_back(fmt::format("{} (sha256 {})", escape_for_message(m.path), m.sha256));
        line("replayed with", fmt::format("{}", fmt::join(modules, "; ")));
        line("replayed", fmt::format("{}", t.replayed));
    } else
        line("replayed with", "nothing (no --replay)");
    double rate = seconds > 0 ? static_cast<double>(t.records) / seconds : 0;
    line("time", fmt::format("{:.3f} s with {} threads, {:.0f} records/s", seconds, jobs, rate));
}

// A replay that made no call although some record could be read: the modules given are not
// the ones that made the records.
bool replayed_nothing(const Tally& t) {
    return t.replayed == 0 && t.records > t.count(VerdictKind::unreadable);
}

int exit_status_of(const Tally& t, const std::vector<std::string>& missing,
                   const VerifyOptions& options) {
    if (t.count(VerdictKind::wrong_assignment) + t.count(VerdictKind::inconsistent) +
            t.count(VerdictKind::mismatch) + t.duplicates + missing.size() >
        0)
        return exit_module_error;
    if (options.replay && replayed_nothing(t)) return exit_module_error;
    if (options.require_replay && t.count(VerdictKind::not_comparable) > 0)
        return exit_module_error;
    if (t.count(VerdictKind::unreadable) > 0) return exit_input;
    return 0;
}

// The verdict as one JSON object: the counts, the incomplete runs and every problem.
void print_json(const Tally& t, const VerifyOptions& options, const ReplaySettings* replay,
                const std::vector<std::string>& missing, int status) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    auto count = [&w](const char* name, std::uint64_t n) {
        w.Key(name);
        w.Uint64(n);
    };
    auto text = [&w](const std::string& value) {
        w.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
    };
    w.StartObject();
    w.Key("status");
    w.Int(status);
    count("files", options.files.size());
    count("records", t.records);
    count("verified", t.count(VerdictKind::verified));
    count("satisfying", t.satisfying);
    count("wrong_assignment", t.count(VerdictKind::wrong_assignment));
    count("inconsistent", t.count(VerdictKind::inconsistent));
    count("duplicate", t.duplicates);
    count("mismatch", t.count(VerdictKind::mismatch));
    w.Key("mismatched_fields");
    w.StartObject();
    for (std::size_t f = 0; f < field_count; ++f)
        count(field_name(static_cast<Field>(f)), t.fields[f]);
    w.EndObject();
    count("not_comparable", t.count(VerdictKind::not_comparable));
    count("unreadable", t.count(VerdictKind::unreadable));
    w.Key("replayed_with");
    if (replay) {
        w.StartArray();
        for (const ReplayModule& m : replay->modules)
            text(m.sha256);
        w.EndArray();
        count("replayed", t.replayed);
    } else {
        w.Null();
    }
    w.Key("incomplete_runs");
    w.StartArray();
    for (const std::string& m : missing)
        text(m);
    w.EndArray();
    w.Key("problems");
    w.StartArray();
    for (const Problem& p : t.problems) {
        w.StartObject();
        w.Key("file");
        text(escape_for_message(options.files[p.file]));
        w.Key("line");
        if (p.line > 0)
            w.Uint64(p.line);
        else
            w.Null();
        w.Key("nonce");
        if (p.nonce)
            w.Uint64(*p.nonce);
        else
            w.Null();
        w.Key("kind");
        text(p.kind);
        w.Key("detail");
        text(p.detail);
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    fmt::print("{}\n", std::string_view(buffer.GetString(), buffer.GetSize()));
}

// The memory limit of a replayed call whose record carries none: --max-memory, else bench's
// default (this process's memory divided by the calls at once), so that no replay runs
// without one.
std::optional<std::uint64_t> replay_memory_limit(const VerifyOptions& options, unsigned jobs) {
    if (options.max_memory) return options.max_memory;
    if (machine_memory() != 0) return machine_memory() / jobs;
    return std::nullopt;
}

// The replaying modules of --module, identified, and the settings of --replay.
Result<ReplaySettings> replay_settings(const VerifyOptions& options, unsigned jobs) {
    ReplaySettings settings{{},
                            options.hyperparameters,
                            options.timeout.value_or(default_bench_timeout),
                            replay_memory_limit(options, jobs)};
    for (const std::string& path : options.modules) {
        Result<ModuleIdentity> id = identify_module(path);
        if (!id) return tl::unexpected(std::move(id.error()));
        if (id->problem) return fail(exit_module_unusable, escape_for_message(*id->problem));
        settings.modules.push_back({path, *id->sha256});
    }
    return settings;
}

// What the files' metadata says that differs from this verification: another kel made the
// run, or its modules are not the replaying ones (without --replay: not the module beside
// this kel). One note per file and difference; none of it is a problem of a record.
std::vector<std::string> what_metadata_differs(const VerifyOptions& options,
                                               const FilesMetadata& metadata,
                                               const ReplaySettings* replay) {
    std::vector<std::string> notes;
    std::vector<std::string> here;
    if (replay) {
        for (const ReplayModule& m : replay->modules)
            here.push_back(m.sha256);
    } else {
        if (Result<std::string> sha = sha256_of_file(default_module_path())) here.push_back(*sha);
    }
    for (std::size_t k = 0; k < metadata.size(); ++k) {
        if (!metadata[k]) continue;
        const RunMetadata& m = *metadata[k];
        const std::string file = escape_for_message(options.files[k]);
        if (m.kel_version != kel_version() || m.kel_commit != kel_commit())
            notes.push_back(fmt::format(
                "{}: the run was made by kel {} (commit {}); this is kel {} (commit {})", file,
                quote_for_message(m.kel_version), quote_for_message(m.kel_commit), kel_version(),
                kel_commit()));
        std::vector<std::string> others;
        for (const ModuleMetadata& module : m.modules)
            if (!module.sha256 || std::find(here.begin(), here.end(), *module.sha256) == here.end())
                others.push_back(fmt::format("{} (sha256 {})", quote_for_message(module.file),
                                             quote_for_message(module.sha256.value_or("unknown"))));
        if (!others.empty())
            notes.push_back(
                fmt::format("{}: the run's metadata names the module{} {}, not {}", file,
                            others.size() == 1 ? "" : "s", fmt::join(others, ", "),
                            replay ? "one given with --module" : "the one beside this kel"));
    }
    return notes;
}

// Checks every JSON record on a pool of threads, while this one reads the files.
Result<void> verify_in_parallel(const VerifyOptions& options, const Formula* cnf, unsigned jobs,
                                MemoryBudget& budget, Tally& total, FilesMetadata& metadata) {
    BatchQueue queue(4 * static_cast<std::size_t>(jobs));
    MemoryBudget held_lines(budget.bound());
    std::vector<Tally> tallies(jobs);
    for (Tally& t : tallies)
        t.keep_all = total.keep_all;
    std::vector<std::optional<Error>> failed(jobs);
    std::vector<std::thread> workers;
    for (unsigned j = 0; j < jobs; ++j)
        workers.emplace_back(
            [&queue, &options, cnf, &budget, &held_lines, &tally = tallies[j], &f = failed[j]] {
                work(queue, options, cnf, budget, held_lines, tally, f);
            });
    CompetitionChallenge competition(options);
    auto sink = [&queue](Batch batch) -> Result<void> {
        queue.push(std::move(batch));
        return {};
    };
    Result<void> read;
    for (std::size_t i = 0; i < options.files.size() && read; ++i)
        read = read_file(i, options, sink, competition, total, metadata, held_lines);
    queue.close();
    for (std::thread& w : workers)
        w.join();
    for (Tally& t : tallies)
        total.merge(std::move(t));
    if (!read) return read;
    for (std::optional<Error>& f : failed)
        if (f) return tl::unexpected(std::move(*f));
    return {};
}

// Checks every record and replays its call, all on this thread (see ReplayRunner).
Result<void> verify_with_replay(const VerifyOptions& options, const Formula* cnf,
                                const ReplaySettings& replay, unsigned jobs, MemoryBudget& budget,
                                Tally& total, FilesMetadata& metadata) {
    ReplayRunner replays(replay, jobs, options, total, budget);
    CompetitionChallenge competition(options);
    MemoryBudget held_lines(budget.bound());
    auto sink = [&](const Batch& batch) {
        Result<void> checked = check_batch(batch, options, &replay, cnf, &replays, budget, total);
        held_lines.give_back(batch.line_bytes);
        return checked;
    };
    for (std::size_t i = 0; i < options.files.size(); ++i)
        if (Result<void> read =
                read_file(i, options, sink, competition, total, metadata, held_lines);
            !read)
            return read;
    if (Result<void> done = replays.finish(); !done)
        return replays_stopped(std::move(done.error()));
    return {};
}

} // namespace

int run_verify(const VerifyOptions& given) {
    // Every folder is replaced by its *.jsonl files (as kel summarize reads them).
    std::vector<std::string> warnings;
    Result<std::vector<std::string>> files = expand_record_paths(given.files, warnings);
    for (const std::string& w : warnings)
        complain("warning: {}", escape_for_message(w));
    if (!files) return complain_of_verify({exit_input, escape_for_message(files.error().message)});
    VerifyOptions listed = given;
    listed.files = std::move(*files);
    const VerifyOptions& options = listed;
    const unsigned jobs =
        options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
    std::optional<ReplaySettings> replay;
    if (options.replay) {
        Result<ReplaySettings> settings = replay_settings(options, jobs);
        if (!settings) return complain_of_verify(settings.error());
        replay = std::move(*settings);
    }
    // The one DIMACS file that records may name: the one on the command line.
    std::optional<DimacsFile> cnf;
    if (options.cnf) {
        Result<DimacsFile> read = read_dimacs(*options.cnf);
        if (!read) {
            complain("{}", escape_for_message(read.error().message));
            return exit_input;
        }
        cnf = std::move(*read);
    }
    const Formula* cnf_formula = cnf ? &cnf->formula : nullptr;
    MemoryBudget budget(options.verify_memory.value_or(default_verify_memory()));
    return_freed_challenges_to_the_system();
    auto started = std::chrono::steady_clock::now();
    Tally total;
    total.keep_all = options.json;
    FilesMetadata metadata(options.files.size());
    Result<void> checked =
        replay ? verify_with_replay(options, cnf_formula, *replay, jobs, budget, total, metadata)
               : verify_in_parallel(options, cnf_formula, jobs, budget, total, metadata);
    if (!checked) return complain_of_verify(checked.error());
    for (const std::string& note :
         what_metadata_differs(options, metadata, replay ? &*replay : nullptr))
        complain("{}", note);

    count_duplicates(total, options);
    std::vector<std::string> missing;
    if (options.first || options.nonces || options.shards) {
        Result<std::vector<std::string>> incomplete = missing_of_runs(total, options);
        if (!incomplete) return complain_of_verify(incomplete.error());
        missing = std::move(*incomplete);
    }
    total.keep_first(options.show);
    std::size_t listed_problems = std::min(total.problems.size(), options.show);
    for (std::size_t i = 0; i < listed_problems; ++i) {
        const Problem& p = total.problems[i];
        complain("{}{}: {}", place_text(options, p.file, p.line, p.nonce), p.kind, p.detail);
    }
    if (total.problem_count > listed_problems)
        complain("... and {} more (--show N lists more)", total.problem_count - listed_problems);
    for (const std::string& m : missing)
        complain("incomplete: {}", m);
    for (const auto& [reason, n] : total.not_comparable)
        complain("{} record{} not comparable{}: {}", n, n == 1 ? "" : "s",
                 options.require_replay ? " (an error with --require-replay)" : "", reason);
    if (replay && replayed_nothing(total))
        complain("nothing was replayed: no record was made by a module given with --module");
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const int status = exit_status_of(total, missing, options);
    if (options.json)
        print_json(total, options, replay ? &*replay : nullptr, missing, status);
    else
        print_table(total, options, replay ? &*replay : nullptr, missing, seconds, jobs);
    return status;
}

} // namespace kel::host
