// The module's error objects: a kel_error whose table releases it and returns its message.
// Built through the module's allocator, so they must be released while the module is loaded.
#pragma once

#include <kel/module.h>

namespace kel::rt {

// A new error carrying a copy of `message`.
kel_error* make_error(const char* message);

// Releases an error received from elsewhere through its own table, unread.
inline void release_foreign_error(kel_error* error) noexcept {
    if (error != nullptr) error->table->release(error);
}

} // namespace kel::rt
