/*
 * Turns a pair of bounds, checked once, into the width and acceptance limit that each draw reads.
 */
#include <random/range_sampler.h>

#include <runtime/fatal/fatal.h>

namespace kel::random {
namespace {

constexpr std::uint64_t word_values = std::uint64_t{1} << 32; // 2^32

} // namespace

RangeSampler::RangeSampler(std::int32_t low, std::int32_t high, rt::SourceLocation where)
    : low_(low) {
    if (low >= high) [[unlikely]]
        rt::fatalf(where, "RangeSampler: the lower bound %d is not below the upper bound %d", low,
                   high);
    // Unsigned subtraction cannot overflow here: bounds -2^31 and 2^31 - 1 give 2^32 - 1.
    range_ = static_cast<std::uint32_t>(high) - static_cast<std::uint32_t>(low);
    // For range 3, reject is 1 and zone_ is 2^32 - 2, so 2^32 - 1 low halves pass, a multiple of
    // 3.
    std::uint64_t reject = (word_values - range_) % range_;
    zone_ = static_cast<std::uint32_t>(word_values - 1 - reject);
}

} // namespace kel::random
