// The formulas of the trajectory fixtures and of the long-clause table, built from fixed seeds
// by a generator of the tests' own (SplitMix64), independent of the module's streams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <challenges/satisfiability/generate_instance.h>
#include <tests/solver/trajectory_format.h>

namespace kel::test::trajectory_cases {

class Stream {
public:
    explicit Stream(std::uint64_t seed) : s_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (s_ += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    }
    std::uint64_t below(std::uint64_t n) { return next() % n; }
    bool chance(double p) { return static_cast<double>(next() >> 11) * 0x1p-53 < p; }
    std::int32_t literal(std::uint64_t n, double positive) {
        auto v = static_cast<std::int32_t>(below(n)) + 1;
        return chance(positive) ? v : -v;
    }
    Seed seed() {
        Seed s(32);
        for (auto& b : s)
            b = static_cast<std::uint8_t>(next());
        return s;
    }

private:
    std::uint64_t s_;
};

inline Trajectory named(std::string name, std::uint64_t n, Seed seed, Clauses clauses) {
    Trajectory t;
    t.name = std::move(name);
    t.num_variables = n;
    t.seed = std::move(seed);
    t.clauses = std::move(clauses);
    return t;
}

// Clauses of `width` literals on distinct variables, positive with probability `positive`.
inline Clauses distinct_clauses(Stream& r, std::uint64_t n, std::uint64_t m, int width,
                                double positive) {
    Clauses clauses(m);
    for (auto& clause : clauses)
        while (clause.size() < static_cast<std::size_t>(width)) {
            std::int32_t x = r.literal(n, positive);
            bool again = false;
            for (auto y : clause)
                again |= y == x || y == -x;
            if (!again) clause.push_back(x);
        }
    return clauses;
}

// Clauses of 1 to 7 literals drawn freely: units, repeated literals and tautologies occur.
inline Clauses mixed_clauses(Stream& r, std::uint64_t n, std::uint64_t m, double positive,
                             double unit_chance) {
    Clauses clauses(m);
    for (auto& clause : clauses) {
        std::uint64_t width = r.chance(unit_chance) ? 1 : 2 + r.below(6);
        for (std::uint64_t k = 0; k < width; ++k)
            clause.push_back(r.literal(n, positive));
    }
    return clauses;
}

inline Clauses generated(const Seed& seed, std::uint64_t n, std::uint32_t permille) {
    challenges::satisfiability::Seed s{};
    for (std::size_t i = 0; i < 32; ++i)
        s[i] = seed[i];
    auto challenge = challenges::satisfiability::generate_instance(s, {n, permille});
    Clauses clauses;
    for (auto clause : challenge.view().clauses)
        clauses.emplace_back(clause.begin(), clause.end());
    return clauses;
}

// The formulas whose courses the fixtures hold.
inline std::vector<Trajectory> formulas() {
    std::vector<Trajectory> out;
    Stream r(0x6b656c2d7472616aULL);
    auto tag = [](const char* family, std::uint64_t n, int i) {
        return std::string(family) + "_n" + std::to_string(n) + "_" + std::to_string(i);
    };
    int i = 0;
    for (std::uint64_t n : {12, 20, 30, 45, 60, 80})
        for (double ratio : {3.5, 4.267, 5.0}) {
            auto m = static_cast<std::uint64_t>(ratio * static_cast<double>(n));
            out.push_back(
                named(tag("biased3", n, i++), n, r.seed(), distinct_clauses(r, n, m, 3, 0.6)));
        }
    for (std::uint64_t n : {16, 24, 40, 64, 100})
        for (double ratio : {5.5, 6.5}) { // mostly unsatisfiable: the flip limit ends them
            auto m = static_cast<std::uint64_t>(ratio * static_cast<double>(n));
            out.push_back(
                named(tag("dense3", n, i++), n, r.seed(), distinct_clauses(r, n, m, 3, 0.6)));
        }
    for (std::uint64_t n : {30, 50}) {
        auto m = 5 * n;
        out.push_back(
            named(tag("dense_mixed", n, i++), n, r.seed(), mixed_clauses(r, n, m, 0.56, 0.0)));
    }
    for (std::uint64_t n : {10, 25, 40, 60})
        for (double ratio : {1.5, 2.5, 3.5, 4.5}) {
            auto m = static_cast<std::uint64_t>(ratio * static_cast<double>(n));
            out.push_back(
                named(tag("mixed", n, i++), n, r.seed(), mixed_clauses(r, n, m, 0.58, 0.03)));
        }
    for (std::uint64_t n : {15, 35})
        for (int width : {4, 5}) {
            std::uint64_t m = n * (width == 4 ? 9 : 20);
            out.push_back(
                named(tag("wide", n, i++), n, r.seed(), distinct_clauses(r, n, m, width, 0.57)));
        }
    for (std::uint64_t n : {20, 50}) {
        // Units whose propagation cascades over several passes, over a biased random formula.
        Clauses clauses = distinct_clauses(r, n, 3 * n, 3, 0.6);
        clauses.push_back({2, -3});
        clauses.push_back({3});
        clauses.insert(clauses.begin(), {-1, -2, 4});
        clauses.push_back({-4, 5, 5, -4});
        out.push_back(named(tag("cascade", n, i++), n, r.seed(), clauses));
    }
    for (std::uint64_t n : {30, 60}) {
        // Long clauses among short ones.
        Clauses clauses = distinct_clauses(r, n, 3 * n, 3, 0.62);
        for (int k = 0; k < 4; ++k)
            clauses.insert(clauses.begin() + static_cast<long>(r.below(clauses.size())),
                           distinct_clauses(r, n, 1, 12 + 4 * k, 0.5)[0]);
        out.push_back(named(tag("long", n, i++), n, r.seed(), clauses));
    }
    // The generator's own challenges: the worked example and a few more.
    out.push_back(
        named("generated_worked_example", 10, Seed(32, 0), generated(Seed(32, 0), 10, 1000)));
    for (std::uint64_t n : {10, 12, 16}) {
        Seed seed = r.seed();
        out.push_back(named(tag("generated", n, i++), n, seed, generated(seed, n, 3000)));
    }
    // Courses that end early or never start.
    out.push_back(
        named("unsatisfiable_pair", 2, r.seed(), {{1, 2}, {1, 2}, {-1, -2}, {1, -2}, {-1, 2}}));
    out.push_back(named("no_clauses", 5, r.seed(), {}));
    out.push_back(named("no_variables", 0, r.seed(), {}));
    out.push_back(named("satisfied_by_units", 4, r.seed(), {{1}, {-1, 2}, {-2, 3}, {3, 4}}));
    out.push_back(named("contradiction", 3, r.seed(), {{1, 2}, {1}, {-1}}));
    out.push_back(named("literal_out_of_range", 3, r.seed(), {{1, 2}, {3, 4}}));
    out.push_back(named("literal_zero", 3, r.seed(), {{1, 2}, {-3, 0}}));
    out.push_back(named("balanced_signs", 4, r.seed(), {{1, -2}, {3, -4}}));
    return out;
}

// Crafted long clauses for the preparation table: repeats, tautologies, fixed literals and
// range errors at both ends of clauses of thousands of literals.
inline std::vector<Trajectory> long_clause_formulas() {
    std::vector<Trajectory> out;
    Stream r(0x6c6f6e672d636c61ULL);
    auto ascending = [](std::int32_t from, std::int32_t to) {
        std::vector<std::int32_t> c;
        for (std::int32_t x = from; x <= to; ++x)
            c.push_back(x);
        return c;
    };
    const std::int32_t n = 6000;
    auto base = [&](double positive) { return distinct_clauses(r, n, 3 * n, 3, positive); };
    {
        Clauses c = base(0.62);
        c.push_back(ascending(1, n)); // distinct, kept whole
        out.push_back(named("distinct_6000", n, r.seed(), c));
    }
    {
        Clauses c = base(0.62);
        std::vector<std::int32_t> twice = ascending(1, n / 2);
        auto again = ascending(1, n / 2);
        twice.insert(twice.end(), again.rbegin(), again.rend()); // every literal twice
        c.push_back(twice);
        out.push_back(named("repeated_each_6000", n, r.seed(), c));
    }
    {
        Clauses c = base(0.62);
        std::vector<std::int32_t> taut = ascending(1, n - 1);
        taut.push_back(-(n - 1)); // the negation of the last literal at the very end
        c.push_back(taut);
        std::vector<std::int32_t> early = ascending(2, n);
        early.push_back(-2); // tautology found at the first literal
        c.push_back(early);
        out.push_back(named("tautology_late_and_early", n, r.seed(), c));
    }
    {
        Clauses c = base(0.62);
        std::vector<std::int32_t> shrink = ascending(1, n);
        for (auto& x : shrink)
            x = -x;
        c.insert(c.begin(), shrink);
        // Units fixing every variable but four to true, one of them before the long clause:
        // the long clause loses its literals over two passes and keeps the four free ones.
        for (std::int32_t v = 1; v <= n; ++v)
            if (v % 1500 != 7) c.push_back({v});
        c.insert(c.begin(), {n});
        out.push_back(named("shrinks_by_fixing", n, r.seed(), c));
    }
    for (int k = 0; k < 3; ++k) {
        Clauses c = base(0.6);
        for (int j = 0; j < 6; ++j) {
            std::vector<std::int32_t> clause;
            std::uint64_t width = 1500 + r.below(2500);
            for (std::uint64_t t = 0; t < width; ++t)
                clause.push_back(r.literal(static_cast<std::uint64_t>(n), 0.55));
            c.insert(c.begin() + static_cast<long>(r.below(c.size())), clause);
        }
        out.push_back(named("random_long_" + std::to_string(k), n, r.seed(), c));
    }
    {
        Clauses c = base(0.62);
        std::vector<std::int32_t> late = ascending(1, n);
        late.push_back(-1);
        late.push_back(0); // never range-tested: the clause is dropped at its first literal
        c.push_back(late);
        out.push_back(named("bad_literal_after_drop", n, r.seed(), c));
    }
    {
        Clauses c = base(0.62);
        std::vector<std::int32_t> bad = ascending(1, n);
        bad.push_back(n + 1); // reached: a fatal index error
        c.push_back(bad);
        out.push_back(named("bad_literal_reached", n, r.seed(), c));
    }
    return out;
}

} // namespace kel::test::trajectory_cases
