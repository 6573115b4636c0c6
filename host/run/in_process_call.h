// Calls of a module made inside the process that loaded it (kel bench --workers in-process):
// no process per call. After every call the module's writable memory (its data, its bss, its
// thread-local block) is put back as the loading left it, so each call starts from the module
// as loaded. A call that does not simply return — a fuel stop, a crash, an exit, an exception,
// a report that cannot be read, a refused or failed allocation, SIGINT or SIGTERM it sent
// itself, its time running out (the process is killed from outside) — ends the process that
// made it, and the caller has to run that call again in a child of its own to learn its record;
// so must one after which escaped() names what the call left behind.
//
// The isolation is weaker than a process per call: a module that writes outside its own
// memory (the host's heap, another library, a file it keeps open), starts processes, or keeps
// memory through mmap can change what a later call in the same process sees.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include <host/io/error.h>
#include <host/run/child_call.h>
#include <host/run/module_loader.h>

namespace kel::host {

class InProcessModule {
public:
    // Takes the module just loaded (never called) and keeps the image of its writable memory;
    // fails (exit_host_failure) when it cannot be found among the loaded objects.
    static Result<std::unique_ptr<InProcessModule>> keep(const ModuleSymbols& module);

    // Limits every later call: the module's requests are limited to `max_memory` bytes held
    // (none when nullopt), and a call that uses `cpu_seconds` of CPU time ends the process
    // (SIGPROF: the process's CPU time, the worker making its calls on one thread). A call's
    // wall time is watched from outside (the executor kills the worker at its deadline).
    // SIGINT or SIGTERM that the module sends itself ends the process as
    // status_call_again_in_child.
    void limit(std::optional<std::uint64_t> max_memory,
               std::optional<std::uint64_t> cpu_seconds = std::nullopt);

    // Makes one solve call (`request.kind` solve) here and returns what a child that returned
    // would have sent, or fails when the module's memory cannot be put back. Whether the
    // host's allocator still holds bytes of the module afterwards is in leaked().
    Result<ChildResult> call(const CallRequest& request);
    bool leaked() const;
    // What the last call did to the process that putting the module's memory back cannot
    // undo (a thread left running, a descriptor opened, closed or replaced), or nullopt.
    // The process must then end, and that call be made again in a child of its own.
    std::optional<std::string> escaped() const;

private:
    struct Image {
        char* at;
        std::string bytes;
    };
    explicit InProcessModule(const ModuleSymbols& module) : module_(module) {}
    Result<void> restore();
    struct Descriptors {
        std::pair<dev_t, ino_t> files[4] = {}; // what 0 to 3 are open on
        int lowest_free = -1;
        bool operator==(const Descriptors&) const = default;
    };
    static Descriptors descriptors_now();

    ModuleSymbols module_;
    std::vector<Image> images_;  // the writable bytes of the module as loaded
    std::size_t tls_module_ = 0; // its thread-local block's module id, 0 when it has none
    std::string tls_image_;      // the block's initial bytes (the rest is zero)
    std::size_t tls_size_ = 0;
    Descriptors descriptors_; // as the first call found them
    long threads_ = 1;        // of the process before its first call (a sanitizer's own too)
    bool descriptors_taken_ = false;
    std::optional<std::uint64_t> cpu_seconds_;
};

// Standard error from /dev/null on: what a module writes in its calls goes nowhere (a child of
// a call has its own captured), so a worker making calls itself calls this once.
void quiet_standard_error();

} // namespace kel::host
