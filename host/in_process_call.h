// Calls of a module made inside the process that loaded it (kel bench --workers in-process):
// no process per call. After every call the module's writable memory (its data, its bss, its
// thread-local block) is put back as the loading left it, so each call starts from the module
// as loaded. A call that does not simply return — a fuel stop, a crash, a refused or failed
// allocation, its time running out — ends the process that made it, and the caller has to run
// that call again in a child of its own to learn its record.
//
// The isolation is weaker than a process per call: a module that writes outside its own
// memory (the host's heap, another library, an open file), starts threads or processes, or
// keeps memory through mmap can change what a later call in the same process sees.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/child_call.h"
#include "host/module_loader.h"

namespace kel::host {

class InProcessModule {
public:
    // Takes the module just loaded (never called) and keeps the image of its writable memory.
    // Throws std::runtime_error when it cannot be found among the loaded objects.
    explicit InProcessModule(const ModuleSymbols& module);

    // Limits every later call: a call longer than `timeout_seconds` ends the process (SIGALRM),
    // so does one that uses `cpu_seconds` of CPU time (SIGPROF: the process's CPU time, the
    // worker making its calls on one thread), and the module's requests are limited to
    // `max_memory` bytes held (0: none).
    void limit(std::optional<double> timeout_seconds, std::optional<std::uint64_t> max_memory,
               std::optional<std::uint64_t> cpu_seconds = std::nullopt);

    // Makes one solve call (`request.kind` solve) here and returns what a child that returned
    // would have sent. Whether the host's allocator still holds bytes of the module afterwards
    // is in leaked().
    ChildResult call(const CallRequest& request);
    bool leaked() const;

private:
    struct Image {
        char* at;
        std::string bytes;
    };
    void restore();

    ModuleSymbols module_;
    std::vector<Image> images_;  // the writable bytes of the module as loaded
    std::size_t tls_module_ = 0; // its thread-local block's module id, 0 when it has none
    std::string tls_image_;      // the block's initial bytes (the rest is zero)
    std::size_t tls_size_ = 0;
    std::optional<double> timeout_;
    std::optional<std::uint64_t> cpu_seconds_;
};

// Standard error from /dev/null on: what a module writes in its calls goes nowhere (a child of
// a call has its own captured), so a worker making calls itself calls this once.
void quiet_standard_error();

} // namespace kel::host
