#include "host/child_call.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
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
    load_failed = 'L',      // payload: the reason
    report = 'R',           // payload: one byte per variable
    returned = 'E',         // payload: error flag, metering, the error's message
    stopped = 'X',          // payload: metering, read as the process ended inside the call
    allocation_failed = 'A' // payload: size, alignment
};

constexpr int result_fd = 3;
constexpr int status_after_message = 70; // the child wrote why it ends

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

void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>(v >> (8 * i)));
}

void send(Message type, const std::string& payload) {
    std::string frame(1, static_cast<char>(type));
    put_u64(frame, payload.size());
    frame += payload;
    write_all(result_fd, frame.data(), frame.size());
}

// Used by the allocation-failure entry and the exit handler, which must not allocate.
void send_fixed(Message type, const std::uint64_t* words, std::size_t count) {
    char frame[1 + 8 + 8 * 8];
    frame[0] = type;
    std::uint64_t length = 8 * count;
    for (int i = 0; i < 8; ++i)
        frame[1 + i] = static_cast<char>(length >> (8 * i));
    for (std::size_t w = 0; w < count; ++w)
        for (int i = 0; i < 8; ++i)
            frame[9 + 8 * w + i] = static_cast<char>(words[w] >> (8 * i));
    write_all(result_fd, frame, 9 + 8 * count);
}

std::string metering_payload(const ModuleSymbols& m) {
    std::string out;
    put_u64(out, static_cast<std::uint64_t>(*m.fuel_remaining));
    put_u64(out, *m.runtime_signature);
    put_u64(out, static_cast<std::uint64_t>(*m.total_memory));
    put_u64(out, static_cast<std::uint64_t>(*m.current_memory));
    put_u64(out, static_cast<std::uint64_t>(*m.max_memory));
    return out;
}

const ModuleSymbols* child_module = nullptr;
bool child_in_call = false;

// A fuel stop ends the process through exit(); this reads the globals on the way out.
void send_stop_snapshot() {
    if (!child_in_call || child_module == nullptr) return;
    const ModuleSymbols& m = *child_module;
    std::uint64_t words[5] = {static_cast<std::uint64_t>(*m.fuel_remaining), *m.runtime_signature,
                              static_cast<std::uint64_t>(*m.total_memory),
                              static_cast<std::uint64_t>(*m.current_memory),
                              static_cast<std::uint64_t>(*m.max_memory)};
    send_fixed(stopped, words, 5);
}

void on_allocation_failure(std::size_t size, std::size_t alignment) {
    std::uint64_t words[2] = {size, alignment};
    send_fixed(allocation_failed, words, 2);
    _exit(status_after_message);
}

kel_error* save_report(void*, const kel_solution* solution) {
    std::string payload;
    if (solution->length != 0)
        payload.assign(reinterpret_cast<const char*>(solution->variables),
                       static_cast<std::size_t>(solution->length));
    send(report, payload);
    return nullptr;
}

[[noreturn]] void child_main(const CallRequest& request) {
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
        send(returned, std::string(1, '\0') + metering_payload(*module));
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
    kel_error* result = module->entry_point(&request.formula->raw(), nullptr, &table, &text);
    child_in_call = false;

    std::string payload(1, result != nullptr ? '\1' : '\0');
    payload += metering_payload(*module);
    if (result != nullptr) {
        const char* message = result->table->message(result);
        payload += message != nullptr ? message : "";
        result->table->release(result);
    }
    send(returned, payload);
    _exit(0);
}

// Moves the child's ends into place: standard input from /dev/null, the two output pipes on
// 1 and 2, the result pipe on 3, every other descriptor closed.
void arrange_child_fds(int result_w, int out_w, int err_w) {
    int result = fcntl(result_w, F_DUPFD, 10);
    int out = fcntl(out_w, F_DUPFD, 10);
    int err = fcntl(err_w, F_DUPFD, 10);
    int null = open("/dev/null", O_RDONLY);
    if (result < 0 || out < 0 || err < 0 || null < 0) _exit(status_after_message);
    dup2(null, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    dup2(result, result_fd);
    close_range(result_fd + 1, ~0u, 0);
}

// --- the parent's side --------------------------------------------------------------------

std::uint64_t get_u64(const std::string& in, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    return v;
}

Metering read_metering(const std::string& in, std::size_t at) {
    Metering m;
    m.fuel_remaining = static_cast<std::int64_t>(get_u64(in, at));
    m.signature = get_u64(in, at + 8);
    m.total_memory = static_cast<std::int64_t>(get_u64(in, at + 16));
    m.current_memory = static_cast<std::int64_t>(get_u64(in, at + 24));
    m.peak_memory = static_cast<std::int64_t>(get_u64(in, at + 32));
    return m;
}

constexpr std::size_t metering_bytes = 40;

} // namespace

ChildCall::ChildCall(const CallRequest& request) {
    int pipes[3][2];
    for (int i = 0; i < 3; ++i) {
        if (pipe2(pipes[i], O_CLOEXEC) != 0) {
            for (int j = 0; j < i; ++j) {
                close(pipes[j][0]);
                close(pipes[j][1]);
            }
            throw std::runtime_error(fmt::format("pipe: {}", std::strerror(errno)));
        }
    }
    std::fflush(nullptr); // nothing buffered may be written twice
    start_ = std::chrono::steady_clock::now();
    pid_ = fork();
    if (pid_ < 0) {
        for (auto& p : pipes) {
            close(p[0]);
            close(p[1]);
        }
        throw std::runtime_error(fmt::format("fork: {}", std::strerror(errno)));
    }
    if (pid_ == 0) {
        arrange_child_fds(pipes[0][1], pipes[1][1], pipes[2][1]);
        child_main(request);
    }
    for (int i = 0; i < 3; ++i) {
        close(pipes[i][1]);
        fds_[i] = pipes[i][0];
    }
}

ChildCall::~ChildCall() {
    for (int& fd : fds_)
        if (fd >= 0) close(fd);
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void ChildCall::poll_fds(std::vector<pollfd>& fds) const {
    for (int fd : fds_)
        if (fd >= 0) fds.push_back({fd, POLLIN, 0});
}

void ChildCall::handle(const pollfd& ready) {
    if (ready.revents == 0) return;
    for (int i = 0; i < 3; ++i) {
        if (fds_[i] != ready.fd) continue;
        char buffer[65536];
        ssize_t n = ::read(fds_[i], buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n <= 0) {
            close(fds_[i]);
            fds_[i] = -1;
            return;
        }
        std::string& sink = i == 0 ? pending_ : i == 1 ? result_.out : result_.err;
        sink.append(buffer, static_cast<std::size_t>(n));
        if (i == 0) parse_messages();
        return;
    }
}

bool ChildCall::done() const {
    return fds_[0] < 0 && fds_[1] < 0 && fds_[2] < 0;
}

void ChildCall::parse_messages() {
    std::size_t at = 0;
    while (pending_.size() - at >= 9) {
        std::uint64_t length = get_u64(pending_, at + 1);
        if (pending_.size() - at - 9 < length) break;
        char type = pending_[at];
        std::string payload = pending_.substr(at + 9, length);
        at += 9 + length;
        switch (type) {
        case load_failed:
            result_.load_error = payload;
            break;
        case report:
            ++result_.reports;
            if (result_.first_reports.size() < 2)
                result_.first_reports.emplace_back(payload.begin(), payload.end());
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
            if (payload.size() < 16) {
                result_.garbled = true;
                break;
            }
            result_.allocation_failure =
                AllocationFailure{get_u64(payload, 0), get_u64(payload, 8)};
            break;
        default:
            result_.garbled = true;
        }
    }
    pending_.erase(0, at);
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
    if (!pending_.empty()) result_.garbled = true;
    return std::move(result_);
}

ChildResult run_call(const CallRequest& request) {
    ChildCall call(request);
    std::vector<pollfd> fds;
    while (!call.done()) {
        fds.clear();
        call.poll_fds(fds);
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(fmt::format("poll: {}", std::strerror(errno)));
        }
        for (const pollfd& p : fds)
            call.handle(p);
    }
    return call.finish();
}

} // namespace kel::host
