// The counters of a hook-counting build of the module (the pass's -kel-metering-count-hooks),
// for benchmarks: every hook run adds 1 to __kel_hooks_run, every flush of the register form
// run adds 1 to __kel_flushes_run. Plain counters: the benchmark calls from one thread.
// Compiled without the metering pass, and only into that build.
#include <cstdint>

#define KEL_EXPORT __attribute__((visibility("default")))

extern "C" {
KEL_EXPORT std::uint64_t __kel_hooks_run = 0;
KEL_EXPORT std::uint64_t __kel_flushes_run = 0;
}
