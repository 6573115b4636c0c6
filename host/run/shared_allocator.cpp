#include <host/run/shared_allocator.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <kel/module.h>

namespace kel::host {
namespace {

AllocationFailureHandler failure_handler = nullptr;
// Invariant: `held` is the sum of the sizes of the live blocks handed out by the entries.
std::uint64_t held = 0;
std::uint64_t limit = 0; // 0: none
bool last_refusal_over_limit = false;

bool valid_alignment(std::size_t alignment) {
    return alignment != 0 && (alignment & (alignment - 1)) == 0;
}

// Whether `more` further bytes keep the total within the limit; records a refusal.
bool within_limit(std::uint64_t more) {
    last_refusal_over_limit = limit != 0 && (more > limit || held > limit - more);
    return !last_refusal_over_limit;
}

void* allocate(std::size_t size, std::size_t alignment) {
    if (!valid_alignment(alignment)) return nullptr;
    return ::operator new (size, std::align_val_t{alignment}, std::nothrow);
}

} // namespace

void set_allocation_failure_handler(AllocationFailureHandler handler) {
    failure_handler = handler;
}

void set_memory_limit(std::uint64_t bytes) {
    limit = bytes;
}

std::uint64_t held_bytes() {
    return held;
}

} // namespace kel::host

// The entries are C functions with default visibility; ENABLE_EXPORTS puts them in the
// executable's dynamic symbol table, where the module finds them.
extern "C" {

void* shared_alloc(std::size_t size, std::size_t alignment) {
    using namespace kel::host;
    if (!within_limit(size)) return nullptr;
    void* block = allocate(size, alignment);
    if (block != nullptr) held += size;
    return block;
}

void* shared_alloc_zeroed(std::size_t size, std::size_t alignment) {
    void* block = shared_alloc(size, alignment);
    if (block != nullptr) std::memset(block, 0, size);
    return block;
}

void* shared_realloc(void* pointer, std::size_t old_size, std::size_t alignment,
                     std::size_t new_size) {
    using namespace kel::host;
    if (new_size > old_size && !within_limit(new_size - old_size)) return nullptr;
    void* block = allocate(new_size, alignment);
    if (block == nullptr) return nullptr; // the old block stays as it was
    std::memcpy(block, pointer, old_size < new_size ? old_size : new_size);
    ::operator delete (pointer, std::align_val_t{alignment});
    held = held - old_size + new_size;
    return block;
}

void shared_dealloc(void* pointer, std::size_t size, std::size_t alignment) {
    ::operator delete (pointer, std::align_val_t{alignment});
    kel::host::held -= size;
}

void shared_alloc_failure(std::size_t size, std::size_t alignment) {
    using namespace kel::host;
    if (failure_handler != nullptr) failure_handler(size, alignment, last_refusal_over_limit);
    std::fprintf(stderr, "kel: the module's request for %zu bytes aligned to %zu failed\n", size,
                 alignment);
    std::abort();
}
}
