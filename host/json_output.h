// JSON text of kel's own (records: host/record.h).
#pragma once

#include <string>
#include <string_view>

namespace kel::host {

// `text` as a JSON string literal, quotes included.
std::string json_string(std::string_view text);

} // namespace kel::host
