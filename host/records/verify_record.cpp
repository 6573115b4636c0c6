#include <host/records/verify_record.h>

#include <charconv>

#include <fmt/format.h>

namespace kel::host {
namespace {

std::string_view trimmed(std::string_view s) {
    std::size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    std::size_t last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// Appends the literals of one "v" line; `closed` is set by its 0.
bool read_v_line(std::string_view rest, CompetitionClaim& claim, bool& closed,
                 std::string& reason) {
    while (true) {
        std::size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) return true;
        rest.remove_prefix(start);
        std::size_t end = rest.find_first_of(" \t");
        std::string_view word = rest.substr(0, end);
        rest.remove_prefix(word.size());
        std::int64_t literal = 0;
        auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), literal);
        if (ec != std::errc{} || p != word.data() + word.size()) {
            reason = fmt::format("'{}' is not a literal", word);
            return false;
        }
        if (closed) {
            reason = "a literal after the closing 0";
            return false;
        }
        if (literal == 0)
            closed = true;
        else
            claim.literals.push_back(literal);
    }
}

} // namespace

std::optional<CompetitionClaim>
parse_competition_output(std::string_view text, std::string_view name, std::string* error) {
    CompetitionClaim claim;
    bool have_answer = false, have_values = false, closed = false;
    std::uint64_t line_number = 0;
    auto fail = [&](const std::string& reason) {
        *error = fmt::format("{}:{}: {}", name, line_number, reason);
        return std::nullopt;
    };
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = trimmed(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++line_number;
        if (line.empty() || line[0] == 'c') continue;
        if (line[0] == 's') {
            if (have_answer) return fail("a second 's' line");
            std::string_view answer = trimmed(line.substr(1));
            if (answer == "SATISFIABLE")
                claim.answer = CompetitionClaim::Answer::satisfiable;
            else if (answer == "UNSATISFIABLE")
                claim.answer = CompetitionClaim::Answer::unsatisfiable;
            else if (answer == "UNKNOWN")
                claim.answer = CompetitionClaim::Answer::unknown;
            else
                return fail(fmt::format("unknown answer '{}'", answer));
            have_answer = true;
        } else if (line[0] == 'v') {
            std::string reason;
            if (!read_v_line(line.substr(1), claim, closed, reason)) return fail(reason);
            have_values = true;
        } else {
            return fail("a line that is not 'c', 's' or 'v'");
        }
    }
    if (!have_answer) return fail("no 's' line");
    bool satisfiable = claim.answer == CompetitionClaim::Answer::satisfiable;
    if (have_values && !satisfiable) return fail("'v' lines without 's SATISFIABLE'");
    if (satisfiable && !closed) return fail("the 'v' lines do not end with 0");
    return claim;
}

} // namespace kel::host
