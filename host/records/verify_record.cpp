/*
 * Turns a solver's text output into a CompetitionClaim in one pass over its lines. The answer line
 * and the value lines may come in either order, so whether they agree is tested only after the
 * last line. Literals from successive value lines collect in the same claim, and the closing 0 is
 * remembered across those lines.
 */
#include <host/records/verify_record.h>

#include <charconv>

#include <fmt/format.h>

#include <host/io/exit_status.h>

namespace kel::host {
namespace {

// Dropping '\r' as well lets files with CRLF line ends parse like the others.
std::string_view trimmed(std::string_view s) {
    std::size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    std::size_t last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// Appends the literals of one "v" line; `closed` is set by its 0. The error says why the line
// is not one, without where.
Result<void> read_v_line(std::string_view rest, CompetitionClaim& claim, bool& closed) {
    while (true) {
        std::size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) return {};
        rest.remove_prefix(start);
        std::size_t end = rest.find_first_of(" \t");
        std::string_view word = rest.substr(0, end);
        rest.remove_prefix(word.size());
        std::int64_t literal = 0;
        auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), literal);
        // The number must fill the whole word: "12x" stops at the x, "+5" is not a form from_chars
        // takes, and a value beyond 64 bits sets ec.
        if (ec != std::errc{} || p != word.data() + word.size())
            return fail(exit_input, "'{}' is not a literal", word);
        // `closed` outlives the line, so after "v 1 -2 0" a further "v 3" is refused, and so is a
        // second 0.
        if (closed) return fail(exit_input, "a literal after the closing 0");
        if (literal == 0)
            closed = true;
        else
            claim.literals.push_back(literal);
    }
}

} // namespace

Result<CompetitionClaim> parse_competition_output(std::string_view text, std::string_view name) {
    CompetitionClaim claim;
    bool have_answer = false, have_values = false, closed = false;
    std::uint64_t line_number = 0;
    auto refused = [&](const std::string& reason) {
        return fail(exit_input, "{}:{}: {}", name, line_number, reason);
    };
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = trimmed(text.substr(0, end));
        // A last line without a feed takes the rest of the text; otherwise the feed goes too, so
        // each round shortens the text and the loop ends.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++line_number;
        if (line.empty() || line[0] == 'c') continue;
        if (line[0] == 's') {
            if (have_answer) return refused("a second 's' line");
            std::string_view answer = trimmed(line.substr(1));
            if (answer == "SATISFIABLE")
                claim.answer = CompetitionClaim::Answer::satisfiable;
            else if (answer == "UNSATISFIABLE")
                claim.answer = CompetitionClaim::Answer::unsatisfiable;
            else if (answer == "UNKNOWN")
                claim.answer = CompetitionClaim::Answer::unknown;
            else
                return refused(fmt::format("unknown answer '{}'", answer));
            have_answer = true;
        } else if (line[0] == 'v') {
            if (Result<void> read = read_v_line(line.substr(1), claim, closed); !read)
                return refused(read.error().message);
            have_values = true;
        } else {
            return refused("a line that is not 'c', 's' or 'v'");
        }
    }
    // From here on line_number is that of the last line read, or 0 for an empty text.
    if (!have_answer) return refused("no 's' line");
    bool satisfiable = claim.answer == CompetitionClaim::Answer::satisfiable;
    if (have_values && !satisfiable) return refused("'v' lines without 's SATISFIABLE'");
    // `closed` is also false when there was no 'v' line at all, so a bare "s SATISFIABLE" is
    // refused here.
    if (satisfiable && !closed) return refused("the 'v' lines do not end with 0");
    return claim;
}

} // namespace kel::host
