// The provenance note reader on arbitrary bytes: it must answer a note or a reason, never read
// outside the input, and a note it accepts must read back to itself through its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <host/run/module_provenance.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto provenance = kel::host::provenance_of_elf(bytes);
    if (!provenance) {
        if (provenance.error().message.empty()) std::abort();
        return 0;
    }
    auto again = kel::host::parse_provenance_text(provenance->text());
    if (!again || again->id() != provenance->id()) std::abort();
    return 0;
}
