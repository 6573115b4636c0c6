// The lines of one input of kel verify, plain or compressed (read through InputStream), none
// held beyond a limit: a longer line is skipped to its end and reported as such.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <host/io/error.h>
#include <host/io/input_stream.h>

namespace kel::host {

class BoundedLines {
public:
    enum class Status { line, too_long, end, failed };

    BoundedLines(InputStream& in, std::size_t max_line);

    // The next line without its line feed (a last line without one included); too_long: the
    // line passed max_line bytes and was skipped, `line` is empty; failed: error() says why.
    Status next(std::string& line);

    // The stream's failure, once next() said failed (the reason without the path).
    const Error& error() const { return error_; }

private:
    bool fill(); // false at the end or on a failure (failed_ and error_ set)

    InputStream& in_;
    std::size_t max_line_;
    std::vector<char> buffer_;
    std::size_t at_ = 0, size_ = 0;
    bool failed_ = false;
    Error error_;
};

} // namespace kel::host
