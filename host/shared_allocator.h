// The host's allocator entries (shared_alloc and its siblings, declared in kel/module.h): the
// executable exports them and every request of the module lands here, on the C++ heap.
#pragma once

#include <cstddef>

namespace kel::host {

// Called by shared_alloc_failure before the process ends; the child process of a call uses it
// to tell the parent what failed. It must not return normally or allocate.
using AllocationFailureHandler = void (*)(std::size_t size, std::size_t alignment);
void set_allocation_failure_handler(AllocationFailureHandler handler);

} // namespace kel::host
