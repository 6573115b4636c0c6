/*
 * Holds foreign text to an exact form without changing it: a track must survive a parse and a
 * reformat, seeds and hashes share one digit scan, and a file name must come through message
 * escaping unaltered. The checks keep no state, so they can run in any order.
 */
#include <host/records/row_text.h>

#include <fmt/format.h>

#include <challenges/satisfiability/track_text/track_text.h>
#include <host/io/exit_status.h>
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

Result<void> check_track_text(std::string_view text) {
    std::string error;
    std::optional<challenges::satisfiability::Track> track =
        challenges::satisfiability::parse_track(text, &error);
    if (!track)
        return fail(exit_input, "the track {} is not a track: {}", quote_for_message(text), error);
    // Comparing the reformatted track with the input refuses a spelling that parse_track takes but
    // format_track would not produce.
    if (challenges::satisfiability::format_track(*track) != text)
        return fail(exit_input, "the track {} is not written as kel writes it ({})",
                    quote_for_message(text), challenges::satisfiability::format_track(*track));
    return {};
}

Result<void> check_seed_text(std::string_view text, std::string_view what) {
    if (lower_hex_64(text)) return {};
    return fail(exit_input, "the {} {} is not 64 lower-case hex digits", what,
                quote_for_message(text));
}

Result<void> check_sha256_text(std::string_view text) {
    return check_seed_text(text, "module sha256");
}

Result<void> check_module_file_text(std::string_view text) {
    // Text that escape_for_message would alter is refused here, so an accepted name reads the same
    // in a message as in the record.
    bool plain = !text.empty() && text.find('/') == std::string_view::npos &&
                 escape_for_message(text) == text;
    if (plain) return {};
    return fail(exit_input, "the module file {} is not a file name", quote_for_message(text));
}

} // namespace kel::host
