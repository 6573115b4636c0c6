// Concurrent calls: eight threads calling entry_point at once on different challenges get
// exactly what lone calls get, and the shared globals add up to the sum of the lone calls.
#include <gtest/gtest.h>

#include <thread>

#include <tests/support/formulas.h>
#include <tests/support/module_host.h>

namespace kel::test {
namespace {

constexpr int threads = 8;

struct Observed {
    CallResult result;
    std::int64_t fuel = 0;       // fuel charged (budget before minus after)
    std::uint64_t signature = 0; // what the call folded into the signature
    std::int64_t total_memory = 0;
};

std::vector<ChallengeRecord> challenges() {
    std::vector<ChallengeRecord> out;
    for (int i = 0; i < threads; ++i) {
        Seed seed(32, 0);
        seed[0] = static_cast<std::uint8_t>(i + 1);
        std::uint32_t n = 40 + 10 * static_cast<std::uint32_t>(i);
        out.emplace_back(random_formula(n, n * 4, 100 + i, 0.55), n, seed);
    }
    return out;
}

Observed lone_call(const Module& module, const ChallengeRecord& challenge) {
    Observed o;
    std::int64_t fuel = *module.fuel_remaining;
    std::uint64_t signature = *module.runtime_signature;
    std::int64_t total = *module.total_memory;
    o.result = call(module, challenge.raw());
    o.fuel = fuel - *module.fuel_remaining;
    o.signature = signature ^ *module.runtime_signature;
    o.total_memory = *module.total_memory - total;
    return o;
}

TEST(Threads, ConcurrentCallsMatchLoneCalls) {
    Module module(module_path());
    unlimited_fuel(module);
    std::vector<ChallengeRecord> records = challenges();

    // Each challenge once on this thread first, so that nothing built on first use differs.
    for (const auto& r : records)
        lone_call(module, r);
    std::vector<Observed> lone;
    for (const auto& r : records)
        lone.push_back(lone_call(module, r));

    std::int64_t fuel_before = *module.fuel_remaining;
    std::uint64_t signature_before = *module.runtime_signature;
    std::int64_t total_before = *module.total_memory;
    std::int64_t current_before = *module.current_memory;
    std::vector<CallResult> concurrent(threads);
    {
        std::vector<std::jthread> pool;
        for (int i = 0; i < threads; ++i)
            pool.emplace_back([&, i] { concurrent[i] = call(module, records[i].raw()); });
    }

    std::int64_t fuel = 0, total = 0;
    std::uint64_t signature = 0;
    for (int i = 0; i < threads; ++i) {
        EXPECT_EQ(concurrent[i].reports, lone[i].result.reports) << "challenge " << i;
        EXPECT_EQ(concurrent[i].error, lone[i].result.error) << "challenge " << i;
        for (std::size_t k = 1; k < concurrent[i].reports.size(); ++k)
            EXPECT_TRUE(satisfies(records[i].clauses(), concurrent[i].reports[k]));
        fuel += lone[i].fuel;
        signature ^= lone[i].signature;
        total += lone[i].total_memory;
    }
    EXPECT_EQ(fuel_before - *module.fuel_remaining, fuel);
    EXPECT_EQ(signature_before ^ *module.runtime_signature, signature);
    EXPECT_EQ(*module.total_memory - total_before, total);
    EXPECT_EQ(*module.current_memory, current_before);
    EXPECT_EQ(allocator_stats().live_blocks, 0u);
    EXPECT_EQ(allocator_stats().bad_releases, 0u);

    // At least one challenge is solved, or the comparison above says little.
    int solved = 0;
    for (const auto& c : concurrent)
        solved += c.reports.size() == 2;
    EXPECT_GT(solved, 0);
}

} // namespace
} // namespace kel::test
