/*
 * Compares runs of the same challenges two at a time: which challenges each run solved, and how
 * much fuel each needed where both did. run_compare reads the runs, comparison_pairs matches later
 * runs with an earlier one, and compare_runs pairs the rows by nonce and passes the one-sided
 * counts to mcnemar_exact_p. format_comparisons then renders the results as text, JSON, CSV or
 * markdown. A Comparison refers to its runs by index, so the vector of runs must stay unchanged
 * and in order until formatting is done.
 */
#include <host/commands/compare.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <host/commands/commands.h>
#include <host/io/output.h>

namespace kel::host {

// If both runs were equally good, a challenge solved by just one would fall to either side with
// probability 1/2. The result is twice the binomial tail up to the smaller count. For 1 and 5, n
// is 6 and the tail is (1 + 6) / 64, so p is 0.21875.
double mcnemar_exact_p(std::uint64_t only_a, std::uint64_t only_b) {
    const std::uint64_t n = only_a + only_b;
    // Without one-sided challenges there is no evidence of a difference, so p is 1.
    if (n == 0) return 1;
    const std::uint64_t low = std::min(only_a, only_b);
    // log of C(n, k) / 2^n for k = 0..low, summed in log space (n may be in the millions).
    const double dn = static_cast<double>(n);
    // lgamma(x + 1) is the log of x!, which avoids factorials that overflow a double from 171! on.
    auto log_term = [&](std::uint64_t k) {
        const double dk = static_cast<double>(k);
        return std::lgamma(dn + 1) - std::lgamma(dk + 1) - std::lgamma(dn - dk + 1) -
               dn * std::log(2.0);
    };
    // Binomial coefficients grow up to the middle, and low is at most n / 2, so the last term is
    // the largest. Dividing by it keeps each summand between 0 and 1 with the last exactly 1, so
    // the sum cannot vanish even where 2^-n underflows.
    const double top = log_term(low); // the largest term of the lower tail
    double sum = 0;
    for (std::uint64_t k = 0; k <= low; ++k)
        sum += std::exp(log_term(k) - top);
    // Doubling counts the middle term twice when both counts are equal, hence the cap. For 1 and 1
    // the tail is 3/4, and twice that would be 1.5.
    return std::min(1.0, 2 * std::exp(top + std::log(sum)));
}

namespace {

bool solved(const SummaryRow& row) {
    return row.outcome == Outcome::solved;
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty, because n
// / 2 - 1 would wrap around.
double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

// Run `a` is the baseline: a regression is solved by it and not by `b`, and the fuel ratios are B
// over A. Both indexes must be valid for `runs`.
Result<Comparison> compare_runs(const std::vector<Run>& runs, std::size_t a, std::size_t b) {
    const Run& ra = runs[a];
    const Run& rb = runs[b];
    // A nonce names the same challenge only within one track and base seed, so runs that differ in
    // either are refused.
    if (ra.header.track != rb.header.track || ra.header.base_seed != rb.header.base_seed)
        return fail(exit_input,
                    "{} and {} are runs of different challenges (track {} and {}, base seed {} "
                    "and {}): their nonces cannot be paired",
                    ra.source, rb.source, ra.header.track, rb.header.track, ra.header.base_seed,
                    rb.header.base_seed);
    Comparison c;
    c.a = a;
    c.b = b;
    std::vector<double> log_ratios;
    // Both row lists are sorted by nonce: one merge pass pairs them.
    std::size_t i = 0, j = 0;
    while (i < ra.rows.size() || j < rb.rows.size()) {
        // The test for an exhausted B comes first, so rb.rows[j] is not read past the end. With
        // nonces 1, 2, 4 in A and 2, 3, 4 in B, 1 counts as A alone, 3 as B alone, and 2 and 4 as
        // common.
        if (j == rb.rows.size() || (i < ra.rows.size() && ra.rows[i].nonce < rb.rows[j].nonce)) {
            ++c.a_alone, ++i;
            continue;
        }
        if (i == ra.rows.size() || rb.rows[j].nonce < ra.rows[i].nonce) {
            ++c.b_alone, ++j;
            continue;
        }
        // Neither side is exhausted and neither nonce is smaller, so the two are equal and both
        // indexes advance.
        const SummaryRow& x = ra.rows[i++];
        const SummaryRow& y = rb.rows[j++];
        ++c.common;
        if (solved(x) && solved(y)) {
            ++c.both;
            // Readings can be missing, and a zero has no usable logarithm. Such challenges still
            // count in `both`, so `ratios` can be smaller than `both`.
            if (x.fuel_used && y.fuel_used && *x.fuel_used > 0 && *y.fuel_used > 0)
                log_ratios.push_back(std::log(static_cast<double>(*y.fuel_used)) -
                                     std::log(static_cast<double>(*x.fuel_used)));
        } else if (solved(x)) {
            ++c.only_a;
            // Nonces are added in merge order, so both this list and the improvements stay
            // ascending.
            c.regressions.push_back(x.nonce);
        } else if (solved(y)) {
            ++c.only_b;
            c.improvements.push_back(x.nonce);
        } else {
            ++c.neither;
        }
    }
    c.mcnemar_p = mcnemar_exact_p(c.only_a, c.only_b);
    c.ratios = log_ratios.size();
    // Without ratios neither average is assigned, and median_of is not called on an empty list.
    if (!log_ratios.empty()) {
        double sum = 0;
        for (double l : log_ratios)
            sum += l;
        // Averaging logs treats a doubling and a halving alike: ratios of 2 and 0.5 give 1, where
        // the plain mean would give 1.25.
        c.ratio_geomean = std::exp(sum / static_cast<double>(log_ratios.size()));
        // The median is also taken on logs, so for an even number it is the geometric mean of the
        // middle two: 1 and 4 give 2, not 2.5.
        c.ratio_median = std::exp(median_of(log_ratios));
    }
    // The verdict does not hold back the ratios; they are computed and shown even where fuel is
    // not comparable.
    c.verdict = fuel_comparability(ra, rb);
    return c;
}

// Pairs each run with the first earlier run of the same track and base seed, which makes the first
// run of each set of challenges its baseline. Three matching runs give (0, 1) and (0, 2), but not
// (1, 2). A run without an earlier match starts no pair.
std::vector<std::pair<std::size_t, std::size_t>> comparison_pairs(const std::vector<Run>& runs) {
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t b = 1; b < runs.size(); ++b)
        for (std::size_t a = 0; a < b; ++a)
            if (runs[a].header.track == runs[b].header.track &&
                runs[a].header.base_seed == runs[b].header.base_seed) {
                pairs.emplace_back(a, b);
                break;
            }
    return pairs;
}

namespace {

std::string ratio_text(const std::optional<double>& r) {
    return r ? fmt::format("{:.4f}", *r) : std::string("-");
}

std::string p_text(double p) {
    return fmt::format("{:.6g}", p);
}

// Lists at most `shown` nonces and then the total: 3, 7, 9 with two shown gives "3, 7, ... (3 in
// all)".
std::string nonces_text(const std::vector<std::uint64_t>& nonces, std::size_t shown) {
    if (nonces.empty()) return "none";
    std::string out;
    for (std::size_t i = 0; i < nonces.size() && i < shown; ++i)
        out += fmt::format("{}{}", i > 0 ? ", " : "", nonces[i]);
    if (nonces.size() > shown) out += fmt::format(", ... ({} in all)", nonces.size());
    return out;
}

std::string verdict_text(const FuelVerdict& v) {
    return v.comparable ? "fuel comparable: " + v.reason : "fuel not comparable: " + v.reason;
}

std::string comparison_text(const std::vector<Run>& runs, const Comparison& c, std::size_t shown) {
    const Run& a = runs[c.a];
    const Run& b = runs[c.b];
    std::string out;
    auto line = [&out](std::string_view label, const std::string& value) {
        fmt::format_to(std::back_inserter(out), "{:<18}{}\n", label, value);
    };
    line("A", run_text(a));
    line("B", run_text(b));
    line("track", a.header.track);
    line("base seed", a.header.base_seed);
    // Differing budgets do not prevent the comparison, but the reader is told, since a larger
    // budget can by itself solve more.
    line("fuel budget", a.header.fuel_budget == b.header.fuel_budget
                            ? fmt::format("{}", a.header.fuel_budget)
                            : fmt::format("A {}, B {} (they differ: solved counts are not of one "
                                          "budget)",
                                          a.header.fuel_budget, b.header.fuel_budget));
    line("nonces compared",
         fmt::format("{} (in A only {}, in B only {})", c.common, c.a_alone, c.b_alone));
    // The first column of the 2x2 table is at least 12 wide and leaves two spaces after its
    // longest count, so the second column stays aligned.
    const std::size_t w = std::max<std::size_t>(
        {12, fmt::format("{}", c.both).size() + 2, fmt::format("{}", c.only_b).size() + 2});
    line("", fmt::format("{:<{}}{}", "B solved", w, "B not solved"));
    line("A solved", fmt::format("{:<{}}{}", c.both, w, c.only_a));
    line("A not solved", fmt::format("{:<{}}{}", c.only_b, w, c.neither));
    line("McNemar exact p", fmt::format("{} (only A {}, only B {}, two-sided)", p_text(c.mcnemar_p),
                                        c.only_a, c.only_b));
    line("fuel B/A",
         c.ratios == 0
             ? std::string("no challenge solved by both with fuel readings")
             : fmt::format("median {}, geometric mean {} (over {} solved by both)",
                           ratio_text(c.ratio_median), ratio_text(c.ratio_geomean), c.ratios));
    line("regressions", fmt::format("{} solved by A, not by B: {}", c.regressions.size(),
                                    nonces_text(c.regressions, shown)));
    line("improvements", fmt::format("{} solved by B, not by A: {}", c.improvements.size(),
                                     nonces_text(c.improvements, shown)));
    line("verdict", verdict_text(c.verdict));
    return out;
}

// One row per comparison, for CSV and markdown. The cells must stay in the order of the column
// names, as nothing but position ties them together. Improved nonces are not listed; their number
// is only_b.
Table comparison_table(const std::vector<Run>& runs, const std::vector<Comparison>& comparisons,
                       std::size_t shown) {
    Table t;
    t.columns = {"a",
                 "b",
                 "a_module_sha256",
                 "b_module_sha256",
                 "compared",
                 "both",
                 "only_a",
                 "only_b",
                 "neither",
                 "mcnemar_p",
                 "fuel_ratios",
                 "fuel_ratio_median",
                 "fuel_ratio_geomean",
                 "regressions",
                 "regressed_nonces",
                 "fuel_comparable",
                 "verdict"};
    auto n = [](std::uint64_t v) { return number_cell(fmt::format("{}", v)); };
    for (const Comparison& c : comparisons) {
        const Run& a = runs[c.a];
        const Run& b = runs[c.b];
        // An unknown hash becomes an empty cell, while a missing ratio becomes "-".
        t.rows.push_back(
            {text_cell(a.label), text_cell(b.label), text_cell(a.module.sha256.value_or("")),
             text_cell(b.module.sha256.value_or("")), n(c.common), n(c.both), n(c.only_a),
             n(c.only_b), n(c.neither), number_cell(p_text(c.mcnemar_p)), n(c.ratios),
             number_cell(ratio_text(c.ratio_median)), number_cell(ratio_text(c.ratio_geomean)),
             n(c.regressions.size()), text_cell(nonces_text(c.regressions, shown)),
             number_cell(c.verdict.comparable ? "true" : "false"), text_cell(c.verdict.reason)});
    }
    return t;
}

std::string comparisons_json(const std::vector<Run>& runs,
                             const std::vector<Comparison>& comparisons) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    // These lambdas each write one value, so a call must directly follow its Key or, for
    // run_object, stand where an object is allowed.
    auto run_object = [&w](const Run& r) {
        w.StartObject();
        w.Key("label");
        w.String(r.label.c_str());
        w.Key("source");
        w.String(r.source.c_str());
        w.Key("module_file");
        // Both writer calls return a bool that is not needed here; the casts discard it. A missing
        // name is written as null, so the key is present either way.
        r.module.file ? (void)w.String(r.module.file->c_str()) : (void)w.Null();
        w.Key("module_sha256");
        r.module.sha256 ? (void)w.String(r.module.sha256->c_str()) : (void)w.Null();
        w.Key("track");
        w.String(r.header.track.c_str());
        w.Key("base_seed");
        w.String(r.header.base_seed.c_str());
        w.Key("fuel_budget");
        w.Int64(r.header.fuel_budget);
        w.Key("rows");
        w.Uint64(r.rows.size());
        w.EndObject();
    };
    auto nonces = [&w](const std::vector<std::uint64_t>& list) {
        w.StartArray();
        for (std::uint64_t v : list)
            w.Uint64(v);
        w.EndArray();
    };
    auto optional_number = [&w](const std::optional<double>& v) {
        v ? (void)w.Double(*v) : (void)w.Null();
    };
    w.StartArray();
    for (const Comparison& c : comparisons) {
        w.StartObject();
        w.Key("a");
        // Each element carries both runs in full, repeating a shared baseline, so it can be read
        // without the others.
        run_object(runs[c.a]);
        w.Key("b");
        run_object(runs[c.b]);
        w.Key("compared");
        w.Uint64(c.common);
        w.Key("in_a_only");
        w.Uint64(c.a_alone);
        w.Key("in_b_only");
        w.Uint64(c.b_alone);
        w.Key("both");
        w.Uint64(c.both);
        w.Key("only_a");
        w.Uint64(c.only_a);
        w.Key("only_b");
        w.Uint64(c.only_b);
        w.Key("neither");
        w.Uint64(c.neither);
        w.Key("mcnemar_p");
        w.Double(c.mcnemar_p);
        w.Key("fuel_ratios");
        w.Uint64(c.ratios);
        w.Key("fuel_ratio_median");
        optional_number(c.ratio_median);
        w.Key("fuel_ratio_geomean");
        optional_number(c.ratio_geomean);
        w.Key("regressions");
        // Both nonce lists are written whole; the limit on shown nonces does not apply to JSON.
        nonces(c.regressions);
        w.Key("improvements");
        nonces(c.improvements);
        w.Key("fuel_comparable");
        w.Bool(c.verdict.comparable);
        w.Key("verdict");
        w.String(c.verdict.reason.c_str());
        w.EndObject();
    }
    w.EndArray();
    return std::string(buffer.GetString(), buffer.GetSize()) + '\n';
}

} // namespace

std::string format_comparisons(const std::vector<Run>& runs,
                               const std::vector<Comparison>& comparisons, TableFormat format,
                               std::size_t regressions_shown) {
    switch (format) {
    case TableFormat::json:
        return comparisons_json(runs, comparisons);
    case TableFormat::csv:
        // SIZE_MAX lifts the limit on listed nonces, so CSV holds them all, while markdown and
        // text are cut at regressions_shown.
        return format_table(comparison_table(runs, comparisons, SIZE_MAX), format);
    case TableFormat::markdown:
        return format_table(comparison_table(runs, comparisons, regressions_shown), format);
    case TableFormat::text:
        break;
    }
    std::string out;
    // An empty line separates the comparisons, with none before the first.
    for (std::size_t i = 0; i < comparisons.size(); ++i)
        out += (i > 0 ? "\n" : "") + comparison_text(runs, comparisons[i], regressions_shown);
    return out;
}

Result<std::vector<Comparison>> compare_pairs(const std::vector<Run>& runs) {
    std::vector<Comparison> comparisons;
    for (auto [a, b] : comparison_pairs(runs)) {
        // The pairs already agree in track and base seed, so the refusal in compare_runs matters
        // only to callers that choose their own pairs.
        Result<Comparison> c = compare_runs(runs, a, b);
        if (!c) return tl::unexpected(std::move(c.error()));
        comparisons.push_back(std::move(*c));
    }
    return comparisons;
}

int run_compare(const CompareOptions& options) {
    Result<std::vector<Run>> runs = read_runs(options.paths);
    if (!runs) return complain_of(runs.error());
    for (const Run& run : *runs)
        for (const std::string& warning : run.warnings)
            complain("warning: {}", warning);
    // Counts runs and not paths: a single file with the records of two modules can be enough. The
    // message names the first path, so there must be at least one.
    if (runs->size() < 2) {
        complain("compare needs two runs or more: {} holds one module's records",
                 options.paths.front());
        return exit_usage;
    }
    Result<std::vector<Comparison>> comparisons = compare_pairs(*runs);
    if (!comparisons) return complain_of(comparisons.error());
    // Two or more runs may still share no challenges. The message names just the first two as an
    // example, and both exist because of the check above.
    if (comparisons->empty()) {
        complain("no two runs of the same challenges (track and base seed): {} and {} are runs "
                 "of {} and {}",
                 runs->at(0).source, runs->at(1).source, runs->at(0).header.track,
                 runs->at(1).header.track);
        return exit_input;
    }
    print_out(format_comparisons(*runs, *comparisons, options.format, options.show));
    flush_out();
    return 0;
}

} // namespace kel::host
