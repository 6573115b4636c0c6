// Helpers shared by the solver's unit tests: building states from plain clause lists,
// reading them back, and checking the invariants that tie the solver's structures together.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <challenges/satisfiability/challenge.h>
#include <kel-algorithms/src/satisfiability/filter_sat/preparation.h>
#include <kel-algorithms/src/satisfiability/filter_sat/report.h>
#include <kel-algorithms/src/satisfiability/filter_sat/solver.h>
#include <kel-algorithms/src/satisfiability/filter_sat/state.h>
#include <runtime/fatal/fatal.h>
#include <tests/support/fatal_capture.h>
#include <tests/support/formulas.h>
#include <tests/support/module_host.h>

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

// A search state over `clauses` (two or more literals each, on distinct variables) from the
// given assignment, with indices of type Index.
template <class Index = std::uint32_t>
fs::Solver<Index> solver_of(const Clauses& clauses, const Assignment& assignment) {
    auto values = rt::make_vec<std::uint8_t>(assignment.size(), 0);
    std::copy(assignment.begin(), assignment.end(), values.begin());
    return fs::Solver<Index>(clause_set(clauses), std::move(values));
}

// Clause c on two variables of its own (2c and 2c + 1), all false, with counts[c] (0, 1 or 2)
// true literals.
inline Clauses clauses_with_counts(const std::vector<std::uint64_t>& counts) {
    Clauses clauses;
    for (std::uint64_t c = 0; c < counts.size(); ++c) {
        auto a = static_cast<std::int32_t>(2 * c + 1), b = a + 1;
        clauses.push_back({counts[c] >= 1 ? -a : a, counts[c] >= 2 ? -b : b});
    }
    return clauses;
}

template <class Span>
std::vector<std::uint64_t> to_vector(const Span& s) {
    return std::vector<std::uint64_t>(s.begin(), s.end());
}

template <class State>
Assignment assignment_of(const State& state) {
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

// Recomputes clause variables, occurrence lists, true counts, links and break counts from
// `clauses` (the solver's clauses with their signs) and the assignment, and checks that the
// unsatisfied list holds exactly the clauses at count 0, each at the position its record gives.
template <class Index>
void expect_consistent(const fs::Solver<Index>& solver, const Clauses& clauses) {
    const std::uint64_t n = solver.num_variables;
    std::vector<std::vector<std::uint64_t>> pos(n), neg(n);
    std::vector<std::uint64_t> breaks(n, 0);
    ASSERT_EQ(solver.num_clauses(), clauses.size());
    for (std::uint64_t c = 0; c < solver.num_clauses(); ++c) {
        std::uint64_t count = 0, link = 0;
        std::vector<std::uint64_t> variables;
        for (std::int32_t x : clauses[c])
            variables.push_back(static_cast<std::uint64_t>(x > 0 ? x : -x) - 1);
        ASSERT_EQ(to_vector(solver.clause_variables(c)), variables) << "clause " << c;
        for (std::int32_t x : clauses[c]) {
            std::uint64_t v = static_cast<std::uint64_t>(x > 0 ? x : -x) - 1;
            (x > 0 ? pos : neg)[v].push_back(c);
            if ((solver.assignment[v] != 0) == (x > 0)) {
                ++count;
                link ^= v;
            }
        }
        ASSERT_EQ(solver.records[c].true_count(), count) << "clause " << c;
        if (count > 0) ASSERT_EQ(solver.records[c].link(), link) << "clause " << c;
        if (count == 1) ++breaks[link];
    }
    for (std::uint64_t v = 0; v < n; ++v) {
        ASSERT_EQ(to_vector(solver.list(v, true)), pos[v]) << "variable " << v;
        ASSERT_EQ(to_vector(solver.list(v, false)), neg[v]) << "variable " << v;
        ASSERT_EQ(solver.break_count[v], breaks[v]) << "variable " << v;
    }
    std::vector<std::uint64_t> listed = to_vector(solver.unsatisfied());
    for (std::uint64_t p = 0; p < listed.size(); ++p)
        ASSERT_EQ(solver.position(static_cast<Index>(listed[p])), p) << "clause " << listed[p];
    for (std::uint64_t c = 0; c < solver.num_clauses(); ++c) {
        bool is_listed = std::count(listed.begin(), listed.end(), c) == 1;
        ASSERT_EQ(is_listed, solver.records[c].true_count() == 0) << "clause " << c;
    }
}

} // namespace kel::test
