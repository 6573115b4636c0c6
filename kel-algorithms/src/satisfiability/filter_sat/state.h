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

// A list of clauses in one literal array: clause i is literals[start(i) .. start(i + 1)).
// The starts are 32-bit numbers in `starts` while they fit, that is below 2^32 literals, and
// 64-bit ones in `wide_starts` from the first that does not; the one in use always holds one
// entry more than there are clauses, the other none.
struct ClauseSet {
    rt::Vec<Literal> literals;
    rt::Vec<std::uint32_t> starts;
    rt::Vec<std::uint64_t> wide_starts;

    // An empty set with room for `clauses` clauses of `literal_count` literals in all.
    static ClauseSet with_room(std::uint64_t clauses, std::uint64_t literal_count);

    bool wide() const { return !wide_starts.empty(); }
    std::uint64_t start(std::uint64_t i) const { return wide() ? wide_starts[i] : starts[i]; }
    std::uint64_t size() const { return (wide() ? wide_starts.size() : starts.size()) - 1; }
    std::span<const Literal> operator[](std::uint64_t i) const {
        return {literals.data() + start(i), literals.data() + start(i + 1)};
    }
    // Closes the clause made of the literals appended since the last one was closed.
    void close_clause();
    // Drops the literals appended since the last clause was closed.
    void discard_open_clause() { literals.resize(start(size())); }
    std::uint64_t open_clause_length() const { return literals.size() - start(size()); }
    std::uint64_t longest_clause() const;
};

} // namespace kel::algorithms::satisfiability::filter_sat
