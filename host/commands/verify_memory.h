// The memory that kel verify holds for the records it checks at once. A record's challenge is
// rebuilt only once its bytes fit beside those of the records still being checked (or still
// being replayed), so the sum stays under one bound whatever --jobs is and whatever the
// records claim; a record whose challenge alone would pass the bound is not rebuilt at all.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <host/io/formula.h>
#include <host/records/verify_record.h>

namespace kel::host {

// The bound when --verify-memory is not given: half the memory this process may use (its
// control group's limit, or the machine's physical memory).
std::uint64_t default_verify_memory();

// Has large blocks (a challenge's tables and formula) mapped for themselves and unmapped when
// freed, so that the memory of a checked record goes back to the system at once; without it
// the C library keeps freed blocks in each thread's arena, and the resident memory of the
// threads together would pass the bound that their records in flight keep to.
void return_freed_challenges_to_the_system();

// The bytes that checking `record` holds: its rebuilt challenge (the generator's tables and
// the formula, or the copy of --cnf `cnf`) and its claimed assignment, one byte per entry.
// 0 for a record whose challenge cannot be rebuilt (its check says why).
std::uint64_t record_memory_need(const ClaimedRecord& record, const Formula* cnf);

// Why a record that needs `need` bytes is not checked within `bound`, or nullopt.
std::optional<std::string> beyond_verify_memory(std::uint64_t need, std::uint64_t bound);

// The bytes taken by the records being checked. Taking never passes the bound.
class MemoryBudget {
public:
    explicit MemoryBudget(std::uint64_t bound) : bound_(bound) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    std::uint64_t bound() const { return bound_; }
    // Takes `bytes` if they fit beside those taken.
    bool try_take(std::uint64_t bytes);
    // Waits until `bytes` (at most the bound) fit, and takes them.
    void take(std::uint64_t bytes);
    void give_back(std::uint64_t bytes);

private:
    std::mutex mutex_;
    std::condition_variable given_back_;
    const std::uint64_t bound_;
    std::uint64_t taken_ = 0;
};

} // namespace kel::host
