// The texts of a row that kel did not write itself (a results file from elsewhere), checked
// before any of them reaches a table or a message: each is the text kel writes, or the row is
// refused with the offending text quoted. Each check fails with exit_input and says why.
#pragma once

#include <string_view>

#include <host/io/error.h>

namespace kel::host {

// That `text` is a track as kel writes it (parse_track, then format_track gives it back).
Result<void> check_track_text(std::string_view text);
// That `text` is a seed as kel writes it (64 lower-case hex digits); `what` names it.
Result<void> check_seed_text(std::string_view text, std::string_view what);
// That `text` is a sha256 as kel writes it (64 lower-case hex digits).
Result<void> check_sha256_text(std::string_view text);
// That `text` is a module's file name (not empty, no '/', printable ASCII or UTF-8).
Result<void> check_module_file_text(std::string_view text);

} // namespace kel::host
