#include "kel-algorithms/src/satisfiability/filter_sat/simplify.h"

#include <span>

namespace kel::algorithms::satisfiability::filter_sat {
namespace {

using Clause = std::span<const Literal>;

enum class PassResult { unchanged, changed, contradiction };
enum class ClauseResult { kept, dropped, unit, empty };

bool occurs_after(Clause clause, std::uint64_t k, Literal x) {
    for (std::uint64_t j = k + 1; j < clause.size(); ++j)
        if (clause[j] == x) return true;
    return false;
}

bool makes_true(Literal x, Fixed value) {
    return x > 0 ? value == Fixed::to_true : value == Fixed::to_false;
}

// Appends what is left of `clause` to the open clause of `out`; `changed` is set when a literal
// is left out or the clause is dropped.
ClauseResult reduce_clause(Clause clause, const FixedValues& fixed, ClauseSet& out, bool& changed) {
    for (std::uint64_t k = 0; k < clause.size(); ++k) {
        Literal x = clause[k];
        std::uint64_t v = variable_of(x);
        rt::check_index(v, fixed.size());
        if (makes_true(x, fixed[v]) || occurs_after(clause, k, negation_of(x))) {
            changed = true;
            return ClauseResult::dropped;
        }
        if (fixed[v] != Fixed::free || occurs_after(clause, k, x)) {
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

// One pass from `in` into a fresh `out` reserved for everything `in` holds, so nothing grows.
template <class Clauses>
PassResult run_pass(const Clauses& in, FixedValues& fixed, ClauseSet& out) {
    out = ClauseSet::with_room(in.size(), literal_count(in));
    bool changed = false;
    for (std::uint64_t i = 0; i < in.size(); ++i) {
        switch (reduce_clause(in[i], fixed, out, changed)) {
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
    PassResult pass = run_pass(clauses, fixed, result.clauses);
    for (result.passes = 1; pass == PassResult::changed && result.clauses.size() != 0;
         ++result.passes) {
        ClauseSet next;
        pass = run_pass(result.clauses, fixed, next);
        result.clauses = std::move(next);
    }
    if (pass == PassResult::contradiction) return std::nullopt;
    return result;
}

} // namespace kel::algorithms::satisfiability::filter_sat
