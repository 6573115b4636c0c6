// The module's one allocator. Every container and buffer of the module allocates through it;
// in the module it sits on the host's shared_* entries (with the memory accounting before each
// request), in the plain library on the C++ heap.
//
// A request never returns null: memory that the host cannot supply goes to
// shared_alloc_failure, which does not return. A size that cannot be represented (over
// PTRDIFF_MAX bytes) is a fatal error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <runtime/fatal/fatal.h>

namespace kel::rt {

void* allocate(std::size_t size, std::size_t alignment);
void* allocate_zeroed(std::size_t size, std::size_t alignment);
void* reallocate(void* pointer, std::size_t old_size, std::size_t alignment, std::size_t new_size);
void release(void* pointer, std::size_t size, std::size_t alignment) noexcept;

// Bytes of `count` elements of `element_size`, or a fatal error when that cannot be
// represented.
inline std::size_t array_bytes(std::uint64_t count, std::size_t element_size,
                               SourceLocation where = SourceLocation::current()) {
    constexpr std::uint64_t limit = static_cast<std::uint64_t>(PTRDIFF_MAX);
    if (element_size != 0 && count > limit / element_size) [[unlikely]]
        fatalf(where, "capacity overflow: %llu elements of %zu bytes",
               static_cast<unsigned long long>(count), element_size);
    return static_cast<std::size_t>(count * element_size);
}

// Standard allocator over the functions above. max_size() is left wide so that containers
// hand every size to allocate(), where an impossible one becomes a fatal error.
template <class T>
struct Allocator {
    using value_type = T;

    Allocator() noexcept = default;
    template <class U>
    Allocator(const Allocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        std::size_t bytes = array_bytes(n, sizeof(T));
        if (bytes == 0) return reinterpret_cast<T*>(alignof(T));
        return static_cast<T*>(rt::allocate(bytes, alignof(T)));
    }
    void deallocate(T* pointer, std::size_t n) noexcept {
        if (n != 0 && sizeof(T) != 0) rt::release(pointer, n * sizeof(T), alignof(T));
    }

    friend bool operator==(const Allocator&, const Allocator&) noexcept { return true; }
};

template <class T>
using Vec = std::vector<T, Allocator<T>>;

using String = std::basic_string<char, std::char_traits<char>, Allocator<char>>;

template <class K, class V, class Less = std::less<>>
using OrderedMap = std::map<K, V, Less, Allocator<std::pair<const K, V>>>;

// A vector of `count` copies of `value`; an impossible count is a fatal error, not a
// std::length_error.
template <class T>
Vec<T> make_vec(std::uint64_t count, const T& value = T(),
                SourceLocation where = SourceLocation::current()) {
    array_bytes(count, sizeof(T), where);
    return Vec<T>(static_cast<std::size_t>(count), value);
}

// An empty vector with room for exactly `count` elements.
template <class T>
Vec<T> make_reserved(std::uint64_t count, SourceLocation where = SourceLocation::current()) {
    array_bytes(count, sizeof(T), where);
    Vec<T> v;
    v.reserve(static_cast<std::size_t>(count));
    return v;
}

} // namespace kel::rt
