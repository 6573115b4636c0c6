/*
 * Builds a clause list in which closing a clause records its end offset, and moves the offsets to
 * 64 bits once one outgrows 32.
 */
#include <kel-algorithms/src/satisfiability/filter_sat/state.h>

#include <algorithm>

namespace kel::algorithms::satisfiability::filter_sat {

ClauseSet ClauseSet::with_room(std::uint64_t clauses, std::uint64_t literal_count) {
    ClauseSet set{rt::make_reserved<Literal>(literal_count),
                  rt::make_reserved<std::uint32_t>(clauses + 1),
                  {}};
    // The leading 0 makes size() 0; closing at 3 and then 5 literals gives starts 0, 3, 5.
    set.starts.push_back(0);
    return set;
}

void ClauseSet::close_clause() {
    std::uint64_t end = literals.size();
    if (!wide() && end > 0xFFFFFFFFu) { // the first start that needs 64 bits
        wide_starts = rt::make_reserved<std::uint64_t>(starts.capacity());
        wide_starts.assign(starts.begin(), starts.end());
        // Empties the narrow array; the copied entries already make wide() true, so the push below
        // goes to the wide one.
        rt::Vec<std::uint32_t>().swap(starts);
    }
    if (wide())
        wide_starts.push_back(end);
    else
        starts.push_back(static_cast<std::uint32_t>(end));
}

std::uint64_t ClauseSet::longest_clause() const {
    std::uint64_t longest = 0;
    for (std::uint64_t i = 0; i < size(); ++i)
        longest = std::max(longest, start(i + 1) - start(i));
    return longest;
}

} // namespace kel::algorithms::satisfiability::filter_sat
