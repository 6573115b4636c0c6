/*
 * Reports a run's progress on standard error in one of two forms, chosen at construction by
 * whether standard error is a terminal. update() passes the running total to that form, which
 * decides whether enough time or work has gone by to write. Both forms share last_draw_ and a rate
 * averaged since construction.
 */
#include <host/commands/progress.h>

#include <cmath>
#include <cstdio>
#include <unistd.h>

#include <fmt/format.h>

#include <host/io/output.h>

namespace kel::host {
namespace {

constexpr auto bar_interval = std::chrono::milliseconds(100);
constexpr auto line_interval = std::chrono::seconds(60);

} // namespace

ProgressBar::ProgressBar(std::uint64_t total)
    : terminal_(isatty(STDERR_FILENO) == 1), total_(total),
      start_(std::chrono::steady_clock::now()), last_draw_(start_) {}

ProgressBar::~ProgressBar() {
    finish();
}

std::string ProgressBar::rate_and_eta(std::uint64_t done,
                                      std::chrono::steady_clock::time_point now) const {
    double elapsed = std::chrono::duration<double>(now - start_).count();
    double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    std::string eta = "--";
    // With nothing done there is no rate to divide by and the time stays "--"; 50 of 200 done in
    // 10 s gives 5.0/s and 0:00:30.
    if (rate > 0) {
        auto left =
            static_cast<std::uint64_t>(std::llround(static_cast<double>(total_ - done) / rate));
        eta = fmt::format("{}:{:02}:{:02}", left / 3600, left / 60 % 60, left % 60);
    }
    return fmt::format("{:.1f}/s ETA {}", rate, eta);
}

void ProgressBar::update(std::uint64_t done) {
    auto now = std::chrono::steady_clock::now();
    if (terminal_)
        draw_bar(done, now);
    else
        write_line(done, now);
}

void ProgressBar::draw_bar(std::uint64_t done, std::chrono::steady_clock::time_point now) {
    // The first and the final draw skip the 100 ms limit, so the bar appears at once and ends
    // full.
    if (drawn_ && done < total_ && now - last_draw_ < bar_interval) return;
    last_draw_ = now;
    constexpr int width = 30;
    int filled = total_ == 0 ? width : static_cast<int>(width * done / total_);
    pass_to_stderr(fmt::format("\r[{:=<{}}{:<{}}] {}/{} {}\x1b[K", "", filled, "", width - filled,
                               done, total_, rate_and_eta(done, now)));
    drawn_ = true;
}

void ProgressBar::write_line(std::uint64_t done, std::chrono::steady_clock::time_point now) {
    std::uint64_t tenths = total_ == 0 ? 10 : done * 10 / total_;
    // A jump from 9 to 31 of 100 moves the tenths from 0 to 3 and writes one line.
    if (tenths <= tenths_written_ && now - last_draw_ < line_interval) return;
    tenths_written_ = tenths > tenths_written_ ? tenths : tenths_written_;
    last_draw_ = now;
    double percent = total_ == 0 ? 100.0 : 100.0 * static_cast<double>(done) / total_;
    pass_to_stderr(fmt::format("kel bench: {}/{} done ({:.0f} %), {}\n", done, total_, percent,
                               rate_and_eta(done, now)));
}

void ProgressBar::finish() {
    // Only draw_bar sets drawn_, so plain lines are left alone and a second call does nothing.
    if (!drawn_) return;
    pass_to_stderr("\r\x1b[K");
    drawn_ = false;
}

} // namespace kel::host
