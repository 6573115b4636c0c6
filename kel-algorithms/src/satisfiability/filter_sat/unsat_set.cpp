/*
 * Fills the unsatisfied list from the true counts and answers position lookups through the map,
 * without scanning the list.
 */
#include "kel-algorithms/src/satisfiability/filter_sat/unsat_set.h"

#include "runtime/fatal.h"

namespace kel::algorithms::satisfiability::filter_sat {

UnsatSet::UnsatSet(std::span<const std::uint64_t> true_count)
    : list_(rt::make_reserved<ClauseIndex>(true_count.size())) {
    positions_.reserve(true_count.size());
    // Counts 0, 2, 0 put clauses 0 and 2 at positions 0 and 1.
    for (ClauseIndex c = 0; c < true_count.size(); ++c)
        if (true_count[c] == 0) add(c);
}

std::optional<std::uint64_t> UnsatSet::position(ClauseIndex c) const {
    auto entry = positions_.find(c);
    if (entry == positions_.end()) return std::nullopt;
    return entry->second;
}

} // namespace kel::algorithms::satisfiability::filter_sat
