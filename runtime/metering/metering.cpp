// Compiled without the metering pass: the commit must not meter itself.
#include <runtime/metering/metering.h>

#include <kel/module.h>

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
__attribute__((tls_model("initial-exec"))) __thread std::uint64_t __thread_local_runtime_signature =
    0;
}

namespace {

// The budget after a charge: the true difference, or INT64_MIN when that lies below it, so a
// budget near INT64_MIN is overdrawn instead of wrapping to a large positive one. A budget of
// zero or more cannot wrap under a positive 64-bit charge, so the usual path is one
// fetch-and-subtract; a negative budget (which only a host sets, since the thread that makes
// it negative stops the process) takes a compare-exchange loop that saturates.
std::int64_t charge_budget(std::int64_t amount) {
    std::int64_t before = __atomic_load_n(&__fuel_remaining, __ATOMIC_RELAXED);
    std::int64_t after = 0;
    if (before >= 0) {
        before = __atomic_fetch_sub(&__fuel_remaining, amount, __ATOMIC_RELAXED);
        // Another thread overdrew the budget in between by almost 2^63: still overdrawn.
        if (__builtin_sub_overflow(before, amount, &after)) return INT64_MIN;
        return after;
    }
    do {
        if (__builtin_sub_overflow(before, amount, &after)) after = INT64_MIN;
    } while (!__atomic_compare_exchange_n(&__fuel_remaining, &before, after, true, __ATOMIC_RELAXED,
                                          __ATOMIC_RELAXED));
    return after;
}

} // namespace

extern "C" {

// The only exit of the module other than abort paths: after it the process is gone, and
// exit() flushes the stop line with the rest of the C library's buffered output. Called with
// amount >= 1 only.
void __check_fuel(std::int64_t amount) {
    if (charge_budget(amount) < 0) {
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
