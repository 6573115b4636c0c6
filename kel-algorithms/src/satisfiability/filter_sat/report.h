// Reports: how an assignment reaches the caller.
#pragma once

#include <cstdint>
#include <span>

#include <challenges/satisfiability/challenge.h>

namespace kel::algorithms::satisfiability::filter_sat {

using challenges::satisfiability::Solution;

// Where reports go: a function and its context, supplied by the caller. What the receiver
// does with a report (and any error it meets) is not the solver's business.
class SaveSolution {
public:
    using Function = void (*)(void* context, const Solution& solution);
    SaveSolution(Function function, void* context) : function_(function), context_(context) {}
    void operator()(const Solution& solution) const { function_(context_, solution); }

private:
    Function function_;
    void* context_;
};

// Hands a copy of `values` (one entry per variable, 0 or 1) to `save_solution`; the copy is
// released when the call returns.
void report_assignment(std::span<const std::uint8_t> values, const SaveSolution& save_solution);

} // namespace kel::algorithms::satisfiability::filter_sat
