/*
 * Makes solve calls inside the current process and undoes their traces in the module's memory. The
 * constructor finds the module's writable ranges through the dynamic linker and copies them before
 * the first call. limit() then sets the timers' lengths and the memory limit, and each call() arms
 * the timers, enters the module, collects the result and ends in restore(), which writes the
 * copies back. Reports reach the result through the file-wide pointer current, so one call can be
 * under way at a time.
 */
#include "host/in_process_call.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "host/child_messages.h"
#include "host/child_side.h"
#include "host/shared_allocator.h"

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
    // Returning 0 makes dl_iterate_phdr go on to the next object, 1 ends the walk.
    if (info->dlpi_addr != f.base) return 0;
    f.found = true;
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    std::uintptr_t relro_begin = 0, relro_end = 0; // what ld.so made read-only
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& p = info->dlpi_phdr[i];
        if (p.p_type == PT_GNU_RELRO) {
            // Both ends are rounded down to a page, since protection works on whole pages. With
            // 4096-byte pages, a relro part at 0x3d80 of 0x280 bytes gives 0x3000 to 0x4000.
            relro_begin = (info->dlpi_addr + p.p_vaddr) & ~(page - 1);
            relro_end = (info->dlpi_addr + p.p_vaddr + p.p_memsz) & ~(page - 1);
        }
        if (p.p_type == PT_TLS) {
            f.tls_module = info->dlpi_tls_modid;
            f.tls_image = reinterpret_cast<const char*>(info->dlpi_addr + p.p_vaddr);
            f.tls_file_size = p.p_filesz;
            f.tls_size = p.p_memsz;
            // Null as long as the calling thread has not touched the module's thread-local memory.
            f.tls_block = info->dlpi_tls_data;
        }
    }
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& p = info->dlpi_phdr[i];
        if (p.p_type != PT_LOAD || (p.p_flags & PF_W) == 0) continue;
        std::uintptr_t begin = info->dlpi_addr + p.p_vaddr, end = begin + p.p_memsz;
        // Writing to the relro pages in restore() would crash, so a segment that starts in them is
        // kept from their end on: with relro 0x3000 to 0x4000, a segment 0x3d80 to 0x4100 keeps
        // its last 0x100 bytes. The min stops begin from passing end when relro covers the whole
        // segment, and the empty range is then dropped.
        if (relro_begin < relro_end && relro_begin <= begin && begin < relro_end)
            begin = std::min(relro_end, end);
        if (begin < end) f.writable.push_back({reinterpret_cast<char*>(begin), end - begin});
    }
    return 1;
}

Found find_loaded(const ModuleSymbols& module) {
    link_map* map = nullptr;
    if (dlinfo(module.handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr)
        throw std::runtime_error("cannot find the loaded module");
    Found f;
    // The link map's l_addr and the dlpi_addr that find_module compares are the same load address.
    f.base = map->l_addr;
    dl_iterate_phdr(&find_module, &f);
    if (!f.found) throw std::runtime_error("cannot find the loaded module's segments");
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

// Set only while call() runs: keep_report is given no other way to the result.
ChildResult* current = nullptr; // the result of the call being made
std::uint64_t report_limit = 0;

// Counts every report but keeps the first two. One longer than the challenge's variable count
// keeps its length with empty bytes, so a wild length is never read. Null tells the module that
// there was no error.
kel_error* keep_report(void*, const kel_solution* solution) {
    ChildResult& r = *current;
    ++r.reports;
    if (r.first_reports.size() < 2) {
        Report kept{solution->length, {}};
        if (solution->length <= report_limit)
            kept.bytes.assign(reinterpret_cast<const char*>(solution->variables),
                              static_cast<std::size_t>(solution->length));
        r.first_reports.push_back(std::move(kept)); // a longer one without its bytes

    }
    return nullptr;
}

// Any request the entries refuse ends the process: the call is run again in a child.
void end_at_allocation_failure(std::size_t, std::size_t, bool) {
    // _exit skips exit handlers and destructors, so none of them runs on the state of a
    // half-finished call.
    _exit(status_after_message);
}

// Without seconds the value stays zero, which disarms the timer. 2.5 becomes 2 s and 500000 µs;
// the interval stays zero, so the timer fires once.
void arm_timer(int which, std::optional<double> seconds) {
    itimerval t{};
    if (seconds) {
        double whole = 0;
        double part = std::modf(*seconds, &whole);
        t.it_value.tv_sec = static_cast<time_t>(whole);
        t.it_value.tv_usec = static_cast<suseconds_t>(part * 1e6);
        // A limit below one microsecond would round to zero and switch the timer off, so it
        // becomes the shortest one.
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

void quiet_standard_error() {
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Without /dev/null, standard error stays as it was.
    if (null < 0) return;
    dup2(null, STDERR_FILENO);
    close(null);
}

InProcessModule::InProcessModule(const ModuleSymbols& module) : module_(module) {
    Found f = find_loaded(module);
    for (auto [at, size] : f.writable) {
        // The string is made at full size first and then filled by copy_unchecked, because
        // building it from the memory directly would be a checked read.
        images_.push_back({at, std::string(size, '\0')});
        copy_unchecked(images_.back().bytes.data(), at, size);
    }
    tls_module_ = f.tls_module;
    if (f.tls_module != 0) {
        // Taken from the template in the loaded object, so it does not matter whether this thread
        // has a block yet.
        tls_image_.assign(f.tls_image, f.tls_file_size);
        tls_size_ = f.tls_size;
    }
}

void InProcessModule::limit(std::optional<double> timeout_seconds,
                            std::optional<std::uint64_t> max_memory,
                            std::optional<std::uint64_t> cpu_seconds) {
    timeout_ = timeout_seconds;
    cpu_seconds_ = cpu_seconds;
    // The default action of SIGPROF and SIGALRM ends the process, which is what makes the timers
    // of call() a limit. An inherited handler or an ignored signal would let the call run on.
    signal(SIGPROF, SIG_DFL);
    set_memory_limit(max_memory.value_or(0));
    set_allocation_failure_handler(&end_at_allocation_failure);
    signal(SIGALRM, SIG_DFL);
}

bool InProcessModule::leaked() const {
    return held_bytes() != 0;
}

// Puts the module's writable memory, and this thread's block of its thread-local memory,
// back as they were loaded.
void InProcessModule::restore() {
    for (const Image& image : images_)
        copy_unchecked(image.at, image.bytes.data(), image.bytes.size());
    if (tls_module_ == 0) return;
    // Looked up anew each time, because the block may first be allocated during a call, after the
    // constructor ran.
    Found f = find_loaded(module_);
    if (f.tls_block == nullptr) return; // never touched by this thread
    char* block = static_cast<char*>(f.tls_block);
    copy_unchecked(block, tls_image_.data(), tls_image_.size());
    // The part of the block beyond its initial bytes starts as zero: with 16 initial bytes of 64,
    // the other 48 are cleared.
    const std::string zeros(tls_size_ - tls_image_.size(), '\0');
    copy_unchecked(block + tls_image_.size(), zeros.data(), zeros.size());
}

ChildResult InProcessModule::call(const CallRequest& request) {
    ChildResult result;
    current = &result;
    report_limit = request.challenge->num_variables;
    auto start = std::chrono::steady_clock::now();

    kel_text text = hyperparameters_text(request.hyperparameters);
    kel_callable_table table{};
    table.call = &keep_report;
    *module_.fuel_remaining = request.fuel;
    auto cpu_before = thread_cpu_seconds();
    // The timers are armed just before the entry and disarmed right after it, so that they cannot
    // end the worker between calls.
    arm_timer(ITIMER_REAL, timeout_);
    if (cpu_seconds_) arm_timer(ITIMER_PROF, static_cast<double>(*cpu_seconds_));
    kel_error* error = module_.entry_point(request.challenge, nullptr, &table, &text);
    arm_timer(ITIMER_REAL, std::nullopt);
    if (cpu_seconds_) arm_timer(ITIMER_PROF, std::nullopt);
    auto cpu_after = thread_cpu_seconds();
    result.resources = ResourceUse{cpu_after.first - cpu_before.first,
                                   cpu_after.second - cpu_before.second, std::nullopt};

    // The call came back, so the result reads like that of a child that exited with 0.
    result.returned = true;
    result.exited = true;
    result.exit_status = 0;
    result.metering = Metering{*module_.fuel_remaining, *module_.runtime_signature,
                               *module_.total_memory, *module_.current_memory,
                               *module_.max_memory};
    // The counters above and this message are read, and the error released, before restore(): they
    // may lie in the memory it overwrites. The message is cut to longest_kept_text.
    if (error != nullptr) {
        const char* message = error->table->message(error);
        result.module_error = std::string();
        if (message != nullptr)
            result.module_error->assign(message,
                                        std::min<std::size_t>(std::strlen(message),
                                                              longest_kept_text));
        error->table->release(error);
    }
    restore();
    current = nullptr;
    // The wall time includes the restoring, while the CPU times above cover the module's entry
    // alone.
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

} // namespace kel::host
