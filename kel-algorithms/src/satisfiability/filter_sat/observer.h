// Observation points of one solve, for tests that pin down the course of the search. They
// exist only in the plain library (KEL_SOLVER_OBSERVER=1); in the module every KEL_OBSERVE
// expands to nothing, so the module's code and metering do not see them.
#pragma once

#include <cstdint>
#include <span>

#if KEL_SOLVER_OBSERVER

namespace kel::algorithms::satisfiability::filter_sat {

class Observer {
public:
    virtual ~Observer() = default;
    // The assignment the search starts from (after the simplification and the coins).
    virtual void initial_assignment(std::span<const std::uint8_t> assignment) = 0;
    // The unsatisfied list the search starts from, one call per entry in list order.
    virtual void initially_unsatisfied(std::uint64_t clause) = 0;
    // One call per flip, in order.
    virtual void flipped(std::uint64_t variable) = 0;
    // The search's fuel checkpoint, made after `flips` flips.
    virtual void checkpoint(std::uint64_t /*flips*/) {}
};

// The observer of solves on this thread, or null.
inline thread_local Observer* solve_observer = nullptr;

} // namespace kel::algorithms::satisfiability::filter_sat

#define KEL_OBSERVE(event)                                                                         \
    do {                                                                                           \
        if (::kel::algorithms::satisfiability::filter_sat::solve_observer != nullptr)              \
            ::kel::algorithms::satisfiability::filter_sat::solve_observer->event;                  \
    } while (false)

#else

#define KEL_OBSERVE(event)                                                                         \
    do {                                                                                           \
    } while (false)

#endif
