/*
 * Reads DIMACS CNF text into a formula and writes a challenge back in the same format. Reading
 * loads the whole file, and a single-use parser then goes line by line, splitting each into words
 * and treating it as comment, end marker, header or literals. The pending clause lives in the
 * parser, so it carries over line ends. The first failure stores its message with the current line
 * number and stops the parse; the clause count is checked only at the end.
 */
#include "host/dimacs.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "challenges/satisfiability/challenge.h"

namespace kel::host {
namespace {

// Newline is absent because the parser has already cut the text there. Counting '\r' as space lets
// files with CRLF line ends parse like the others.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// The whitespace-separated words of one line.
std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i]))
            ++i;
        std::size_t start = i;
        while (i < line.size() && !is_space(line[i]))
            ++i;
        // Trailing spaces leave an empty range here, which must not become a word.
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// An optional minus sign and at least one digit.
bool is_integer(std::string_view word, bool allow_sign) {
    // Only a minus is accepted as a sign, so "+5" is rejected, and a lone "-" fails the empty test
    // below.
    if (allow_sign && !word.empty() && word.front() == '-') word.remove_prefix(1);
    if (word.empty()) return false;
    for (char c : word)
        if (c < '0' || c > '9') return false;
    return true;
}

// The value of a word that is_integer accepted, or nullopt when it does not fit T.
template <class T>
std::optional<T> parse_number(std::string_view word) {
    T value{};
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    // Since the word is already known to be all digits, failure here means overflow, which lets
    // callers report "too large" apart from "not an integer".
    if (ec != std::errc{} || end != word.data() + word.size()) return std::nullopt;
    return value;
}

class Parser {
public:
    Parser(std::string_view name, std::string* error) : name_(name), error_(error) {}

    // Lines are counted from 1, and a last line without '\n' is still taken. The loop stops at the
    // first failure or at the "%" line, so nothing after that marker is parsed, not even a stray 0
    // that would add an empty clause.
    std::optional<DimacsFile> run(std::string_view text) {
        std::uint64_t line_number = 0;
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t end = text.find('\n', pos);
            if (end == std::string_view::npos) end = text.size();
            std::string_view line = text.substr(pos, end - pos);
            pos = end + 1;
            ++line_number;
            line_ = line_number;
            if (!take_line(line)) return std::nullopt;
            if (ended_) break;
        }
        if (line_number == 0) line_ = 1;
        return finish();
    }

private:
    // Returns false so that callers can report and leave in one statement. It reads line_, which
    // must already name the line to blame.
    bool fail(std::string reason) {
        *error_ = fmt::format("{}:{}: {}", name_, line_, reason);
        return false;
    }

    bool take_line(std::string_view line) {
        std::vector<std::string_view> words = split_words(line);
        if (words.empty()) return true;
        // Any first word starting with 'c' makes a comment, even between the literals of one
        // clause. A seed counts only before the header, and a later seed comment there replaces an
        // earlier one.
        if (words[0].front() == 'c') {
            if (!header_ && words.size() == 3 && words[0] == "c" && words[1] == "seed")
                file_.seed = parse_seed(words[2]);
            return true;
        }
        if (words[0] == "%") {
            ended_ = true;
            return true;
        }
        if (words[0] == "p") return header(words);
        if (!header_) return fail("a clause before the 'p cnf VARIABLES CLAUSES' header");
        for (std::string_view word : words)
            if (!literal(word)) return false;
        return true;
    }

    bool header(const std::vector<std::string_view>& words) {
        if (header_)
            return fail(fmt::format("a second header (the first is on line {})", header_line_));
        if (words.size() != 4 || words[1] != "cnf")
            return fail("the header must read 'p cnf VARIABLES CLAUSES'");
        if (!is_integer(words[2], false))
            return fail(
                fmt::format("the variable count '{}' is not a non-negative integer", words[2]));
        if (!is_integer(words[3], false))
            return fail(
                fmt::format("the clause count '{}' is not a non-negative integer", words[3]));
        std::optional<std::uint64_t> variables = parse_number<std::uint64_t>(words[2]);
        std::optional<std::uint64_t> clauses = parse_number<std::uint64_t>(words[3]);
        if (!variables) return fail(fmt::format("the variable count {} is too large", words[2]));
        if (!clauses) return fail(fmt::format("the clause count {} is too large", words[3]));
        // The limit is 2147483647, so both a variable and its negation fit the 32-bit literals
        // that clauses store.
        constexpr auto max_variables =
            static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
        if (*variables > max_variables)
            return fail(fmt::format("{} variables: at most {} fit 32-bit literals", *variables,
                                    max_variables));
        header_ = true;
        header_line_ = line_;
        // Kept only for comparison in finish(); the declared count does not size anything.
        declared_clauses_ = *clauses;
        file_.formula.set_num_variables(*variables);
        return true;
    }

    // Adds one word to the pending clause, or closes that clause on 0. It needs the header first,
    // since the range comes from its variable count: with 3 variables, -3 to 3 pass and 4 fails.
    bool literal(std::string_view word) {
        if (!is_integer(word, true))
            return fail(fmt::format("'{}' is not an integer literal", word));
        std::optional<std::int64_t> value = parse_number<std::int64_t>(word);
        std::int64_t variables = static_cast<std::int64_t>(file_.formula.num_variables());
        if (!value || *value > variables || *value < -variables)
            return fail(fmt::format("the literal {} is out of range: the header declares {} "
                                    "variables",
                                    word, variables));
        // A 0 with nothing pending adds an empty clause, which counts towards the declared total.
        if (*value == 0) {
            file_.formula.add_clause(clause_);
            clause_.clear();
            return true;
        }
        // The narrowing loses nothing, because the range check bounds the value by a variable
        // count that fits 32 bits.
        clause_.push_back(static_cast<std::int32_t>(*value));
        return true;
    }

    // Runs once after the last line, as it moves the formula out of the parser. For "p cnf 2 2"
    // followed by "1 2 0 -1", the pending -1 becomes the second clause and the count matches.
    std::optional<DimacsFile> finish() {
        if (!header_) {
            fail("no 'p cnf VARIABLES CLAUSES' header");
            return std::nullopt;
        }
        // The last clause may lack its 0.
        if (!clause_.empty()) {
            file_.formula.add_clause(clause_);
            clause_.clear();
        }
        if (file_.formula.num_clauses() != declared_clauses_) {
            // The message points at the header, where the wrong count was declared, instead of the
            // last line read.
            line_ = header_line_;
            fail(fmt::format("the header declares {} clauses, but the file has {}",
                             declared_clauses_, file_.formula.num_clauses()));
            return std::nullopt;
        }
        file_.formula.finish();
        return std::move(file_);
    }

    std::string_view name_;
    std::string* error_;
    std::uint64_t line_ = 0;
    bool header_ = false;
    bool ended_ = false;
    std::uint64_t header_line_ = 0;
    std::uint64_t declared_clauses_ = 0;
    // Literals read since the last 0; a clause may span several lines, so this is not cleared
    // between them.
    std::vector<std::int32_t> clause_;
    DimacsFile file_;
};

} // namespace

std::optional<DimacsFile> parse_dimacs(std::string_view text, std::string_view name,
                                       std::string* error) {
    return Parser(name, error).run(text);
}

std::optional<DimacsFile> read_dimacs(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = fmt::format("{}: cannot open: {}", path, std::strerror(errno));
        return std::nullopt;
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        *error = fmt::format("{}: cannot read", path);
        return std::nullopt;
    }
    return parse_dimacs(content.str(), path, error);
}

void write_dimacs(std::ostream& out, const kel_challenge& challenge,
                  std::span<const std::string> comments) {
    const challenges::satisfiability::Challenge formula =
        challenges::satisfiability::view_challenge(challenge);
    for (const std::string& comment : comments)
        out << "c " << comment << '\n';
    out << fmt::format("p cnf {} {}\n", formula.num_variables, formula.clauses.size());
    // One buffer is reused for all clauses, so its storage need not be allocated afresh for each.
    std::string line;
    for (std::uint64_t i = 0; i < formula.clauses.size(); ++i) {
        line.clear();
        for (std::int32_t literal : formula.clauses[i])
            fmt::format_to(std::back_inserter(line), "{} ", literal);
        line += "0\n";
        out << line;
    }
}

} // namespace kel::host
