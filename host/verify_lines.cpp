/*
 * Splits an input stream into lines while capping how much of one line is held in memory. Each
 * call to next() scans the shared buffer for a newline and refills it through fill() when it runs
 * dry, so a line may span several reads. An overlong line is dropped but still consumed to its
 * newline, so the following call starts on the next line.
 */
#include "host/verify_lines.h"

#include <algorithm>
#include <cstring>

namespace kel::host {

BoundedLines::BoundedLines(InputStream& in, std::size_t max_line)
    : in_(in), max_line_(max_line), buffer_(64 * 1024) {}

bool BoundedLines::fill() {
    std::optional<std::size_t> n = in_.read(buffer_.data(), buffer_.size());
    if (!n) failed_ = true;
    at_ = 0;
    size_ = n.value_or(0);
    return size_ > 0;
}

BoundedLines::Status BoundedLines::next(std::string& line) {
    line.clear();
    bool any = false, too_long = false;
    while (true) {
        // End of input after some bytes still yields a last line without a newline; a read failure
        // wins over both.
        if (at_ == size_ && !fill()) {
            if (failed_) return Status::failed;
            if (!any) return Status::end;
            return too_long ? Status::too_long : Status::line;
        }
        any = true;
        const char* start = buffer_.data() + at_;
        const void* feed = std::memchr(start, '\n', size_ - at_);
        std::size_t length = feed != nullptr ? static_cast<const char*>(feed) - start : size_ - at_;
        // A line of exactly max_line_ bytes is still accepted.
        if (!too_long && line.size() + length > max_line_) {
            too_long = true;
            line.clear();
            line.shrink_to_fit();
        }
        if (!too_long) {
            // Grown by doubling, and past half the limit straight to the limit: at most one
            // and a half times the limit is ever held, during the last copy.
            if (line.size() + length > line.capacity()) {
                std::size_t grown = std::max(2 * line.capacity(), line.size() + length);
                line.reserve(grown > max_line_ / 2 ? max_line_ : grown);
            }
            line.append(start, length);
        }
        at_ += length;
        if (feed != nullptr) {
            ++at_;
            return too_long ? Status::too_long : Status::line;
        }
    }
}

} // namespace kel::host
