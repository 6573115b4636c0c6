// The search state and the search: the formula in flat arrays, the assignment, per variable its
// break count and per clause one record, and the list of unsatisfied clauses whose order the
// search depends on (it repairs the clause at position 0).
//
// `Index` is the width of every clause index, offset, count and position: std::uint32_t for
// formulas of fewer than 2^32 clauses and literals, std::uint64_t otherwise (chosen once, by
// `fits_32bit_indices`). Both instances are the same code.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>

#include <kel-algorithms/src/satisfiability/filter_sat/report.h>
#include <kel-algorithms/src/satisfiability/filter_sat/state.h>
#include <random/random_source.h>
#include <runtime/allocator/allocator.h>
#include <runtime/metering_inline/commit_with_caller.h>

namespace kel::algorithms::satisfiability::filter_sat {

// Whether a formula of `clauses` clauses holding `literals` literals in all takes 32-bit
// indices: every offset (up to `literals`), clause index, position and count then fits.
constexpr bool fits_32bit_indices(std::uint64_t clauses, std::uint64_t literals) {
    return clauses < (std::uint64_t{1} << 32) && literals < (std::uint64_t{1} << 32);
}

// Whether the records (two indices each) of a formula of `clauses` clauses outgrow the caches
// the search runs in (taken as 8 MiB): then each flip fetches the records of both its walks
// before the first. Below that, the fetches measured no faster.
template <class Index>
constexpr bool fetches_records_ahead(std::uint64_t clauses) {
    return clauses * (2 * sizeof(Index)) > (std::uint64_t{1} << 23);
}

// 25 flips per variable.
std::uint64_t max_flips(std::uint64_t num_variables);

struct SearchOutcome {
    std::uint64_t flips = 0;
    bool solved = false; // the final assignment was reported
};

// A call that does nothing but return: in the metered module its return commits what the
// search has charged so far, so a fuel stop comes at most this many flips late.
inline constexpr std::uint64_t flips_per_commit = 1024;
void fuel_checkpoint();

template <class Index>
struct Walk;

// One per clause: how many of its literals are true, and a link. While the count is positive,
// the link is the XOR of the variables of the clause's true literals (so with one true
// literal, that literal's variable); while it is 0, the link is the clause's position in the
// unsatisfied list. Both live in one word, the count in the low half, so that a flip updates
// them with one load and one store.
template <class Index>
struct Record {
    using Word = std::conditional_t<sizeof(Index) == 4, std::uint64_t, unsigned __int128>;
    static constexpr int half = 8 * sizeof(Index);
    Word word = 0;

    static Record of(Index true_count, Index link) { return {true_count | Word{link} << half}; }
    Index true_count() const { return static_cast<Index>(word); }
    Index link() const { return static_cast<Index>(word >> half); }
    // v's literal became true, or false (the count must be positive).
    Record gained(Index v) const { return {(word + 1) ^ Word{v} << half}; }
    Record lost(Index v) const { return {(word - 1) ^ Word{v} << half}; }
};

// The search state: the arrays, built once from the simplified clauses and the initial
// assignment.
template <class Index>
struct Solver {
    std::uint64_t num_variables = 0;
    // Clause c's variables, in clause order, are variables[starts[c] .. starts[c + 1]): two or
    // more, all different. The array is the simplification's literal array, rewritten in
    // place once the occurrence lists (which keep the signs) are built, as the counts are.
    rt::Vec<std::int32_t> variables;
    rt::Vec<Index> starts;
    // List 2v holds, ascending, the clauses with v negative, list 2v + 1 those with v positive;
    // so list 2v + b holds the clauses in which v's literal is true while v has value b.
    rt::Vec<Index> list_starts;
    rt::Vec<Index> lists;

    rt::Vec<std::uint8_t> assignment; // 0 false, 1 true
    rt::Vec<Index> break_count;       // per variable: clauses whose only true literal is its
    rt::Vec<Record<Index>> records;
    // The unsatisfied clauses are unsat_list[0 .. unsat_count), in the order the search
    // depends on (it repairs the clause at position 0). Its size is the room: twice the
    // clauses listed at the start (at least min_unsat_room), doubled before a flip that might
    // fill it, and never more than one place per clause.
    static constexpr std::uint64_t min_unsat_room = 1024;
    rt::Vec<Index> unsat_list;
    std::uint64_t unsat_count = 0;
    std::uint64_t most_occurrences = 0; // of one variable, in both its lists
    std::uint64_t unsat_limit = 0;      // while fewer clauses are listed, a flip has room
    // The candidates of one step, then the clauses its flip satisfies: room for the longest
    // clause and for the longest occurrence list.
    rt::Vec<Index> best;

    // Lists the clauses at count 0 in ascending order.
    Solver(ClauseSet clauses, rt::Vec<std::uint8_t> initial);

    std::uint64_t num_clauses() const { return records.size(); }
    std::span<const std::int32_t> clause_variables(std::uint64_t c) const {
        return {variables.data() + starts[c], variables.data() + starts[c + 1]};
    }
    std::span<const Index> list(std::uint64_t v, bool positive) const {
        std::uint64_t l = 2 * v + (positive ? 1 : 0);
        return {lists.data() + list_starts[l], lists.data() + list_starts[l + 1]};
    }
    std::span<const Index> unsatisfied() const { return {unsat_list.data(), unsat_count}; }
    // The position of clause c in the unsatisfied list, which must hold it.
    Index position(Index c) const { return records[c].link(); }

    // The operations of the search, one at a time (each through a Walk).
    void add_unsat(Index c);
    void remove_unsat(Index c);
    void flip(std::uint64_t v);
    std::uint64_t step(random::RandomSource& random);
    // Steps until no clause is unsatisfied, then reports the assignment; ends without a report
    // when the flip count reaches `flip_limit` (tested before emptiness). A formula without
    // variables is not searched.
    SearchOutcome search(random::RandomSource& random, const SaveSolution& save_solution,
                         std::uint64_t flip_limit);

private:
    struct Counted {
        std::uint64_t unsatisfied = 0, longest = 0; // clauses at count 0, the longest clause
    };
    template <bool prefetch>
    Counted count_true_literals();
    void index_lists(unsigned shift, std::uint64_t groups);
    void index_lists_directly();
    void sort_group(std::uint64_t first, std::uint64_t last, Index begin, Index end,
                    const unsigned char* offsets, Index* scratch, Index* local);
    void list_unsatisfied(std::uint64_t listed);
    void set_unsat_limit();
    void grow_unsat_list(std::uint64_t listed, std::uint64_t more);
};

// The search loop's view of a Solver: its arrays as plain pointers and the length of the
// unsatisfied list as a value, so that they stay in registers across the random source's
// refills and the loop's stores. Every function here runs for each flip or each clause a
// flip touches and is merged into the loop (in the metered module every return is a commit).
template <class Index>
struct Walk {
    std::uint64_t num_variables, num_clauses;
    const std::int32_t* variables;
    const Index* starts;
    const Index* list_starts;
    const Index* lists;
    std::uint8_t* assignment;
    Index* break_count;
    Record<Index>* records;
    Index* unsat_list;
    std::uint64_t unsat_count;
    Index* best;

    explicit Walk(Solver<Index>& s);
    // Writes the list length back.
    void store(Solver<Index>& s) const { s.unsat_count = unsat_count; }

    // Appends clause c, whose count is 0, to the unsatisfied list, which must have room.
    KEL_COMMIT_WITH_CALLER_MEMBER void add_unsat(Index c);
    // Takes clause c, listed at position p, out of the unsatisfied list: the last element moves
    // into its position. A fatal error when c is not listed there.
    KEL_COMMIT_WITH_CALLER_MEMBER void remove_unsat(Index c, Index p);
    // Negates assignment[v] and keeps counts, links, break counts and the unsatisfied list
    // exact. The negative list is walked before the positive one in both directions, which
    // decides the order of the list: when v becomes false, the clauses it satisfies are
    // removed before those it breaks are appended; when v becomes true, the broken ones are
    // appended first.
    KEL_COMMIT_WITH_CALLER_MEMBER void flip(std::uint64_t v);
    // One repair of the clause at position 0 of the unsatisfied list, which must not be
    // empty: the variable of the smallest break count (ties by a draw, in clause order), or,
    // when that count is positive, on a coin, a random variable of the clause. Returns the
    // variable flipped.
    KEL_COMMIT_WITH_CALLER_MEMBER std::uint64_t step(random::RandomSource& random);

private:
    KEL_COMMIT_WITH_CALLER_MEMBER void make_true_in(const Index* begin, const Index* end, Index v);
    KEL_COMMIT_WITH_CALLER_MEMBER void make_false_in(const Index* begin, const Index* end, Index v);
    KEL_COMMIT_WITH_CALLER_MEMBER Index choose(const std::int32_t* clause, std::uint32_t size,
                                               Index min_break, Index candidates,
                                               random::RandomSource& random);
};

extern template struct Solver<std::uint32_t>;
extern template struct Solver<std::uint64_t>;
extern template struct Walk<std::uint32_t>;
extern template struct Walk<std::uint64_t>;

} // namespace kel::algorithms::satisfiability::filter_sat
