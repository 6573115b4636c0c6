// A bound on a kel process's peak resident memory (KelRun::max_rss_kib, which wait4 measures
// over kel and the children it reaped), for this build of kel: a ThreadSanitizer build's kel
// keeps shadow memory beside what it holds, about twice as much again.
#pragma once

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KEL_TEST_UNDER_THREAD_SANITIZER 1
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

} // namespace kel::test
