#include "host/child_call.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "host/module_loader.h"
#include "host/shared_allocator.h"

namespace kel::host {
namespace {

// Messages from the child, each a type byte, a 64-bit little-endian payload length and the
// payload.
enum Message : char {
    load_failed = 'L',       // payload: the reason
    report = 'R',            // payload: one byte per variable
    returned = 'E',          // payload: error flag, metering, the error's message
    stopped = 'X',           // payload: metering, read as the process ended inside the call
    allocation_failed = 'A', // payload: size, alignment, over-limit flag
    host_failed = 'H'        // payload: what failed on kel's side of the child
};

constexpr int result_fd = 3;
constexpr int status_after_message = 70; // the child wrote why it ends
constexpr int status_host_failure = 71;  // kel's side of the child failed
constexpr std::size_t header_bytes = 9;
constexpr std::size_t metering_bytes = 40;
constexpr std::uint64_t longest_kept_text = 1 << 20; // of a module's error message
// The most bytes kept of a message that is not a report: flag, metering and the longest text.
constexpr std::size_t text_message_bound = 1 + metering_bytes + longest_kept_text;

// --- the child's side ---------------------------------------------------------------------

bool write_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void put_u64(char* out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<char>(v >> (8 * i));
}

void put_u64(std::string& out, std::uint64_t v) {
    char bytes[8];
    put_u64(bytes, v);
    out.append(bytes, 8);
}

// A header and the payload as it lies, with no copy of the payload.
bool send(Message type, const void* payload, std::size_t size) {
    char header[header_bytes];
    header[0] = type;
    put_u64(header + 1, size);
    return write_all(result_fd, header, sizeof header) &&
           (size == 0 || write_all(result_fd, payload, size));
}

bool send(Message type, const std::string& payload) {
    return send(type, payload.data(), payload.size());
}

// Used by the allocation-failure entry and the exit handler, which must not allocate.
void send_words(Message type, const std::uint64_t* words, std::size_t count) {
    char payload[8 * 8];
    for (std::size_t w = 0; w < count; ++w)
        put_u64(payload + 8 * w, words[w]);
    send(type, payload, 8 * count);
}

// Ends the child for a failure of kel's own code in it, never blamed on the module.
[[noreturn]] void fail_in_child(const char* what) {
    send(host_failed, what, std::strlen(what));
    _exit(status_host_failure);
}

void metering_words(const ModuleSymbols& m, std::uint64_t words[5]) {
    words[0] = static_cast<std::uint64_t>(*m.fuel_remaining);
    words[1] = *m.runtime_signature;
    words[2] = static_cast<std::uint64_t>(*m.total_memory);
    words[3] = static_cast<std::uint64_t>(*m.current_memory);
    words[4] = static_cast<std::uint64_t>(*m.max_memory);
}

std::string metering_payload(const ModuleSymbols& m) {
    std::uint64_t words[5];
    metering_words(m, words);
    std::string out;
    for (std::uint64_t w : words)
        put_u64(out, w);
    return out;
}

const ModuleSymbols* child_module = nullptr;
bool child_in_call = false;

// A fuel stop ends the process through exit(); this reads the globals on the way out.
void send_stop_snapshot() {
    if (!child_in_call || child_module == nullptr) return;
    std::uint64_t words[5];
    metering_words(*child_module, words);
    send_words(stopped, words, 5);
}

void on_allocation_failure(std::size_t size, std::size_t alignment, bool over_limit) {
    std::uint64_t words[3] = {size, alignment, over_limit ? 1u : 0u};
    send_words(allocation_failed, words, 3);
    send_stop_snapshot(); // the metering globals as the call ends here
    _exit(status_after_message);
}

// The report goes down the pipe straight from the module's buffer: kel copies it nowhere.
kel_error* save_report(void*, const kel_solution* solution) {
    if (!send(report, solution->variables, static_cast<std::size_t>(solution->length)))
        fail_in_child("cannot pass a report to kel through the result pipe");
    return nullptr;
}

// The address space in use now, from /proc/self/statm (0 when it cannot be read).
[[maybe_unused]] std::uint64_t address_space_in_use() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

void limit_memory(std::uint64_t max_memory) {
    set_memory_limit(max_memory);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) &&                             \
    !__has_feature(address_sanitizer) && !__has_feature(thread_sanitizer)
    // The backstop for memory that bypasses the entries: what the process holds now, the
    // limit, and room for the module's code and stacks. (A sanitizer's shadow memory does not
    // fit any such limit, so its builds have the exact limit only.)
    constexpr std::uint64_t room = 256u << 20;
    std::uint64_t in_use = address_space_in_use();
    if (in_use != 0 && max_memory < RLIM_INFINITY - in_use - room) {
        rlimit limit{in_use + max_memory + room, in_use + max_memory + room};
        setrlimit(RLIMIT_AS, &limit);
    }
#endif
}

// The child dies with kel, leads its own process group, and takes the default signal
// dispositions back.
void detach_child(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(status_host_failure); // kel ended before the line above
    setpgid(0, 0);
    for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP})
        signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// A module leaves the allocator entries undefined, and they bind to the first global
// definition: the kel executable's own. A library that links kel_host (the Python bindings)
// is loaded with local symbols, so the child makes that library's definitions global first.
void make_allocator_entries_global() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&shared_alloc), &info) != 0 && info.dli_fname != nullptr)
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
}

[[noreturn]] void call_in_child(const CallRequest& request) {
    if (request.max_memory) limit_memory(*request.max_memory);
    make_allocator_entries_global();
    set_allocation_failure_handler(&on_allocation_failure);
    std::string error;
    std::optional<ModuleSymbols> module = load_module(request.module_path, &error);
    if (!module) {
        send(load_failed, error);
        _exit(status_after_message);
    }
    child_module = &*module;

    if (request.kind != CallRequest::Kind::solve) {
        if (request.kind == CallRequest::Kind::help) module->help();
        if (!send(returned, std::string(1, '\0') + metering_payload(*module)))
            fail_in_child("cannot pass the result to kel");
        _exit(0);
    }

    kel_text text{KEL_TEXT_ABSENT, nullptr, 0};
    if (request.hyperparameters) {
        // The buffer comes from the host's own entry and passes to the module with the call.
        const std::string& h = *request.hyperparameters;
        text.capacity = h.size();
        text.length = h.size();
        if (!h.empty()) {
            text.bytes = static_cast<std::uint8_t*>(shared_alloc(h.size(), 1));
            if (text.bytes == nullptr) shared_alloc_failure(h.size(), 1);
            std::memcpy(text.bytes, h.data(), h.size());
        }
    }
    kel_callable_table table{};
    table.call = &save_report;

    *module->fuel_remaining = request.fuel;
    std::atexit(&send_stop_snapshot);
    child_in_call = true;
    kel_error* result = module->entry_point(request.challenge, nullptr, &table, &text);
    child_in_call = false;

    std::string payload(1, result != nullptr ? '\1' : '\0');
    payload += metering_payload(*module);
    if (result != nullptr) {
        const char* message = result->table->message(result);
        if (message != nullptr)
            payload.append(message, std::min<std::size_t>(std::strlen(message), longest_kept_text));
        result->table->release(result);
    }
    if (!send(returned, payload)) fail_in_child("cannot pass the result to kel");
    _exit(0);
}

[[noreturn]] void child_main(const CallRequest& request) {
    try {
        call_in_child(request);
    } catch (const std::bad_alloc&) {
        fail_in_child("kel's side of the child ran out of memory");
    } catch (...) {
        fail_in_child("kel's side of the child failed with an exception");
    }
}

// Moves the child's ends into place: standard input from /dev/null, the two output pipes on
// 1 and 2, the result pipe on 3, every other descriptor closed.
void arrange_child_fds(int result_w, int out_w, int err_w) {
    int result = fcntl(result_w, F_DUPFD, 10);
    int out = fcntl(out_w, F_DUPFD, 10);
    int err = fcntl(err_w, F_DUPFD, 10);
    int null = open("/dev/null", O_RDONLY);
    if (result < 0 || out < 0 || err < 0 || null < 0) _exit(status_host_failure);
    dup2(null, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    dup2(result, result_fd);
    close_range(result_fd + 1, ~0u, 0);
}

// --- the parent's side --------------------------------------------------------------------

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

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

} // namespace

ChildCall::ChildCall(const CallRequest& request) {
    if (request.kind == CallRequest::Kind::solve && request.challenge != nullptr)
        report_limit_ = request.challenge->num_variables;
    int pipes[3][2];
    for (int i = 0; i < 3; ++i) {
        if (pipe2(pipes[i], O_CLOEXEC) != 0) {
            int saved = errno;
            for (int j = 0; j < i; ++j) {
                close(pipes[j][0]);
                close(pipes[j][1]);
            }
            throw std::runtime_error(fmt::format("pipe: {}", std::strerror(saved)));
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
        throw std::runtime_error(fmt::format("fork: {}", std::strerror(saved)));
    }
    if (pid_ == 0) {
        detach_child(parent);
        arrange_child_fds(pipes[0][1], pipes[1][1], pipes[2][1]);
        child_main(request);
    }
    setpgid(pid_, pid_); // also here, so that a kill of the group never misses it
    if (request.timeout_seconds)
        deadline_ = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(*request.timeout_seconds));
    for (int i = 0; i < 3; ++i) {
        close(pipes[i][1]);
        fds_[i] = pipes[i][0];
        fcntl(fds_[i], F_SETFL, O_NONBLOCK);
    }
    pidfd_ = open_pidfd(pid_);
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
            (index == 1 ? result_.out : result_.err).append(buffer, static_cast<std::size_t>(n));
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
                (i == 1 ? result_.out : result_.err).append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(pidfd_);
    pidfd_ = -1;
}

// Feeds bytes of the result pipe through the message reader. Only what a message needs is
// kept: a report's bytes when it is one of the first two and no longer than the formula.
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
                            (result_.first_reports.size() < 2 && payload_length_ <= report_limit_);
            payload_.clear();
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
    case host_failed:
        result_.host_failure = payload;
        break;
    case report:
        ++result_.reports;
        if (result_.first_reports.size() < 2)
            result_.first_reports.push_back({payload_length_, std::move(payload_)});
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
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    result_.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    result_.exited = WIFEXITED(status);
    if (result_.exited) result_.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
    if (header_have_ != 0) result_.garbled = true;
    if (result_.exited && result_.exit_status == status_host_failure && !result_.host_failure)
        result_.host_failure = "kel's side of the child process failed";
    return std::move(result_);
}

} // namespace kel::host
