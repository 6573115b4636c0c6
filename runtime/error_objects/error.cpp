/*
 * Builds an error as one block that starts with the public header, so the pointer handed out also
 * leads to the private fields. Its table's functions cast that pointer back to read the message or
 * release the block.
 */
#include <runtime/error_objects/error.h>

#include <cstring>

#include <runtime/allocator/allocator.h>

namespace kel::rt {
namespace {

// One block: the header, then the message and its NUL.
struct ModuleError {
    // Must stay first, since the casts below rely on both pointers being equal.
    kel_error base;
    // Stored because release_error gets only the pointer, while the allocator wants the size.
    std::size_t block_size;
    char message[];
};

void release_error(kel_error* error) {
    auto* e = reinterpret_cast<ModuleError*>(error);
    release(e, e->block_size, alignof(ModuleError));
}

const char* error_message(const kel_error* error) {
    return reinterpret_cast<const ModuleError*>(error)->message;
}

constexpr kel_error_table error_table = {release_error, error_message};

} // namespace

kel_error* make_error(const char* message) {
    std::size_t length = std::strlen(message);
    // The message "bad" takes 4 bytes after the header, NUL included.
    std::size_t block_size = sizeof(ModuleError) + length + 1;
    auto* e = static_cast<ModuleError*>(allocate(block_size, alignof(ModuleError)));
    e->base.table = &error_table;
    e->block_size = block_size;
    std::memcpy(e->message, message, length + 1);
    return &e->base;
}

} // namespace kel::rt
