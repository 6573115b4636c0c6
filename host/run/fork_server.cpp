#include <host/run/fork_server.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <host/io/exit_status.h>
#include <host/run/child_messages.h>
#include <host/run/child_side.h>
#include <host/run/deadlines.h>
#include <host/run/in_process_call.h>
#include <host/run/module_loader.h>
#include <host/run/outcome.h>

extern char** environ;

namespace kel::host {
namespace {

// kel to a worker: first the settings (8 bytes of length, then the encoded CallRequest fields
// that every call shares), then one call_bytes message per call: tag, whether its call runs in
// a child of its own, seed, number of variables, clauses-to-variables permille. The end of the
// stream means no more.
// A worker to kel: tag, kind, payload length (one header of reply_header bytes), then the
// payload: for a record, mark, retire and the encoded record; for the others a text. `again`
// says that the worker ends in the middle of the call, whose call is made again in a child of
// its own, and why. `ready` (tag all ones) says that the worker has prepared and takes calls.
enum WorkerMessage : char { record = 'R', rejected = 'G', failed = 'H', again = 'W', ready = 'Y' };
constexpr std::size_t reply_header = 8 + 1 + 8;
constexpr std::size_t call_bytes = 8 + 1 + 32 + 8 + 8;
constexpr std::uint64_t no_tag = UINT64_MAX;
// The longest payload kel takes from a worker: anything longer is no message of kel's.
constexpr std::uint64_t longest_payload = std::uint64_t{64} << 20;
// Per worker: the next calls wait while one runs; once half are done the rest are sent
// together (fewer writes for kel).
constexpr unsigned calls_in_flight = 8;
constexpr int worker_fd = 3;
constexpr std::chrono::seconds stop_grace{2};

// --- the encoding of settings and records ---------------------------------------------------

class Encoder {
public:
    void u8(unsigned v) { out_.push_back(static_cast<char>(v)); }
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i)
            out_.push_back(static_cast<char>(v >> (8 * i)));
    }
    void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
    void f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
    void text(const std::string& s) {
        u64(s.size());
        out_ += s;
    }
    template <class T, class Put>
    void optional(const std::optional<T>& v, Put put) {
        u8(v ? 1 : 0);
        if (v) put(*v);
    }
    std::string& bytes() { return out_; }

private:
    std::string out_;
};

// Reads what Encoder wrote; ok() turns false at the first read past the end.
class Decoder {
public:
    Decoder(const char* p, std::size_t size) : p_(p), left_(size) {}
    bool ok() const { return ok_; }
    bool done() const { return ok_ && left_ == 0; }
    unsigned u8() { return take(1) ? static_cast<unsigned char>(p_[-1]) : 0; }
    std::uint64_t u64() {
        if (!take(8)) return 0;
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p_[i - 8])) << (8 * i);
        return v;
    }
    std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
    double f64() { return std::bit_cast<double>(u64()); }
    std::string text() {
        std::uint64_t size = u64();
        if (!ok_ || size > left_) {
            ok_ = false;
            return {};
        }
        std::string s(p_, size);
        take(size);
        return s;
    }
    template <class T, class Get>
    std::optional<T> optional(Get get) {
        if (u8() == 0) return std::nullopt;
        return get();
    }

private:
    bool take(std::size_t n) {
        if (!ok_ || n > left_) {
            ok_ = false;
            return false;
        }
        p_ += n;
        left_ -= n;
        return true;
    }
    const char* p_;
    std::size_t left_;
    bool ok_ = true;
};

std::string encode_settings(const CallRequest& call, bool in_process) {
    Encoder e;
    e.text(call.module_path);
    e.text(call.module_file);
    e.i64(call.fuel);
    e.optional(call.hyperparameters, [&](const std::string& s) { e.text(s); });
    e.optional(call.timeout_seconds, [&](double s) { e.f64(s); });
    e.optional(call.cpu_timeout_seconds, [&](std::uint64_t s) { e.u64(s); });
    e.optional(call.max_memory, [&](std::uint64_t s) { e.u64(s); });
    e.u8(in_process ? 1 : 0);
    Encoder length;
    length.u64(e.bytes().size());
    return length.bytes() + e.bytes();
}

std::optional<CallRequest> decode_settings(const std::string& bytes, bool& in_process) {
    Decoder d(bytes.data(), bytes.size());
    CallRequest call;
    call.module_path = d.text();
    call.module_file = d.text();
    call.fuel = d.i64();
    call.hyperparameters = d.optional<std::string>([&] { return d.text(); });
    call.timeout_seconds = d.optional<double>([&] { return d.f64(); });
    call.cpu_timeout_seconds = d.optional<std::uint64_t>([&] { return d.u64(); });
    call.max_memory = d.optional<std::uint64_t>([&] { return d.u64(); });
    in_process = d.u8() != 0;
    if (!d.done()) return std::nullopt;
    return call;
}

void encode_record(Encoder& e, const SolveRecord& r) {
    e.u8(static_cast<unsigned>(r.outcome));
    e.u64(r.reports);
    e.optional(r.assignment, [&](const std::string& s) { e.text(s); });
    e.i64(r.fuel_budget);
    e.optional(r.fuel_used, [&](std::int64_t v) { e.i64(v); });
    e.optional(r.fuel_remaining, [&](std::int64_t v) { e.i64(v); });
    e.optional(r.signature, [&](std::uint64_t v) { e.u64(v); });
    e.optional(r.memory, [&](const MemoryReading& m) {
        e.i64(m.total);
        e.i64(m.current);
        e.i64(m.peak);
    });
    e.optional(r.error, [&](const std::string& s) { e.text(s); });
    e.u8(r.module_unusable ? 1 : 0);
    e.u8(r.host_failure ? 1 : 0);
    e.f64(r.seconds);
    e.optional(r.resources, [&](const ResourceUse& u) {
        e.f64(u.user_seconds);
        e.f64(u.system_seconds);
        e.optional(u.max_rss_bytes, [&](std::uint64_t v) { e.u64(v); });
    });
}

std::optional<SolveRecord> decode_record(Decoder& d) {
    SolveRecord r;
    unsigned outcome = d.u8();
    if (outcome >= outcome_table.size()) return std::nullopt;
    r.outcome = static_cast<Outcome>(outcome);
    r.reports = d.u64();
    r.assignment = d.optional<std::string>([&] { return d.text(); });
    r.fuel_budget = d.i64();
    r.fuel_used = d.optional<std::int64_t>([&] { return d.i64(); });
    r.fuel_remaining = d.optional<std::int64_t>([&] { return d.i64(); });
    r.signature = d.optional<std::uint64_t>([&] { return d.u64(); });
    r.memory = d.optional<MemoryReading>([&] {
        MemoryReading m;
        m.total = d.i64();
        m.current = d.i64();
        m.peak = d.i64();
        return m;
    });
    r.error = d.optional<std::string>([&] { return d.text(); });
    r.module_unusable = d.u8() != 0;
    r.host_failure = d.u8() != 0;
    r.seconds = d.f64();
    r.resources = d.optional<ResourceUse>([&] {
        ResourceUse u;
        u.user_seconds = d.f64();
        u.system_seconds = d.f64();
        u.max_rss_bytes = d.optional<std::uint64_t>([&] { return d.u64(); });
        return u;
    });
    if (!d.done()) return std::nullopt;
    return r;
}

void put_u64(char* out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<char>(v >> (8 * i));
}

std::uint64_t get_u64(const char* in) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    return v;
}

bool write_all(int fd, const char* p, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads exactly `size` bytes; false at the end of the stream or on an error.
bool read_all(int fd, char* p, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// --- the worker's side ----------------------------------------------------------------------

void send_reply(std::uint64_t tag, WorkerMessage kind, const std::string& payload) {
    std::string out(reply_header, '\0');
    put_u64(out.data(), tag);
    out[8] = kind;
    put_u64(out.data() + 9, payload.size());
    out += payload;
    if (!write_all(worker_fd, out.data(), out.size())) _exit(status_host_failure);
}

// A worker's state once prepared: the module loaded once, every call's settings.
struct Served {
    CallRequest call;
    bool in_process = false;
    std::optional<ModuleSymbols> module;
    std::unique_ptr<InProcessModule> here; // with in-process calls
    MarkOf mark = nullptr;
};

// Loads the module (and, for in-process calls, keeps its image), or says why it cannot.
Result<void> prepare(Served& s) {
    Result<ModuleSymbols> loaded = preload_module(s.call.file_to_load());
    if (!loaded) return tl::unexpected(std::move(loaded.error()));
    s.module = *loaded;
    if (!s.in_process) return {};
    Result<std::unique_ptr<InProcessModule>> kept = InProcessModule::keep(*s.module);
    if (!kept) return tl::unexpected(std::move(kept.error()));
    s.here = std::move(*kept);
    s.here->limit(s.call.max_memory, s.call.cpu_timeout_seconds);
    quiet_standard_error(); // what the module writes in a call is not kel's
    return {};
}

// One call: generates its challenge, makes the call, judges it and sends the record.
// Returns false when the worker ends after it.
bool serve_one(Served& s, std::uint64_t tag, bool in_child, const ChallengeRecipe& recipe) {
    Result<HeldChallenge> challenge = generate_challenge(recipe.seed, recipe.track);
    if (!challenge) {
        send_reply(tag, rejected, challenge.error().message);
        return true;
    }
    CallRequest request = s.call;
    request.challenge = &challenge->raw();
    request.loaded_module = &*s.module;
    const bool here = s.here && !in_child;
    Result<ChildResult> called = here ? s.here->call(request) : run_call(request);
    if (!called) {
        send_reply(tag, failed, called.error().message);
        _exit(0);
    }
    const ChildResult& result = *called;
    if (here)
        if (std::optional<std::string> why = s.here->escaped()) {
            send_reply(tag, again, *why);
            _exit(status_call_again_in_child);
        }
    if (stopped_from_outside(result)) end_worker_as_stopped(result.signal);
    SolveRecord judged = judge(result, challenge->raw(), s.call.fuel);
    const bool retire = here && s.here->leaked();
    Encoder e;
    e.u8(s.mark != nullptr && s.mark(challenge->raw()) ? 1 : 0);
    e.u8(retire ? 1 : 0);
    encode_record(e, judged);
    send_reply(tag, record, e.bytes());
    return !retire;
}

[[noreturn]] void serve_calls(MarkOf mark) {
    Served s;
    s.mark = mark;
    char length[8];
    std::string settings;
    if (!read_all(worker_fd, length, sizeof length)) _exit(0);
    settings.resize(std::min<std::uint64_t>(get_u64(length), longest_payload));
    if (!read_all(worker_fd, settings.data(), settings.size())) _exit(0);
    std::optional<CallRequest> call = decode_settings(settings, s.in_process);
    if (!call) _exit(status_host_failure);
    s.call = std::move(*call);
    if (Result<void> prepared = prepare(s); !prepared) {
        send_reply(no_tag, failed, prepared.error().message);
        _exit(0);
    }
    send_reply(no_tag, ready, {});
    for (;;) {
        char bytes[call_bytes];
        if (!read_all(worker_fd, bytes, sizeof bytes)) _exit(0); // no more calls
        const std::uint64_t tag = get_u64(bytes);
        const bool in_child = bytes[8] != 0;
        ChallengeRecipe recipe;
        std::memcpy(recipe.seed.data(), bytes + 9, recipe.seed.size());
        recipe.track.num_variables = get_u64(bytes + 41);
        const std::uint64_t permille = get_u64(bytes + 49);
        if (permille > UINT32_MAX) _exit(status_host_failure); // no call of kel's
        recipe.track.clauses_to_variables_permille = static_cast<std::uint32_t>(permille);
        try {
            if (!serve_one(s, tag, in_child, recipe)) _exit(0);
        } catch (const std::exception& e) { // memory that cannot be had (std::bad_alloc)
            send_reply(tag, failed, e.what());
            _exit(0);
        }
    }
}

// The worker dies with kel (SIGKILL: a module called in the worker itself may catch or ignore
// any other signal; a call's child dies with the worker), leads a group of its own (a signal
// to kel's group is for kel to pass on), and keeps only its socket.
void detach_worker(pid_t parent, int fd) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(status_host_failure);
    setpgid(0, 0);
    restore_default_signals();
    int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(fd, worker_fd) < 0) _exit(status_host_failure);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO); // whatever the module prints as it loads is not kel's output
    close_range(worker_fd + 1, ~0u, 0);
}

// --- kel's side -----------------------------------------------------------------------------

using Clock = DeadlineClock;

void encode_call(std::string& out, const WorkerExecutor::Handed& h) {
    char bytes[call_bytes] = {};
    put_u64(bytes, h.tag);
    bytes[8] = h.in_child ? 1 : 0;
    std::memcpy(bytes + 9, h.recipe.seed.data(), h.recipe.seed.size());
    put_u64(bytes + 41, h.recipe.track.num_variables);
    put_u64(bytes + 49, h.recipe.track.clauses_to_variables_permille);
    out.append(bytes, sizeof bytes);
}

} // namespace

struct WorkerExecutor::Worker {
    pid_t pid = -1;
    int fd = -1;
    std::deque<Handed> handed; // in the order sent: the first is the one running
    std::string in;            // bytes read and not yet parsed
    bool retired = false;      // its last record said that it ends after it
    int stopped_by = 0;        // it was ended by SIGINT or SIGTERM: stopped from outside
    bool ready = false;        // it has prepared (a call's time counts from then on)
    // Since when the first handed call may be running (no later than its call began).
    std::optional<Clock::time_point> front_since;
};

namespace {

using Worker = WorkerExecutor::Worker;

// Ends a worker that can no longer be trusted to end by itself (its socket closed or sending
// garbage): whatever it still does, it does no more.
void kill_worker(Worker& w) {
    if (w.pid <= 0) return;
    kill(-w.pid, SIGKILL);
    kill(w.pid, SIGKILL);
}

void reap(Worker& w) {
    if (w.pid <= 0) return;
    while (waitpid(w.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    w.pid = -1;
}

// What became of a worker that has ended, for a message.
std::string ending(Worker& w) {
    int status = 0;
    while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
    w.pid = -1;
    if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGTERM))
        w.stopped_by = WTERMSIG(status);
    if (WIFSIGNALED(status)) return fmt::format("was killed by signal {}", WTERMSIG(status));
    return fmt::format("exited with status {}", WEXITSTATUS(status));
}

// Starts `program` as a worker on the socket end `fd`: its own process group, the default
// dispositions and no signal blocked, standard input and output from /dev/null.
Result<pid_t> spawn_program(const std::string& program, int fd) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, fd, worker_fd);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP})
        sigaddset(&defaults, s);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETPGROUP);
    const std::string parent = fmt::format("{}", getpid());
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(parent.c_str()), nullptr};
    pid_t pid = -1;
    int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        return fail(exit_host_failure, "cannot start the fork server {}: {}", program,
                    std::strerror(error));
    return pid;
}

// Whether the header at `h` is one that the worker `w` may send now: a known kind, for the
// call it runs, with a payload of bounded length.
bool readable_header(const Worker& w, const char* h) {
    const auto kind = static_cast<WorkerMessage>(h[8]);
    if (kind != record && kind != rejected && kind != failed && kind != again && kind != ready)
        return false;
    if (get_u64(h + 9) > longest_payload) return false;
    if (kind == failed) return true; // (before any call too)
    if (kind == ready) return get_u64(h) == no_tag;
    return !w.handed.empty() && get_u64(h) == w.handed.front().tag;
}

// Sends the calls in one write; false when the worker has ended (its read says how).
bool send_calls(Worker& w, const std::vector<WorkerExecutor::Handed>& calls) {
    if (calls.empty()) return true;
    std::string bytes;
    for (const auto& h : calls)
        encode_call(bytes, h);
    if (!write_all(w.fd, bytes.data(), bytes.size())) return false;
    if (w.handed.empty() && w.ready) w.front_since = Clock::now();
    w.handed.insert(w.handed.end(), calls.begin(), calls.end());
    return true;
}

// When kel ends the worker's call: `timeout` after it may have begun, for a call made in the
// worker itself (one in a child has the worker's own watch).
std::optional<Clock::time_point> deadline_of(const Worker& w, std::optional<double> timeout) {
    if (!timeout || !w.front_since || w.handed.empty() || w.handed.front().in_child)
        return std::nullopt;
    return deadline_after(*w.front_since, *timeout);
}

} // namespace

WorkerExecutor::WorkerExecutor(const ExecutorOptions& options)
    : options_(options), in_process_(options.kind == ExecutorKind::in_process),
      settings_(encode_settings(options.every_call, in_process_)) {
    if (options_.jobs == 0) options_.jobs = 1;
}

WorkerExecutor::~WorkerExecutor() {
    cancel_all();
}

unsigned WorkerExecutor::capacity() const {
    return options_.jobs * calls_in_flight;
}

std::size_t WorkerExecutor::running() const {
    std::size_t n = queue_.size() + done_.size();
    for (const auto& w : workers_)
        n += w->handed.size();
    return n;
}

// Every worker is stopped: one with nothing handed closes its socket and ends by itself; the
// others get SIGTERM (a worker kills its call's process group first), then SIGKILL for one
// still there after stop_grace (a module called in the worker itself may have taken SIGTERM).
void WorkerExecutor::cancel_all() {
    queue_.clear();
    done_.clear();
    for (auto& w : workers_)
        if (w->pid > 0 && !w->handed.empty()) kill(w->pid, SIGTERM);
    const auto until = Clock::now() + stop_grace;
    for (auto& w : workers_) {
        if (w->fd >= 0) close(w->fd);
        w->fd = -1;
        if (w->handed.empty()) {
            reap(*w);
            continue;
        }
        while (w->pid > 0 && Clock::now() < until) {
            pid_t ended = waitpid(w->pid, nullptr, WNOHANG);
            if (ended == w->pid || (ended < 0 && errno != EINTR)) w->pid = -1;
            if (ended == 0) usleep(1000);
        }
        if (w->pid > 0) kill_worker(*w);
        reap(*w);
    }
    workers_.clear();
}

Result<void> WorkerExecutor::stopped() {
    cancel_all();
    int signal = stop_signal();
    return fail(128 + signal, "stopped by signal {}", signal);
}

Result<std::unique_ptr<WorkerExecutor::Worker>> WorkerExecutor::start_worker() {
    auto w = std::make_unique<Worker>();
    std::fflush(nullptr); // nothing buffered may be written twice
    const pid_t parent = getpid();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return fail(exit_host_failure, "socketpair: {}", std::strerror(errno));
    // (the worker's end above descriptor 3, so that putting it in place is never a no-op
    // that would leave it closed on exec)
    int theirs = fcntl(pair[1], F_DUPFD_CLOEXEC, worker_fd + 1);
    close(pair[1]);
    if (theirs < 0) {
        close(pair[0]);
        return fail(exit_host_failure, "socketpair: {}", std::strerror(errno));
    }
    pid_t pid = -1;
    if (options_.server_program.empty()) {
        pid = fork();
        if (pid == 0) {
            detach_worker(parent, theirs);
            serve_calls(options_.mark);
        }
    } else {
        Result<pid_t> spawned = spawn_program(options_.server_program, theirs);
        if (!spawned) {
            close(pair[0]);
            close(theirs);
            return tl::unexpected(std::move(spawned.error()));
        }
        pid = *spawned;
    }
    if (pid < 0) {
        int saved = errno;
        close(pair[0]);
        close(theirs);
        return fail(exit_host_failure, "fork: {}", std::strerror(saved));
    }
    close(theirs);
    w->pid = pid;
    w->fd = pair[0];
    // The settings, before the socket turns non-blocking (a dead worker refuses them: its
    // end is read as any other).
    write_all(w->fd, settings_.data(), settings_.size());
    fcntl(w->fd, F_SETFL, O_NONBLOCK);
    return w;
}

void WorkerExecutor::warn(const Handed& call, const std::string& why) {
    if (!warned_.insert(why).second) return;
    fmt::print(stderr,
               "kel: warning: {}: {}; the call was made again in a child process (as is every "
               "such call; this is said once)\n",
               call.recipe.name, why);
}

Result<void> WorkerExecutor::submit(std::uint64_t tag, const CallRequest& request) {
    if (stop_signal() != 0) return stopped();
    if (!request.recipe)
        return fail(exit_host_failure, "a fork server makes only the calls it generates");
    queue_.push_back({tag, *request.recipe, false});
    if (workers_.size() < options_.jobs) {
        Result<std::unique_ptr<Worker>> started = start_worker();
        if (!started) {
            cancel_all();
            return tl::unexpected(std::move(started.error()));
        }
        workers_.push_back(std::move(*started));
    }
    return {};
}

void WorkerExecutor::hand_out() {
    std::vector<Handed> batch;
    for (auto& w : workers_) {
        if (w->fd < 0 || w->handed.size() > calls_in_flight / 2) continue;
        batch.clear();
        while (!queue_.empty() && w->handed.size() + batch.size() < calls_in_flight) {
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        if (!send_calls(*w, batch)) // it has ended: they go to another worker
            queue_.insert(queue_.begin(), batch.begin(), batch.end());
    }
}

namespace {

// Takes the complete messages out of `w.in` into `done`: whether they were all readable (false
// at bytes that are no worker's message), or the failure that a worker said (it ends).
template <class Warn>
Result<bool> parse_messages(Worker& w, std::deque<EndedCall>& done, const Warn& warn) {
    std::size_t at = 0;
    while (w.in.size() - at >= reply_header) {
        const char* h = w.in.data() + at;
        if (!readable_header(w, h)) return false;
        const std::uint64_t length = get_u64(h + 9);
        if (w.in.size() - at - reply_header < length) break;
        const auto kind = static_cast<WorkerMessage>(h[8]);
        std::string payload(h + reply_header, length);
        at += reply_header + length;
        if (kind == failed) return fail(exit_host_failure, payload);
        if (kind == ready) {
            w.ready = true;
            if (!w.handed.empty()) w.front_since = Clock::now();
            continue;
        }
        if (kind == again) { // it ends now; its call is made again in a child
            warn(w.handed.front(), payload);
            continue;
        }
        EndedCall call;
        call.tag = w.handed.front().tag;
        if (kind == rejected) {
            call.rejected = fmt::format("{}: {}", w.handed.front().recipe.name, payload);
            w.retired = false;
        } else {
            Decoder d(payload.data(), payload.size());
            call.mark = d.u8() != 0;
            w.retired = d.u8() != 0;
            call.record = decode_record(d);
            if (!call.record) return false;
        }
        done.push_back(std::move(call));
        w.handed.pop_front();
        w.front_since.reset();
        if (!w.handed.empty() && w.ready) w.front_since = Clock::now();
    }
    w.in.erase(0, at);
    return true;
}

} // namespace

// Reads what a worker's socket holds now; a worker that has ended is replaced (its calls handed
// out again, the one it was making in a child of its own) when it may be, and is kel's failure
// when it may not: with fork-server calls, or a call already made in a child. Gives the signal
// of a worker stopped from outside, else 0.
Result<int> WorkerExecutor::read_worker(std::size_t index) {
    Worker& w = *workers_[index];
    bool ended = false;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(w.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {
            ended = true;
            break;
        }
        w.in.append(buffer, static_cast<std::size_t>(n));
    }
    Result<bool> readable =
        parse_messages(w, done_, [this](const Handed& h, const std::string& why) { warn(h, why); });
    if (!readable) return tl::unexpected(std::move(readable.error()));
    if (!*readable) {
        if (!in_process_ || w.handed.empty() || w.handed.front().in_child)
            return fail(exit_host_failure,
                        "a bench worker (process {}) sent kel an unreadable message", w.pid);
        warn(w.handed.front(), "the worker that made the call sent kel an unreadable message "
                               "(the module wrote to its descriptor)");
        w.retired = false;
        ended = true;
    }
    if (!ended) return 0;
    // The socket is closed (or garbled): the worker is done, whatever it still runs.
    kill_worker(w);
    close(w.fd);
    w.fd = -1;
    w.in.clear();
    w.front_since.reset();
    const pid_t pid = w.pid;
    const std::string how = ending(w);
    if (w.stopped_by != 0) return w.stopped_by;
    if (!in_process_ || (!w.handed.empty() && w.handed.front().in_child))
        return fail(exit_host_failure, "a bench worker (process {}) {} before its calls were done",
                    pid, how);
    // It ended in the middle of its first call (unless it retired between two): that one is
    // made again in a child of its own, the rest as they were.
    for (std::size_t k = w.handed.size(); k-- > 0;) {
        Handed h = std::move(w.handed[k]);
        h.in_child = h.in_child || (k == 0 && !w.retired);
        queue_.push_front(std::move(h));
    }
    w.handed.clear();
    w.retired = false;
    w.stopped_by = 0;
    w.ready = false;
    Result<std::unique_ptr<Worker>> replacement = start_worker(); // a new worker in its place
    if (!replacement) return tl::unexpected(std::move(replacement.error()));
    workers_[index] = std::move(*replacement);
    return 0;
}

Result<int> WorkerExecutor::wait_once() {
    hand_out();
    std::vector<pollfd> fds;
    std::optional<Clock::time_point> earliest;
    const Clock::time_point now = Clock::now();
    const std::optional<double> timeout =
        in_process_ ? options_.every_call.timeout_seconds : std::nullopt;
    for (auto& w : workers_) {
        fds.push_back({w->fd, POLLIN, 0});
        std::optional<Clock::time_point> d = deadline_of(*w, timeout);
        if (!d) continue;
        if (*d <= now) { // its end is then read as any other
            kill_worker(*w);
            w->front_since.reset();
        } else if (!earliest || *d < *earliest) {
            earliest = d;
        }
    }
    std::optional<timespec> wait = poll_wait_until(earliest);
    if (ppoll(fds.data(), fds.size(), wait ? &*wait : nullptr, signals_.waiting_mask()) < 0) {
        if (errno == EINTR) return 0;
        return fail(exit_host_failure, "poll: {}", std::strerror(errno));
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Result<int> read = read_worker(i);
        if (!read || *read != 0) return read;
    }
    return 0;
}

Result<std::optional<EndedCall>> WorkerExecutor::next_finished() {
    while (done_.empty()) {
        if (stop_signal() != 0) return tl::unexpected(stopped().error());
        if (running() == 0) return std::nullopt;
        Result<int> waited = wait_once();
        if (!waited) {
            cancel_all();
            return tl::unexpected(std::move(waited.error()));
        }
        if (*waited != 0) {
            // Stopped from outside: the run stops as kel's own signal would stop it (raised
            // here, it is noted at the next wait).
            raise(*waited);
            signals_.take_pending();
        }
    }
    EndedCall call = std::move(done_.front());
    done_.pop_front();
    return call;
}

void end_worker_as_stopped(int signal) {
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    _exit(128 + signal); // not reached: the signal ends the worker
}

int fork_server_main(int argc, char** argv, MarkOf mark) {
    char* end = nullptr;
    const long parent = argc == 2 ? std::strtol(argv[1], &end, 10) : 0;
    if (parent <= 0 || end == nullptr || *end != '\0') {
        std::fprintf(stderr,
                     "%s: a fork server of kel's, started by kel (its socket as "
                     "descriptor 3, kel's process id as the argument)\n",
                     argc > 0 ? argv[0] : "kel fork server");
        return 2;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != static_cast<pid_t>(parent)) _exit(status_host_failure);
    if (fcntl(worker_fd, F_GETFD) < 0) _exit(status_host_failure);
    close_range(worker_fd + 1, ~0u, 0);
    serve_calls(mark);
}

} // namespace kel::host
