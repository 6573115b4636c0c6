// The solver's working state for one call: the simplified clauses, the current assignment,
// the occurrence lists and the per-clause true-literal counts.
//
// Everything the search loop touches is a flat array addressed by index. Clauses and occurrence
// lists are stored as one literal (or clause-index) array plus an offsets array, so a clause or a
// list is one contiguous run of memory.
#pragma once

#include <cstdint>
#include <span>

#include "runtime/allocator.h"
#include "runtime/metering/commit_with_caller.h"

namespace kel::algorithms::satisfiability::filter_sat {

using Literal = std::int32_t;
using ClauseIndex = std::uint64_t;

// The variable a literal names: |x| - 1 in wrapping 32-bit arithmetic, widened with its sign.
// A literal 0 gives 2^64 - 1, which no variable count admits.
inline std::uint64_t variable_of(Literal x) {
    std::uint32_t bits = static_cast<std::uint32_t>(x);
    std::uint32_t magnitude = x < 0 ? 0u - bits : bits;
    auto index = static_cast<std::int32_t>(magnitude - 1u);
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(index));
}

// -x in wrapping 32-bit arithmetic.
inline Literal negation_of(Literal x) {
    return static_cast<Literal>(0u - static_cast<std::uint32_t>(x));
}

// A list of clauses in one literal array: clause i is literals[starts[i] .. starts[i + 1]).
// `starts` always holds one entry more than there are clauses.
struct ClauseSet {
    rt::Vec<Literal> literals;
    rt::Vec<std::uint64_t> starts;

    // An empty set with room for `clauses` clauses of `literal_count` literals in all.
    static ClauseSet with_room(std::uint64_t clauses, std::uint64_t literal_count);

    std::uint64_t size() const { return starts.size() - 1; }
    std::span<const Literal> operator[](std::uint64_t i) const {
        return {literals.data() + starts[i], literals.data() + starts[i + 1]};
    }
    // Closes the clause made of the literals appended since the last one was closed.
    void close_clause() { starts.push_back(literals.size()); }
    // Drops the literals appended since the last clause was closed.
    void discard_open_clause() { literals.resize(starts.back()); }
    std::uint64_t open_clause_length() const { return literals.size() - starts.back(); }
    std::uint64_t longest_clause() const;
};

// Per variable, the clauses holding it negatively and positively, in ascending clause order.
// List 2v is variable v's negative list and list 2v + 1 its positive one, so the list in which
// v's literal is true under value b is list 2v + b.
struct Occurrences {
    rt::Vec<std::uint64_t> starts; // 2 * num_variables + 1 offsets into `clauses`
    rt::Vec<ClauseIndex> clauses;

    std::span<const ClauseIndex> list(std::uint64_t v, bool positive) const {
        std::uint64_t i = 2 * v + (positive ? 1 : 0);
        return {clauses.data() + starts[i], clauses.data() + starts[i + 1]};
    }
    std::span<const ClauseIndex> negative(std::uint64_t v) const { return list(v, false); }
    std::span<const ClauseIndex> positive(std::uint64_t v) const { return list(v, true); }
};

struct SolverState {
    std::uint64_t num_variables = 0;
    ClauseSet clauses;                // every clause has two or more literals on distinct variables
    rt::Vec<std::uint8_t> assignment; // 0 false, 1 true, one entry per variable
    Occurrences occurrences;
    rt::Vec<std::uint64_t> true_count; // per clause, its literals that `assignment` makes true

    bool is_true(Literal x) const { return (assignment[variable_of(x)] != 0) == (x > 0); }
};

} // namespace kel::algorithms::satisfiability::filter_sat
