// The bench progress bar on standard error: done/total, rate and time to go. It draws only
// when standard error is a terminal.
#pragma once

#include <chrono>
#include <cstdint>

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
    bool enabled_;
    bool drawn_ = false;
    std::uint64_t total_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_{};
};

} // namespace kel::host
