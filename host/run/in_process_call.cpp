#include <host/run/in_process_call.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include <host/io/exit_status.h>
#include <host/run/child_messages.h>
#include <host/run/child_side.h>
#include <host/run/shared_allocator.h>
#include <host/run/stop_signals.h>

namespace kel::host {
namespace {

// The loaded object of a module, found by its load address.
struct Found {
    ElfW(Addr) base = 0;
    bool found = false;
    std::vector<std::pair<char*, std::size_t>> writable; // ranges to keep, relro left out
    std::size_t tls_module = 0;
    const char* tls_image = nullptr;
    std::size_t tls_file_size = 0, tls_size = 0;
    void* tls_block = nullptr; // this thread's block, once it is allocated
};

int find_module(dl_phdr_info* info, std::size_t, void* data) {
    Found& f = *static_cast<Found*>(data);
    if (info->dlpi_addr != f.base) return 0;
    f.found = true;
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    std::uintptr_t relro_begin = 0, relro_end = 0; // what ld.so made read-only
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& p = info->dlpi_phdr[i];
        if (p.p_type == PT_GNU_RELRO) {
            relro_begin = (info->dlpi_addr + p.p_vaddr) & ~(page - 1);
            relro_end = (info->dlpi_addr + p.p_vaddr + p.p_memsz) & ~(page - 1);
        }
        if (p.p_type == PT_TLS) {
            f.tls_module = info->dlpi_tls_modid;
            f.tls_image = reinterpret_cast<const char*>(info->dlpi_addr + p.p_vaddr);
            f.tls_file_size = p.p_filesz;
            f.tls_size = p.p_memsz;
            f.tls_block = info->dlpi_tls_data;
        }
    }
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& p = info->dlpi_phdr[i];
        if (p.p_type != PT_LOAD || (p.p_flags & PF_W) == 0) continue;
        std::uintptr_t begin = info->dlpi_addr + p.p_vaddr, end = begin + p.p_memsz;
        if (relro_begin < relro_end && relro_begin <= begin && begin < relro_end)
            begin = std::min(relro_end, end);
        if (begin < end) f.writable.push_back({reinterpret_cast<char*>(begin), end - begin});
    }
    return 1;
}

Result<Found> find_loaded(const ModuleSymbols& module) {
    link_map* map = nullptr;
    if (dlinfo(module.handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr)
        return fail(exit_host_failure, "cannot find the loaded module");
    Found f;
    f.base = map->l_addr;
    dl_iterate_phdr(&find_module, &f);
    if (!f.found) return fail(exit_host_failure, "cannot find the loaded module's segments");
    return f;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEL_UNCHECKED __attribute__((no_sanitize("address")))
#endif
#endif
#ifndef KEL_UNCHECKED
#define KEL_UNCHECKED
#endif

// A copy that a sanitizer does not check: the module's data holds the redzones that an
// instrumented module puts between its globals, and they are copied with the rest. (The
// volatile store keeps the loop from becoming a call of the checked memcpy.)
KEL_UNCHECKED void copy_unchecked(char* to, const char* from, std::size_t size) {
    volatile char* out = to;
    for (std::size_t i = 0; i < size; ++i)
        out[i] = from[i];
}

ChildResult* current = nullptr; // the result of the call being made
std::uint64_t report_limit = 0;

kel_error* keep_report(void*, const kel_solution* solution) {
    // (a child of its own says what is wrong with such a report)
    if (solution == nullptr || (solution->length != 0 && solution->variables == nullptr))
        _exit(status_call_again_in_child);
    ChildResult& r = *current;
    ++r.reports;
    if (r.first_reports.size() < 2) {
        Report kept{solution->length, {}};
        if (r.first_reports.size() == 1 && solution->length <= report_limit)
            kept.bytes.assign(reinterpret_cast<const char*>(solution->variables),
                              static_cast<std::size_t>(solution->length));
        r.first_reports.push_back(std::move(kept)); // the first, or a longer one, without bytes
    }
    return nullptr;
}

// Any request the entries refuse ends the process: the call is run again in a child.
void end_at_allocation_failure(std::size_t, std::size_t, bool) {
    _exit(status_after_message);
}

bool in_call = false;

// SIGINT or SIGTERM: one the module sent its own process is its call's crash, which a child
// of its own has to show; any other stops the worker (and so the run).
void on_stop_signal(int signal, siginfo_t* info, void*) {
    if (sent_by_own_group(info) && in_call) _exit(status_call_again_in_child);
    std::signal(signal, SIG_DFL);
    raise(signal); // delivered as the handler returns
}

// The threads of this process, from /proc/self/stat (0 when it cannot be read). The file
// stays open (it is among the descriptors taken before the first call), and each reading
// reads it again from its start.
long threads_now() {
    static int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    char text[1024];
    if (fd < 0) return 0;
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    text[n] = '\0';
    const char* p = std::strrchr(text, ')'); // the name may hold spaces
    if (p == nullptr) return 0;
    for (int field = 2; field < 20 && p != nullptr; ++field) // num_threads is field 20
        p = std::strchr(p + 1, ' ');
    return p != nullptr ? std::strtol(p + 1, nullptr, 10) : 0;
}

void arm_timer(int which, std::optional<double> seconds) {
    itimerval t{};
    if (seconds) {
        double whole = 0;
        double part = std::modf(*seconds, &whole);
        t.it_value.tv_sec = static_cast<time_t>(whole);
        t.it_value.tv_usec = static_cast<suseconds_t>(part * 1e6);
        if (t.it_value.tv_sec == 0 && t.it_value.tv_usec == 0) t.it_value.tv_usec = 1;
    }
    setitimer(which, &t, nullptr);
}

double seconds_of(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// This thread's CPU seconds so far, user and system.
std::pair<double, double> thread_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return {seconds_of(usage.ru_utime), seconds_of(usage.ru_stime)};
}

} // namespace

InProcessModule::Descriptors InProcessModule::descriptors_now() {
    Descriptors d;
    for (int fd = 0; fd < 4; ++fd) {
        struct stat st {};
        if (fstat(fd, &st) == 0) d.files[fd] = {st.st_dev, st.st_ino};
    }
    d.lowest_free = fcntl(0, F_DUPFD_CLOEXEC, 0);
    if (d.lowest_free >= 0) close(d.lowest_free);
    return d;
}

std::optional<std::string> InProcessModule::escaped() const {
    if (threads_now() > threads_) return std::string("the module left a thread running");
    if (descriptors_now() != descriptors_)
        return std::string("the module changed the process's open descriptors");
    return std::nullopt;
}

void quiet_standard_error() {
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    dup2(null, STDERR_FILENO);
    close(null);
}

Result<std::unique_ptr<InProcessModule>> InProcessModule::keep(const ModuleSymbols& module) {
    Result<Found> found = find_loaded(module);
    if (!found) return tl::unexpected(std::move(found.error()));
    const Found& f = *found;
    std::unique_ptr<InProcessModule> kept(new InProcessModule(module));
    for (auto [at, size] : f.writable) {
        kept->images_.push_back({at, std::string(size, '\0')});
        copy_unchecked(kept->images_.back().bytes.data(), at, size);
    }
    kept->tls_module_ = f.tls_module;
    if (f.tls_module != 0) {
        kept->tls_image_.assign(f.tls_image, f.tls_file_size);
        kept->tls_size_ = f.tls_size;
    }
    return kept;
}

void InProcessModule::limit(std::optional<std::uint64_t> max_memory,
                            std::optional<std::uint64_t> cpu_seconds) {
    cpu_seconds_ = cpu_seconds;
    signal(SIGPROF, SIG_DFL);
    set_memory_limit(max_memory.value_or(0));
    set_allocation_failure_handler(&end_at_allocation_failure);
    handle_stop_signals(&on_stop_signal);
}

bool InProcessModule::leaked() const {
    return held_bytes() != 0;
}

// Puts the module's writable memory, and this thread's block of its thread-local memory,
// back as they were loaded.
Result<void> InProcessModule::restore() {
    for (const Image& image : images_)
        copy_unchecked(image.at, image.bytes.data(), image.bytes.size());
    if (tls_module_ == 0) return {};
    Result<Found> found = find_loaded(module_);
    if (!found) return tl::unexpected(std::move(found.error()));
    const Found& f = *found;
    if (f.tls_block == nullptr) return {}; // never touched by this thread
    char* block = static_cast<char*>(f.tls_block);
    copy_unchecked(block, tls_image_.data(), tls_image_.size());
    const std::string zeros(tls_size_ - tls_image_.size(), '\0');
    copy_unchecked(block + tls_image_.size(), zeros.data(), zeros.size());
    return {};
}

Result<ChildResult> InProcessModule::call(const CallRequest& request) {
    ChildResult result;
    current = &result;
    report_limit = request.challenge->num_variables;
    auto start = std::chrono::steady_clock::now();

    kel_text text = hyperparameters_text(request.hyperparameters);
    kel_callable_table table{};
    table.call = &keep_report;
    if (!descriptors_taken_) { // (as the worker has arranged them by its first call)
        threads_ = threads_now();
        descriptors_ = descriptors_now();
        descriptors_taken_ = true;
    }
    *module_.fuel_remaining = request.fuel;
    in_call = true;
    auto cpu_before = thread_cpu_seconds();
    if (cpu_seconds_) arm_timer(ITIMER_PROF, static_cast<double>(*cpu_seconds_));
    kel_error* error = nullptr;
    try {
        error = module_.entry_point(request.challenge, nullptr, &table, &text);
    } catch (...) {
        _exit(status_call_again_in_child); // a child of its own names the exception
    }
    if (cpu_seconds_) arm_timer(ITIMER_PROF, std::nullopt);
    auto cpu_after = thread_cpu_seconds();
    in_call = false;
    result.resources = ResourceUse{cpu_after.first - cpu_before.first,
                                   cpu_after.second - cpu_before.second, std::nullopt};

    result.returned = true;
    result.exited = true;
    result.exit_status = 0;
    result.metering = Metering{*module_.fuel_remaining, *module_.runtime_signature,
                               *module_.total_memory, *module_.current_memory, *module_.max_memory};
    if (error != nullptr) {
        const char* message = error->table->message(error);
        result.module_error = std::string();
        if (message != nullptr)
            result.module_error->assign(
                message, std::min<std::size_t>(std::strlen(message), longest_kept_text));
        error->table->release(error);
    }
    Result<void> restored = restore();
    current = nullptr;
    if (!restored) return tl::unexpected(std::move(restored.error()));
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

} // namespace kel::host
