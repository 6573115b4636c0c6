/*
 * Copies the caller's values into a Solution of its own and passes that to the callback, keeping
 * the working array out of it.
 */
#include <kel-algorithms/src/satisfiability/filter_sat/report.h>

namespace kel::algorithms::satisfiability::filter_sat {

void report_assignment(std::span<const std::uint8_t> values, const SaveSolution& save_solution) {
    auto copy = rt::make_reserved<std::uint8_t>(values.size());
    copy.assign(values.begin(), values.end());
    Solution solution{std::move(copy)};
    save_solution(solution);
}

} // namespace kel::algorithms::satisfiability::filter_sat
