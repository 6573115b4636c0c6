// kel report: one HTML page of runs that needs nothing else to open. The runs are reduced here
// to what the page draws (counts, cactus curves on a fixed grid, histograms, a bounded sample of
// per-challenge pairs), so the page's size and opening time do not grow with the rows.
#pragma once

#include <string>
#include <vector>

#include <host/commands/compare.h>

namespace kel::host {

struct ReportOptions {
    std::vector<std::string> paths;
    std::string out;
    std::string title = "kel report";
    bool verify = false;
};

// Most points a chart's series gets: the cactus and histogram grids, the scatter sample.
constexpr std::size_t report_grid_points = 400;
constexpr std::size_t report_scatter_points = 4000;

// The JSON object the page draws from: runs, comparisons, charts, verification.
std::string report_data(const std::vector<Run>& runs, const std::vector<Comparison>& comparisons,
                        const std::string& title, const std::string* verify_text,
                        int verify_status);
// The whole page around `data_json`.
std::string report_page(const std::string& title, const std::string& data_json);

int run_report(const ReportOptions& options);

} // namespace kel::host
