/*
 * Gives the module aligned allocation, zeroing, resizing and release on the C++ heap, and ends the
 * process when the module reports a failed request. A block must be released with the alignment it
 * was requested with.
 */
#include "host/shared_allocator.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kel/module.h"

namespace kel::host {
namespace {

AllocationFailureHandler failure_handler = nullptr;

bool valid_alignment(std::size_t alignment) {
    // A power of two shares no bit with its predecessor: 8 & 7 is 0, 12 & 11 is 8.
    return alignment != 0 && (alignment & (alignment - 1)) == 0;
}

} // namespace

void set_allocation_failure_handler(AllocationFailureHandler handler) {
    failure_handler = handler;
}

} // namespace kel::host

// The entries are C functions with default visibility; ENABLE_EXPORTS puts them in the
// executable's dynamic symbol table, where the module finds them.
extern "C" {

void* shared_alloc(std::size_t size, std::size_t alignment) {
    if (!kel::host::valid_alignment(alignment)) return nullptr;
    // With nothrow, exhaustion comes back as null and no exception crosses the C boundary.
    return ::operator new (size, std::align_val_t{alignment}, std::nothrow);
}

void* shared_alloc_zeroed(std::size_t size, std::size_t alignment) {
    void* block = shared_alloc(size, alignment);
    if (block != nullptr) std::memset(block, 0, size);
    return block;
}

void* shared_realloc(void* pointer, std::size_t old_size, std::size_t alignment,
                     std::size_t new_size) {
    void* block = shared_alloc(new_size, alignment);
    if (block == nullptr) return nullptr; // the old block stays as it was
    // Growing 16 to 64 copies 16 bytes and leaves the rest uninitialised; shrinking 64 to 16 also
    // copies 16.
    std::memcpy(block, pointer, old_size < new_size ? old_size : new_size);
    shared_dealloc(pointer, old_size, alignment);
    return block;
}

void shared_dealloc(void* pointer, std::size_t, std::size_t alignment) {
    ::operator delete (pointer, std::align_val_t{alignment});
}

void shared_alloc_failure(std::size_t size, std::size_t alignment) {
    // Runs before the message and the abort, its last chance to report.
    if (kel::host::failure_handler != nullptr) kel::host::failure_handler(size, alignment);
    std::fprintf(stderr, "kel: the module's request for %zu bytes aligned to %zu failed\n", size,
                 alignment);
    std::abort();
}
}
