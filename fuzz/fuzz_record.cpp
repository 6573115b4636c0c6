// The one reader of results files (host/records/record.h) on any bytes: it refuses or reads,
// never crashes, and whatever it reads, a call's record or the run's metadata, it writes back as
// a line that reads back to the same line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include <host/records/record.h>

namespace {

std::string written(const kel::host::ResultLine& line) {
    if (const auto* record = std::get_if<kel::host::Record>(&line))
        return kel::host::record_json(*record);
    return kel::host::metadata_json(std::get<kel::host::RunMetadata>(line));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    kel::host::Result<kel::host::ResultLine> read = kel::host::read_result_line(line);
    if (!read) {
        if (read.error().message.empty()) std::abort(); // a refusal says why
        return 0;
    }
    std::string once = written(*read);
    kel::host::Result<kel::host::ResultLine> again = kel::host::read_result_line(once);
    if (!again || again->index() != read->index() || written(*again) != once) std::abort();
    return 0;
}
