// A file as a std::istream, read through InputStream: decompressed on the way when its first
// bytes say it is compressed, plain otherwise. A read that fails (a truncated or corrupt
// compressed stream, an I/O error) sets the stream's badbit, and error() says why.
#pragma once

#include <istream>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "host/input_stream.h"

namespace kel::host {

class InputFile {
public:
    // The opened file, or nullptr with `error` set as InputStream::open sets it.
    static std::unique_ptr<InputFile> open(const std::string& path, std::string* error);
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    std::istream& stream() { return stream_; }
    // Why the last read failed ("" when none did), with the compression named as
    // InputStream::description() names it.
    const std::string& error() const { return buffer_.error; }

private:
    struct Buffer final : std::streambuf {
        std::unique_ptr<InputStream> input;
        std::vector<char> bytes = std::vector<char>(64 * 1024);
        std::string error;
        int_type underflow() override;
    };
    explicit InputFile(std::unique_ptr<InputStream> input);

    Buffer buffer_;
    std::istream stream_;
};

} // namespace kel::host
