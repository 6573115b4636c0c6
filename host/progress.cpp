/*
 * Draws a one-line progress bar, with rate and time left, that is rewritten in place; a flag
 * remembers whether a bar is on screen, so a second finish, as from the destructor, does nothing.
 */
#include "host/progress.h"

#include <cstdio>
#include <unistd.h>

#include <fmt/format.h>

#include "host/output.h"

namespace kel::host {

ProgressBar::ProgressBar(std::uint64_t total)
    : enabled_(isatty(STDERR_FILENO) == 1), total_(total),
      start_(std::chrono::steady_clock::now()) {}

ProgressBar::~ProgressBar() {
    finish();
}

void ProgressBar::update(std::uint64_t done) {
    if (!enabled_) return;
    auto now = std::chrono::steady_clock::now();
    // The first draw and the one that reaches the total skip the 100 ms limit.
    if (drawn_ && done < total_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    double elapsed = std::chrono::duration<double>(now - start_).count();
    double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    std::string eta = "--";
    if (rate > 0) {
        // Adding 0.5 rounds to the nearest second: 3724.6 becomes 3725, shown as 1:02:05.
        auto left = static_cast<std::uint64_t>(static_cast<double>(total_ - done) / rate + 0.5);
        eta = fmt::format("{}:{:02}:{:02}", left / 3600, left / 60 % 60, left % 60);
    }
    constexpr int width = 30;
    // A total of 0 gives a full bar instead of a division by zero.
    int filled = total_ == 0 ? width : static_cast<int>(width * done / total_);
    pass_to_stderr(fmt::format("\r[{:=<{}}{:<{}}] {}/{} {:.1f}/s ETA {}\x1b[K", "", filled, "",
                               width - filled, done, total_, rate, eta));
    drawn_ = true;
}

void ProgressBar::finish() {
    if (!drawn_) return;
    pass_to_stderr("\r\x1b[K");
    drawn_ = false;
}

} // namespace kel::host
