// The metering state of the module: five exported globals, two thread-local accumulators and
// the commit that flushes the accumulators into the globals.
//
// The block hooks and the return commits are inserted by the compiler pass in
// runtime/metering-pass; no source file calls them by hand. This run-time is the only code of
// the module that the pass leaves alone.
#pragma once

#include <cstdint>

extern "C" {

// Exported (see include/kel/module.h); the module never resets them.
extern std::int64_t __fuel_remaining;
extern std::uint64_t __runtime_signature;
extern std::int64_t __total_memory_usage;
extern std::int64_t __curr_memory_usage;
extern std::int64_t __max_memory_usage;

// Per thread, zero when the thread starts and after every commit that finds them non-zero.
// Initial-exec TLS of a constant-initialised trivial type (__thread, not thread_local, so no
// access wrapper is emitted): a hook reaches them with one fs-relative access and no call.
extern __attribute__((tls_model("initial-exec"))) __thread std::uint64_t __thread_local_fuel_used;
extern __attribute__((
    tls_model("initial-exec"))) __thread std::uint64_t __thread_local_runtime_signature;

// Flushes this thread's accumulators: fuel first (which may stop the process), then the
// signature.
void __commit_tls();

// Charges `amount` to the budget; ends the process with status 87 when it goes below zero.
void __check_fuel(std::int64_t amount);
}
