// A bound on a kel process's peak resident memory (KelRun::max_rss_kib, which wait4 measures
// over kel and the children it reaped), for this build of kel: a ThreadSanitizer build's kel
// keeps shadow memory beside what it holds, about twice as much again.
#pragma once

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KEL_TEST_UNDER_THREAD_SANITIZER 1
#endif
#if __has_feature(address_sanitizer)
#define KEL_TEST_UNDER_ADDRESS_SANITIZER 1
#endif
#endif

namespace kel::test {

constexpr long resident_bound_kib(long plain_kib) {
#ifdef KEL_TEST_UNDER_THREAD_SANITIZER
    return 3 * plain_kib;
#else
    return plain_kib;
#endif
}

// What an AddressSanitizer build's kel holds beside its own memory, in KiB: its runtime and
// shadow, and the quarantine of freed blocks (256 MiB by default), which keeps memory that kel
// has freed resident; 0 in the other builds.
constexpr long sanitizer_allowance_kib() {
#ifdef KEL_TEST_UNDER_ADDRESS_SANITIZER
    return 384 * 1024;
#else
    return 0;
#endif
}

} // namespace kel::test
