#include <host/run/worker_pool.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include <host/run/child_messages.h>
#include <host/run/deadlines.h>
#include <host/run/outcome.h>
#include <host/run/stop_signals.h>

namespace kel::host {
namespace {

// kel to a worker: a position (8 bytes, the top bit set to run its call in a child of its
// own); the end of the stream means no more.
// A worker to kel: position, kind, outcome, has fuel, fuel used, seconds, line length, mark,
// retire (one header of record_header bytes), then the line. `again` says that the worker
// ends in the middle of the position, whose call is made again in a child of its own, and why.
// `ready` (no position) says that the worker has prepared and takes positions.
enum WorkerMessage : char { record = 'R', rejected = 'G', failed = 'H', again = 'W', ready = 'Y' };
constexpr std::size_t record_header = 8 + 1 + 1 + 1 + 8 + 8 + 8 + 1 + 1;
// The longest line kel takes from a worker: anything longer is no message of kel's.
constexpr std::uint64_t longest_line = std::uint64_t{64} << 20;
// Per worker: the next positions wait while one runs; once half are done the rest are sent
// together (fewer writes for kel).
constexpr unsigned positions_in_flight = 8;
constexpr int worker_fd = 3;
constexpr std::uint64_t in_child_bit = std::uint64_t{1} << 63;
constexpr std::chrono::seconds stop_grace{2};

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

void send_record(std::uint64_t position, WorkerMessage kind, const WorkedRecord& r) {
    std::string out(record_header, '\0');
    put_u64(out.data(), position);
    out[8] = kind;
    out[9] = static_cast<char>(r.outcome);
    out[10] = r.fuel_used ? 1 : 0;
    put_u64(out.data() + 11, static_cast<std::uint64_t>(r.fuel_used.value_or(0)));
    put_u64(out.data() + 19, std::bit_cast<std::uint64_t>(r.seconds));
    put_u64(out.data() + 27, r.line.size());
    out[35] = r.mark ? 1 : 0;
    out[36] = r.retire ? 1 : 0;
    out += r.line;
    if (!write_all(worker_fd, out.data(), out.size())) _exit(status_host_failure);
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

[[noreturn]] void worker_main(const WorkerPoolPlan& plan, pid_t parent, int fd) {
    detach_worker(parent, fd);
    try {
        plan.prepare();
    } catch (const std::exception& e) {
        send_record(UINT64_MAX, failed, {Outcome::error, std::nullopt, 0, e.what()});
        _exit(0);
    }
    send_record(UINT64_MAX, ready, {});
    for (;;) {
        char bytes[8];
        if (!read_all(worker_fd, bytes, sizeof bytes)) _exit(0); // no more positions
        std::uint64_t position = get_u64(bytes) & ~in_child_bit;
        bool in_child = (get_u64(bytes) & in_child_bit) != 0;
        try {
            WorkedRecord r = plan.work(position, in_child);
            if (r.again_in_child) {
                send_record(position, again, r);
                _exit(status_call_again_in_child);
            }
            send_record(position, record, r);
            if (r.retire) _exit(0);
        } catch (const InputRejected& e) {
            send_record(position, rejected, {Outcome::error, std::nullopt, 0, e.what()});
        } catch (const std::exception& e) {
            send_record(position, failed, {Outcome::error, std::nullopt, 0, e.what()});
            _exit(0);
        }
    }
}

// --- kel's side -----------------------------------------------------------------------------

// A position handed to a worker, and whether its call runs in a child of its own.
struct Handed {
    std::uint64_t position;
    bool in_child;
};

using Clock = DeadlineClock;

struct Worker {
    pid_t pid = -1;
    int fd = -1;
    std::deque<Handed> handed; // in the order sent: the first is the one running
    std::string in;            // bytes read and not yet parsed
    bool retired = false;      // its last record said that it ends after it
    int stopped_by = 0;        // it was ended by SIGINT or SIGTERM: stopped from outside
    bool ready = false;        // it has prepared (a position's time counts from then on)
    // Since when the first handed position may be running (no later than its call began).
    std::optional<Clock::time_point> front_since;
};

// Ends a worker that can no longer be trusted to end by itself (its socket closed or sending
// garbage): whatever it still does, it does no more.
void kill_worker(Worker& w) {
    if (w.pid <= 0) return;
    kill(-w.pid, SIGKILL);
    kill(w.pid, SIGKILL);
}

// A worker sent what no worker of kel's sends: something in it wrote to its socket.
struct UnreadableMessage {};

// A worker was stopped from outside (see stopped_by): the run stops as if kel had been.
struct WorkerStopped {
    int signal;
};

struct Finished {
    WorkerMessage kind;
    WorkedRecord record;
};

// The workers; at its end every one still running is stopped (SIGTERM: it kills its call's
// process group first) and reaped.
class Workers {
public:
    Workers() = default;
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers() { stop(); }

    void start(const WorkerPoolPlan& plan, unsigned count) {
        for (unsigned i = 0; i < count; ++i)
            all.push_back(spawn(plan));
    }

    static Worker spawn(const WorkerPoolPlan& plan) {
        std::fflush(nullptr); // nothing buffered may be written twice
        const pid_t parent = getpid();
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            throw std::runtime_error(fmt::format("socketpair: {}", std::strerror(errno)));
        pid_t pid = fork();
        if (pid < 0) {
            int saved = errno;
            close(pair[0]);
            close(pair[1]);
            throw std::runtime_error(fmt::format("fork: {}", std::strerror(saved)));
        }
        if (pid == 0) worker_main(plan, parent, pair[1]);
        close(pair[1]);
        fcntl(pair[0], F_SETFL, O_NONBLOCK);
        return {pid, pair[0], {}, {}, false, 0, false, std::nullopt};
    }

    // Closes every socket (no more positions) and reaps the workers, which end by themselves.
    void finish() {
        for (Worker& w : all) {
            close(w.fd);
            w.fd = -1;
        }
        for (Worker& w : all)
            reap(w);
        all.clear();
    }

    // SIGTERM, then SIGKILL for a worker still there after stop_grace (a module called in the
    // worker itself may have taken SIGTERM for its own).
    void stop() {
        for (Worker& w : all)
            if (w.pid > 0) kill(w.pid, SIGTERM);
        const auto until = Clock::now() + stop_grace;
        for (Worker& w : all) {
            if (w.fd >= 0) close(w.fd);
            w.fd = -1;
            while (w.pid > 0 && Clock::now() < until) {
                pid_t ended = waitpid(w.pid, nullptr, WNOHANG);
                if (ended == w.pid || (ended < 0 && errno != EINTR)) w.pid = -1;
                if (ended == 0) usleep(1000);
            }
            if (w.pid > 0) kill_worker(w);
            reap(w);
        }
        all.clear();
    }

    // What became of a worker that has ended, for a message.
    static std::string ending(Worker& w) {
        int status = 0;
        while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
        w.pid = -1;
        if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGTERM))
            w.stopped_by = WTERMSIG(status);
        if (WIFSIGNALED(status)) return fmt::format("was killed by signal {}", WTERMSIG(status));
        return fmt::format("exited with status {}", WEXITSTATUS(status));
    }

    std::vector<Worker> all;

private:
    static void reap(Worker& w) {
        if (w.pid <= 0) return;
        while (waitpid(w.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        w.pid = -1;
    }
};

// Whether the header at `h` is one that the worker `w` may send now: a known kind, for the
// position it runs, with a line of bounded length.
bool readable_header(const Worker& w, const char* h) {
    const auto kind = static_cast<WorkerMessage>(h[8]);
    if (kind != record && kind != rejected && kind != failed && kind != again && kind != ready)
        return false;
    if (static_cast<unsigned char>(h[9]) >= outcome_table.size()) return false;
    if (get_u64(h + 27) > longest_line) return false;
    if (kind == failed) return true; // (before any position too)
    if (kind == ready) return get_u64(h) == UINT64_MAX;
    return !w.handed.empty() && get_u64(h) == w.handed.front().position;
}

// Takes the complete messages out of `w.in`. Throws at a worker's failure (the worker ends),
// and UnreadableMessage at bytes that are no worker's message.
void parse_messages(Worker& w, std::map<std::uint64_t, Finished>& finished,
                    const WorkerPoolPlan& plan) {
    std::size_t at = 0;
    while (w.in.size() - at >= record_header) {
        const char* h = w.in.data() + at;
        if (!readable_header(w, h)) throw UnreadableMessage{};
        std::uint64_t length = get_u64(h + 27);
        if (w.in.size() - at - record_header < length) break;
        Finished f{static_cast<WorkerMessage>(h[8]), {}};
        f.record.outcome = static_cast<Outcome>(h[9]);
        if (h[10] != 0) f.record.fuel_used = static_cast<std::int64_t>(get_u64(h + 11));
        f.record.seconds = std::bit_cast<double>(get_u64(h + 19));
        f.record.mark = h[35] != 0;
        f.record.retire = h[36] != 0;
        f.record.line.assign(h + record_header, length);
        at += record_header + length;
        if (f.kind == failed) throw std::runtime_error(f.record.line);
        if (f.kind == ready) {
            w.ready = true;
            if (!w.handed.empty()) w.front_since = Clock::now();
            continue;
        }
        std::uint64_t position = get_u64(h);
        if (f.kind == again) { // it ends now; its position runs again in a child
            if (plan.warn) plan.warn(position, f.record.line);
            continue;
        }
        w.retired = f.record.retire;
        finished[position] = std::move(f);
        w.handed.pop_front();
        w.front_since.reset();
        if (!w.handed.empty() && w.ready) w.front_since = Clock::now();
    }
    w.in.erase(0, at);
}

// Reads what the worker's socket holds now. Returns false when the worker has ended and may be
// replaced (with nothing of it running in a child of its own); throws when it may not.
bool read_worker(Worker& w, std::map<std::uint64_t, Finished>& finished,
                 const WorkerPoolPlan& plan) {
    const bool replaceable = plan.replace_ended_workers;
    bool ended = false;
    try {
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
        parse_messages(w, finished, plan);
    } catch (const UnreadableMessage&) {
        if (!replaceable || w.handed.empty() || w.handed.front().in_child)
            throw std::runtime_error(
                fmt::format("a bench worker (process {}) sent kel an unreadable message", w.pid));
        if (plan.warn)
            plan.warn(w.handed.front().position,
                      "the worker that made the call sent kel an unreadable message (the "
                      "module wrote to its descriptor)");
        w.retired = false;
        ended = true;
    }
    if (!ended) return true;
    // The socket is closed (or garbled): the worker is done, whatever it still runs.
    kill_worker(w);
    close(w.fd);
    w.fd = -1;
    w.in.clear();
    w.front_since.reset();
    const pid_t pid = w.pid;
    const std::string how = Workers::ending(w);
    if (w.stopped_by != 0) throw WorkerStopped{w.stopped_by};
    if (replaceable && (w.handed.empty() || !w.handed.front().in_child)) return false;
    throw std::runtime_error(
        fmt::format("a bench worker (process {}) {} before its calls were done", pid, how));
}

// Sends the positions in one write; false when the worker has ended (its read says how).
bool send_positions(Worker& w, const std::vector<Handed>& positions) {
    if (positions.empty()) return true;
    std::string bytes(8 * positions.size(), '\0');
    for (std::size_t i = 0; i < positions.size(); ++i)
        put_u64(bytes.data() + 8 * i,
                positions[i].position | (positions[i].in_child ? in_child_bit : 0));
    if (!write_all(w.fd, bytes.data(), bytes.size())) return false;
    if (w.handed.empty() && w.ready) w.front_since = Clock::now();
    w.handed.insert(w.handed.end(), positions.begin(), positions.end());
    return true;
}

// When kel ends the worker's call: `timeout` after it may have begun, for a call made in the
// worker itself (one in a child has the worker's own watch).
std::optional<Clock::time_point> deadline_of(const Worker& w, std::optional<double> timeout) {
    if (!timeout || !w.front_since || w.handed.empty() || w.handed.front().in_child)
        return std::nullopt;
    return deadline_after(*w.front_since, *timeout);
}

// Kills every worker whose call is past its deadline (its end is then read as any other);
// returns how long ppoll may wait for the next deadline, or nullopt for ever.
std::optional<timespec> watch_deadlines(std::vector<Worker>& workers,
                                        std::optional<double> timeout) {
    std::optional<Clock::time_point> earliest;
    const Clock::time_point now = Clock::now();
    for (Worker& w : workers) {
        std::optional<Clock::time_point> d = deadline_of(w, timeout);
        if (!d) continue;
        if (*d <= now) {
            kill_worker(w);
            w.front_since.reset();
        } else if (!earliest || *d < *earliest) {
            earliest = d;
        }
    }
    return poll_wait_until(earliest);
}

} // namespace

void end_worker_as_stopped(int signal) {
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    _exit(128 + signal); // not reached: the signal ends the worker
}

int run_worker_pool(const WorkerPoolPlan& plan) {
    if (plan.start >= plan.end) return 0;
    StopSignals signals;
    Workers workers;
    workers.start(plan, static_cast<unsigned>(std::min<std::uint64_t>(std::max(plan.workers, 1u),
                                                                      plan.end - plan.start)));
    const std::uint64_t window = plan.window != 0 ? plan.window : 64u * workers.all.size();
    std::map<std::uint64_t, Finished> finished; // done out of order: fewer than `window`
    std::uint64_t next = plan.start, undone = plan.start;
    std::deque<Handed> again; // positions of ended workers, handed out before `next`
    std::vector<pollfd> fds;
    std::vector<Handed> batch;
    while (undone < plan.end) {
        if (StopSignals::stopped() != 0) return StopSignals::stopped();
        for (Worker& w : workers.all) {
            batch.clear();
            if (w.handed.size() > positions_in_flight / 2) continue;
            while (w.handed.size() + batch.size() < positions_in_flight) {
                if (!again.empty()) {
                    batch.push_back(again.front());
                    again.pop_front();
                } else if (next < plan.end && next < undone + window) {
                    batch.push_back({next++, false});
                } else {
                    break;
                }
            }
            if (!send_positions(w, batch)) // it has ended: they go to another worker
                again.insert(again.begin(), batch.begin(), batch.end());
        }
        fds.clear();
        for (const Worker& w : workers.all)
            fds.push_back({w.fd, POLLIN, 0});
        std::optional<timespec> wait = watch_deadlines(workers.all, plan.call_timeout);
        if (ppoll(fds.data(), fds.size(), wait ? &*wait : nullptr, signals.waiting_mask()) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(fmt::format("poll: {}", std::strerror(errno)));
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            Worker& w = workers.all[i];
            bool running = true;
            try {
                running = fds[i].revents == 0 || read_worker(w, finished, plan);
            } catch (const WorkerStopped& stopped) {
                return stopped.signal; // the other workers are stopped as `workers` ends
            }
            if (running) continue;
            // It ended in the middle of its first position (unless it retired between two):
            // that one runs again in a child of its own, the rest as they were.
            for (std::size_t k = w.handed.size(); k-- > 0;)
                again.push_front(
                    {w.handed[k].position, (k == 0 && !w.retired) || w.handed[k].in_child});
            w = Workers::spawn(plan);
        }
        for (auto it = finished.begin(); it != finished.end() && it->first == undone;
             it = finished.erase(it), ++undone) {
            if (it->second.kind == rejected) throw InputRejected(it->second.record.line);
            plan.done(it->first, std::move(it->second.record));
        }
    }
    workers.finish();
    return 0;
}

} // namespace kel::host
