// The unsatisfied clauses: a list whose order the search depends on (it repairs the clause at
// position 0), and a map from each listed clause to its position, so that removal is a swap
// with the last element.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "kel-algorithms/src/satisfiability/filter_sat/state.h"
#include "runtime/allocator.h"
#include "runtime/fatal.h"

namespace kel::algorithms::satisfiability::filter_sat {

// A fixed 64-bit mix (the MurmurHash3 finaliser): the same clause always lands in the same
// bucket, so the work of a call does not vary from run to run. It spreads every input bit over
// the whole word, which lets the map use the value as it is.
struct ClauseHash {
    using is_avalanching = void;
    std::size_t operator()(std::uint64_t x) const noexcept {
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdu;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53u;
        x ^= x >> 33;
        return static_cast<std::size_t>(x);
    }
};

using PositionMap =
    boost::unordered_flat_map<std::uint64_t, std::uint64_t, ClauseHash, std::equal_to<>,
                              rt::Allocator<std::pair<const std::uint64_t, std::uint64_t>>>;

class UnsatSet {
public:
    // Lists, in ascending order, every clause whose count is 0. Both structures have room for
    // one entry per clause and never grow.
    explicit UnsatSet(std::span<const std::uint64_t> true_count);

    // Appends clause c, which must not be listed.
    void add(ClauseIndex c);
    // Takes clause c out; the last element moves into its position. A fatal error when c is
    // not listed.
    void remove(ClauseIndex c);

    bool empty() const { return list_.empty(); }
    ClauseIndex front() const { return list_.front(); }
    std::span<const ClauseIndex> clauses() const { return list_; }
    // The recorded position of c, for consistency checks.
    std::optional<std::uint64_t> position(ClauseIndex c) const;

private:
    rt::Vec<ClauseIndex> list_;
    PositionMap positions_;
};

// Both run for every clause a flip satisfies or breaks; they are merged into the flip.
KEL_COMMIT_WITH_CALLER void UnsatSet::add(ClauseIndex c) {
    positions_[c] = list_.size();
    list_.push_back(c);
}

KEL_COMMIT_WITH_CALLER void UnsatSet::remove(ClauseIndex c) {
    auto entry = positions_.find(c);
    if (entry == positions_.end()) [[unlikely]]
        rt::fatal("clause missing from the unsatisfied list");
    std::uint64_t p = entry->second;
    positions_.erase(entry);
    if (list_.empty()) [[unlikely]]
        rt::fatal("removal from an empty unsatisfied list");
    ClauseIndex last = list_.back();
    list_.pop_back();
    if (p < list_.size()) {
        list_[p] = last;
        positions_[last] = p;
    }
}

} // namespace kel::algorithms::satisfiability::filter_sat
