#include <kel-algorithms/src/satisfiability/filter_sat/simplify.h>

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

    LaterOccurrences(std::uint64_t num_variables, std::uint64_t longest_clause)
        : seen_(rt::make_vec<std::uint8_t>(num_variables, 0)),
          later_(rt::make_vec<std::uint8_t>(longest_clause, 0)) {}

    // Fills later(k) for every position of `clause`. A literal outside the variable range
    // takes part in nothing (it equals no literal in range, nor the negation of one); the
    // forward walk range-tests it when it reaches it.
    void scan(Clause clause) {
        if (clause.size() <= short_clause) return compare_pairs(clause);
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
    rt::Vec<std::uint8_t> later_; // per position of the clause last scanned
};

bool makes_true(Literal x, Fixed value) {
    return x > 0 ? value == Fixed::to_true : value == Fixed::to_false;
}

// Appends what is left of `clause` to the open clause of `out`; `changed` is set when a literal
// is left out or the clause is dropped.
ClauseResult reduce_clause(Clause clause, const FixedValues& fixed, LaterOccurrences& occurrences,
                           ClauseSet& out, bool& changed) {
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
        out.literals.push_back(x);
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

std::uint64_t literal_count(const challenges::satisfiability::ClauseList& clauses) {
    std::uint64_t count = 0;
    for (auto clause : clauses)
        count += clause.size();
    return count;
}
std::uint64_t literal_count(const ClauseSet& clauses) {
    return clauses.literals.size();
}

std::uint64_t longest_clause(const challenges::satisfiability::ClauseList& clauses) {
    std::uint64_t longest = 0;
    for (auto clause : clauses)
        if (clause.size() > longest) longest = clause.size();
    return longest;
}

// Fetches the fixings of the variables of `clause` into the cache: they are read all over,
// and at a million variables they no longer fit in it.
void prefetch_fixings(Clause clause, const FixedValues& fixed) {
    for (Literal x : clause)
        if (std::uint64_t v = variable_of(x); v < fixed.size()) __builtin_prefetch(&fixed[v]);
}

// One pass from `in` into a fresh `out` reserved for everything `in` holds, so nothing grows.
// The fixings of the clause `ahead` clauses on are fetched while a clause is reduced.
template <class Clauses>
PassResult run_pass(const Clauses& in, FixedValues& fixed, LaterOccurrences& occurrences,
                    ClauseSet& out) {
    constexpr std::uint64_t ahead = 16;
    out = ClauseSet::with_room(in.size(), literal_count(in));
    bool changed = false;
    for (std::uint64_t i = 0; i < in.size(); ++i) {
        if (i + ahead < in.size()) prefetch_fixings(in[i + ahead], fixed);
        switch (reduce_clause(in[i], fixed, occurrences, out, changed)) {
        case ClauseResult::kept:
            out.close_clause();
            break;
        case ClauseResult::dropped:
            out.discard_open_clause();
            break;
        case ClauseResult::empty:
            return PassResult::contradiction;
        case ClauseResult::unit: {
            Literal y = out.literals.back();
            fixed[variable_of(y)] = y > 0 ? Fixed::to_true : Fixed::to_false;
            out.discard_open_clause();
            changed = true;
            break;
        }
        }
    }
    return changed ? PassResult::changed : PassResult::unchanged;
}

} // namespace

std::optional<Simplified> simplify(const challenges::satisfiability::ClauseList& clauses,
                                   FixedValues& fixed) {
    Simplified result;
    if (clauses.empty()) {
        result.clauses = ClauseSet::with_room(0, 0);
        return result;
    }
    // Later passes see only shorter clauses than the first.
    LaterOccurrences occurrences(fixed.size(), longest_clause(clauses));
    PassResult pass = run_pass(clauses, fixed, occurrences, result.clauses);
    for (result.passes = 1; pass == PassResult::changed && result.clauses.size() != 0;
         ++result.passes) {
        ClauseSet next;
        pass = run_pass(result.clauses, fixed, occurrences, next);
        result.clauses = std::move(next);
    }
    if (pass == PassResult::contradiction) return std::nullopt;
    return result;
}

} // namespace kel::algorithms::satisfiability::filter_sat
