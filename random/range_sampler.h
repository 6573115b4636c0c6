// RangeSampler: uniform signed 32-bit integers in [low, high), by one 32-bit word per attempt
// and an exact rejection zone fixed at creation.
#pragma once

#include <cstdint>

#include <runtime/fatal/fatal.h>

namespace kel::random {

class RangeSampler {
public:
    // A fatal error, reported at `where`, unless low < high (as signed numbers).
    RangeSampler(std::int32_t low, std::int32_t high,
                 rt::SourceLocation where = rt::SourceLocation::current());

    // The product range * w spreads a word w over range equal slices of 2^32 each; its low
    // half is accepted only within the first zone + 1 = 2^32 - (2^32 mod range) positions, so
    // every result is hit by the same number of words.
    template <class Source>
    std::int32_t draw(Source& source) const {
        for (;;) {
            std::uint64_t m = std::uint64_t{range_} * source.next32();
            if (static_cast<std::uint32_t>(m) <= zone_)
                return static_cast<std::int32_t>(static_cast<std::uint32_t>(low_) +
                                                 static_cast<std::uint32_t>(m >> 32));
        }
    }

    std::int32_t low() const { return low_; }
    std::uint32_t range() const { return range_; }
    std::uint32_t zone() const { return zone_; }

private:
    std::int32_t low_;
    std::uint32_t range_;
    std::uint32_t zone_;
};

} // namespace kel::random
