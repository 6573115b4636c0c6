/*
 * Turns recorded runs into one self-contained HTML page. run_report reads the runs, pairs them,
 * optionally verifies them in a child process, and only then builds and writes the page.
 * report_data serialises everything through one JSON writer shared by its helpers; those for
 * objects and charts each add exactly one value, into an array or after a key their caller wrote.
 * report_page wraps that JSON, the chart library and a script that builds the tables and charts in
 * the browser. Runs are referred to by index throughout, so their order must not change between
 * comparison and page.
 */
#include <host/commands/report_page.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <host/commands/commands.h>
#include <host/commands/summary_table.h>
#include <host/io/output.h>

// The chart library (uPlot, from vendor/chart/package-lock.json), embedded at build time.
extern "C" const char kel_chart_script[];
// Both symbols must end in a zero byte, since report_page appends them as C strings.
extern "C" const char kel_chart_style[];

namespace kel::host {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// The length is passed along, so a zero byte inside the value does not cut it short.
void key_string(Writer& w, const char* key, const std::string& value) {
    w.Key(key);
    w.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
}

// An absent value still writes its key, with null, so the page can test the field without asking
// whether it exists.
void optional_string(Writer& w, const char* key, const std::optional<std::string>& value) {
    w.Key(key);
    value ? (void)w.String(value->c_str()) : (void)w.Null();
}

// `points` values from lo to hi, evenly spaced on a log scale (lo > 0).
std::vector<double> log_grid(double lo, double hi, std::size_t points) {
    std::vector<double> grid;
    // Without a proper range there is nothing to space out, and one value stands for the grid: lo
    // itself when it is positive, else 1. Written as negations, the tests also catch NaN.
    if (!(lo > 0) || !(hi > lo)) return {lo > 0 ? lo : 1};
    const double a = std::log(lo), b = std::log(hi);
    // The steps are equal in the logarithm, so neighbours differ by a constant factor: 100 to
    // 10000 in 3 points gives 100, 1000, 10000. `points` must be at least 2, because points - 1 is
    // the divisor.
    for (std::size_t i = 0; i < points; ++i)
        grid.push_back(
            std::exp(a + (b - a) * static_cast<double>(i) / static_cast<double>(points - 1)));
    return grid;
}

// JSON has no NaN or infinity, and the writer refuses them by default, which would leave a hole in
// the array. They become null instead, which the charts treat as a missing point; scatter and
// transition use NAN on purpose for this.
void number_array(Writer& w, const std::vector<double>& values) {
    w.StartArray();
    for (double v : values)
        std::isfinite(v) ? (void)w.Double(v) : (void)w.Null();
    w.EndArray();
}

// One run's table entries.
void run_summary(Writer& w, const Run& run) {
    // The table's figures come from one tally of the rows; the fuel lists can be shorter than the
    // rows, or empty, when calls have no reading.
    auto [counts, fuel, solved_fuel, seconds] = tally_rows(run.rows);
    w.StartObject();
    key_string(w, "label", run.label);
    key_string(w, "source", run.source);
    optional_string(w, "module_file", run.module.file);
    optional_string(w, "module_sha256", run.module.sha256);
    key_string(w, "track", run.header.track);
    key_string(w, "base_seed", run.header.base_seed);
    w.Key("fuel_budget");
    w.Int64(run.header.fuel_budget);
    w.Key("challenges");
    w.Uint64(run.rows.size());
    w.Key("first_nonce");
    // These are the lowest and highest nonce only while the rows are in ascending nonce order,
    // which scatter relies on too.
    run.rows.empty() ? (void)w.Null() : (void)w.Uint64(run.rows.front().nonce);
    w.Key("last_nonce");
    run.rows.empty() ? (void)w.Null() : (void)w.Uint64(run.rows.back().nonce);
    w.Key("outcomes");
    w.StartObject();
    // The page makes one summary row for each key written here, in this order, and takes the key
    // list from the first run. Every run must therefore write the same set, zeros included.
    for (Outcome o : {Outcome::solved, Outcome::unknown, Outcome::out_of_fuel, Outcome::error,
                      Outcome::crashed, Outcome::timeout, Outcome::memory_limit}) {
        w.Key(outcome_name(o));
        w.Uint64(counts[o]);
    }
    w.EndObject();
    // The rank is in thousandths: 500 is the median, 950 the 95th percentile, 1000 the maximum. An
    // empty list gives null, as it has no element to pick.
    auto percentile = [&w](const char* key, const std::vector<std::int64_t>& v, unsigned p) {
        w.Key(key);
        v.empty() ? (void)w.Null() : (void)w.Int64(nearest_rank(v, p));
    };
    percentile("fuel_median", fuel, 500);
    percentile("fuel_p95", fuel, 950);
    percentile("fuel_max", fuel, 1000);
    percentile("solved_fuel_median", solved_fuel, 500);
    w.Key("call_seconds");
    w.Double(seconds);
    w.Key("warnings");
    w.StartArray();
    for (const std::string& warning : run.warnings)
        w.String(warning.c_str());
    w.EndArray();
    w.EndObject();
}

// Cactus curves: for every grid value x, the challenges each run solved within x.
template <typename Measure>
void cactus(Writer& w, const std::vector<Run>& runs, Measure measure) {
    // One list per run, kept even when it stays empty, so that curve r always belongs to run r.
    // The bounds lo and hi span all runs, because the curves share one x axis.
    std::vector<std::vector<double>> solved(runs.size());
    double lo = INFINITY, hi = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        for (const SummaryRow& row : runs[r].rows) {
            if (row.outcome != Outcome::solved) continue;
            std::optional<double> v = measure(row);
            // The axis is logarithmic, so zero has no place on it. Such a solve is left out of the
            // curve altogether, and the curve's end can lie below the run's solved count.
            if (!v || !(*v > 0)) continue;
            solved[r].push_back(*v);
            lo = std::min(lo, *v);
            hi = std::max(hi, *v);
        }
        // upper_bound in the counting step below needs ascending values.
        std::sort(solved[r].begin(), solved[r].end());
    }
    w.StartObject();
    // hi is still 0 when no run had a usable reading. The grid is then empty, each run gets an
    // empty curve, and the page skips the chart.
    std::vector<double> grid =
        hi > 0 ? log_grid(lo, hi, report_grid_points) : std::vector<double>{};
    w.Key("x");
    number_array(w, grid);
    w.Key("y");
    w.StartArray();
    for (const std::vector<double>& s : solved) {
        std::vector<double> y;
        // The count of sorted values up to x is the height of the curve: for 10, 100 and 1000 it
        // is 2 at x = 100. The factor just above 1 absorbs the rounding of exp(log(hi)), which may
        // land slightly below hi and would lose the run's largest value at the last grid point.
        for (double x : grid)
            y.push_back(static_cast<double>(std::upper_bound(s.begin(), s.end(), x * (1 + 1e-12)) -
                                            s.begin()));
        number_array(w, y);
    }
    w.EndArray();
    w.EndObject();
}

// The fuel of every call with a reading, in log-spaced bins shared by the runs.
void fuel_histogram(Writer& w, const std::vector<Run>& runs) {
    constexpr std::size_t bins = 60;
    // The range is found over all runs first, since bins can be compared between runs only if
    // their edges are the same.
    double lo = INFINITY, hi = 0;
    for (const Run& run : runs)
        for (const SummaryRow& row : run.rows)
            if (row.fuel_used && *row.fuel_used > 0) {
                lo = std::min(lo, static_cast<double>(*row.fuel_used));
                hi = std::max(hi, static_cast<double>(*row.fuel_used));
            }
    w.StartObject();
    std::vector<double> centres;
    std::vector<std::vector<double>> counts(runs.size(), std::vector<double>(bins, 0));
    if (hi > 0) {
        // Raising the top edge by a tiny factor keeps b above a even when all readings are equal,
        // so the division by b - a below is never by zero. It also puts the largest reading inside
        // the last bin and not on its far edge.
        const double a = std::log(lo), b = std::log(hi * (1 + 1e-9));
        // The middle of a bin is taken in the logarithm, so each centre is the geometric mean of
        // the bin's edges.
        for (std::size_t i = 0; i < bins; ++i)
            centres.push_back(std::exp(a + (b - a) * (static_cast<double>(i) + 0.5) / bins));
        for (std::size_t r = 0; r < runs.size(); ++r)
            for (const SummaryRow& row : runs[r].rows)
                if (row.fuel_used && *row.fuel_used > 0) {
                    // t is the reading's position between the edges, from 0 to 1. With readings
                    // from 100 to 10000, a reading of 3000 has t of about 0.739, and 0.739 * 60
                    // puts it in bin 44. The min() keeps a t rounded up to 1 within the array.
                    double t = (std::log(static_cast<double>(*row.fuel_used)) - a) / (b - a);
                    counts[r][std::min<std::size_t>(bins - 1,
                                                    static_cast<std::size_t>(t * bins))] += 1;
                }
    }
    w.Key("x");
    number_array(w, centres);
    w.Key("y");
    w.StartArray();
    // Without readings there are no centres, so the counts are written empty as well; x and every
    // y must have the same length.
    for (const std::vector<double>& c : counts)
        number_array(w, hi > 0 ? c : std::vector<double>{});
    w.EndArray();
    w.EndObject();
}

// Per-nonce fuel of runs a and b: every discordant pair (up to the sample's size) and an even
// sample of the rest; a challenge a run did not solve sits at the border.
void scatter(Writer& w, const Run& a, const Run& b) {
    struct Pair {
        double x, y;
        int kind; // 0 both solved, 1 only a, 2 only b, 3 neither
    };
    std::vector<Pair> pairs;
    // Starting at 1 keeps the border positive, as a log axis needs, even when no common challenge
    // has a reading.
    double top = 1;
    std::size_t i = 0, j = 0;
    std::vector<std::pair<const SummaryRow*, const SummaryRow*>> common;
    // A merge of two lists in ascending nonce order: the smaller nonce is skipped, equal nonces
    // form a pair. Nonces 1, 2, 4 against 2, 3, 4 pair up 2 and 4. Rows out of order would
    // silently lose pairs.
    while (i < a.rows.size() && j < b.rows.size()) {
        if (a.rows[i].nonce < b.rows[j].nonce)
            ++i;
        else if (b.rows[j].nonce < a.rows[i].nonce)
            ++j;
        else
            common.emplace_back(&a.rows[i++], &b.rows[j++]);
    }
    // Readings of unsolved calls count here too, so the border, at twice the largest, lies clear
    // of every real point.
    for (auto [x, y] : common) {
        if (x->fuel_used) top = std::max(top, static_cast<double>(*x->fuel_used));
        if (y->fuel_used) top = std::max(top, static_cast<double>(*y->fuel_used));
    }
    const double border = top * 2;
    // A solved challenge without a positive reading goes to the border as well. Its kind is worked
    // out from the outcome alone, so it is still drawn as solved.
    auto value = [border](const SummaryRow* r) {
        return r->outcome == Outcome::solved && r->fuel_used && *r->fuel_used > 0
                   ? static_cast<double>(*r->fuel_used)
                   : border;
    };
    // Indices into `common` are kept, not rows, so each group stays in nonce order and the even
    // steps below sample the whole nonce range.
    std::vector<std::size_t> concordant, discordant;
    for (std::size_t k = 0; k < common.size(); ++k) {
        bool sa = common[k].first->outcome == Outcome::solved;
        bool sb = common[k].second->outcome == Outcome::solved;
        (sa != sb ? discordant : concordant).push_back(k);
    }
    auto take = [&](const std::vector<std::size_t>& from, std::size_t most) {
        // The step is the group's size over `most`, rounded up, so no more than `most` pairs are
        // taken: 2500 pairs with room for 1000 give a step of 3 and 834 pairs. `most` must not be
        // 0.
        const std::size_t step = std::max<std::size_t>(1, (from.size() + most - 1) / most);
        for (std::size_t k = 0; k < from.size(); k += step) {
            auto [x, y] = common[from[k]];
            bool sa = x->outcome == Outcome::solved, sb = y->outcome == Outcome::solved;
            pairs.push_back({value(x), value(y), sa && sb ? 0 : sa ? 1 : sb ? 2 : 3});
        }
    };
    // Discordant pairs are the ones of interest, and usually few, so they are served first, with
    // up to half of the points.
    take(discordant, report_scatter_points / 2);
    // What the discordant pairs leave unused goes to the rest: with 1000 points and 100 discordant
    // pairs, 900 are left here.
    take(concordant,
         report_scatter_points - std::min(discordant.size(), report_scatter_points / 2));
    // uPlot expects x values in ascending order.
    std::sort(pairs.begin(), pairs.end(), [](const Pair& p, const Pair& q) { return p.x < q.x; });
    w.StartObject();
    w.Key("border");
    w.Double(border);
    w.Key("sampled");
    w.Uint64(pairs.size());
    w.Key("of");
    w.Uint64(common.size());
    std::vector<double> xs;
    // Each kind is a series of its own, to get its own colour and legend entry, but all share one
    // x array. A point has its y in the series of its kind and NAN in the other three, so a pair
    // that only a solved reads null, y, null, null.
    std::vector<std::vector<double>> ys(4);
    for (const Pair& p : pairs) {
        xs.push_back(p.x);
        for (int k = 0; k < 4; ++k)
            ys[k].push_back(k == p.kind ? p.y : NAN);
    }
    // The page passes this array a second time as y values, which draws the B = A line.
    w.Key("x");
    number_array(w, xs);
    w.Key("y");
    w.StartArray();
    for (const std::vector<double>& y : ys)
        number_array(w, y);
    w.EndArray();
    w.EndObject();
}

// "num_variables=N,clauses_to_variables_permille=P" -> (N, P).
std::optional<std::pair<std::uint64_t, std::uint64_t>> track_numbers(const std::string& track) {
    std::uint64_t n = 0, p = 0;
    bool has_n = false, has_p = false;
    std::size_t start = 0;
    // The parts between commas are taken in any order and unknown keys are passed over. The loop
    // ends because the last part, which runs to the end of the text, sets start to size() + 1.
    while (start <= track.size()) {
        std::size_t end = track.find(',', start);
        if (end == std::string::npos) end = track.size();
        std::string_view part(track.data() + start, end - start);
        std::size_t eq = part.find('=');
        if (eq != std::string_view::npos) {
            std::string_view key = part.substr(0, eq), v = part.substr(eq + 1);
            std::uint64_t* into = key == "num_variables"                   ? &n
                                  : key == "clauses_to_variables_permille" ? &p
                                                                           : nullptr;
            // A flag is set only when a number was read, which tells a real 0 from a missing or
            // unreadable value. "num_variables=100,clauses_to_variables_permille=4200" gives (100,
            // 4200).
            if (into && std::from_chars(v.data(), v.data() + v.size(), *into).ec == std::errc())
                (into == &n ? has_n : has_p) = true;
        }
        start = end + 1;
    }
    // One number without the other cannot be placed on the chart.
    if (!has_n || !has_p) return std::nullopt;
    return std::pair{n, p};
}

// The solved fraction against clauses per variable, one curve per module and size, with the
// 95 % Wilson interval; null when the runs hold fewer than two ratios.
void transition(Writer& w, const std::vector<Run>& runs) {
    std::set<std::uint64_t> ratios;
    // (module label, variables) -> ratio -> (solved, challenges)
    std::map<std::pair<std::string, std::uint64_t>,
             std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>>>
        curves;
    for (const Run& run : runs) {
        auto np = track_numbers(run.header.track);
        if (!np) continue;
        ratios.insert(np->second);
        // Runs of the same module file, size and ratio are pooled into one cell: 40 of 100 and 50
        // of 100 solved become 90 of 200. The file's name is the key, not its hash, and modules
        // without a name share one label.
        auto& cell = curves[{run.module.file.value_or("(unnamed)"), np->first}][np->second];
        for (const SummaryRow& row : run.rows) {
            cell.second += 1;
            cell.first += row.outcome == Outcome::solved;
        }
    }
    // A single ratio would be a point and not a curve. The caller has already written the key, so
    // a null must follow it.
    if (ratios.size() < 2) {
        w.Null();
        return;
    }
    w.StartObject();
    std::vector<double> xs;
    // The set iterates in ascending order, so x is sorted as the chart needs; 4200 permille
    // becomes 4.2 clauses per variable.
    for (std::uint64_t r : ratios)
        xs.push_back(static_cast<double>(r) / 1000);
    w.Key("x");
    number_array(w, xs);
    w.Key("series");
    w.StartArray();
    for (const auto& [key, cells] : curves) {
        std::vector<double> y, lo, hi;
        // Each curve walks the full list of ratios, not just its own, to stay aligned with x. A
        // ratio it has no challenges for becomes a gap, which also avoids dividing by zero.
        for (std::uint64_t r : ratios) {
            auto it = cells.find(r);
            if (it == cells.end() || it->second.second == 0) {
                y.push_back(NAN), lo.push_back(NAN), hi.push_back(NAN);
                continue;
            }
            const double n = static_cast<double>(it->second.second);
            const double p = static_cast<double>(it->second.first) / n;
            // z is the normal quantile for 95 % two-sided. Unlike the plain p ± z·sqrt(p(1-p)/n),
            // the Wilson interval keeps a width at p = 0 and p = 1: with 10 of 10 solved the
            // centre is about 0.861 and half about 0.139, so the band runs from about 0.72 to 1.
            const double z = 1.959963984540054, z2 = z * z;
            const double centre = (p + z2 / (2 * n)) / (1 + z2 / n);
            const double half = z / (1 + z2 / n) * std::sqrt(p * (1 - p) / n + z2 / (4 * n * n));
            // The clamps stop rounding from pushing a bound outside 0 to 1, the fixed range of the
            // chart's y axis.
            y.push_back(p), lo.push_back(std::max(0.0, centre - half)),
                hi.push_back(std::min(1.0, centre + half));
        }
        w.StartObject();
        key_string(w, "label", fmt::format("{}, {} variables", key.first, key.second));
        w.Key("y");
        number_array(w, y);
        w.Key("lo");
        number_array(w, lo);
        w.Key("hi");
        number_array(w, hi);
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
}

// `runs` must be the vector the comparison was made from: c.a and c.b are indices into it, and the
// page uses the same numbers to look up the labels.
void comparison_object(Writer& w, const std::vector<Run>& runs, const Comparison& c) {
    w.StartObject();
    w.Key("a");
    w.Uint64(c.a);
    w.Key("b");
    w.Uint64(c.b);
    // The first entry names std::pair so that the list's type can be deduced; the braces after it
    // convert to that type.
    for (auto [key, value] : {std::pair{"compared", c.common},
                              {"both", c.both},
                              {"only_a", c.only_a},
                              {"only_b", c.only_b},
                              {"neither", c.neither},
                              {"fuel_ratios", c.ratios},
                              {"regression_count", c.regressions.size()}}) {
        w.Key(key);
        w.Uint64(value);
    }
    w.Key("mcnemar_p");
    w.Double(c.mcnemar_p);
    w.Key("fuel_ratio_median");
    c.ratio_median ? (void)w.Double(*c.ratio_median) : (void)w.Null();
    w.Key("fuel_ratio_geomean");
    c.ratio_geomean ? (void)w.Double(*c.ratio_geomean) : (void)w.Null();
    w.Key("regressions");
    w.StartArray();
    // At most 50 nonces are listed. regression_count holds the full number, and the page adds an
    // ellipsis when it is larger than the list.
    for (std::size_t k = 0; k < c.regressions.size() && k < 50; ++k)
        w.Uint64(c.regressions[k]);
    w.EndArray();
    w.Key("fuel_comparable");
    w.Bool(c.verdict.comparable);
    key_string(w, "verdict", c.verdict.reason);
    w.Key("scatter");
    scatter(w, runs[c.a], runs[c.b]);
    w.EndObject();
}

} // namespace

// The key names and the order of the arrays are a contract with page_script, which reads them by
// name and matches entry i of each y array in the cactus and histogram charts to run i. A null
// `verify_text` means no verification was asked for: `verify` becomes null, the page leaves the
// section out, and `verify_status` is not used.
std::string report_data(const std::vector<Run>& runs, const std::vector<Comparison>& comparisons,
                        const std::string& title, const std::string* verify_text,
                        int verify_status) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    key_string(w, "title", title);
    w.Key("runs");
    w.StartArray();
    for (const Run& run : runs)
        run_summary(w, run);
    w.EndArray();
    w.Key("comparisons");
    w.StartArray();
    for (const Comparison& c : comparisons)
        comparison_object(w, runs, c);
    w.EndArray();
    w.Key("cactus_fuel");
    // Each cactus chart differs only in what it measures; an empty result drops the row from that
    // chart alone, so a run without fuel readings can still have a curve in seconds.
    cactus(w, runs, [](const SummaryRow& r) -> std::optional<double> {
        return r.fuel_used ? std::optional<double>(static_cast<double>(*r.fuel_used))
                           : std::nullopt;
    });
    w.Key("cactus_seconds");
    cactus(w, runs, [](const SummaryRow& r) -> std::optional<double> { return r.seconds; });
    w.Key("fuel_histogram");
    fuel_histogram(w, runs);
    w.Key("transition");
    transition(w, runs);
    w.Key("verify");
    if (verify_text) {
        w.StartObject();
        w.Key("status");
        w.Int(verify_status);
        key_string(w, "table", *verify_text);
        w.EndObject();
    } else {
        w.Null();
    }
    w.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

namespace {

// Text safe inside an HTML element: <, > and & escaped.
std::string html_text(const std::string& text) {
    // Quotes pass through unchanged, so the result fits element content, such as the title and
    // heading, but not an attribute value.
    std::string out;
    for (char c : text) {
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else
            out += c;
    }
    return out;
}

// JSON inside <script>: "</" would end the element, so every '<' is written as \u003c.
std::string script_json(const std::string& json) {
    std::string out;
    out.reserve(json.size());
    for (char c : json)
        if (c == '<')
            out += "\\u003c";
        else
            out += c;
    return out;
}

// Follows the chart library's style in the same element, so at equal specificity these rules win.
const char* const page_style = R"(
body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#222}
h1{font-size:1.5em}h2{font-size:1.2em;margin-top:1.6em}
table{border-collapse:collapse;margin:.5em 0}
th,td{border:1px solid #ccc;padding:3px 8px;text-align:right;white-space:nowrap}
th{background:#f3f3f3;cursor:pointer;user-select:none}
td:first-child,th:first-child{text-align:left}
th.sorted-asc::after{content:" \25B2"}th.sorted-desc::after{content:" \25BC"}
.charts{display:flex;flex-wrap:wrap;gap:1.5em}.chart{min-width:560px}
.note{color:#555;font-size:.9em;max-width:60em}
pre{background:#f7f7f7;padding:.6em;overflow-x:auto}
input{margin:.3em 0;padding:3px}
)";

// Runs as soon as the browser parses it: page() reads the JSON, fills the main element and finally
// sets data-ready on the body, which marks that all tables and charts are in place. It needs at
// least one run, since the summary takes its outcome rows from D.runs[0]. Table cells are added as
// text nodes, so labels and paths are not read as markup. The script must not contain a closing
// script tag, which would end its element early, nor the sequence that ends this raw string.
const char* const page_script = R"JS(
"use strict";
const D = JSON.parse(document.getElementById("kel-data").textContent);
const palette = ["#1f77b4","#d62728","#2ca02c","#9467bd","#ff7f0e","#17becf","#8c564b","#e377c2"];
const colour = i => palette[i % palette.length];
const el = (tag, attrs, ...kids) => {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  for (const k of kids) e.append(k);
  return e;
};
const fmt = v => v === null || v === undefined ? "-" :
  typeof v === "number" && !Number.isInteger(v) ? v.toPrecision(4) : String(v);

// A table whose header cells sort its rows (numbers as numbers) and whose filter box keeps
// the rows that contain its text.
function sortableTable(id, header, rows) {
  const table = el("table", {id});
  const head = el("tr");
  header.forEach(h => head.append(el("th", {}, h)));
  table.append(el("thead", {}, head));
  const body = el("tbody");
  rows.forEach(r => body.append(el("tr", {}, ...r.map(c => el("td", {}, fmt(c))))));
  table.append(body);
  head.querySelectorAll("th").forEach((th, col) => th.addEventListener("click", () => {
    const asc = !th.classList.contains("sorted-asc");
    head.querySelectorAll("th").forEach(t => t.classList.remove("sorted-asc", "sorted-desc"));
    th.classList.add(asc ? "sorted-asc" : "sorted-desc");
    const key = tr => {
      const t = tr.children[col].textContent, n = Number(t);
      return t !== "-" && t !== "" && !Number.isNaN(n) ? n : t;
    };
    const sorted = [...body.children].sort((x, y) => {
      const a = key(x), b = key(y);
      const c = typeof a === typeof b ? (a < b ? -1 : a > b ? 1 : 0) : (typeof a === "number" ? -1 : 1);
      return asc ? c : -c;
    });
    sorted.forEach(tr => body.append(tr));
  }));
  const filter = el("input", {type: "search", placeholder: "filter rows", id: id + "-filter"});
  filter.addEventListener("input", () => {
    const q = filter.value.toLowerCase();
    for (const tr of body.children) tr.hidden = q !== "" && !tr.textContent.toLowerCase().includes(q);
  });
  return el("div", {}, filter, table);
}

const moduleName = r => `${r.label} — ${r.module_file || "unnamed module"} ${r.module_sha256 ? r.module_sha256.slice(0, 12) : ""}`;

function summary() {
  const measures = [
    ["module file", r => r.module_file], ["module sha256", r => r.module_sha256 ? r.module_sha256.slice(0, 16) : null],
    ["track", r => r.track.replace("num_variables=", "n=").replace("clauses_to_variables_permille=", "p=")], ["fuel budget", r => r.fuel_budget], ["challenges", r => r.challenges],
    ["first nonce", r => r.first_nonce], ["last nonce", r => r.last_nonce],
    ...Object.keys(D.runs[0].outcomes).map(o => [o.replace(/_/g, " "), r => r.outcomes[o]]),
    ["solved share", r => r.challenges ? r.outcomes.solved / r.challenges : null],
    ["fuel median", r => r.fuel_median], ["fuel p95", r => r.fuel_p95], ["fuel max", r => r.fuel_max],
    ["solved fuel median", r => r.solved_fuel_median], ["call seconds", r => r.call_seconds],
  ];
  return sortableTable("summary", ["measure", ...D.runs.map(r => r.label)],
    measures.map(([name, f]) => [name, ...D.runs.map(f)]));
}

function comparisons() {
  if (D.comparisons.length === 0) return el("p", {class: "note"}, "One run: nothing to compare.");
  const rows = D.comparisons.map(c => [D.runs[c.a].label, D.runs[c.b].label, c.compared, c.both,
    c.only_a, c.only_b, c.neither, c.mcnemar_p, c.fuel_ratio_median, c.fuel_ratio_geomean,
    c.regression_count, c.regressions.join(" ") + (c.regression_count > c.regressions.length ? " …" : ""),
    (c.fuel_comparable ? "fuel comparable: " : "fuel not comparable: ") + c.verdict]);
  return sortableTable("comparisons", ["A", "B", "compared", "both solved", "only A", "only B",
    "neither", "McNemar p", "fuel B/A median", "fuel B/A geo. mean", "regressions",
    "regressed nonces", "verdict"], rows);
}

function chart(title, target, opts, data) {
  const box = el("div", {class: "chart"});
  target.append(box);
  return new uPlot(Object.assign({title, width: 560, height: 340}, opts), data, box);
}

const logAxis = (label) => ({label, scale: undefined});

function drawCharts(target) {
  const names = D.runs.map(r => `${r.label} (${r.module_file || "?"})`);
  const lines = names.map((n, i) => ({label: n, stroke: colour(i), width: 2}));
  for (const [key, what] of [["cactus_fuel", "fuel"], ["cactus_seconds", "call seconds"]]) {
    const c = D[key];
    // A run without a reading above 0 (an unmetered module's fuel) has no line here.
    const drawn = c.y.map(y => y.some(v => v > 0));
    if (c.x.length === 0 || !drawn.includes(true)) continue;
    chart(`Challenges solved within a ${what} budget`, target, {
      scales: {x: {time: false, distr: 3}},
      axes: [{label: what + " (log)"}, {label: "challenges solved"}],
      series: [{label: what}, ...lines.filter((_, i) => drawn[i])],
    }, [c.x, ...c.y.filter((_, i) => drawn[i])]);
  }
  const h = D.fuel_histogram;
  if (h.x.length > 0)
    chart("Fuel used per call (all outcomes)", target, {
      scales: {x: {time: false, distr: 3}},
      axes: [{label: "fuel used (log)"}, {label: "calls"}],
      series: [{label: "fuel"}, ...names.map((n, i) => ({label: n, stroke: colour(i), width: 2,
        paths: uPlot.paths.stepped({align: 0})}))],
    }, [h.x, ...h.y]);
  for (const c of D.comparisons) {
    const s = c.scatter;
    if (s.x.length === 0) continue;
    const kinds = ["both solved", "only A solved", "only B solved", "neither solved"];
    const dot = i => ({label: kinds[i], stroke: colour(i), fill: colour(i), paths: () => null,
      points: {show: true, size: 4, stroke: colour(i), fill: colour(i)}});
    chart(`Fuel per challenge: ${names[c.b]} against ${names[c.a]}`, target, {
      scales: {x: {time: false, distr: 3}, y: {distr: 3}},
      axes: [{label: `A: ${names[c.a]} (log; unsolved at the border)`},
             {label: `B: ${names[c.b]}`, size: 90}],
      series: [{label: "A fuel"}, ...[0, 1, 2, 3].map(dot), {label: "B = A", stroke: "#888", dash: [4, 4], points: {show: false}}],
    }, [s.x, ...s.y, s.x]);
  }
  const t = D.transition;
  if (t) {
    const series = [{label: "clauses per variable"}], data = [t.x], bands = [];
    t.series.forEach((s, i) => {
      const base = data.length;
      series.push({label: "solved: " + s.label, stroke: colour(i), width: 2});
      series.push({label: "95 % high", stroke: colour(i), width: 0, points: {show: false}});
      series.push({label: "95 % low", stroke: colour(i), width: 0, points: {show: false}});
      data.push(s.y, s.hi, s.lo);
      bands.push({series: [base + 1, base + 2], fill: colour(i) + "33"});
    });
    chart("Solved fraction against clauses per variable (95 % Wilson bands)", target, {
      scales: {x: {time: false}, y: {range: [0, 1]}},
      axes: [{label: "clauses per variable"}, {label: "solved fraction"}], series, bands,
    }, data);
  }
}

function provenance() {
  return sortableTable("provenance", ["run", "source", "module file", "module sha256", "track",
    "base seed", "fuel budget", "warnings"], D.runs.map(r => [r.label, r.source, r.module_file,
    r.module_sha256, r.track, r.base_seed, r.fuel_budget, r.warnings.join("; ") || "none"]));
}

function page() {
  const main = document.getElementById("main");
  main.append(el("h2", {}, "Summary: one column per run and module"), summary());
  main.append(el("h2", {}, "Comparisons: each run against the first run of its track"), comparisons());
  const charts = el("div", {class: "charts", id: "charts"});
  main.append(el("h2", {}, "Charts"), charts);
  drawCharts(charts);
  main.append(el("h2", {}, "Provenance"), provenance());
  if (D.verify) main.append(el("h2", {}, `Verification (kel verify, exit status ${D.verify.status})`),
    el("pre", {id: "verify"}, D.verify.table));
  document.body.dataset.ready = "1";
}
page();
)JS";

} // namespace

// `title` is plain text and is escaped here, in both places it appears; `data_json` is expected to
// be the output of report_data. Styles and scripts are all inline, so the policy in the head has
// to allow inline ones, and a resource loaded from elsewhere would be blocked.
std::string report_page(const std::string& title, const std::string& data_json) {
    std::string out;
    out.reserve(data_json.size() + 128 * 1024);
    out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
    // Nothing but what the page holds may load: no request leaves it.
    out += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
           "script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:\">\n";
    out += "<title>" + html_text(title) + "</title>\n<style>";
    out += kel_chart_style;
    out += page_style;
    out += "</style>\n</head><body>\n<h1>" + html_text(title) + "</h1>\n";
    out += "<p class=\"note\">Written by kel report. Charts: uPlot (MIT), inlined.</p>\n";
    // The main element and the data must come before the scripts, which look them up while the
    // page is still being parsed. The type makes the browser keep the JSON as text and not run it.
    out += "<div id=\"main\"></div>\n<script id=\"kel-data\" type=\"application/json\">";
    out += script_json(data_json);
    out += "</script>\n<script>";
    // The library goes in ahead of page_script, which calls uPlot straight away.
    out += kel_chart_script;
    out += "</script>\n<script>";
    out += page_script;
    out += "</script>\n</body></html>\n";
    return out;
}

namespace {

tl::unexpected<Error> cannot_verify() {
    return fail(exit_host_failure, "cannot run kel verify: {}", std::strerror(errno));
}

// kel verify of `paths`, run as a child of this same program: its table and exit status.
Result<std::pair<std::string, int>> verify_table(const std::vector<std::string>& paths) {
    int pipe_fds[2];
    // Close-on-exec keeps both original descriptors out of the verifier; only the copy made by
    // dup2 below, which does not carry the flag, lives on as its standard output. Standard error
    // is not redirected and stays that of this process.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return cannot_verify();
    pid_t pid = fork();
    if (pid < 0) return cannot_verify();
    if (pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        // argv only points into the strings of `args`, so `args` must be complete before the
        // pointers are taken and stay alive until execv. The list has to end with a null pointer.
        std::vector<std::string> args = {"kel", "verify"};
        args.insert(args.end(), paths.begin(), paths.end());
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // On Linux this link names the running executable, so the verifier is the same build
        // whatever the working directory or PATH.
        execv("/proc/self/exe", argv.data());
        // Reached only when execv fails. _exit leaves without flushing the output buffers copied
        // from the parent, which would otherwise be written twice; 127 is the shell's status for a
        // command that could not be run.
        _exit(127);
    }
    // The parent has to drop its write end, or read() would never report the end of the output.
    close(pipe_fds[1]);
    std::string text;
    char buffer[65536];
    // The output is drained before waitpid. Waiting first could hang for good: a child with more
    // output than the pipe holds blocks until someone reads it.
    for (;;) {
        ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipe_fds[0]);
    int status = 0;
    // A signal can interrupt the wait, which is then simply repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal is given a nonzero status in the shell's manner, for example 137
    // for signal 9.
    return std::pair{text, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

} // namespace

// Returns 0, the verifier's status, or an error status of its own. Every step that can fail before
// the page is complete returns before the output file is opened, so an earlier report at that path
// survives such a failure.
int run_report(const ReportOptions& options) {
    Result<std::vector<Run>> runs = read_runs(options.paths);
    if (!runs) return complain_of(runs.error());
    // Warnings appear here and again in the page's provenance table, and do not stop the report.
    for (const Run& run : *runs)
        for (const std::string& warning : run.warnings)
            complain("warning: {}", warning);
    Result<std::vector<Comparison>> comparisons = compare_pairs(*runs);
    if (!comparisons) return complain_of(comparisons.error());
    std::optional<std::pair<std::string, int>> verified;
    if (options.verify) {
        // Each path is one run: verified on its own, since two runs of the same challenges
        // (a rerun beside the first) are no duplicates of each other.
        verified.emplace();
        for (const std::string& path : options.paths) {
            std::vector<std::string> ignored;
            Result<std::vector<std::string>> expanded = expand_record_paths({path}, ignored);
            Result<std::pair<std::string, int>> one =
                expanded ? verify_table(*expanded) : cannot_verify();
            if (!one) return complain_of(one.error());
            // The heading tells the joined tables apart, and is left out when there is just one
            // path.
            if (options.paths.size() > 1) verified->first += "== " + path + "\n";
            verified->first += one->first;
            // The highest status wins, so one failing path is not hidden by later ones that pass:
            // 0, 3, 0 gives 3.
            verified->second = std::max(verified->second, one->second);
        }
    }
    // The pointer refers to text inside `verified`, which outlives the call.
    std::string page = report_page(options.title, report_data(*runs, *comparisons, options.title,
                                                              verified ? &verified->first : nullptr,
                                                              verified ? verified->second : 0));
    std::ofstream out(options.out, std::ios::binary | std::ios::trunc);
    out << page;
    // Closing before the test matters: buffered bytes may reach the disk only now, and a failure
    // to write them, such as a full disk, shows in the stream's state afterwards.
    out.close();
    if (!out) {
        complain("{}: cannot write: {}", options.out, std::strerror(errno));
        return exit_host_failure;
    }
    // The page is written either way; a verification that failed still fails the command.
    return verified ? verified->second : 0;
}

} // namespace kel::host
