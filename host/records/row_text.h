// The texts of a row that kel did not write itself (a results file from elsewhere), checked
// before any of them reaches a table or a message: each is the text kel writes, or the row is
// refused with the offending text quoted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kel::host {

// Why `text` is not a track as kel writes it (parse_track, then format_track gives it back).
std::optional<std::string> track_text_problem(std::string_view text);
// Why `text` is not a seed as kel writes it (64 lower-case hex digits); `what` names it.
std::optional<std::string> seed_text_problem(std::string_view text, std::string_view what);
// Why `text` is not a sha256 as kel writes it (64 lower-case hex digits).
std::optional<std::string> sha256_text_problem(std::string_view text);
// Why `text` is not a module's file name (not empty, no '/', printable ASCII or UTF-8).
std::optional<std::string> module_file_text_problem(std::string_view text);

} // namespace kel::host
