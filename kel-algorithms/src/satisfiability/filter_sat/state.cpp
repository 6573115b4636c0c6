#include <kel-algorithms/src/satisfiability/filter_sat/state.h>

namespace kel::algorithms::satisfiability::filter_sat {

ClauseSet ClauseSet::with_room(std::uint64_t clauses, std::uint64_t literal_count) {
    ClauseSet set{rt::make_reserved<Literal>(literal_count),
                  rt::make_reserved<std::uint64_t>(clauses + 1)};
    set.starts.push_back(0);
    return set;
}

std::uint64_t ClauseSet::longest_clause() const {
    std::uint64_t longest = 0;
    for (std::uint64_t i = 0; i + 1 < starts.size(); ++i)
        if (starts[i + 1] - starts[i] > longest) longest = starts[i + 1] - starts[i];
    return longest;
}

} // namespace kel::algorithms::satisfiability::filter_sat
