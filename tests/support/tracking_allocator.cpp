// The host process's allocator entries, exported from the test executable.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <tests/support/module_host.h>

namespace kel::test {
namespace {

// The size and alignment as requested, before rounding, so that a release is compared with what
// the caller asked for.
struct Block {
    std::size_t size;
    std::size_t alignment;
};

// The mutex guards every other field.
struct Tracker {
    std::mutex mutex;
    std::map<const void*, Block> live;
    AllocatorStats stats;
    std::uint64_t fail_at = 0; // request number that fails, 0 for none
    bool recording = false;
    std::vector<Request> log;
};

// Built on first use, so a request made during static initialisation still finds it ready.
Tracker& tracker() {
    static Tracker t;
    return t;
}

void* new_block(std::size_t size, std::size_t alignment, bool zeroed) {
    if (size == 0) std::abort(); // the module never asks for zero bytes
    Tracker& t = tracker();
    std::lock_guard lock(t.mutex);
    // Logged before the failure check, so a request that is made to fail appears in the log too.
    if (t.recording) t.log.push_back({size, alignment});
    // The count is at least 1 when compared, so a fail_at of 0 matches nothing.
    if (++t.stats.requests == t.fail_at) return nullptr;
    std::size_t a = alignment < sizeof(void*) ? sizeof(void*) : alignment;
    // aligned_alloc wants a multiple of the alignment: with 8-byte pointers, size 10 and alignment
    // 1 become alignment 8 and 16 bytes.
    void* p = std::aligned_alloc(a, (size + a - 1) / a * a);
    if (p == nullptr) return nullptr;
    if (zeroed) std::memset(p, 0, size);
    t.live[p] = {size, alignment};
    ++t.stats.live_blocks;
    t.stats.live_bytes += size;
    return p;
}

// Forgets a block; false when the release does not match it.
bool forget_block(Tracker& t, void* p, std::size_t size, std::size_t alignment) {
    // The caller must hold the mutex. On a mismatch the block stays in the map and the caller must
    // not free it.
    auto it = t.live.find(p);
    if (it == t.live.end() || it->second.size != size || it->second.alignment != alignment) {
        ++t.stats.bad_releases;
        return false;
    }
    t.live.erase(it);
    --t.stats.live_blocks;
    t.stats.live_bytes -= size;
    return true;
}

} // namespace

AllocatorStats allocator_stats() {
    std::lock_guard lock(tracker().mutex);
    return tracker().stats;
}

// fail_at is kept as an absolute request number, so arm a failure after the reset, not before.
void reset_allocator_stats() {
    Tracker& t = tracker();
    std::lock_guard lock(t.mutex);
    t.stats.requests = 0;
    t.stats.bad_releases = 0;
}

void fail_request_number(std::uint64_t k) {
    Tracker& t = tracker();
    std::lock_guard lock(t.mutex);
    // After 7 requests, k = 2 stores 9, which the second request from now reaches.
    t.fail_at = k == 0 ? 0 : t.stats.requests + k;
}

void record_requests(bool on) {
    Tracker& t = tracker();
    std::lock_guard lock(t.mutex);
    t.recording = on;
    // Turning recording off keeps the log for reading.
    if (on) t.log.clear();
}

std::vector<Request> recorded_requests() {
    Tracker& t = tracker();
    std::lock_guard lock(t.mutex);
    return t.log;
}

std::uint8_t* host_text_buffer(const std::string& text, std::uint64_t capacity) {
    // Zero capacity must not reach shared_alloc, which aborts on a zero size.
    if (capacity == 0) return nullptr;
    auto* p = static_cast<std::uint8_t*>(shared_alloc(capacity, 1));
    std::memcpy(p, text.data(), text.size() < capacity ? text.size() : capacity);
    return p;
}

} // namespace kel::test

using kel::test::tracker;

extern "C" __attribute__((visibility("default"))) void* shared_alloc(size_t size,
                                                                     size_t alignment) {
    return kel::test::new_block(size, alignment, false);
}

extern "C" __attribute__((visibility("default"))) void* shared_alloc_zeroed(size_t size,
                                                                            size_t alignment) {
    return kel::test::new_block(size, alignment, true);
}

extern "C" __attribute__((visibility("default"))) void*
shared_realloc(void* pointer, size_t old_size, size_t alignment, size_t new_size) {
    // Always moves to a new block and counts as one request; if that fails, the old block stays
    // live and untouched. new_block takes the mutex itself, so it must run before the lock below,
    // as std::mutex is not recursive.
    void* fresh = kel::test::new_block(new_size, alignment, false);
    if (fresh == nullptr) return nullptr;
    // Growing from 8 to 32 bytes copies 8; shrinking from 32 to 8 also copies 8.
    std::memcpy(fresh, pointer, old_size < new_size ? old_size : new_size);
    auto& t = tracker();
    std::lock_guard lock(t.mutex);
    if (kel::test::forget_block(t, pointer, old_size, alignment)) std::free(pointer);
    return fresh;
}

extern "C" __attribute__((visibility("default"))) void shared_dealloc(void* pointer, size_t size,
                                                                      size_t alignment) {
    auto& t = tracker();
    std::lock_guard lock(t.mutex);
    // A mismatched release is only counted, and its memory is left allocated.
    if (kel::test::forget_block(t, pointer, size, alignment)) std::free(pointer);
}

// Allocation failure ends the process with a recognisable line and status, so tests that
// provoke it run the call in a child process.
extern "C" __attribute__((visibility("default"))) void shared_alloc_failure(size_t size,
                                                                            size_t alignment) {
    std::fprintf(stderr, "shared_alloc_failure size=%zu alignment=%zu\n", size, alignment);
    std::fflush(stderr);
    // Skips exit handlers and static destructors, hence the explicit flush above.
    std::_Exit(86);
}
