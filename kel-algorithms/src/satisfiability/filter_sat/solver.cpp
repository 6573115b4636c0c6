#include <kel-algorithms/src/satisfiability/filter_sat/solver.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include <kel-algorithms/src/satisfiability/filter_sat/observer.h>
#include <runtime/fatal/fatal.h>

namespace kel::algorithms::satisfiability::filter_sat {

std::uint64_t max_flips(std::uint64_t num_variables) {
    return 25 * num_variables;
}

// Not inlined, and not removable: the empty assembly statement counts as a side effect.
[[gnu::noinline]] void fuel_checkpoint() {
    asm volatile("");
}

namespace {

// The variable of a range-tested literal, in 32 bits: variable_of without the widening.
std::uint32_t variable_in_range(Literal x) {
    auto bits = static_cast<std::uint32_t>(x);
    return (x < 0 ? 0u - bits : bits) - 1u;
}

// The list of literal x: 2v for a negative literal of variable v, 2v + 1 for a positive one.
std::uint64_t list_of(Literal x) {
    return 2 * std::uint64_t{variable_in_range(x)} + (x > 0 ? 1 : 0);
}

// Whether the values and break counts of a formula of `num_variables` variables outgrow the
// cache the count runs in (taken as 1 MiB): then fetching them ahead pays.
template <class Index>
bool values_outgrow_cache(std::uint64_t num_variables) {
    return num_variables * (1 + sizeof(Index)) > (std::uint64_t{1} << 20);
}

// `from` in another width, which must hold every value; `from` is released before the next
// arrays are made.
template <class To, class From>
rt::Vec<To> converted(rt::Vec<From>& from) {
    auto to = rt::make_vec<To>(from.size(), 0);
    for (std::uint64_t i = 0; i < to.size(); ++i)
        to[i] = static_cast<To>(from[i]);
    rt::Vec<From>().swap(from);
    return to;
}

} // namespace

// --- building ----------------------------------------------------------------------------

// How the occurrence lists are sorted: by group of 2^shift consecutive lists first (at most
// max_groups groups while a group spans at most 2^16 lists, few enough for their write
// positions to stay in cache and in the TLB), or, for formulas small enough to stay in cache
// (up to 2^14 occurrences, 64 KiB of 32-bit indices), directly, as groups of one list.
struct ListPlan {
    unsigned shift = 0;
    std::uint64_t groups = 0;
    bool direct() const { return shift == 0; }

    ListPlan(std::uint64_t num_lists, std::uint64_t entries) {
        constexpr std::uint64_t max_groups = 128;
        constexpr unsigned max_shift = 16; // an offset in a group fits 16 bits
        while ((num_lists >> shift) > max_groups && shift < max_shift)
            ++shift;
        if (entries <= (std::uint64_t{1} << 14)) shift = 0;
        groups = num_lists == 0 ? 0 : ((num_lists - 1) >> shift) + 1;
    }
};

// The clauses are read three times: for the sizes of the groups of lists, to sort the
// occurrences into the lists, and for their true literals, which rewrites every literal as
// its variable. The records are made before the lists: until they are counted, their storage
// is the sort's scratch space when it is large enough.
template <class Index>
Solver<Index>::Solver(ClauseSet clauses, rt::Vec<std::uint8_t> initial)
    : num_variables(initial.size()), variables(std::move(clauses.literals)),
      assignment(std::move(initial)) {
    if constexpr (std::is_same_v<Index, std::uint64_t>) {
        if (clauses.wide())
            starts = std::move(clauses.wide_starts);
        else
            starts = converted<Index>(clauses.starts);
    } else {
        if (clauses.wide())
            starts = converted<Index>(clauses.wide_starts);
        else
            starts = std::move(clauses.starts);
    }
    const std::uint64_t num_lists = 2 * num_variables;
    const ListPlan plan(num_lists, variables.size());
    list_starts = rt::make_vec<Index>(num_lists + 1, 0);
    records = rt::make_vec<Record<Index>>(starts.size() - 1, Record<Index>{});
    if (plan.direct())
        index_lists_directly();
    else
        index_lists(plan.shift, plan.groups);
    Counted counted = values_outgrow_cache<Index>(num_variables) ? count_true_literals<true>()
                                                                 : count_true_literals<false>();
    for (std::uint64_t v = 0; v < num_variables; ++v)
        most_occurrences =
            std::max<std::uint64_t>(most_occurrences, list_starts[2 * v + 2] - list_starts[2 * v]);
    list_unsatisfied(counted.unsatisfied);
    best = rt::make_vec<Index>(std::max(counted.longest, most_occurrences), 0);
}

namespace {

// The offset of an occurrence's list in its group, for the sort of the occurrences: 16 bits an
// occurrence, as bytes, in the records' storage when it has room (the records are written only
// once the lists are built), else in a block of their own.
class GroupOffsets {
public:
    GroupOffsets(unsigned char* records, std::uint64_t record_bytes, std::uint64_t entries)
        : own_(record_bytes >= 2 * entries ? rt::Vec<unsigned char>()
                                           : rt::make_vec<unsigned char>(2 * entries, 0)),
          bytes_(record_bytes >= 2 * entries ? records : own_.data()) {}

    const unsigned char* bytes() const { return bytes_; }
    std::uintptr_t address(std::uint64_t p) const {
        return reinterpret_cast<std::uintptr_t>(bytes_) + 2 * p;
    }
    void set(std::uint64_t p, std::uint16_t offset) { std::memcpy(bytes_ + 2 * p, &offset, 2); }

private:
    rt::Vec<unsigned char> own_;
    unsigned char* bytes_;
};

std::uint16_t offset_at(const unsigned char* offsets, std::uint64_t p) {
    std::uint16_t offset = 0;
    std::memcpy(&offset, offsets + 2 * p, 2);
    return offset;
}

// The first pass of index_lists: each occurrence of the clauses (literals[starts[c] ..
// starts[c + 1]) for c < num_clauses) to the next place of its group in `fill`, its list's
// offset in the group beside it. When `prefetch`, the cache lines after both places are fetched
// for writing: there are too many groups for the hardware to follow their places, and the
// arrays are too large for the cache.
template <bool prefetch, class Index>
void scatter_by_group(const Literal* literals, const Index* starts, std::uint64_t num_clauses,
                      unsigned shift, Index* fill, Index* lists, GroupOffsets& offsets) {
    const std::uint64_t group_mask = (std::uint64_t{1} << shift) - 1;
    const Literal* x = literals;
    for (std::uint64_t c = 0; c < num_clauses; ++c)
        for (const Literal* end = literals + starts[c + 1]; x != end; ++x) {
            std::uint64_t l = list_of(*x);
            Index p = fill[l >> shift]++;
            if (prefetch) { // addresses past the arrays are computed, never read
                auto place = reinterpret_cast<std::uintptr_t>(lists + p);
                __builtin_prefetch(reinterpret_cast<const void*>(place + 64), 1);
                __builtin_prefetch(reinterpret_cast<const void*>(offsets.address(p) + 64), 1);
            }
            lists[p] = static_cast<Index>(c);
            offsets.set(p, static_cast<std::uint16_t>(l & group_mask));
        }
}

} // namespace

// A counting sort of every literal occurrence by list, in two stable passes so that no pass
// writes all over a large array: first by group, each occurrence landing in its group's part
// of `lists` with its list's offset in the group beside it in the GroupOffsets; then inside
// each group, whose part of `lists` is small enough to stay in cache, by list. Clause indices
// come out ascending within each list because the clauses are visited in order and both
// passes keep the order.
template <class Index>
void Solver<Index>::index_lists(unsigned shift, std::uint64_t groups) {
    const std::uint64_t num_lists = 2 * num_variables, entries = variables.size();
    lists = rt::make_vec<Index>(entries, 0);
    auto group_start = rt::make_vec<Index>(groups + 1, 0);
    for (Literal x : variables) // still literals
        ++group_start[(list_of(x) >> shift) + 1];
    for (std::uint64_t g = 1; g <= groups; ++g)
        group_start[g] += group_start[g - 1];
    {
        GroupOffsets offset_in_group(reinterpret_cast<unsigned char*>(records.data()),
                                     records.size() * sizeof(Record<Index>), entries);
        {
            auto fill = rt::make_vec<Index>(groups, 0);
            for (std::uint64_t g = 0; g < groups; ++g)
                fill[g] = group_start[g];
            if (entries * (sizeof(Index) + 2) > (std::uint64_t{1} << 24))
                scatter_by_group<true>(variables.data(), starts.data(), num_clauses(), shift,
                                       fill.data(), lists.data(), offset_in_group);
            else
                scatter_by_group<false>(variables.data(), starts.data(), num_clauses(), shift,
                                        fill.data(), lists.data(), offset_in_group);
        }
        std::uint64_t largest = 0;
        for (std::uint64_t g = 0; g < groups; ++g)
            if (group_start[g + 1] - group_start[g] > largest)
                largest = group_start[g + 1] - group_start[g];
        auto scratch = rt::make_vec<Index>(largest, 0);
        auto local = rt::make_vec<Index>((std::uint64_t{1} << shift) + 1, 0);
        for (std::uint64_t g = 0; g < groups; ++g)
            sort_group(g << shift, std::min(num_lists, (g + 1) << shift), group_start[g],
                       group_start[g + 1], offset_in_group.bytes(), scratch.data(), local.data());
    }
    list_starts[num_lists] = static_cast<Index>(entries);
}

// The same in one pass, for formulas small enough to stay in cache.
template <class Index>
void Solver<Index>::index_lists_directly() {
    lists = rt::make_vec<Index>(variables.size(), 0);
    Index* begin = list_starts.data();
    // First begin[l + 1] counts list l; after the prefix sum begin[l] is where list l begins.
    for (Literal x : variables) // still literals
        ++begin[list_of(x) + 1];
    for (std::uint64_t l = 1; l < list_starts.size(); ++l)
        begin[l] += begin[l - 1];
    // Filling advances begin[l] to the beginning of list l + 1; shifting by one entry restores
    // the beginnings.
    const Literal* x = variables.data();
    for (std::uint64_t c = 0; c + 1 < starts.size(); ++c)
        for (const Literal* end = variables.data() + starts[c + 1]; x != end; ++x)
            lists[begin[list_of(*x)]++] = static_cast<Index>(c);
    for (std::uint64_t l = list_starts.size() - 1; l > 0; --l)
        begin[l] = begin[l - 1];
    begin[0] = 0;
}

// Sorts lists[begin .. end), the entries of lists first .. last - 1 in clause order, by list
// (`offsets` holds each entry's list less `first`, 16 bits an entry), and sets their starts.
// `local` has room for one count per list of the group and one more.
template <class Index>
void Solver<Index>::sort_group(std::uint64_t first, std::uint64_t last, Index begin, Index end,
                               const unsigned char* offsets, Index* scratch, Index* local) {
    std::uint64_t size = last - first;
    for (std::uint64_t i = 0; i <= size; ++i)
        local[i] = 0;
    const unsigned char* first_offset = offsets + 2 * std::uint64_t{begin};
    const unsigned char* end_offset = offsets + 2 * std::uint64_t{end};
    for (const unsigned char* o = first_offset; o != end_offset; o += 2)
        ++local[offset_at(o, 0) + 1];
    for (std::uint64_t i = 1; i <= size; ++i)
        local[i] += local[i - 1];
    for (std::uint64_t i = 0; i < size; ++i)
        list_starts[first + i] = begin + local[i];
    Index* group = lists.data() + begin;
    std::copy(group, group + (end - begin), scratch);
    const Index* entry = scratch;
    for (const unsigned char* o = first_offset; o != end_offset; o += 2, ++entry)
        group[local[offset_at(o, 0)]++] = *entry;
}

// Sets every record and break count from the literals, rewriting each literal as its variable
// (the lists keep the signs from now on). When `prefetch`, the values and break counts of the
// variables `ahead` literals on are fetched while the current clause is counted: both arrays
// are read all over, and at a million variables they no longer fit in the cache. (Each address
// is that of the entry after the variable's, on the same cache line but for a few.)
template <class Index>
template <bool prefetch>
typename Solver<Index>::Counted Solver<Index>::count_true_literals() {
    constexpr std::uint64_t ahead = 64;
    break_count = rt::make_vec<Index>(num_variables, 0);
    Counted counted;
    const std::uint8_t* value = assignment.data();
    Index* breaks = break_count.data();
    Record<Index>* record = records.data();
    Literal* x = variables.data();
    const Literal* prefetch_end =
        variables.data() + variables.size() - std::min<std::uint64_t>(ahead, variables.size());
    for (std::uint64_t c = 0; c < records.size(); ++c) {
        Index count = 0, link = 0;
        const Literal* end = variables.data() + starts[c + 1];
        counted.longest = std::max<std::uint64_t>(counted.longest, starts[c + 1] - starts[c]);
        for (; x != end; ++x) {
            if (prefetch && x < prefetch_end) {
                std::uint32_t later = variable_in_range(x[ahead]) + 1;
                __builtin_prefetch(value + later);
                __builtin_prefetch(breaks + later, 1);
            }
            std::uint32_t v = variable_in_range(*x);
            // No branch on a coin: 1 when the literal is true.
            Index is_true =
                static_cast<Index>(value[v] != 0) ^ (static_cast<std::uint32_t>(*x) >> 31);
            count += is_true;
            link ^= static_cast<Index>(v) & (0 - is_true);
            *x = static_cast<std::int32_t>(v); // below 2^31 once range-tested
        }
        record[c] = Record<Index>::of(count, link);
        if (count == 1) ++breaks[link];
        counted.unsatisfied += count == 0 ? 1 : 0;
    }
    return counted;
}

// `listed` clauses are at count 0.
template <class Index>
void Solver<Index>::list_unsatisfied(std::uint64_t listed) {
    unsat_list =
        rt::make_vec<Index>(std::min(num_clauses(), std::max(2 * listed, min_unsat_room)), 0);
    for (std::uint64_t c = 0; c < num_clauses(); ++c)
        if (records[c].true_count() == 0) {
            records[c] = Record<Index>::of(0, static_cast<Index>(unsat_count));
            unsat_list[unsat_count++] = static_cast<Index>(c);
        }
    set_unsat_limit();
}

// A flip lists at most one clause for each occurrence of its variable: while fewer than
// unsat_limit clauses are listed, no flip overfills the list.
template <class Index>
void Solver<Index>::set_unsat_limit() {
    std::uint64_t room = unsat_list.size();
    unsat_limit = room >= num_clauses()      ? ~std::uint64_t{0}
                  : room >= most_occurrences ? room - most_occurrences + 1
                                             : 0;
}

// Room for `more` clauses beyond the `listed` ones: twice the room, or more when that is not
// enough, and never more than one place per clause (the list cannot hold more).
template <class Index>
[[gnu::noinline]] void Solver<Index>::grow_unsat_list(std::uint64_t listed, std::uint64_t more) {
    unsat_list.resize(std::min(num_clauses(), std::max(2 * unsat_list.size(), listed + more)));
    set_unsat_limit();
}

// --- one operation at a time ------------------------------------------------------------

template <class Index>
void Solver<Index>::add_unsat(Index c) {
    if (unsat_count == unsat_list.size()) grow_unsat_list(unsat_count, 1);
    Walk<Index> walk(*this);
    walk.add_unsat(c);
    walk.store(*this);
}

template <class Index>
void Solver<Index>::remove_unsat(Index c) {
    Walk<Index> walk(*this);
    walk.remove_unsat(c, records[c].link());
    walk.store(*this);
}

template <class Index>
void Solver<Index>::flip(std::uint64_t v) {
    if (unsat_count >= unsat_limit) grow_unsat_list(unsat_count, most_occurrences);
    Walk<Index> walk(*this);
    walk.flip(v);
    walk.store(*this);
}

template <class Index>
std::uint64_t Solver<Index>::step(random::RandomSource& random) {
    if (unsat_count >= unsat_limit) grow_unsat_list(unsat_count, most_occurrences);
    Walk<Index> walk(*this);
    std::uint64_t v = walk.step(random);
    walk.store(*this);
    return v;
}

// --- the search loop: one Walk for every flip; its only commit is the checkpoint every
// flips_per_commit flips.

template <class Index>
SearchOutcome Solver<Index>::search(random::RandomSource& random, const SaveSolution& save_solution,
                                    std::uint64_t flip_limit) {
    SearchOutcome outcome;
    if (num_variables == 0) return outcome;
    Walk<Index> walk(*this);
    while (walk.unsat_count != 0) {
        if (walk.unsat_count >= unsat_limit) [[unlikely]] {
            grow_unsat_list(walk.unsat_count, most_occurrences);
            walk.unsat_list = unsat_list.data();
        }
        std::uint64_t v = walk.step(random);
        KEL_OBSERVE(flipped(v));
        (void)v;
        if (++outcome.flips == flip_limit) {
            walk.store(*this);
            return outcome; // the last permitted flip is not reported, even when it solves
        }
        if (outcome.flips % flips_per_commit == 0) {
            fuel_checkpoint();
            KEL_OBSERVE(checkpoint(outcome.flips));
        }
    }
    walk.store(*this);
    report_assignment(assignment, save_solution);
    outcome.solved = true;
    return outcome;
}

template <class Index>
Walk<Index>::Walk(Solver<Index>& s)
    : num_variables(s.num_variables), num_clauses(s.num_clauses()), variables(s.variables.data()),
      starts(s.starts.data()), list_starts(s.list_starts.data()), lists(s.lists.data()),
      assignment(s.assignment.data()), break_count(s.break_count.data()), records(s.records.data()),
      unsat_list(s.unsat_list.data()), unsat_count(s.unsat_count), best(s.best.data()) {}

template <class Index>
void Walk<Index>::add_unsat(Index c) {
    records[c] = Record<Index>::of(0, static_cast<Index>(unsat_count));
    unsat_list[unsat_count++] = c;
}

template <class Index>
void Walk<Index>::remove_unsat(Index c, Index p) {
    // One branch for both checks: a position past the list reads position 0 (the list holds
    // c, so it is not empty, or the check fails on the position alone).
    const bool past = p >= unsat_count;
    if (past | (unsat_list[past ? 0 : p] != c)) [[unlikely]]
        rt::fatal("clause missing from the unsatisfied list");
    // When c is the last element it moves onto itself: both stores then land beyond the list
    // or on c's own record, which the caller overwrites.
    Index last = unsat_list[--unsat_count];
    unsat_list[p] = last;
    records[last] = Record<Index>::of(0, p);
}

// The clause walks take no branch on a clause's count. In the break counts, a clause at
// count 1 moves the count of its link, any other clause moves v's count by 0 or 1 (v's count
// is hot, a link of a clause at count 2 or more is no variable at all). The unsatisfied list
// changes after each walk, in the walk's order, which keeps the list's order.

// v's literal becomes true in these clauses. The unsatisfied ones it satisfies are collected
// in `best` (the step is done with it) and taken out of the list after the walk. Until then
// their gained links hold their positions as position ^ v, and a removal that moves one of
// them sets its record to count 0 and the new position.
template <class Index>
void Walk<Index>::make_true_in(const Index* begin, const Index* end, Index v) {
    Index* satisfied = best;
    Index listed = 0;
    for (const Index* it = begin; it != end; ++it) {
        Index c = *it;
        Record<Index> r = records[c];
        Index count = r.true_count();
        Index one = count == 1 ? 1 : 0, none = count == 0 ? 1 : 0;
        // count 0: v becomes the only true literal; count 1: the only one has company.
        Index critical = one != 0 ? r.link() : v;
        break_count[critical] += none - one;
        satisfied[listed] = c;
        listed += none;
        records[c] = r.gained(v);
    }
    // Nearly always one: the clause the step repairs.
#pragma clang loop unroll(disable)
    for (Index i = 0; i < listed; ++i) {
        Index c = satisfied[i];
        Record<Index> r = records[c];
        remove_unsat(c, r.true_count() == 1 ? r.link() ^ v : r.link());
        records[c] = Record<Index>::of(1, v);
    }
}

// v's literal becomes false in these clauses. Each one is written past the unsatisfied list,
// which grows over it when the clause is left at count 0, and the clauses appended get their
// positions after the walk (a clause left at count 0 had v as its link: until then its
// record is count 0, link 0). The writes stay in the list's room: a flip starts with room
// for every occurrence of its variable, or the list has room for every clause, and the
// clause written is not listed.
template <class Index>
void Walk<Index>::make_false_in(const Index* begin, const Index* end, Index v) {
    Index* appended = unsat_list + unsat_count;
    Index added = 0;
    for (const Index* it = begin; it != end; ++it) {
        Index c = *it;
        Record<Index> r = records[c].lost(v);
        Index count = r.true_count();
        Index one = count == 1 ? 1 : 0, none = count == 0 ? 1 : 0;
        // count 1: the one left is now critical; count 0: v was, and the clause is unsatisfied.
        Index critical = one != 0 ? r.link() : v;
        break_count[critical] += one - none;
        records[c] = r;
        appended[added] = c;
        added += none;
    }
    const std::uint64_t first = unsat_count;
    unsat_count += added;
#pragma clang loop unroll(disable)
    for (std::uint64_t p = first; p < unsat_count; ++p) {
        Index c = unsat_list[p];
        records[c] = Record<Index>::of(0, static_cast<Index>(p));
        // The last clause listed moves to the front at the next removal: it is likely the
        // next one repaired.
        __builtin_prefetch(variables + starts[c]);
    }
}

template <class Index>
void Walk<Index>::flip(std::uint64_t v) {
    rt::check_index(v, num_variables);
    const Index* negative = lists + list_starts[2 * v];
    const Index* positive = lists + list_starts[2 * v + 1];
    const Index* end = lists + list_starts[2 * v + 2];
    auto x = static_cast<Index>(v);
    if (fetches_records_ahead<Index>(num_clauses))
        for (const Index* it = negative; it != end; ++it) // the records both walks read
            __builtin_prefetch(records + *it);
    if (assignment[v] != 0) {
        make_true_in(negative, positive, x);
        make_false_in(positive, end, x);
    } else {
        make_false_in(negative, positive, x);
        make_true_in(positive, end, x);
    }
    assignment[v] ^= 1;
}

// best[0 .. candidates) holds the variables of the smallest break count, in clause order.
template <class Index>
Index Walk<Index>::choose(const std::int32_t* clause, std::uint32_t size, Index min_break,
                          Index candidates, random::RandomSource& random) {
    auto n = static_cast<std::uint32_t>(candidates);
    if (min_break == 0) return n == 1 ? best[0] : best[random.below(n)];
    if constexpr (sizeof(Index) == sizeof(std::int32_t)) {
        // Both arms draw once, from arrays of the same width: the coin picks the array and
        // the bound without a branch (clause variables are below 2^31).
        const bool heads = random.coin();
        const auto* from = heads ? reinterpret_cast<const Index*>(clause) : best;
        return from[random.below(heads ? size : n)];
    } else {
        if (random.coin()) return static_cast<Index>(clause[random.below(size)]);
        return best[random.below(n)];
    }
}

template <class Index>
std::uint64_t Walk<Index>::step(random::RandomSource& random) {
    Index c = unsat_list[0];
    const std::int32_t* clause = variables + starts[c];
    const std::int32_t* end = variables + starts[c + 1];
    // No clause breaks m: every variable of an unsatisfied clause becomes a candidate first.
    auto min_break = static_cast<Index>(num_clauses);
    Index candidates = 0;
    for (const std::int32_t* x = clause; x != end; ++x) {
        auto v = static_cast<Index>(*x);
        // Should v be flipped, its lists are walked from here.
        __builtin_prefetch(lists + list_starts[2 * std::uint64_t{v}]);
        Index breaks = break_count[v];
        // Without branches: a new minimum restarts the candidates, a tie appends (a larger
        // count writes v past the candidates, where the next one may overwrite it).
        candidates = breaks < min_break ? 0 : candidates;
        min_break = breaks < min_break ? breaks : min_break;
        best[candidates] = v;
        candidates += breaks == min_break ? 1 : 0;
    }
    // The count given to the draw is the clause length as a 32-bit number.
    auto size = static_cast<std::uint32_t>(end - clause);
    Index v = choose(clause, size, min_break, candidates, random);
    flip(v);
    return v;
}

template struct Solver<std::uint32_t>;
template struct Solver<std::uint64_t>;
template struct Walk<std::uint32_t>;
template struct Walk<std::uint64_t>;

} // namespace kel::algorithms::satisfiability::filter_sat
