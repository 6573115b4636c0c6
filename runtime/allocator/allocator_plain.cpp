// The allocator of the plain library (host tools and unit tests): the C++ heap, no accounting.
#include <cstring>
#include <new>

#include <runtime/allocator/allocator.h>

namespace kel::rt {

void* allocate(std::size_t size, std::size_t alignment) {
    return ::operator new (size, std::align_val_t{alignment});
}

void* allocate_zeroed(std::size_t size, std::size_t alignment) {
    void* block = allocate(size, alignment);
    std::memset(block, 0, size);
    return block;
}

void* reallocate(void* pointer, std::size_t old_size, std::size_t alignment, std::size_t new_size) {
    void* block = allocate(new_size, alignment);
    std::memcpy(block, pointer, old_size < new_size ? old_size : new_size);
    release(pointer, old_size, alignment);
    return block;
}

void release(void* pointer, std::size_t, std::size_t alignment) noexcept {
    ::operator delete (pointer, std::align_val_t{alignment});
}

} // namespace kel::rt
