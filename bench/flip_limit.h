// The speed limit of the search state's layout: a replay of one recorded search that makes the
// same memory accesses per flip as the search loop, with no random draws and no branch on the
// data. Each replayed step reads the repaired clause, the break count and the list start of
// each of its variables (and fetches the first line of its lists), and the flip walks both
// occurrence lists of the flipped variable, updating every record and the break counts exactly
// as the search does. Only the upkeep of the unsatisfied list is left out (its clause at
// position 0 is recorded instead).
//
// Three forms, by what a step waits on (`Wait`): nothing, so that no flip is linked to the one
// before; the last record the flip before wrote (the dependent form: in the search the next
// clause is known only after the flip); or that record and the break counts the step reads
// (in the search the variable flipped is chosen by its break count, which the flip before may
// have changed).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include <kel-algorithms/src/satisfiability/filter_sat/solver.h>
#include <random/random_source.h>

namespace kel::bench {

namespace filter_sat = algorithms::satisfiability::filter_sat;

// One recorded search: per step the clause repaired and the variable flipped.
struct Course {
    std::vector<std::uint32_t> clauses, variables;
};

// Runs the search step by step on `solver` (consumed) for at most `flips` flips.
inline Course record_course(filter_sat::Solver<std::uint32_t>& solver, random::RandomSource& random,
                            std::uint64_t flips) {
    Course course;
    course.clauses.reserve(flips);
    course.variables.reserve(flips);
    for (std::uint64_t k = 0; k < flips && solver.unsat_count != 0; ++k) {
        course.clauses.push_back(solver.unsat_list[0]);
        course.variables.push_back(static_cast<std::uint32_t>(solver.step(random)));
    }
    return course;
}

// The clauses renumbered by their smallest variable (stably), so that clauses that share it
// lie side by side: a layout experiment for the replay. `position`[c] is the new index of
// clause c.
struct Renumbered {
    filter_sat::ClauseSet clauses;
    std::vector<std::uint32_t> position;
};

inline Renumbered by_smallest_variable(const filter_sat::ClauseSet& in, std::uint64_t n) {
    std::vector<std::uint64_t> first(n + 1, 0), key(in.size());
    for (std::uint64_t c = 0; c < in.size(); ++c) {
        std::uint64_t smallest = n;
        for (filter_sat::Literal x : in[c])
            smallest = std::min(smallest, filter_sat::variable_of(x));
        key[c] = smallest;
        ++first[smallest + 1 > n ? n : smallest + 1];
    }
    for (std::uint64_t v = 1; v <= n; ++v)
        first[v] += first[v - 1];
    Renumbered out{filter_sat::ClauseSet::with_room(in.size(), in.literals.size()),
                   std::vector<std::uint32_t>(in.size())};
    std::vector<std::uint64_t> order(in.size());
    for (std::uint64_t c = 0; c < in.size(); ++c) {
        out.position[c] = static_cast<std::uint32_t>(first[key[c]]++);
        order[out.position[c]] = c;
    }
    for (std::uint64_t c : order) {
        for (filter_sat::Literal x : in[c])
            out.clauses.literals.push_back(x);
        out.clauses.close_clause();
    }
    return out;
}

enum class Wait { nothing, last_record, last_record_and_breaks };

template <Wait wait>
[[gnu::noinline]] std::uint64_t replay(filter_sat::Solver<std::uint32_t>& s, const Course& course) {
    constexpr bool dependent = wait != Wait::nothing;
    using Record = filter_sat::Record<std::uint32_t>;
    const std::int32_t* variables = s.variables.data();
    const std::uint32_t* starts = s.starts.data();
    const std::uint32_t* list_starts = s.list_starts.data();
    const std::uint32_t* lists = s.lists.data();
    std::uint8_t* assignment = s.assignment.data();
    std::uint32_t* break_count = s.break_count.data();
    Record* records = s.records.data();
    const std::uint64_t num_clauses = s.num_clauses();
    const bool fetch_records = filter_sat::fetches_records_ahead<std::uint32_t>(num_clauses);
    std::uint64_t sink = 0;
    std::uint32_t link = 0; // 0, but only known once the last record of the flip is written
    for (std::size_t k = 0; k < course.variables.size(); ++k) {
        std::uint32_t c = course.clauses[k] + (dependent ? link : 0);
        // The step: the clause's variables, their break counts (and the smallest), and the
        // first line of each one's lists, found from its list start.
        std::uint32_t least = ~std::uint32_t{0};
        for (const std::int32_t *x = variables + starts[c], *end = variables + starts[c + 1];
             x != end; ++x) {
            __builtin_prefetch(lists + list_starts[2 * static_cast<std::uint64_t>(*x)]);
            std::uint32_t breaks = break_count[*x];
            sink += breaks;
            least = std::min(least, breaks);
        }
        // No break count exceeds the clause count, which the compiler cannot know: the
        // variable then waits on the smallest count, as the search's choice does.
        std::uint32_t v = course.variables[k] + (dependent ? link : 0) +
                          (wait == Wait::last_record_and_breaks && least > num_clauses ? 1 : 0);
        // The flip: the list where v's literal becomes true, then the other.
        std::uint32_t value = assignment[v];
        const std::uint32_t* negative = lists + list_starts[2 * v];
        const std::uint32_t* positive = lists + list_starts[2 * v + 1];
        const std::uint32_t* end = lists + list_starts[2 * v + 2];
        if (fetch_records)
            for (const std::uint32_t* it = negative; it != end; ++it) // as the flip does
                __builtin_prefetch(records + *it);
        const std::uint32_t* gaining_begin = value != 0 ? negative : positive;
        const std::uint32_t* gaining_end = value != 0 ? positive : end;
        const std::uint32_t* losing_begin = value != 0 ? positive : negative;
        const std::uint32_t* losing_end = value != 0 ? end : positive;
        Record last{};
        for (const std::uint32_t* it = gaining_begin; it != gaining_end; ++it) {
            Record r = records[*it];
            std::uint32_t count = r.true_count();
            std::uint32_t one = count == 1, none = count == 0;
            break_count[one != 0 ? r.link() : v] += none - one;
            last = none != 0 ? Record::of(1, v) : r.gained(v);
            records[*it] = last;
        }
        for (const std::uint32_t* it = losing_begin; it != losing_end; ++it) {
            Record r = records[*it].lost(v);
            std::uint32_t count = r.true_count();
            std::uint32_t one = count == 1, none = count == 0;
            break_count[one != 0 ? r.link() : v] += one - none;
            last = none != 0 ? Record::of(0, 0) : r;
            records[*it] = last;
        }
        assignment[v] = static_cast<std::uint8_t>(value ^ 1);
        // The search prefetches the next clause when it joins the unsatisfied list.
        if (k + 1 < course.clauses.size())
            __builtin_prefetch(variables + starts[course.clauses[k + 1]]);
        // Bit 31 of a link is 0 (links are variables, below 2^31, or positions, or 0), which
        // the compiler cannot know: the next step waits on this flip's last record.
        link = last.link() >> 31;
    }
    return sink + link;
}

// Seconds of one replay of `course` on a fresh search state, built by `fresh`.
template <Wait wait, class Fresh>
double replay_seconds(const Course& course, Fresh fresh) {
    filter_sat::Solver<std::uint32_t> solver = fresh();
    auto start = std::chrono::steady_clock::now();
    std::uint64_t sink = replay<wait>(solver, course);
    auto stop = std::chrono::steady_clock::now();
    asm volatile("" : : "r"(sink));
    return std::chrono::duration<double>(stop - start).count();
}

} // namespace kel::bench
