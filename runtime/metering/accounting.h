// Allocation accounting: updates the three memory counters before every request to the
// shared allocator, whether or not the request then succeeds.
//
// The peak takes the current value as it stood before the request's own bytes, so the bytes
// of the latest request enter the peak only through a later request. In the unmetered build
// (KEL_METERED=0) the counters never move.
#pragma once

#include <cstdint>

#include <runtime/metering/metering.h>

namespace kel::rt::accounting {

#if KEL_METERED
// One signed atomic maximum. The compiler expands it into a compare-and-store loop only after
// the metering pass has run, so a retry under contention charges no fuel: concurrent calls
// charge exactly what the same calls charge alone.
inline void raise_peak(std::int64_t candidate) {
    __atomic_fetch_max(&__max_memory_usage, candidate, __ATOMIC_RELAXED);
}

inline void allocation(std::int64_t bytes) {
    std::int64_t before = __atomic_fetch_add(&__curr_memory_usage, bytes, __ATOMIC_RELAXED);
    __atomic_fetch_add(&__total_memory_usage, bytes, __ATOMIC_RELAXED);
    raise_peak(before);
}

inline void resize(std::int64_t old_bytes, std::int64_t new_bytes) {
    std::int64_t delta = new_bytes - old_bytes;
    std::int64_t before = __atomic_fetch_add(&__curr_memory_usage, delta, __ATOMIC_RELAXED);
    __atomic_fetch_add(&__total_memory_usage, delta > 0 ? delta : 0, __ATOMIC_RELAXED);
    raise_peak(before);
}

inline void release(std::int64_t bytes) {
    __atomic_fetch_sub(&__curr_memory_usage, bytes, __ATOMIC_RELAXED);
}
#else
inline void allocation(std::int64_t) {}
inline void resize(std::int64_t, std::int64_t) {}
inline void release(std::int64_t) {}
#endif

} // namespace kel::rt::accounting
