// The bench progress on standard error: done/total, rate and time to go. On a terminal it is a
// bar redrawn in place; otherwise (a log file, a cluster job's output) it is a plain line each
// time another tenth of the run is done, and at least once a minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kel::host {

class ProgressBar {
public:
    explicit ProgressBar(std::uint64_t total);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void update(std::uint64_t done);
    void finish(); // clears the bar's line

private:
    std::string rate_and_eta(std::uint64_t done, std::chrono::steady_clock::time_point now) const;
    void draw_bar(std::uint64_t done, std::chrono::steady_clock::time_point now);
    void write_line(std::uint64_t done, std::chrono::steady_clock::time_point now);

    bool terminal_;
    bool drawn_ = false;
    std::uint64_t total_;
    std::uint64_t tenths_written_ = 0; // plain lines: the tenths of the run already reported
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_{};
};

} // namespace kel::host
