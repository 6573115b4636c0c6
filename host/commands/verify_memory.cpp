/*
 * Estimates the bytes a record's check holds and keeps the sum for concurrent checks under one
 * bound. The need is computed from the track or the given formula before anything is rebuilt, then
 * compared with the bound, and taken from a shared MemoryBudget. Each amount taken has to be given
 * back in full, or later callers wait for room that never returns.
 */
#include <host/commands/verify_memory.h>

#include <malloc.h>

#include <fmt/format.h>

#include <challenges/satisfiability/track_text/track_text.h>
#include <host/io/dimacs.h>
#include <host/io/instances.h>
#include <host/run/machine.h>

namespace kel::host {

std::uint64_t default_verify_memory() {
    std::uint64_t memory = machine_memory();
    if (memory == 0) memory = physical_memory_bytes();
    return memory / 2;
}

void return_freed_challenges_to_the_system() {
    // A fixed threshold also ends the C library's raising of it after each large free.
    constexpr int mapped_from = 1 << 20;
    mallopt(M_MMAP_THRESHOLD, mapped_from);
}

std::uint64_t record_memory_need(const ClaimedRecord& record, const Formula* cnf) {
    std::uint64_t challenge = 0;
    if (record.track) {
        std::string why;
        std::optional<Track> track = challenges::satisfiability::parse_track(*record.track, &why);
        if (!track) return 0;
        challenge = challenge_bytes(*track);
    } else if (record.cnf && cnf != nullptr) {
        challenge = formula_bytes(cnf->num_clauses(), cnf->num_literals());
    }
    const std::uint64_t assignment = record.assignment ? record.assignment->size() : 0;
    // The sum saturates instead of wrapping, so a huge claim cannot turn into a small need that
    // fits.
    return challenge > UINT64_MAX - assignment ? UINT64_MAX : challenge + assignment;
}

std::optional<std::string> beyond_verify_memory(std::uint64_t need, std::uint64_t bound) {
    if (need <= bound) return std::nullopt;
    return fmt::format("too large to verify: its challenge and assignment take about {} bytes "
                       "({:.1f} GiB), more than the {} bytes ({:.1f} GiB) of --verify-memory",
                       need, static_cast<double>(need) / (1u << 30), bound,
                       static_cast<double>(bound) / (1u << 30));
}

bool MemoryBudget::try_take(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    // taken_ never exceeds bound_, so the subtraction cannot wrap, whereas taken_ + bytes could.
    // With a bound of 100 and 70 taken, 30 fits and 31 does not.
    if (bytes > bound_ - taken_) return false;
    taken_ += bytes;
    return true;
}

void MemoryBudget::take(std::uint64_t bytes) {
    std::unique_lock lock(mutex_);
    given_back_.wait(lock, [&] { return bytes <= bound_ - taken_; });
    taken_ += bytes;
}

void MemoryBudget::give_back(std::uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        taken_ -= bytes;
    }
    // Waiters want different amounts, so all wake and test again; a single wakeup could reach one
    // that still does not fit.
    given_back_.notify_all();
}

} // namespace kel::host
