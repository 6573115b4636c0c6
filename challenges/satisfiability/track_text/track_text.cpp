/*
 * Turns track text into a Track and back, and estimates the memory that generating it would take.
 * Parsing walks the text pair by pair and stops at the first problem, which goes through one
 * message builder, so the wording of failures stays uniform. The stricter entry point parses
 * first, then checks the variable count, then the table size computed from the generator's own
 * clause count. Nothing is kept between calls.
 */
#include <challenges/satisfiability/track_text/track_text.h>

#include <charconv>
#include <limits>

#include <challenges/satisfiability/generate_instance.h>

namespace kel::challenges::satisfiability {
namespace {

constexpr std::string_view num_variables_key = "num_variables";
constexpr std::string_view permille_key = "clauses_to_variables_permille";
constexpr char pair_separator = ',';
constexpr char key_value_separator = '=';
constexpr std::string_view expected_form = "a string of the form 'key=value,key=value'";

void describe(std::string* error, const std::string& detail) {
    if (error == nullptr) return;
    *error = "invalid track: " + detail + "; expected ";
    *error += expected_form;
}

// Returns nullopt so that a caller can report and reject in one return statement; a null `error`
// only drops the message.
std::nullopt_t fail(std::string* error, const std::string& detail) {
    describe(error, detail);
    return std::nullopt;
}

std::string quoted(std::string_view text) {
    return "'" + std::string(text) + "'";
}

// A decimal number of the value's type: digits only, the whole text, within range.
template <class Unsigned>
bool parse_number(std::string_view key, std::string_view text, Unsigned& value,
                  std::string* error) {
    if (text.empty()) {
        describe(error, "missing value for key " + quoted(key));
        return false;
    }
    const char* end = text.data() + text.size();
    auto [ptr, code] = std::from_chars(text.data(), end, value);
    // Both tests are needed: from_chars succeeds on "12x" but stops at the x. It skips no spaces
    // and takes no plus sign, and for these unsigned types no minus either.
    if (code == std::errc{} && ptr == end) return true;
    const char* problem =
        code == std::errc::result_out_of_range ? "is out of range" : "is not a number";
    describe(error, "value " + quoted(text) + " of key " + quoted(key) + " " + problem);
    return false;
}

} // namespace

std::optional<Track> parse_track(std::string_view text, std::string* error) {
    Track track;
    bool seen_variables = false;
    bool seen_permille = false;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = text.find(pair_separator, start);
        // For the last pair comma is npos, and substr cuts the oversized length down to the end of
        // the text.
        std::string_view pair = text.substr(start, comma - start);
        std::size_t equals = pair.find(key_value_separator);
        if (equals == std::string_view::npos)
            return fail(error, "expected key=value, found " + quoted(pair));
        std::string_view key = pair.substr(0, equals);
        // Only the first '=' splits, so "num_variables=1=2" has the value "1=2" and fails as not a
        // number.
        std::string_view value = pair.substr(equals + 1);
        if (key == num_variables_key) {
            if (seen_variables) return fail(error, "repeated key " + quoted(key));
            if (!parse_number(key, value, track.num_variables, error)) return std::nullopt;
            seen_variables = true;
        } else if (key == permille_key) {
            if (seen_permille) return fail(error, "repeated key " + quoted(key));
            if (!parse_number(key, value, track.clauses_to_variables_permille, error))
                return std::nullopt;
            seen_permille = true;
        } else {
            return fail(error, "unknown key " + quoted(key));
        }
        if (comma == std::string_view::npos) break;
        // After a trailing comma, start equals the text's size, which substr allows; the empty
        // pair is then rejected for having no '='.
        start = comma + 1;
    }
    if (!seen_variables) return fail(error, "missing key " + quoted(num_variables_key));
    if (!seen_permille) return fail(error, "missing key " + quoted(permille_key));
    return track;
}

std::string format_track(const Track& track) {
    std::string text(num_variables_key);
    text += key_value_separator;
    text += std::to_string(track.num_variables);
    text += pair_separator;
    text += permille_key;
    text += key_value_separator;
    text += std::to_string(track.clauses_to_variables_permille);
    return text;
}

std::uint64_t generator_table_bytes(const Track& track) {
    // Per clause: 3 values, 3 signs and 3 literals of 4 bytes, and one 24-byte header.
    constexpr std::uint64_t per_clause = 3 * 3 * sizeof(Literal) + sizeof(kel_clause);
    std::uint64_t clauses = clause_count(track);
    // Dividing first avoids a wrapped product. With 60 bytes per clause (36 + 24), 1000 variables
    // at 4200 permille give 4200 clauses and 252000 bytes.
    if (clauses > std::numeric_limits<std::uint64_t>::max() / per_clause)
        return std::numeric_limits<std::uint64_t>::max();
    return clauses * per_clause;
}

std::optional<Track> parse_track_to_generate(std::string_view text, std::string* error) {
    std::optional<Track> track = parse_track(text, error);
    if (!track) return std::nullopt;
    // Checked before the size: with at most 2^31 - 2 variables and a 32-bit permille, the byte
    // count stays far below 64 bits, so the message below never shows a saturated figure.
    if (track->num_variables > track_variables_max)
        return fail(error, "num_variables " + std::to_string(track->num_variables) +
                               " is out of range: literals are signed 32-bit, so at most " +
                               std::to_string(track_variables_max) + " variables");
    std::uint64_t bytes = generator_table_bytes(*track);
    if (bytes > track_bytes_max)
        return fail(error, "too large: its " + std::to_string(clause_count(*track)) +
                               " clauses need " + std::to_string(bytes) +
                               " bytes of tables, more than any process can address (2^47)");
    return track;
}

} // namespace kel::challenges::satisfiability
