/*
 * Reads DIMACS CNF text into a formula and writes a challenge back as such text. The three reading
 * functions share one Parser: they feed it blocks, stop when feed() returns false, and get the
 * file or the error from finish(). Inside, bytes go from take() into words, end_word() gives each
 * word a meaning by the kind of its line, and end_line() handles whole headers and comments. State
 * is kept between blocks, so a word, line or clause may be split anywhere. The size limit is
 * checked before the formula grows.
 */
#include <host/io/dimacs.h>

#include <charconv>
#include <limits>
#include <memory>
#include <new>

#include <fmt/format.h>

#include <challenges/satisfiability/challenge.h>
#include <host/io/exit_status.h>
#include <host/io/input_stream.h>
#include <host/io/quote.h>

namespace kel::host {
namespace {

constexpr std::size_t read_block = 256 * 1024;
// A valid header has 4 words. A fifth to eighth are kept and refused at the line's end, a ninth is
// refused at once, so a very long header line cannot fill memory.
constexpr std::size_t header_words_max = 8;
// Enough of a comment line for "c seed" and 64 hex digits, with room to see that it is longer.
constexpr std::size_t comment_kept_max = 128;
constexpr unsigned char byte_order_mark[3] = {0xef, 0xbb, 0xbf};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// take() deals with tabs, carriage returns and the other spaces first, so they never get here.
// Bytes from 0x80 up pass and fail later as not being an integer.
bool is_control(char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
}

// The whitespace-separated words of one line.
std::vector<std::string_view> split_words(std::string_view line) {
    // The words are views into the line and hold only as long as it is unchanged.
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i]))
            ++i;
        std::size_t start = i;
        while (i < line.size() && !is_space(line[i]))
            ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// An optional minus sign and at least one digit.
bool is_integer(std::string_view word, bool allow_sign) {
    // A lone "-" is left empty and refused below, and "+5" fails on its plus sign.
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
    // For words of digits this catches a value too large for T, which from_chars reports as an
    // error.
    if (ec != std::errc{} || end != word.data() + word.size()) return std::nullopt;
    return value;
}

// 1610612736 gives "1610612736 bytes (1.5 GiB)".
std::string bytes_text(std::uint64_t bytes) {
    return fmt::format("{} bytes ({:.1f} GiB)", bytes, static_cast<double>(bytes) / (1u << 30));
}

// Where the reader is within the current line.
enum class Line {
    start,      // nothing but whitespace yet
    comment,    // the first word began with 'c'
    first_word, // reading the first word of a line that is not a comment
    header,     // after a first word "p"
    clause,     // after a first word that is a literal
};

// The reader proper, fed the content one block at a time. Invariants: word_ never holds more
// than dimacs_word_max bytes; the formula never takes more than the limit; once failed_ or
// ended_ is set, nothing more is read.
class Parser {
public:
    // name_ is only a view, so the caller's name must outlive the parser.
    Parser(std::string_view name, std::string suffix, const DimacsLimits& limits)
        : name_(name), suffix_(std::move(suffix)), limits_(limits) {
        // One byte more than the longest word, because take() appends a byte before it checks the
        // length.
        word_.reserve(dimacs_word_max + 1);
    }

    // False once the reader needs nothing more (it failed or met the '%' line).
    bool feed(std::string_view block) {
        if (failed_ || ended_) return false;
        try {
            if (!skip_byte_order_mark(block)) return false;
            return take(block);
        } catch (const std::bad_alloc&) {
            return out_of_memory();
        }
    }

    Result<DimacsFile> finish() {
        if (failed_) return failure();
        try {
            if (!ended_) {
                // The input ended inside a possible byte-order mark. The one or two bytes held
                // back were content after all, so they are read as such now.
                if (bom_matched_ > 0 && bom_matched_ < 3 &&
                    !take({reinterpret_cast<const char*>(byte_order_mark), bom_matched_}))
                    return failure();
                // The last line may lack its line feed, so its word and line are closed here.
                // After a '%' line there is nothing left to close.
                if (!end_word() || !end_line()) return failure();
            }
            if (!any_in_line_ && line_number_ > 1) --line_number_; // the last line with content
            if (!complete()) return failure();
            return std::move(file_);
        } catch (const std::bad_alloc&) {
            out_of_memory();
            return failure();
        }
    }

    bool failed() const { return failed_; }

private:
    tl::unexpected<Error> failure() const { return host::fail(exit_input, error_); }

    // Returns false so that callers can fail and return in one statement. The message takes the
    // current line number, so it must be made before that moves on.
    bool fail(std::string reason) {
        error_ = fmt::format("{}:{}: {}{}", name_, line_number_, reason, suffix_);
        failed_ = true;
        return false;
    }

    // For errors that belong to an earlier line, such as a wrong count in the header. Overwriting
    // the line number does no harm, as nothing is read after a failure.
    bool fail_at(std::uint64_t line, std::string reason) {
        line_number_ = line;
        return fail(std::move(reason));
    }

    bool out_of_memory() {
        // The counts are those of the part read so far, hence "at least" in the message.
        std::uint64_t need =
            formula_bytes(file_.formula.num_clauses(), file_.formula.num_literals());
        return fail(fmt::format("too large: out of memory holding {} clauses and {} literals "
                                "(at least {})",
                                file_.formula.num_clauses(), file_.formula.num_literals(),
                                bytes_text(need)));
    }

    // Skips the three bytes of a UTF-8 byte-order mark at the very start, even when they come
    // in more than one block.
    bool skip_byte_order_mark(std::string_view& block) {
        while (!bom_decided_ && !block.empty()) {
            // The bytes matched so far are not a mark, so they go to take() ahead of the rest of
            // the block. They come from the constant because the block that held them may be gone.
            // For ordinary text nothing was matched and take() gets an empty view.
            if (static_cast<unsigned char>(block.front()) != byte_order_mark[bom_matched_]) {
                bom_decided_ = true;
                std::string_view matched(reinterpret_cast<const char*>(byte_order_mark),
                                         bom_matched_);
                bom_matched_ = 0;
                return take(matched);
            }
            block.remove_prefix(1);
            if (++bom_matched_ == 3) {
                bom_decided_ = true;
                bom_matched_ = 0;
            }
        }
        return true;
    }

    bool take(std::string_view block) {
        for (char c : block) {
            if (c == '\n') {
                // The word must be closed before the line: the last header word has to be in
                // header_words_ when end_line() checks them.
                if (!end_word() || !end_line()) return false;
                // Without this test the reader would go on past a '%' line, since end_word()
                // returns true for it.
                if (ended_) return false;
                ++line_number_;
                // in_clause_ is left alone here, so a clause may run over several lines until its
                // 0.
                line_ = Line::start;
                any_in_line_ = false;
                continue;
            }
            any_in_line_ = true;
            // Comment bytes are not checked, so any encoding is accepted; those beyond
            // comment_kept_max are dropped.
            if (line_ == Line::comment) {
                if (comment_.size() < comment_kept_max) comment_ += c;
                continue;
            }
            if (is_space(c)) {
                // Leading spaces find no word and leave the line at its start, so an indented
                // header or comment is read like any other.
                if (!end_word()) return false;
                if (ended_) return false;
                continue;
            }
            if (line_ == Line::start) {
                // The first letter decides: "cnf" at the start of a line is a comment too.
                if (c == 'c') {
                    line_ = Line::comment;
                    comment_.assign(1, c);
                    continue;
                }
                line_ = Line::first_word;
            }
            if (is_control(c))
                return fail(fmt::format("the control byte {} is not DIMACS text",
                                        quote_for_message({&c, 1})));
            word_ += c;
            if (word_.size() > dimacs_word_max)
                return fail(fmt::format("the word {} is longer than any literal or count ({} "
                                        "bytes at most)",
                                        quote_for_message(word_), dimacs_word_max));
        }
        return true;
    }

    // Uses up the word read so far. An empty one is no error, so runs of spaces need no special
    // case.
    bool end_word() {
        if (word_.empty()) return true;
        bool ok = true;
        switch (line_) {
        // The first word settles the kind of the line: '%' ends the input, "p" begins a header,
        // and anything else must already be a literal.
        case Line::first_word:
            if (word_ == "%") {
                ended_ = true;
            } else if (word_ == "p") {
                line_ = Line::header;
                header_words_.assign(1, word_);
            } else {
                line_ = Line::clause;
                ok = literal(word_);
            }
            break;
        case Line::header:
            if (header_words_.size() == header_words_max)
                ok = fail("the header must read 'p cnf VARIABLES CLAUSES'");
            else
                header_words_.push_back(word_);
            break;
        case Line::clause:
            ok = literal(word_);
            break;
        // Nothing is added to word_ in these two states, so the test for an empty word has
        // returned before.
        case Line::start:
        case Line::comment:
            break;
        }
        word_.clear();
        return ok;
    }

    bool end_line() {
        if (line_ == Line::header) return header(header_words_);
        if (line_ == Line::comment) seed_comment();
        return true;
    }

    // "c seed HEX" before the header names the challenge's seed (kel generate writes it);
    // a comment that starts so but does not give a seed is ignored with a warning.
    void seed_comment() {
        // A seed after the header is left alone, without a warning.
        if (header_) return;
        std::vector<std::string_view> words = split_words(comment_);
        if (words.size() < 2 || words[0] != "c" || words[1] != "seed") return;
        // A comment that fills the buffer may have been cut, so its last word cannot be relied on
        // and it gets the warning instead.
        if (words.size() == 3 && comment_.size() < comment_kept_max) {
            if (std::optional<Seed> seed = parse_seed(words[2])) {
                // With several seed comments the last good one counts.
                file_.seed = seed;
                return;
            }
        }
        file_.warnings.push_back(
            fmt::format("{}:{}: the comment {} is not 'c seed' and 64 hex digits; it is "
                        "ignored{}",
                        name_, line_number_, quote_for_message(comment_), suffix_));
    }

    bool header(const std::vector<std::string>& words) {
        // The checks go from shape to digits to size, so that "x", "-1" and a number beyond 64
        // bits each get a fitting message. Nothing is stored until all have passed.
        if (header_)
            return fail(fmt::format("a second header (the first is on line {})", header_line_));
        if (words.size() != 4 || words[1] != "cnf")
            return fail("the header must read 'p cnf VARIABLES CLAUSES'");
        if (!is_integer(words[2], false))
            return fail(fmt::format("the variable count {} is not a non-negative integer",
                                    quote_for_message(words[2])));
        if (!is_integer(words[3], false))
            return fail(fmt::format("the clause count {} is not a non-negative integer",
                                    quote_for_message(words[3])));
        std::optional<std::uint64_t> variables = parse_number<std::uint64_t>(words[2]);
        std::optional<std::uint64_t> clauses = parse_number<std::uint64_t>(words[3]);
        if (!variables) return fail(fmt::format("the variable count {} is too large", words[2]));
        if (!clauses) return fail(fmt::format("the clause count {} is too large", words[3]));
        // 2147483647: with this bound each literal and its negation fit std::int32_t, which the
        // cast in literal() relies on.
        constexpr auto max_variables =
            static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
        if (*variables > max_variables)
            return fail(fmt::format("{} variables: at most {} fit 32-bit literals", *variables,
                                    max_variables));
        // The declared clauses alone may pass the limit, and then the file is refused before its
        // first clause is read.
        std::uint64_t need = formula_bytes(*clauses, 0);
        if (need > limits_.max_formula_bytes)
            return fail(fmt::format("too large: {} clauses take at least {}, more than the {} "
                                    "that a formula may take here",
                                    *clauses, bytes_text(need),
                                    bytes_text(limits_.max_formula_bytes)));
        header_ = true;
        header_line_ = line_number_;
        declared_clauses_ = *clauses;
        file_.formula.set_num_variables(*variables);
        return true;
    }

    bool begin_clause() {
        Formula& f = file_.formula;
        // Stops at the first clause too many instead of reading them all: with 2 declared, the
        // third gives "has 3 or more". The message names the clause's line, while the error is
        // placed on the header's.
        if (f.num_clauses() == declared_clauses_)
            return fail_at(header_line_,
                           fmt::format("the header declares {} clauses, but the file has {} or "
                                       "more (clause {} begins on line {})",
                                       declared_clauses_, declared_clauses_ + 1,
                                       declared_clauses_ + 1, line_number_));
        f.begin_clause();
        in_clause_ = true;
        return true;
    }

    bool literal(std::string_view word) {
        if (!header_) return fail("a clause before the 'p cnf VARIABLES CLAUSES' header");
        if (!is_integer(word, true))
            return fail(fmt::format("{} is not an integer literal", quote_for_message(word)));
        std::optional<std::int64_t> value = parse_number<std::int64_t>(word);
        std::int64_t variables = static_cast<std::int64_t>(file_.formula.num_variables());
        // A word too large for 64 bits has no value and is reported as out of range too.
        if (!value || *value > variables || *value < -variables)
            return fail(fmt::format("the literal {} is out of range: the header declares {} "
                                    "variables",
                                    word, variables));
        // The clause is opened before the value is looked at, so a 0 on its own makes an empty
        // clause: "1 -2 0 0" is two clauses, the second one empty.
        if (!in_clause_ && !begin_clause()) return false;
        if (*value == 0) {
            in_clause_ = false;
            return true;
        }
        Formula& f = file_.formula;
        // Counts the literal about to be added, so the limit holds before the formula grows.
        std::uint64_t need = formula_bytes(f.num_clauses(), f.num_literals() + 1);
        if (need > limits_.max_formula_bytes)
            return fail(fmt::format("too large: the formula would take more than the {} that "
                                    "a formula may take here",
                                    bytes_text(limits_.max_formula_bytes)));
        f.push_literal(static_cast<std::int32_t>(*value));
        return true;
    }

    // False once failed; the formula is finished in file_ otherwise.
    bool complete() {
        if (!header_) return fail("no 'p cnf VARIABLES CLAUSES' header");
        // The last clause may lack its 0: it is in the formula already.
        in_clause_ = false;
        // Too many clauses were caught in begin_clause(), so here there are too few.
        if (file_.formula.num_clauses() != declared_clauses_)
            return fail_at(header_line_,
                           fmt::format("the header declares {} clauses, but the file has {}",
                                       declared_clauses_, file_.formula.num_clauses()));
        file_.formula.finish();
        return true;
    }

    std::string_view name_;
    std::string suffix_; // appended to every message, naming a compressed input
    DimacsLimits limits_;
    std::string error_; // "NAME:LINE: reason" once failed_

    std::uint64_t line_number_ = 1;
    Line line_ = Line::start;
    bool any_in_line_ = false; // a byte other than the line feed in the current line
    std::string word_;
    std::string comment_; // the first comment_kept_max bytes of a comment line
    // Includes the leading "p", so the variable count is at index 2 and the clause count at index
    // 3.
    std::vector<std::string> header_words_;
    // Bytes of the mark matched but not yet passed on; back to 0 once the question is settled, so
    // finish() does not hand them over twice.
    std::size_t bom_matched_ = 0;
    bool bom_decided_ = false;

    bool failed_ = false;
    // Set by the '%' line; what follows it is not looked at.
    bool ended_ = false;
    bool header_ = false;
    bool in_clause_ = false; // the last clause of the formula is still open
    std::uint64_t header_line_ = 0;
    std::uint64_t declared_clauses_ = 0;
    DimacsFile file_;
};

} // namespace

std::uint64_t formula_bytes(std::uint64_t clauses, std::uint64_t literals) {
    // Per clause a start index and a boundary header; per literal 32 bits. Saturates.
    constexpr std::uint64_t per_clause = sizeof(std::uint64_t) + sizeof(kel_clause);
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Tests by division before multiplying, so neither product can wrap. A saturated result is
    // above every smaller limit and is therefore refused.
    if (clauses > max / per_clause || literals > max / 8) return max;
    std::uint64_t a = clauses * per_clause, b = literals * sizeof(std::int32_t);
    // Compares with max - b because a + b itself could wrap.
    return a > max - b ? max : a + b;
}

Result<DimacsFile> parse_dimacs(std::string_view text, std::string_view name,
                                const DimacsLimits& limits) {
    Parser parser(name, "", limits);
    // The result can be ignored: finish() returns the same failure.
    parser.feed(text);
    return parser.finish();
}

Result<DimacsFile> parse_dimacs_in_blocks(std::string_view text, std::size_t block,
                                          std::string_view name, const DimacsLimits& limits) {
    Parser parser(name, "", limits);
    // A step of 0 would never reach the end of the text.
    if (block == 0) block = 1;
    for (std::size_t at = 0; at < text.size(); at += block)
        if (!parser.feed(text.substr(at, block))) break;
    return parser.finish();
}

Result<DimacsFile> read_dimacs(const std::string& path, const DimacsLimits& limits) {
    // The stream stays owned by this result, which must live as long as the reading does.
    Result<std::unique_ptr<InputStream>> opened = InputStream::open(path);
    if (!opened) return tl::unexpected(std::move(opened.error()));
    InputStream& in = **opened;
    Parser parser(path, in.description(), limits);
    std::unique_ptr<char[]> block(new char[read_block]);
    for (;;) {
        Result<std::size_t> n = in.read(block.get(), read_block);
        if (!n) return fail(exit_input, "{}: {}", path, n.error().message);
        // Ends at the end of the input or as soon as the parser needs no more, so a file is not
        // read to its end after an error or a '%' line.
        if (*n == 0 || !parser.feed({block.get(), *n})) break;
    }
    return parser.finish();
}

void write_dimacs(std::ostream& out, const kel_challenge& challenge,
                  std::span<const std::string> comments) {
    const challenges::satisfiability::Challenge formula =
        challenges::satisfiability::view_challenge(challenge);
    // Each comment has to be a single line, as only its beginning gets the "c ".
    for (const std::string& comment : comments)
        out << "c " << comment << '\n';
    out << fmt::format("p cnf {} {}\n", formula.num_variables, formula.clauses.size());
    std::string line;
    for (std::uint64_t i = 0; i < formula.clauses.size(); ++i) {
        // One buffer serves all clauses. The clause 1, -2 becomes "1 -2 0", and an empty one just
        // "0", which literal() reads back as an empty clause.
        line.clear();
        for (std::int32_t literal : formula.clauses[i])
            fmt::format_to(std::back_inserter(line), "{} ", literal);
        line += "0\n";
        out << line;
    }
}

} // namespace kel::host
