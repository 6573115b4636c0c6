// Compiled without the metering pass: the commit must not meter itself.
#include "runtime/metering/metering.h"

#include "kel/module.h"

#include <cstdio>
#include <cstdlib>

#ifndef KEL_SIGNATURE_START
#error "KEL_SIGNATURE_START must be set by the build"
#endif

#define KEL_EXPORT __attribute__((visibility("default")))

extern "C" {

KEL_EXPORT std::int64_t __fuel_remaining = 10000;
KEL_EXPORT std::uint64_t __runtime_signature = KEL_SIGNATURE_START;
KEL_EXPORT std::int64_t __total_memory_usage = 0;
KEL_EXPORT std::int64_t __curr_memory_usage = 0;
KEL_EXPORT std::int64_t __max_memory_usage = 0;

__attribute__((tls_model("initial-exec"))) __thread std::uint64_t __thread_local_fuel_used = 0;
__attribute__((tls_model("initial-exec"))) __thread std::uint64_t
    __thread_local_runtime_signature = 0;

// The only exit of the module other than abort paths: after it the process is gone, and
// exit() flushes the stop line with the rest of the C library's buffered output.
void __check_fuel(std::int64_t amount) {
    std::int64_t remaining = __atomic_sub_fetch(&__fuel_remaining, amount, __ATOMIC_RELAXED);
    if (remaining < 0) {
        std::printf(KEL_FUEL_STOP_LINE_PREFIX "%lu\n",
                    static_cast<unsigned long>(__runtime_signature));
        std::exit(KEL_FUEL_STOP_STATUS);
    }
}

void __commit_tls() {
    auto fuel = static_cast<std::int64_t>(__thread_local_fuel_used);
    if (fuel >= 1) {
        __check_fuel(fuel);
        __thread_local_fuel_used = 0;
    }
    std::uint64_t signature = __thread_local_runtime_signature;
    if (signature != 0) {
        __atomic_fetch_xor(&__runtime_signature, signature, __ATOMIC_RELAXED);
        __thread_local_runtime_signature = 0;
    }
}
}
