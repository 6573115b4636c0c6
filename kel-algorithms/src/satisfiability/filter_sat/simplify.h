// Simplification by repeated passes of unit propagation and clause cleanup.
#pragma once

#include <cstdint>
#include <optional>

#include <challenges/satisfiability/challenge.h>
#include <kel-algorithms/src/satisfiability/filter_sat/state.h>
#include <runtime/allocator/allocator.h>

namespace kel::algorithms::satisfiability::filter_sat {

// Per variable: free, or fixed to a value by a unit clause. A fixing never changes.
enum class Fixed : std::uint8_t { free = 0, to_true = 1, to_false = 2 };
using FixedValues = rt::Vec<Fixed>;

struct Simplified {
    ClauseSet clauses; // two or more literals per clause, on distinct free variables
    std::uint64_t passes = 0;
};

// Runs passes over the clauses until one changes nothing or none is left; a clause of L
// literals costs O(L) in each pass. Each pass walks the
// clauses in order, range-testing every literal it reaches (a fatal index error otherwise):
// satisfied and tautological clauses are dropped, false literals and all but the last
// occurrence of a repeated literal left out, and a clause reduced to one literal fixes its
// variable at once for the clauses after it. Returns nothing when a clause is reduced to no
// literal (a contradiction). `fixed` holds one entry per variable, all free on entry.
//
// A pass whose input holds more than `narrow_limit` literals writes 64-bit starts (the
// default: those whose starts do not fit 32 bits); a test lowers it to reach that form on a
// small formula.
inline constexpr std::uint64_t most_narrow_literals = 0xFFFFFFFFu;
std::optional<Simplified> simplify(const challenges::satisfiability::ClauseList& clauses,
                                   FixedValues& fixed,
                                   std::uint64_t narrow_limit = most_narrow_literals);

} // namespace kel::algorithms::satisfiability::filter_sat
