/*
 * Feeds a std::istream from an InputStream: the stream asks the buffer for bytes, and underflow()
 * refills it one block at a time.
 */
#include "host/input_file.h"

#include <stdexcept>

namespace kel::host {

InputFile::InputFile(std::unique_ptr<InputStream> input) : stream_(&buffer_) {
    buffer_.input = std::move(input);
}

std::unique_ptr<InputFile> InputFile::open(const std::string& path, std::string* error) {
    std::unique_ptr<InputStream> input = InputStream::open(path, error);
    if (!input) return nullptr;
    return std::unique_ptr<InputFile>(new InputFile(std::move(input)));
}

// Runs when the block is used up; the old bytes are overwritten, so there is no seeking or putting
// back across blocks. Zero bytes read means the end.
InputFile::Buffer::int_type InputFile::Buffer::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    std::optional<std::size_t> n = input->read(bytes.data(), bytes.size());
    if (!n) {
        error = input->error() + input->description();
        // An exception of the buffer sets the stream's badbit (and is not passed on).
        throw std::runtime_error(error);
    }
    if (*n == 0) return traits_type::eof();
    setg(bytes.data(), bytes.data(), bytes.data() + *n);
    return traits_type::to_int_type(*gptr());
}

} // namespace kel::host
