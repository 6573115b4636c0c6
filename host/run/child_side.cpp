#include <host/run/child_side.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <new>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <typeinfo>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include <host/run/child_messages.h>
#include <host/run/module_loader.h>
#include <host/run/shared_allocator.h>
#include <host/run/stop_signals.h>

namespace kel::host {
namespace {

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
bool send(ChildMessage type, const void* payload, std::size_t size) {
    char header[header_bytes];
    header[0] = type;
    put_u64(header + 1, size);
    return write_all(result_fd, header, sizeof header) &&
           (size == 0 || write_all(result_fd, payload, size));
}

bool send(ChildMessage type, const std::string& payload) {
    return send(type, payload.data(), payload.size());
}

// Used by the allocation-failure entry and the exit handler, which must not allocate.
void send_words(ChildMessage type, const std::uint64_t* words, std::size_t count) {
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
std::uint64_t child_variables = 0;       // of the call's challenge
volatile sig_atomic_t module_called = 0; // the call (entry_point or help) has begun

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

// Once the call has begun, a message that cannot be sent means the module took the result
// descriptor away (closed or replaced it): the call's end is the module's.
void send_in_call(ChildMessage type, const void* payload, std::size_t size) {
    if (!send(type, payload, size)) _exit(status_result_lost);
}

// Ends the call at a report that cannot be read, saying why.
[[noreturn]] void end_at_bad_report(const std::string& why) {
    send_in_call(bad_report, why.data(), why.size());
    _exit(status_after_message);
}

// Whether all of [at, at + size) is mapped (a report at an address the module never mapped
// would fail the write to the pipe half-way).
bool mapped(const void* at, std::size_t size) {
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(at) & ~(page - 1);
    std::uintptr_t end = reinterpret_cast<std::uintptr_t>(at) + size;
    unsigned char residency[256];
    for (std::uintptr_t p = begin; p < end; p += page * sizeof residency) {
        std::size_t length = std::min<std::uintptr_t>(end - p, page * sizeof residency);
        if (mincore(reinterpret_cast<void*>(p), length, residency) != 0) return false;
    }
    return true;
}

// The report goes down the pipe straight from the module's buffer: kel copies it nowhere. A
// report longer than the formula breaks the contract whatever it holds: only its length goes.
kel_error* save_report(void*, const kel_solution* solution) {
    if (solution == nullptr) end_at_bad_report("the module reported a null solution");
    const std::uint64_t length = solution->length;
    if (length > child_variables) {
        char payload[8];
        put_u64(payload, length);
        send_in_call(long_report, payload, sizeof payload);
        return nullptr;
    }
    if (length != 0 && solution->variables == nullptr)
        end_at_bad_report(fmt::format("the module reported {} values at a null pointer", length));
    if (length != 0 && !mapped(solution->variables, static_cast<std::size_t>(length)))
        end_at_bad_report(fmt::format("the module reported {} values at {}, memory it does not "
                                      "have",
                                      length, static_cast<const void*>(solution->variables)));
    send_in_call(report, solution->variables, static_cast<std::size_t>(length));
    return nullptr;
}

// SIGINT or SIGTERM in the call: one the module sent its own process (or a process of its
// group) is the call's crash, which kel learns before the signal ends the child; any other is
// a stop from outside. Either way the child ends by the signal.
void on_stop_signal(int signal, siginfo_t* info, void*) {
    if (sent_by_own_group(info) && module_called) {
        char payload[8];
        put_u64(payload, static_cast<std::uint64_t>(signal));
        send(signalled_itself, payload, sizeof payload);
    }
    std::signal(signal, SIG_DFL);
    raise(signal); // delivered as the handler returns
}

// Right before the module is called: from here on, what the child does is the module's.
void begin_call() {
    handle_stop_signals(&on_stop_signal);
    if (!send(call_begins, nullptr, 0)) fail_in_child("cannot pass the result to kel");
    module_called = 1;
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
    restore_default_signals();
}

// A module leaves the allocator entries undefined, and they bind to the first global
// definition: the kel executable's own. A library that links kel_host (the Python bindings)
// is loaded with local symbols, so the child makes that library's definitions global first.
void make_allocator_entries_global() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&shared_alloc), &info) != 0 && info.dli_fname != nullptr)
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
}

// The kernel ends the process with SIGXCPU once it has used `seconds` of CPU time, and with
// SIGKILL a second later should the module catch that signal. No core file is written.
void limit_cpu_time(std::uint64_t seconds) {
    rlimit limit{static_cast<rlim_t>(seconds), static_cast<rlim_t>(seconds) + 1};
    setrlimit(RLIMIT_CPU, &limit);
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
}

[[noreturn]] void call_in_child(const CallRequest& request) {
    if (request.max_memory) limit_memory(*request.max_memory);
    if (request.cpu_timeout_seconds) limit_cpu_time(*request.cpu_timeout_seconds);
    set_allocation_failure_handler(&on_allocation_failure);
    Result<ModuleSymbols> module = request.loaded_module != nullptr
                                       ? Result<ModuleSymbols>(*request.loaded_module)
                                       : preload_module(request.file_to_load());
    if (!module) {
        send(load_failed, module.error().message);
        _exit(status_after_message);
    }
    child_module = &*module;

    if (request.kind != CallRequest::Kind::solve) {
        begin_call();
        if (request.kind == CallRequest::Kind::help) module->help();
        std::string payload = std::string(1, '\0') + metering_payload(*module);
        send_in_call(returned, payload.data(), payload.size());
        _exit(0);
    }

    kel_text text = hyperparameters_text(request.hyperparameters);
    kel_callable_table table{};
    table.call = &save_report;
    child_variables = request.challenge->num_variables;

    *module->fuel_remaining = request.fuel;
    std::atexit(&send_stop_snapshot);
    begin_call();
    child_in_call = true;
    kel_error* result = nullptr;
    try {
        result = module->entry_point(request.challenge, nullptr, &table, &text);
    } catch (...) {
        std::string what = exception_text(std::current_exception());
        send_in_call(threw, what.data(), what.size());
        send_stop_snapshot();
        _exit(status_after_message);
    }
    child_in_call = false;

    std::string payload(1, result != nullptr ? '\1' : '\0');
    payload += metering_payload(*module);
    if (result != nullptr) {
        const char* message = result->table->message(result);
        if (message != nullptr)
            payload.append(message, std::min<std::size_t>(std::strlen(message), longest_kept_text));
        result->table->release(result);
    }
    send_in_call(returned, payload.data(), payload.size());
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

} // namespace

std::string exception_text(std::exception_ptr thrown) {
    try {
        std::rethrow_exception(std::move(thrown));
    } catch (const std::exception& e) {
        return std::string(e.what()).substr(0, longest_kept_text);
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        return fmt::format("an exception of type {}", type != nullptr ? type->name() : "unknown");
    }
}

kel_text hyperparameters_text(const std::optional<std::string>& hyperparameters) {
    kel_text text{KEL_TEXT_ABSENT, nullptr, 0};
    if (!hyperparameters) return text;
    const std::string& h = *hyperparameters;
    text.capacity = h.size();
    text.length = h.size();
    if (!h.empty()) {
        text.bytes = static_cast<std::uint8_t*>(shared_alloc(h.size(), 1));
        if (text.bytes == nullptr) shared_alloc_failure(h.size(), 1);
        std::memcpy(text.bytes, h.data(), h.size());
    }
    return text;
}

Result<ModuleSymbols> preload_module(const std::string& path) {
    make_allocator_entries_global();
    return load_module(path);
}

void run_child(const CallRequest& request, pid_t parent, int result_w, int out_w, int err_w) {
    detach_child(parent);
    arrange_child_fds(result_w, out_w, err_w);
    child_main(request);
}

} // namespace kel::host
