#include <host/run/child_call.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <host/io/exit_status.h>
#include <host/run/child_messages.h>
#include <host/run/child_side.h>
#include <host/run/deadlines.h>

namespace kel::host {
namespace {

std::uint64_t get_u64(const char* in) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    return v;
}

Metering read_metering(const std::string& in, std::size_t at) {
    Metering m;
    m.fuel_remaining = static_cast<std::int64_t>(get_u64(in.data() + at));
    m.signature = get_u64(in.data() + at + 8);
    m.total_memory = static_cast<std::int64_t>(get_u64(in.data() + at + 16));
    m.current_memory = static_cast<std::int64_t>(get_u64(in.data() + at + 24));
    m.peak_memory = static_cast<std::int64_t>(get_u64(in.data() + at + 32));
    return m;
}

double seconds_of(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

} // namespace

ResourceUse resources_of(const rusage& usage) {
    ResourceUse r;
    r.user_seconds = seconds_of(usage.ru_utime);
    r.system_seconds = seconds_of(usage.ru_stime);
    r.max_rss_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024; // ru_maxrss is in KiB
    return r;
}

namespace {

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

} // namespace

Result<std::unique_ptr<ChildCall>> ChildCall::start(const CallRequest& request) {
    std::unique_ptr<ChildCall> call(new ChildCall());
    if (Result<void> forked = call->fork_child(request); !forked)
        return tl::unexpected(std::move(forked.error()));
    return call;
}

Result<void> ChildCall::fork_child(const CallRequest& request) {
    if (request.kind == CallRequest::Kind::solve && request.challenge != nullptr)
        report_limit_ = request.challenge->num_variables;
    keep_head_ = request.kind == CallRequest::Kind::help;
    int pipes[3][2];
    for (int i = 0; i < 3; ++i) {
        if (pipe2(pipes[i], O_CLOEXEC) != 0) {
            int saved = errno;
            for (int j = 0; j < i; ++j) {
                close(pipes[j][0]);
                close(pipes[j][1]);
            }
            return fail(exit_host_failure, "pipe: {}", std::strerror(saved));
        }
    }
    std::fflush(nullptr); // nothing buffered may be written twice
    const pid_t parent = getpid();
    start_ = std::chrono::steady_clock::now();
    pid_ = fork();
    if (pid_ < 0) {
        int saved = errno;
        for (auto& p : pipes) {
            close(p[0]);
            close(p[1]);
        }
        return fail(exit_host_failure, "fork: {}", std::strerror(saved));
    }
    if (pid_ == 0) {
        run_child(request, parent, pipes[0][1], pipes[1][1], pipes[2][1]);
    }
    setpgid(pid_, pid_); // also here, so that a kill of the group never misses it
    cpu_limit_ = request.cpu_timeout_seconds;
    if (request.timeout_seconds) deadline_ = deadline_after(start_, *request.timeout_seconds);
    for (int i = 0; i < 3; ++i) {
        close(pipes[i][1]);
        fds_[i] = pipes[i][0];
        fcntl(fds_[i], F_SETFL, O_NONBLOCK);
    }
    pidfd_ = open_pidfd(pid_);
    return {};
}

ChildCall::~ChildCall() {
    for (int& fd : fds_)
        if (fd >= 0) close(fd);
    if (pidfd_ >= 0) close(pidfd_);
    if (pid_ > 0) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

void ChildCall::poll_fds(std::vector<pollfd>& fds) const {
    for (int fd : fds_)
        if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    if (pidfd_ >= 0) fds.push_back({pidfd_, POLLIN, 0});
}

void ChildCall::handle(const pollfd& ready) {
    if (ready.revents == 0) return;
    if (ready.fd == pidfd_ && pidfd_ >= 0) {
        child_ended();
        return;
    }
    for (int i = 0; i < 3; ++i)
        if (fds_[i] >= 0 && fds_[i] == ready.fd) read_from(i);
}

bool ChildCall::done() const {
    return fds_[0] < 0 && fds_[1] < 0 && fds_[2] < 0 && pidfd_ < 0;
}

void ChildCall::expire() {
    result_.timed_out = true;
    deadline_.reset();
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
}

void ChildCall::close_fd(int index) {
    close(fds_[index]);
    fds_[index] = -1;
}

// Reads what the pipe holds now; closes it at its end.
void ChildCall::read_from(int index) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fds_[index], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) {
            close_fd(index);
            return;
        }
        if (index == 0)
            take(buffer, static_cast<std::size_t>(n));
        else
            keep_output(index, buffer, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < sizeof buffer) return;
    }
}

// The child has ended: everything it wrote is in the pipes now. Whatever it left running in
// its group is killed, what the pipes hold is read, and kel stops reading.
void ChildCall::child_ended() {
    kill(-pid_, SIGKILL);
    for (int i = 0; i < 3; ++i) {
        while (fds_[i] >= 0) {
            char buffer[65536];
            ssize_t n = ::read(fds_[i], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                close_fd(i);
                break;
            }
            if (i == 0)
                take(buffer, static_cast<std::size_t>(n));
            else
                keep_output(i, buffer, static_cast<std::size_t>(n));
        }
    }
    close(pidfd_);
    pidfd_ = -1;
}

// Keeps the last kept_output_bytes of standard output (index 1) or error (2), counting the
// bytes before them.
void ChildCall::keep_output(int index, const char* data, std::size_t size) {
    std::string& kept = index == 1 ? result_.out : result_.err;
    std::uint64_t& dropped = index == 1 ? result_.out_dropped : result_.err_dropped;
    if (keep_head_) { // a help text, read from its start
        std::size_t room = kept.size() < kept_help_bytes ? kept_help_bytes - kept.size() : 0;
        kept.append(data, std::min(room, size));
        dropped += size - std::min(room, size);
        return;
    }
    kept.append(data, size);
    if (kept.size() < 2 * kept_output_bytes) return;
    std::size_t drop = kept.size() - kept_output_bytes;
    kept.erase(0, drop);
    dropped += drop;
}

// Feeds bytes of the result pipe through the message reader. Only what a message needs is
// kept: a report's bytes when it is the second (a solution, to be checked) and no longer than
// the formula, in one buffer of its exact length; of the first (the all-false report) only
// its length is needed. So kel holds at most one report, however long the child says it is.
void ChildCall::take(const char* data, std::size_t size) {
    while (size > 0) {
        if (header_have_ < header_bytes) {
            std::size_t n = std::min(header_bytes - header_have_, size);
            std::memcpy(header_ + header_have_, data, n);
            header_have_ += n;
            data += n;
            size -= n;
            if (header_have_ < header_bytes) return;
            payload_length_ = payload_left_ = get_u64(header_ + 1);
            keep_payload_ = header_[0] != report ||
                            (result_.first_reports.size() == 1 && payload_length_ <= report_limit_);
            payload_.clear();
            if (keep_payload_ && header_[0] == report)
                payload_.reserve(static_cast<std::size_t>(payload_length_));
            if (payload_left_ == 0) end_message();
            continue;
        }
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size));
        if (keep_payload_) {
            // A kept report is kept whole; any other text up to its bound.
            std::size_t room = header_[0] == report ? n
                               : payload_.size() < text_message_bound
                                   ? text_message_bound - payload_.size()
                                   : 0;
            payload_.append(data, std::min(n, room));
        }
        payload_left_ -= n;
        data += n;
        size -= n;
        if (payload_left_ == 0) end_message();
    }
}

void ChildCall::end_message() {
    header_have_ = 0;
    std::string& payload = payload_;
    switch (header_[0]) {
    case load_failed:
        result_.load_error = payload;
        break;
    case host_failed: // kel's own, only before the module was called
        if (result_.call_began)
            result_.garbled = true;
        else
            result_.host_failure = payload;
        break;
    case call_begins:
        result_.call_began = true;
        break;
    case long_report:
        if (payload.size() != 8) {
            result_.garbled = true;
            break;
        }
        ++result_.reports;
        if (result_.first_reports.size() < 2)
            result_.first_reports.push_back({get_u64(payload.data()), {}});
        break;
    case bad_report:
        result_.bad_report = payload;
        break;
    case threw:
        result_.threw = payload;
        break;
    case signalled_itself:
        if (payload.size() != 8) {
            result_.garbled = true;
            break;
        }
        result_.signalled_itself = static_cast<int>(get_u64(payload.data()));
        break;
    case report:
        ++result_.reports;
        if (result_.first_reports.size() < 2)
            result_.first_reports.push_back(
                {payload_length_, keep_payload_ ? std::move(payload_) : std::string()});
        break;
    case returned:
        if (payload.size() < 1 + metering_bytes) {
            result_.garbled = true;
            break;
        }
        result_.returned = true;
        result_.metering = read_metering(payload, 1);
        if (payload[0] != '\0') result_.module_error = payload.substr(1 + metering_bytes);
        break;
    case stopped:
        if (payload.size() < metering_bytes) {
            result_.garbled = true;
            break;
        }
        result_.metering = read_metering(payload, 0);
        break;
    case allocation_failed:
        if (payload.size() < 24) {
            result_.garbled = true;
            break;
        }
        result_.allocation_failure =
            AllocationFailure{get_u64(payload.data()), get_u64(payload.data() + 8),
                              get_u64(payload.data() + 16) != 0};
        break;
    default:
        result_.garbled = true;
    }
    payload_.clear();
    payload_.shrink_to_fit();
}

ChildResult ChildCall::finish() {
    int status = 0;
    rusage usage{};
    pid_t reaped = -1;
    while ((reaped = wait4(pid_, &status, 0, &usage)) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (reaped > 0) result_.resources = resources_of(usage);
    result_.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    result_.exited = WIFEXITED(status);
    if (result_.exited) result_.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
    // At its RLIMIT_CPU the kernel sends the child SIGXCPU, and SIGKILL a second later (by
    // then it has used more than its seconds) should the module have caught the first.
    if (cpu_limit_ && !result_.timed_out && WIFSIGNALED(status) &&
        (result_.signal == SIGXCPU ||
         (result_.signal == SIGKILL && result_.resources &&
          result_.resources->user_seconds + result_.resources->system_seconds >=
              static_cast<double>(*cpu_limit_))))
        result_.cpu_timed_out = true;
    if (header_have_ != 0) result_.garbled = true;
    // (once the module was called, any status is the module's: it may exit with this one)
    if (result_.exited && result_.exit_status == status_host_failure && !result_.host_failure &&
        !result_.call_began)
        result_.host_failure = "kel's side of the child process failed";
    return std::move(result_);
}

} // namespace kel::host
