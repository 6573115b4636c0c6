// The host's allocator entries (shared_alloc and its siblings, declared in kel/module.h): the
// executable exports them and every request of the module lands here, on the C++ heap. They
// count the bytes the module holds, so that a limit on them is exact.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kel::host {

// Called by shared_alloc_failure before the process ends; the child process of a call uses it
// to tell the parent what failed. `over_limit` says that the request was refused because it
// would have passed the memory limit. It must not return normally or allocate.
using AllocationFailureHandler = void (*)(std::size_t size, std::size_t alignment, bool over_limit);
void set_allocation_failure_handler(AllocationFailureHandler handler);

// From now on a request that would make the bytes held through the entries exceed `limit`
// fails (returns null). 0 removes the limit.
void set_memory_limit(std::uint64_t limit);

// The bytes the module holds through the entries now.
std::uint64_t held_bytes();

} // namespace kel::host
