// Helpers shared by the solver's unit tests: building states from plain clause lists,
// reading them back, and checking the invariants that tie the solver's structures together.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "challenges/satisfiability/challenge.h"
#include "kel-algorithms/src/satisfiability/filter_sat/preparation.h"
#include "kel-algorithms/src/satisfiability/filter_sat/report.h"
#include "kel-algorithms/src/satisfiability/filter_sat/state.h"
#include "kel-algorithms/src/satisfiability/filter_sat/unsat_set.h"
#include "runtime/fatal.h"
#include "tests/support/fatal_capture.h"
#include "tests/support/formulas.h"
#include "tests/support/module_host.h"

namespace kel::test {

namespace fs = algorithms::satisfiability::filter_sat;

inline challenges::satisfiability::Challenge view(const ChallengeRecord& record) {
    return challenges::satisfiability::view_challenge(record.raw());
}

inline fs::ClauseSet clause_set(const Clauses& clauses) {
    std::uint64_t total = 0;
    for (const auto& c : clauses)
        total += c.size();
    fs::ClauseSet set = fs::ClauseSet::with_room(clauses.size(), total);
    for (const auto& c : clauses) {
        set.literals.insert(set.literals.end(), c.begin(), c.end());
        set.close_clause();
    }
    return set;
}

inline Clauses clauses_of(const fs::ClauseSet& set) {
    Clauses out;
    for (std::uint64_t i = 0; i < set.size(); ++i)
        out.emplace_back(set[i].begin(), set[i].end());
    return out;
}

inline fs::SolverState state_of(const Clauses& clauses, const Assignment& assignment) {
    auto values = rt::make_vec<std::uint8_t>(assignment.size(), 0);
    std::copy(assignment.begin(), assignment.end(), values.begin());
    return fs::index_state(clause_set(clauses), std::move(values));
}

template <class Span>
std::vector<std::uint64_t> to_vector(const Span& s) {
    return std::vector<std::uint64_t>(s.begin(), s.end());
}

inline Assignment assignment_of(const fs::SolverState& state) {
    return Assignment(state.assignment.begin(), state.assignment.end());
}

// Variables (0-based) that are true.
inline std::vector<std::uint64_t> true_variables(const Assignment& a) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t v = 0; v < a.size(); ++v)
        if (a[v] != 0) out.push_back(v);
    return out;
}

// A SaveSolution that keeps a copy of every report.
struct ReportLog {
    std::vector<Assignment> reports;
    fs::SaveSolution sink() {
        return fs::SaveSolution(
            [](void* self, const challenges::satisfiability::Solution& s) {
                static_cast<ReportLog*>(self)->reports.emplace_back(s.variables.begin(),
                                                                    s.variables.end());
            },
            this);
    }
};

// Recomputes occurrence lists and true counts from the clauses and assignment, and checks
// that the unsatisfied list holds exactly the clauses at count 0, each at its recorded position.
inline void expect_consistent(const fs::SolverState& state, const fs::UnsatSet* unsat = nullptr) {
    const std::uint64_t n = state.num_variables;
    std::vector<std::vector<std::uint64_t>> pos(n), neg(n);
    for (std::uint64_t c = 0; c < state.clauses.size(); ++c) {
        std::uint64_t count = 0;
        for (std::int32_t x : state.clauses[c]) {
            std::uint64_t v = static_cast<std::uint64_t>(x > 0 ? x : -x) - 1;
            (x > 0 ? pos : neg)[v].push_back(c);
            count += (state.assignment[v] != 0) == (x > 0) ? 1 : 0;
        }
        ASSERT_EQ(state.true_count[c], count) << "clause " << c;
    }
    for (std::uint64_t v = 0; v < n; ++v) {
        ASSERT_EQ(to_vector(state.occurrences.positive(v)), pos[v]) << "variable " << v;
        ASSERT_EQ(to_vector(state.occurrences.negative(v)), neg[v]) << "variable " << v;
    }
    if (unsat == nullptr) return;
    std::vector<std::uint64_t> listed = to_vector(unsat->clauses());
    for (std::uint64_t p = 0; p < listed.size(); ++p)
        ASSERT_EQ(unsat->position(listed[p]), p) << "clause " << listed[p];
    for (std::uint64_t c = 0; c < state.clauses.size(); ++c) {
        bool is_listed = std::count(listed.begin(), listed.end(), c) == 1;
        ASSERT_EQ(is_listed, state.true_count[c] == 0) << "clause " << c;
        if (!is_listed) ASSERT_FALSE(unsat->position(c)) << "clause " << c;
    }
}

} // namespace kel::test
