#include "host/worker_pool.h"

#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <deque>
#include <map>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "host/child_messages.h"
#include "host/stop_signals.h"

namespace kel::host {
namespace {

// kel to a worker: a position (8 bytes, the top bit set to run its call in a child of its
// own); the end of the stream means no more.
// A worker to kel: position, kind, outcome, has fuel, fuel used, seconds, line length, mark
// (one header of record_header bytes), then the line.
enum WorkerMessage : char { record = 'R', rejected = 'G', failed = 'H' };
constexpr std::size_t record_header = 8 + 1 + 1 + 1 + 8 + 8 + 8 + 1;
// Per worker: the next positions wait while one runs; once half are done the rest are sent
// together (fewer writes for kel).
constexpr unsigned positions_in_flight = 8;
constexpr int worker_fd = 3;
constexpr std::uint64_t in_child_bit = std::uint64_t{1} << 63;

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
    out += r.line;
    if (!write_all(worker_fd, out.data(), out.size())) _exit(status_host_failure);
}

// The worker dies with kel (SIGTERM, so that it kills its running call first), leads a group
// of its own (a signal to kel's group is for kel to pass on), and keeps only its socket.
void detach_worker(pid_t parent, int fd) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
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
    for (;;) {
        char bytes[8];
        if (!read_all(worker_fd, bytes, sizeof bytes)) _exit(0); // no more positions
        std::uint64_t position = get_u64(bytes) & ~in_child_bit;
        bool in_child = (get_u64(bytes) & in_child_bit) != 0;
        try {
            WorkedRecord r = plan.work(position, in_child);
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

struct Worker {
    pid_t pid = -1;
    int fd = -1;
    std::deque<Handed> handed; // in the order sent: the first is the one running
    std::string in;            // bytes read and not yet parsed
    bool retired = false;      // it ended by itself after a record (exit status 0)
    int stopped_by = 0;        // it was ended by SIGINT or SIGTERM: stopped from outside
};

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
        return {pid, pair[0], {}, {}, false};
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

    void stop() {
        for (Worker& w : all)
            if (w.pid > 0) kill(w.pid, SIGTERM);
        for (Worker& w : all) {
            if (w.fd >= 0) close(w.fd);
            w.fd = -1;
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
        w.retired = WIFEXITED(status) && WEXITSTATUS(status) == 0;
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

// Takes the complete messages out of `w.in`. Throws at a worker's failure (the worker ends).
void parse_messages(Worker& w, std::map<std::uint64_t, Finished>& finished) {
    std::size_t at = 0;
    while (w.in.size() - at >= record_header) {
        const char* h = w.in.data() + at;
        std::uint64_t length = get_u64(h + 27);
        if (w.in.size() - at - record_header < length) break;
        Finished f{static_cast<WorkerMessage>(h[8]), {}};
        f.record.outcome = static_cast<Outcome>(h[9]);
        if (h[10] != 0) f.record.fuel_used = static_cast<std::int64_t>(get_u64(h + 11));
        f.record.seconds = std::bit_cast<double>(get_u64(h + 19));
        f.record.mark = h[35] != 0;
        f.record.line.assign(h + record_header, length);
        if (f.kind != record && f.kind != rejected) throw std::runtime_error(f.record.line);
        std::uint64_t position = get_u64(h);
        finished[position] = std::move(f);
        if (!w.handed.empty() && w.handed.front().position == position) w.handed.pop_front();
        at += record_header + length;
    }
    w.in.erase(0, at);
}

// Reads what the worker's socket holds now. Returns false when the worker has ended and may be
// replaced (with nothing of it running in a child of its own); throws when it may not.
bool read_worker(Worker& w, std::map<std::uint64_t, Finished>& finished, bool replaceable) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(w.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {
            parse_messages(w, finished);
            close(w.fd);
            w.fd = -1;
            const pid_t pid = w.pid;
            const std::string how = Workers::ending(w);
            if (w.stopped_by != 0) throw WorkerStopped{w.stopped_by};
            if (replaceable && (w.handed.empty() || !w.handed.front().in_child)) return false;
            throw std::runtime_error(fmt::format("a bench worker (process {}) {} before its "
                                                 "calls were done",
                                                 pid, how));
        }
        w.in.append(buffer, static_cast<std::size_t>(n));
    }
    parse_messages(w, finished);
    return true;
}

// Sends the positions in one write; false when the worker has ended (its read says how).
bool send_positions(Worker& w, const std::vector<Handed>& positions) {
    if (positions.empty()) return true;
    std::string bytes(8 * positions.size(), '\0');
    for (std::size_t i = 0; i < positions.size(); ++i)
        put_u64(bytes.data() + 8 * i,
                positions[i].position | (positions[i].in_child ? in_child_bit : 0));
    if (!write_all(w.fd, bytes.data(), bytes.size())) return false;
    w.handed.insert(w.handed.end(), positions.begin(), positions.end());
    return true;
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
    workers.start(plan, static_cast<unsigned>(std::min<std::uint64_t>(
                            std::max(plan.workers, 1u), plan.end - plan.start)));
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
        if (ppoll(fds.data(), fds.size(), nullptr, signals.waiting_mask()) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(fmt::format("poll: {}", std::strerror(errno)));
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            Worker& w = workers.all[i];
            bool running = true;
            try {
                running = fds[i].revents == 0 || read_worker(w, finished, plan.replace_ended_workers);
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
