// kel bench: many generated challenges, one child call each, up to --jobs children at once.
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <poll.h>
#include <stdexcept>

#include <fmt/format.h>

#include "challenges/satisfiability/track_text.h"
#include "host/child_call.h"
#include "host/commands.h"
#include "host/instances.h"
#include "host/json_output.h"
#include "host/progress.h"
#include "host/seed.h"
#include "host/sha256.h"
#include "host/solve_record.h"
#include "host/summary.h"

namespace kel::host {
namespace {

namespace sat = challenges::satisfiability;

// Complaints go to stderr, apart from the summary on stdout; the format string is checked against
// its arguments at compile time.
template <class... Args>
void complain(fmt::format_string<Args...> format, Args&&... args) {
    fmt::print(stderr, "kel bench: {}\n", fmt::format(format, std::forward<Args>(args)...));
}

struct Shard {
    std::uint64_t index = 0;
    std::uint64_t count = 1;
};

// Reads "K/N" as two whole numbers: "1/3" gives index 1 and count 3. Signs, empty parts and
// trailing text give nullopt, because each part must be consumed to its end.
std::optional<Shard> parse_shard(const std::string& text) {
    std::size_t slash = text.find('/');
    if (slash == std::string::npos) return std::nullopt;
    Shard s;
    auto whole = [](std::string_view part, std::uint64_t& value) {
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        return ec == std::errc{} && end == part.data() + part.size() && !part.empty();
    };
    std::string_view view(text);
    if (!whole(view.substr(0, slash), s.index) || !whole(view.substr(slash + 1), s.count))
        return std::nullopt;
    // A count of 0 would keep the nonce loop in run_bench from advancing, and an index at or above
    // the count would belong to no shard.
    if (s.count == 0 || s.index >= s.count) return std::nullopt;
    return s;
}

// One challenge in flight: its formula lives until the child's reports are checked.
struct Running {
    std::uint64_t position; // index into the run's nonce list
    Formula formula;
    std::unique_ptr<ChildCall> call;
};

} // namespace

// Checks the arguments, opens the output and probes the module before any challenge starts, so
// that these errors cost no solving time. Then it keeps up to `jobs` children running, judges each
// as it ends and writes the records in nonce order. It returns 0 once every challenge has a
// record, whatever the outcomes were; the other codes tell bad usage, an unusable module, a
// generation failure and a host failure apart.
int run_bench(const BenchOptions& options) {
    std::optional<Seed> base = parse_seed(options.seed);
    if (!base) {
        complain("bad --seed '{}': expected 64 hex digits (32 bytes, byte 0 first)", options.seed);
        return exit_usage;
    }
    std::string track_error;
    std::optional<Track> track = sat::parse_track_to_generate(options.track, &track_error);
    if (!track) {
        complain("bad --track '{}': {}", options.track, track_error);
        return exit_usage;
    }
    // The default, index 0 of 1, takes every nonce.
    Shard shard;
    if (options.shard) {
        std::optional<Shard> s = parse_shard(*options.shard);
        if (!s) {
            complain("bad --shard '{}': expected K/N with 0 <= K < N", *options.shard);
            return exit_usage;
        }
        shard = *s;
    }
    // Written as a subtraction so that the check itself cannot wrap; it guarantees that first + p
    // below does not wrap either.
    if (options.first > UINT64_MAX - options.nonces) {
        complain("--first {} with --nonces {} runs past the last nonce", options.first,
                 options.nonces);
        return exit_usage;
    }

    // The nonces of this shard, in order.
    std::vector<std::uint64_t> nonces;
    // With --first 100, 8 nonces and shard 1/3, p runs through 1, 4 and 7, which gives the nonces
    // 101, 104 and 107.
    for (std::uint64_t p = shard.index; p < options.nonces; p += shard.count)
        nonces.push_back(options.first + p);

    std::ofstream out;
    if (options.out) {
        // Truncation discards an earlier file's content even if the run fails later.
        out.open(*options.out, std::ios::binary | std::ios::trunc);
        if (!out) {
            complain("cannot write {}: {}", *options.out, std::strerror(errno));
            return exit_host_failure;
        }
    }

    // A module that cannot be loaded would fail every challenge the same way.
    CallRequest probe;
    // A probe child loads the module and returns its metering without calling the solver.
    probe.kind = CallRequest::Kind::probe;
    probe.module_path = options.module;
    try {
        ChildResult loaded = run_call(probe);
        if (loaded.load_error) {
            complain("{}", *loaded.load_error);
            return exit_module_unusable;
        }
    } catch (const std::runtime_error& e) {
        complain("cannot run the module: {}", e.what());
        return exit_host_failure;
    }

    // Every row names the module file that made it, hashed once.
    std::string hash_error;
    const std::optional<std::string> module_sha256 = sha256_of_file(options.module, &hash_error);
    const std::string track_text = sat::format_track(*track);
    const std::string base_text = format_seed(*base);
    // One slot per nonce lets children finish in any order. A filled slot is a finished record
    // that still waits to be written.
    std::vector<std::optional<SolveRecord>> records(nonces.size());
    std::vector<SummaryRow> rows;
    // next_write <= done <= next_start holds throughout: a record is written only after its call
    // ended, and a call ends only after it was started.
    std::size_t next_start = 0, next_write = 0, done = 0;
    std::vector<Running> running;
    ProgressBar progress(nonces.size());
    // With 0 jobs no child would ever start and the loop below would spin for ever.
    const unsigned jobs = options.jobs == 0 ? 1 : options.jobs;
    // Taken after the probe and the hashing, so the wall time covers only generating, solving and
    // recording.
    auto started = std::chrono::steady_clock::now();

    try {
        while (next_write < nonces.size()) {
            while (running.size() < jobs && next_start < nonces.size()) {
                std::size_t position = next_start++;
                std::string error;
                std::optional<Formula> formula =
                    generate_formula(nonce_seed(*base, nonces[position]), *track, &error);
                if (!formula) {
                    progress.finish();
                    complain("nonce {}: {}", nonces[position], error);
                    // Returning here destroys `running`, and the ChildCall destructors kill and
                    // reap the children still in flight.
                    return exit_input;
                }
                // The formula moves into the list before the request takes its address, so the
                // pointer refers to the stored copy and not to the emptied local.
                running.push_back({position, std::move(*formula), nullptr});
                CallRequest request;
                request.module_path = options.module;
                // The pointer need only hold while ChildCall is constructed: the fork gives the
                // child its own copy of the memory, so a later move of the list's elements does
                // not affect it.
                request.formula = &running.back().formula;
                request.fuel = options.fuel;
                request.hyperparameters = options.hyperparameters;
                running.back().call = std::make_unique<ChildCall>(request);
            }

            std::vector<pollfd> fds;
            for (const Running& r : running)
                r.call->poll_fds(fds);
            // With no descriptors poll would block for ever, so it is skipped. An interrupted wait
            // starts over with a freshly built list.
            if (!fds.empty() && poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error(fmt::format("poll: {}", std::strerror(errno)));
            }
            // Every call sees every entry; handle() ignores those without events and those whose
            // descriptor is not its own.
            for (Running& r : running)
                for (const pollfd& p : fds)
                    r.call->handle(p);

            // The index advances only past unfinished calls, because erasing moves the next
            // element into the current place.
            for (std::size_t i = 0; i < running.size();) {
                if (!running[i].call->done()) {
                    ++i;
                    continue;
                }
                Running& r = running[i];
                // Judging needs the formula, so it must come before the erase that destroys it.
                SolveRecord record = judge(r.call->finish(), r.formula, options.fuel);
                // Rows collect in completion order, and they copy the fields they need before the
                // record is moved away.
                rows.push_back(
                    {nonces[r.position], record.outcome, record.fuel_used, record.seconds});
                records[r.position] = std::move(record);
                running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
                progress.update(++done);
            }

            // JSONL in nonce order, each line as soon as all before it are done.
            while (next_write < nonces.size() && records[next_write]) {
                if (out.is_open()) {
                    RecordSource source;
                    source.nonce = nonces[next_write];
                    source.base_seed = base_text;
                    source.seed = format_seed(nonce_seed(*base, nonces[next_write]));
                    source.track = track_text;
                    source.module_sha256 = module_sha256;
                    out << record_json(source, *records[next_write]) << '\n';
                    // Flushing each line makes a write error show in the test below, at the record
                    // it concerns, and leaves finished lines in the file if the run stops early.
                    out.flush();
                    if (!out) throw std::runtime_error("writing " + *options.out + " failed");
                }
                records[next_write].reset(); // only the summary rows are kept
                ++next_write;
            }
        }
    } catch (const std::runtime_error& e) {
        progress.finish();
        complain("{}", e.what());
        return exit_host_failure;
    }
    progress.finish();

    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Counts only this shard's challenges; the test avoids a division by zero.
    double rate = seconds > 0 ? static_cast<double>(nonces.size()) / seconds : 0;
    std::string time_line = fmt::format("{:<13}{:.3f} s with {} jobs, {:.1f} challenges/s",
                                        "wall time", seconds, jobs, rate);
    fmt::print("{}", format_summary({track_text, base_text, options.fuel}, rows, time_line));
    return 0;
}

} // namespace kel::host
