// Per-challenge comparison of two runs on the same challenges: which nonces each solved, an
// exact McNemar test of the difference, and the fuel ratio on the challenges both solved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <host/report/run_input.h>
#include <host/report/table_format.h>

namespace kel::host {

// The two-sided exact McNemar test: the probability, when each discordant challenge is
// equally likely to favour either run, of a split at least as uneven as `only_a` to
// `only_b` (1 when there is no discordant challenge).
double mcnemar_exact_p(std::uint64_t only_a, std::uint64_t only_b);

struct Comparison {
    std::size_t a = 0, b = 0;               // indices of the runs compared (a is the baseline)
    std::uint64_t common = 0;               // nonces in both runs
    std::uint64_t a_alone = 0, b_alone = 0; // nonces in one run only (not compared)
    std::uint64_t both = 0, only_a = 0, only_b = 0, neither = 0;
    double mcnemar_p = 1;
    // fuel of b over fuel of a, on the challenges both solved with fuel readings
    std::uint64_t ratios = 0;
    std::optional<double> ratio_median, ratio_geomean;
    std::vector<std::uint64_t> regressions;  // solved by a, not by b
    std::vector<std::uint64_t> improvements; // solved by b, not by a
    FuelVerdict verdict;
};

// Pairs the rows of `a` and `b` by nonce. Both must be runs of the same track and base seed
// (otherwise the same nonce names two different challenges): an error (exit_input) if not.
Result<Comparison> compare_runs(const std::vector<Run>& runs, std::size_t a, std::size_t b);

// The comparison of every pair comparison_pairs() gives, in its order.
Result<std::vector<Comparison>> compare_pairs(const std::vector<Run>& runs);

// Which runs to compare: every run against the first run of the same track and base seed
// (its baseline). Runs that are their own baseline are compared with nothing.
std::vector<std::pair<std::size_t, std::size_t>> comparison_pairs(const std::vector<Run>& runs);

// The comparisons, as kel compare prints them.
std::string format_comparisons(const std::vector<Run>& runs,
                               const std::vector<Comparison>& comparisons, TableFormat format,
                               std::size_t regressions_shown);

struct CompareOptions {
    std::vector<std::string> paths;
    TableFormat format = TableFormat::text;
    std::size_t show = 20; // regressions listed per comparison in text and markdown
};
int run_compare(const CompareOptions& options);

} // namespace kel::host
