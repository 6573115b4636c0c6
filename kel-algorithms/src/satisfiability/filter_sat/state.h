// Literals, and the clause list of the simplification: one literal array plus an offsets array,
// so a clause is one contiguous run of memory.
#pragma once

#include <cstdint>
#include <span>

#include <runtime/allocator/allocator.h>

namespace kel::algorithms::satisfiability::filter_sat {

using Literal = std::int32_t;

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

} // namespace kel::algorithms::satisfiability::filter_sat
