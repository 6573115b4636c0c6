// JSON text of kel's own (records: host/records/record.h).
#pragma once

#include <string>
#include <string_view>

namespace kel::host {

// `text` with every byte that is not part of a valid UTF-8 sequence written as the four
// characters \xHH: what every JSON string kel writes holds, so that its JSON stays valid.
std::string valid_utf8(std::string_view text);

// `text` as a JSON string literal (valid_utf8 first), quotes included.
std::string json_string(std::string_view text);

} // namespace kel::host
