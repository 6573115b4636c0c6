#include <host/records/verify_lines.h>

#include <cstring>

namespace kel::host {

BoundedLines::BoundedLines(InputStream& in, std::size_t max_line)
    : in_(in), max_line_(max_line), buffer_(64 * 1024) {}

bool BoundedLines::fill() {
    Result<std::size_t> n = in_.read(buffer_.data(), buffer_.size());
    at_ = 0;
    size_ = 0;
    if (!n) {
        failed_ = true;
        error_ = std::move(n.error());
        return false;
    }
    size_ = *n;
    return size_ > 0;
}

BoundedLines::Status BoundedLines::next(std::string& line) {
    line.clear();
    // The line is held in the pieces that the buffer gives (no copy while it grows, so a line
    // that passes the limit never takes more than the limit), joined once it has ended.
    std::vector<std::string> pieces;
    std::size_t length_so_far = 0;
    bool any = false, too_long = false;
    auto finish = [&] {
        if (too_long) return Status::too_long;
        if (pieces.size() == 1) {
            line = std::move(pieces.front());
        } else {
            line.reserve(length_so_far);
            for (const std::string& piece : pieces)
                line += piece;
        }
        return Status::line;
    };
    while (true) {
        if (at_ == size_ && !fill()) {
            if (failed_) return Status::failed;
            if (!any) return Status::end;
            return finish();
        }
        any = true;
        const char* start = buffer_.data() + at_;
        const void* feed = std::memchr(start, '\n', size_ - at_);
        std::size_t length = feed != nullptr ? static_cast<const char*>(feed) - start : size_ - at_;
        length_so_far += length;
        if (!too_long && length_so_far > max_line_) {
            too_long = true;
            pieces.clear();
            pieces.shrink_to_fit();
        }
        if (!too_long && length > 0) pieces.emplace_back(start, length);
        at_ += length;
        if (feed != nullptr) {
            ++at_;
            return finish();
        }
    }
}

} // namespace kel::host
