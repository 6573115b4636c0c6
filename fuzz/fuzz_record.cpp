// The one reader of result records (host/records/record.h) on any bytes: it refuses or reads, never
// crashes, and whatever it reads it writes back as a record that reads back to the same line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <host/records/record.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    kel::host::Result<kel::host::Record> read = kel::host::read_record(line);
    if (!read) {
        if (read.error().message.empty()) std::abort(); // a refusal says why
        return 0;
    }
    std::string written = kel::host::record_json(*read);
    kel::host::Result<kel::host::Record> again = kel::host::read_record(written);
    if (!again || kel::host::record_json(*again) != written) std::abort();
    return 0;
}
