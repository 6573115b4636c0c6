#include <host/records/row_text.h>

#include <fmt/format.h>

#include <challenges/satisfiability/track_text/track_text.h>
#include <host/io/quote.h>
#include <host/io/seed.h>

namespace kel::host {
namespace {

bool lower_hex_64(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

} // namespace

std::optional<std::string> track_text_problem(std::string_view text) {
    std::string error;
    std::optional<challenges::satisfiability::Track> track =
        challenges::satisfiability::parse_track(text, &error);
    if (!track)
        return fmt::format("the track {} is not a track: {}", quote_for_message(text), error);
    if (challenges::satisfiability::format_track(*track) != text)
        return fmt::format("the track {} is not written as kel writes it ({})",
                           quote_for_message(text),
                           challenges::satisfiability::format_track(*track));
    return std::nullopt;
}

std::optional<std::string> seed_text_problem(std::string_view text, std::string_view what) {
    if (lower_hex_64(text)) return std::nullopt;
    return fmt::format("the {} {} is not 64 lower-case hex digits", what, quote_for_message(text));
}

std::optional<std::string> sha256_text_problem(std::string_view text) {
    return seed_text_problem(text, "module sha256");
}

std::optional<std::string> module_file_text_problem(std::string_view text) {
    bool plain = !text.empty() && text.find('/') == std::string_view::npos &&
                 escape_for_message(text) == text;
    if (plain) return std::nullopt;
    return fmt::format("the module file {} is not a file name", quote_for_message(text));
}

} // namespace kel::host
