// The allocation accounting on its own, against globals of this test: the worked sequence and
// the rules of the peak.
#include <gtest/gtest.h>

#include <runtime/metering/accounting.h>

extern "C" {
std::int64_t __fuel_remaining = 10000;
std::uint64_t __runtime_signature = 0;
std::int64_t __total_memory_usage = 0;
std::int64_t __curr_memory_usage = 0;
std::int64_t __max_memory_usage = 0;
}

namespace {

namespace accounting = kel::rt::accounting;

struct Counters {
    std::int64_t current, total, peak;
    bool operator==(const Counters&) const = default;
};

void PrintTo(const Counters& c, std::ostream* os) {
    *os << "{current " << c.current << ", total " << c.total << ", peak " << c.peak << "}";
}

Counters counters() {
    return {__curr_memory_usage, __total_memory_usage, __max_memory_usage};
}

class Accounting : public ::testing::Test {
protected:
    void SetUp() override { __curr_memory_usage = __total_memory_usage = __max_memory_usage = 0; }
};

TEST_F(Accounting, WorkedSequence) {
    accounting::allocation(100);
    EXPECT_EQ(counters(), (Counters{100, 100, 0}));
    accounting::allocation(50);
    EXPECT_EQ(counters(), (Counters{150, 150, 100}));
    accounting::resize(50, 20);
    EXPECT_EQ(counters(), (Counters{120, 150, 150}));
    accounting::release(100);
    accounting::release(20);
    EXPECT_EQ(counters(), (Counters{0, 150, 150}));
}

TEST_F(Accounting, GrowingResizeAddsToTheTotal) {
    accounting::allocation(10);
    accounting::resize(10, 70);
    EXPECT_EQ(counters(), (Counters{70, 70, 10}));
    accounting::resize(70, 30);
    EXPECT_EQ(counters(), (Counters{30, 70, 70}));
}

TEST_F(Accounting, ReleasesCanTakeTheCurrentBelowZero) {
    // A buffer that the host allocated is released by the module but was never counted.
    accounting::release(64);
    EXPECT_EQ(counters(), (Counters{-64, 0, 0}));
    accounting::allocation(16);
    EXPECT_EQ(counters(), (Counters{-48, 16, 0})); // the peak compares as signed numbers
}

TEST_F(Accounting, PeakNeverFalls) {
    __max_memory_usage = 500;
    accounting::allocation(100);
    accounting::allocation(100);
    EXPECT_EQ(counters(), (Counters{200, 200, 500}));
}

} // namespace
