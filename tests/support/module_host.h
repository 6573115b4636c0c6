// A test host: loads a module with dlopen as any host would, and is the host process's side
// of the boundary. The test executable exports the five allocator entries (see
// tracking_allocator.cpp), so every request of the module lands in a tracking allocator that
// checks each release against its block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <host/run/module_loader.h>
#include <kel/module.h>

namespace kel::test {

using Clauses = std::vector<std::vector<std::int32_t>>;
using Seed = std::vector<std::uint8_t>; // 32 bytes, byte 0 first
using Assignment = std::vector<std::uint8_t>;

// --- the tracking allocator ----------------------------------------------------------------

struct AllocatorStats {
    std::uint64_t live_blocks = 0;
    std::uint64_t live_bytes = 0;
    std::uint64_t requests = 0;     // allocations and resizes since the last reset
    std::uint64_t bad_releases = 0; // releases naming no live block, or the wrong size/alignment
};

AllocatorStats allocator_stats();
void reset_allocator_stats(); // forgets the counters; live blocks stay tracked
// Makes request number k (1-based, counted from now) fail; 0 makes none fail.
void fail_request_number(std::uint64_t k);
// The size and alignment of every allocation or resize request, in order, while recording.
struct Request {
    std::uint64_t size;
    std::uint64_t alignment;
    friend bool operator==(const Request&, const Request&) = default;
};
void record_requests(bool on); // starts a fresh log when turned on
std::vector<Request> recorded_requests();
// Allocates a host-side text buffer through the tracked entries (as a host would).
std::uint8_t* host_text_buffer(const std::string& text, std::uint64_t capacity);

// --- the module ------------------------------------------------------------------------------

// Path of the built module: the metered one or the unmetered twin.
std::string module_path(bool metered = true);

// A module loaded through kel's own loader for the lifetime of the object: its seven names.
class Module : public host::ModuleSymbols {
public:
    explicit Module(const std::string& path);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
};

// Sets a budget that no test call can exhaust (the load-time budget is small).
inline void unlimited_fuel(const Module& module) {
    *module.fuel_remaining = INT64_MAX / 2;
}

// A challenge in the boundary layout, owning its storage.
class ChallengeRecord {
public:
    ChallengeRecord(Clauses clauses, std::uint64_t num_variables, Seed seed = Seed(32, 0));
    const kel_challenge& raw() const { return raw_; }
    const Clauses& clauses() const { return clauses_; }

private:
    Clauses clauses_;
    std::vector<kel_clause> headers_;
    kel_challenge raw_{};
};

struct CallOptions {
    std::optional<std::string> hyperparameters; // absent when empty
    std::optional<std::uint64_t> text_capacity; // defaults to the text's length
    bool fail_reports = false;                  // save_solution returns an error every time
};

struct CallResult {
    std::vector<Assignment> reports;
    std::optional<std::string> error;       // the returned error's message
    std::uint64_t host_errors_released = 0; // save_solution errors the module released
};

// One entry_point call; releases the returned error after reading its message.
CallResult call(const Module& module, const kel_challenge& challenge,
                const CallOptions& options = {});

// True when `assignment` satisfies every clause.
bool satisfies(const Clauses& clauses, const Assignment& assignment);

} // namespace kel::test
