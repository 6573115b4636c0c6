#include <kel-algorithms/src/satisfiability/filter_sat/simplify.h>

#include <algorithm>
#include <span>

namespace kel::algorithms::satisfiability::filter_sat {
namespace {

using Clause = std::span<const Literal>;

enum class PassResult { unchanged, changed, contradiction };
enum class ClauseResult { kept, dropped, unit, empty };

// Which literals of a clause occur again later in it, found in one backward walk, so that a
// clause of L literals costs O(L) and not O(L^2). Bits of `later`[k]: repeat_later when
// clause[k] occurs after position k, negation_later when its negation does.
class LaterOccurrences {
public:
    static constexpr std::uint8_t repeat_later = 1, negation_later = 2;

    explicit LaterOccurrences(std::uint64_t num_variables)
        : seen_(rt::make_vec<std::uint8_t>(num_variables, 0)),
          later_(rt::make_vec<std::uint8_t>(short_clause, 0)) {}

    // Fills later(k) for every position of `clause`. A literal outside the variable range
    // takes part in nothing (it equals no literal in range, nor the negation of one); the
    // forward walk range-tests it when it reaches it.
    void scan(Clause clause) {
        if (clause.size() <= short_clause) return compare_pairs(clause);
        // Room for the longest clause seen so far: growing costs no more than the clause.
        if (clause.size() > later_.size()) later_.resize(clause.size());
        for (std::uint64_t k = clause.size(); k-- > 0;) {
            Literal x = clause[k];
            std::uint64_t v = variable_of(x);
            if (v >= seen_.size()) {
                later_[k] = 0;
                continue;
            }
            std::uint8_t signs = seen_[v]; // the signs of v's literals after position k
            later_[k] = ((signs & sign_of(x)) != 0 ? repeat_later : 0) |
                        ((signs & sign_of(negation_of(x))) != 0 ? negation_later : 0);
            seen_[v] = signs | sign_of(x);
        }
        for (Literal x : clause) // leaves every mark clear for the next clause
            if (variable_of(x) < seen_.size()) seen_[variable_of(x)] = 0;
    }
    std::uint8_t later(std::uint64_t k) const { return later_[k]; }

private:
    // Up to this length comparing every pair is cheaper than marking, and still O(1) a literal.
    static constexpr std::uint64_t short_clause = 8;

    void compare_pairs(Clause clause) {
        for (std::uint64_t k = 0; k < clause.size(); ++k) {
            std::uint8_t later = 0;
            for (std::uint64_t j = k + 1; j < clause.size(); ++j) {
                if (clause[j] == clause[k]) later |= repeat_later;
                if (clause[j] == negation_of(clause[k])) later |= negation_later;
            }
            later_[k] = later;
        }
    }

    // One bit per sign. The negation of the most negative literal is itself, so both name the
    // same bit, as the literals are equal.
    static std::uint8_t sign_of(Literal x) { return x > 0 ? 1 : 2; }

    rt::Vec<std::uint8_t> seen_;  // per variable, during scan()
    rt::Vec<std::uint8_t> later_; // per position of the clause last scanned, at least short_clause
};

bool makes_true(Literal x, Fixed value) {
    return x > 0 ? value == Fixed::to_true : value == Fixed::to_false;
}

// What a pass keeps, written into arrays sized for everything it reads, so that nothing grows:
// clause k of the output is literals[starts[k] .. starts[k + 1]) for k < clauses, and the
// literals of the open clause run from starts[clauses] to `end`. A start is a 32-bit number
// when the pass reads fewer than 2^32 literals.
template <class Start>
struct PassOutput {
    Literal* literals;
    Start* starts;
    std::uint64_t end = 0, clauses = 0;

    std::uint64_t open_clause_length() const { return end - starts[clauses]; }
    void close_clause() { starts[++clauses] = static_cast<Start>(end); }
    void discard_open_clause() { end = starts[clauses]; }
};

// Appends what is left of `clause` to the open clause of `out`; `changed` is set when a literal
// is left out or the clause is dropped.
template <class Start>
ClauseResult reduce_clause(Clause clause, const FixedValues& fixed, LaterOccurrences& occurrences,
                           PassOutput<Start>& out, bool& changed) {
    occurrences.scan(clause);
    for (std::uint64_t k = 0; k < clause.size(); ++k) {
        Literal x = clause[k];
        std::uint64_t v = variable_of(x);
        rt::check_index(v, fixed.size());
        std::uint8_t later = occurrences.later(k);
        if (makes_true(x, fixed[v]) || (later & LaterOccurrences::negation_later) != 0) {
            changed = true;
            return ClauseResult::dropped;
        }
        if (fixed[v] != Fixed::free || (later & LaterOccurrences::repeat_later) != 0) {
            changed = true;
            continue;
        }
        out.literals[out.end++] = x;
    }
    switch (out.open_clause_length()) {
    case 0:
        return ClauseResult::empty;
    case 1:
        return ClauseResult::unit;
    default:
        return ClauseResult::kept;
    }
}

// Whether a clause of L literals stays as it is: every literal in range (below `limit`, the
// variable count capped at 2^32 - 1, which no 32-bit variable_of reaches), on a free variable,
// and no two on the same variable. Then reduce_clause would keep it whole without a change;
// any other clause takes that path. The test is a straight line for the short clauses most
// formulas are made of.
template <std::uint64_t L>
bool kept_whole(const Literal* clause, const Fixed* fixed, std::uint64_t limit) {
    std::uint32_t v[L];
    for (std::uint64_t k = 0; k < L; ++k) {
        auto bits = static_cast<std::uint32_t>(clause[k]);
        v[k] = (clause[k] < 0 ? 0u - bits : bits) - 1u; // variable_of, in 32 bits
        if (v[k] >= limit || fixed[v[k]] != Fixed::free) return false;
        for (std::uint64_t j = 0; j < k; ++j)
            if (v[j] == v[k]) return false;
    }
    return true;
}

std::uint64_t literal_count(const challenges::satisfiability::ClauseList& clauses) {
    std::uint64_t count = 0;
    for (auto clause : clauses)
        count += clause.size();
    return count;
}
std::uint64_t literal_count(const ClauseSet& clauses) {
    return clauses.literals.size();
}

// Fetches the fixings of the variables of `clause` into the cache: they are read all over,
// and at a million variables they no longer fit in it. A prefetch never faults, so a literal
// out of range needs no test (its address is computed, never read); each address is that of
// the entry after the variable's, on the same cache line but for one in 64.
void prefetch_fixings(Clause clause, const FixedValues& fixed) {
    const auto base = reinterpret_cast<std::uintptr_t>(fixed.data());
    for (Literal x : clause) {
        auto bits = static_cast<std::uint32_t>(x);
        __builtin_prefetch(reinterpret_cast<const void*>(base + (x < 0 ? 0u - bits : bits)));
    }
}

// One pass from `in` into `literals` and `starts`, which have room for everything `in` holds,
// so nothing grows; they are cut to what is kept. When `prefetch`, the fixings of the clause
// `ahead` clauses on are fetched while a clause is reduced.
template <bool prefetch, class Clauses, class Start>
PassResult reduce_clauses(const Clauses& in, FixedValues& fixed, LaterOccurrences& occurrences,
                          rt::Vec<Literal>& literals, rt::Vec<Start>& starts) {
    constexpr std::uint64_t ahead = 16;
    PassOutput<Start> kept{literals.data(), starts.data()};
    const std::uint64_t limit = std::min<std::uint64_t>(fixed.size(), 0xFFFFFFFFu);
    bool changed = false;
    PassResult result = PassResult::unchanged;
    for (std::uint64_t i = 0; i < in.size(); ++i) {
        if (prefetch && i + ahead < in.size()) prefetch_fixings(in[i + ahead], fixed);
        Clause clause = in[i];
        Literal* open = kept.literals + kept.end;
        if (clause.size() == 3 && kept_whole<3>(clause.data(), fixed.data(), limit)) {
            open[0] = clause[0];
            open[1] = clause[1];
            open[2] = clause[2];
            kept.end += 3;
            kept.close_clause();
            continue;
        }
        if (clause.size() == 2 && kept_whole<2>(clause.data(), fixed.data(), limit)) {
            open[0] = clause[0];
            open[1] = clause[1];
            kept.end += 2;
            kept.close_clause();
            continue;
        }
        ClauseResult reduced = reduce_clause(clause, fixed, occurrences, kept, changed);
        if (reduced == ClauseResult::empty) {
            result = PassResult::contradiction;
            break;
        }
        if (reduced == ClauseResult::kept) {
            kept.close_clause();
            continue;
        }
        if (reduced == ClauseResult::unit) {
            Literal y = kept.literals[kept.end - 1];
            fixed[variable_of(y)] = y > 0 ? Fixed::to_true : Fixed::to_false;
            changed = true;
        }
        kept.discard_open_clause();
    }
    literals.resize(kept.end);
    starts.resize(kept.clauses + 1);
    if (result == PassResult::contradiction) return result;
    return changed ? PassResult::changed : PassResult::unchanged;
}

// One pass from `in` into a fresh `out`, with 32-bit starts up to `narrow_limit` literals
// (at most 2^32 - 1). The fixings are fetched ahead only when they outgrow the cache (taken as
// half a MiB, one byte a variable).
template <class Clauses>
PassResult run_pass(const Clauses& in, FixedValues& fixed, LaterOccurrences& occurrences,
                    ClauseSet& out, std::uint64_t narrow_limit) {
    const std::uint64_t literals = literal_count(in);
    const bool prefetch = fixed.size() > (std::uint64_t{1} << 19);
    out.literals = rt::make_vec<Literal>(literals, 0);
    if (literals <= std::min(narrow_limit, most_narrow_literals)) {
        out.starts = rt::make_vec<std::uint32_t>(in.size() + 1, 0);
        return prefetch ? reduce_clauses<true>(in, fixed, occurrences, out.literals, out.starts)
                        : reduce_clauses<false>(in, fixed, occurrences, out.literals, out.starts);
    }
    out.wide_starts = rt::make_vec<std::uint64_t>(in.size() + 1, 0);
    return prefetch ? reduce_clauses<true>(in, fixed, occurrences, out.literals, out.wide_starts)
                    : reduce_clauses<false>(in, fixed, occurrences, out.literals, out.wide_starts);
}

} // namespace

std::optional<Simplified> simplify(const challenges::satisfiability::ClauseList& clauses,
                                   FixedValues& fixed, std::uint64_t narrow_limit) {
    Simplified result;
    if (clauses.empty()) {
        result.clauses = ClauseSet::with_room(0, 0);
        return result;
    }
    LaterOccurrences occurrences(fixed.size());
    PassResult pass = run_pass(clauses, fixed, occurrences, result.clauses, narrow_limit);
    for (result.passes = 1; pass == PassResult::changed && result.clauses.size() != 0;
         ++result.passes) {
        ClauseSet next;
        pass = run_pass(result.clauses, fixed, occurrences, next, narrow_limit);
        result.clauses = std::move(next);
    }
    if (pass == PassResult::contradiction) return std::nullopt;
    return result;
}

} // namespace kel::algorithms::satisfiability::filter_sat
