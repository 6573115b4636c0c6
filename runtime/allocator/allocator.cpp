// The module's allocator over the entries that the host process exports.
#include <runtime/allocator/allocator.h>

#include <cstdlib>

#include <kel/module.h>
#include <runtime/metering/accounting.h>

namespace kel::rt {
namespace {

// Shared end of the three requesting functions, so that their callers need no null check.
[[noreturn]] void fail(std::size_t size, std::size_t alignment) {
    shared_alloc_failure(size, alignment);
    std::abort(); // the entry must not return; never go on with a null block
}

} // namespace

void* allocate(std::size_t size, std::size_t alignment) {
    // Counted before the host is asked, so a request that then fails has been counted too.
    accounting::allocation(static_cast<std::int64_t>(size));
    void* block = shared_alloc(size, alignment);
    if (block == nullptr) [[unlikely]]
        fail(size, alignment);
    return block;
}

void* allocate_zeroed(std::size_t size, std::size_t alignment) {
    accounting::allocation(static_cast<std::int64_t>(size));
    void* block = shared_alloc_zeroed(size, alignment);
    if (block == nullptr) [[unlikely]]
        fail(size, alignment);
    return block;
}

// Nothing here records a block's size: the caller passes the current one, which goes both to the
// accounting and to the host. A wrong value would skew the count as well.
void* reallocate(void* pointer, std::size_t old_size, std::size_t alignment, std::size_t new_size) {
    accounting::resize(static_cast<std::int64_t>(old_size), static_cast<std::int64_t>(new_size));
    void* block = shared_realloc(pointer, old_size, alignment, new_size);
    // The failure reports the new size, the one that could not be supplied.
    if (block == nullptr) [[unlikely]]
        fail(new_size, alignment);
    return block;
}

void release(void* pointer, std::size_t size, std::size_t alignment) noexcept {
    // The size must be the block's latest, after any reallocation, or the accounting no longer
    // balances.
    accounting::release(static_cast<std::int64_t>(size));
    shared_dealloc(pointer, size, alignment);
}

} // namespace kel::rt
