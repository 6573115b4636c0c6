#include "kel-algorithms/src/satisfiability/filter_sat/unsat_set.h"

#include "runtime/fatal.h"

namespace kel::algorithms::satisfiability::filter_sat {

UnsatSet::UnsatSet(std::span<const std::uint64_t> true_count)
    : list_(rt::make_reserved<ClauseIndex>(true_count.size())) {
    positions_.reserve(true_count.size());
    for (ClauseIndex c = 0; c < true_count.size(); ++c)
        if (true_count[c] == 0) add(c);
}

void UnsatSet::add(ClauseIndex c) {
    positions_[c] = list_.size();
    list_.push_back(c);
}

void UnsatSet::remove(ClauseIndex c) {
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

std::optional<std::uint64_t> UnsatSet::position(ClauseIndex c) const {
    auto entry = positions_.find(c);
    if (entry == positions_.end()) return std::nullopt;
    return entry->second;
}

} // namespace kel::algorithms::satisfiability::filter_sat
