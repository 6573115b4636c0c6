// The DIMACS reader on its own: the layouts it accepts, what it skips, what it warns about,
// the limits that stop it early, and the quoting of offending input in its messages.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <host/io/compression.h>
#include <host/io/dimacs.h>
#include <host/io/exit_status.h>
#include <host/io/quote.h>
#include <tests/support/kel_runner.h>

namespace kel::host {
namespace {

using Clauses = std::vector<std::vector<std::int32_t>>;

// Copies the formula into plain vectors so that EXPECT_EQ compares clause order and literal order
// as well as content.
Clauses clauses_of(const Formula& f) {
    Clauses out;
    for (std::uint64_t i = 0; i < f.num_clauses(); ++i) {
        auto c = f.clause(i);
        out.emplace_back(c.begin(), c.end());
    }
    return out;
}

// The second clause is deliberately unsorted in the expected value: a reader that reordered
// literals would give {-1, 2, 3} or the like and fail the comparison.
const Clauses three = {{1, -2}, {2, 3, -1}, {-3}};

// The name becomes the last part of the test's name through the lambda at the end of the suite, so
// names must be unique and hold only characters that GoogleTest accepts there.
struct LayoutCase {
    const char* name;
    std::string text;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the short name instead of
// dumping the case's members.
void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}

class Layouts : public ::testing::TestWithParam<LayoutCase> {};

// Every form read today, and the byte-order mark, give the same three clauses.
TEST_P(Layouts, GiveTheSameFormula) {
    Result<DimacsFile> file = parse_dimacs(GetParam().text, "f.cnf");
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(file->formula.num_variables(), 3u);
    EXPECT_EQ(clauses_of(file->formula), three);
    // Accepting a layout also means accepting it silently, so the trailer after '%' and the odd
    // comments must not leave a warning behind.
    EXPECT_TRUE(file->warnings.empty());
    // Cut into blocks of any size (the mark, words and line ends split across them): the same.
    for (std::size_t block = 1; block <= 5; ++block) {
        // A block of 1 cuts after each byte, and blocks of 1 or 2 split the three-byte mark. With
        // 2, for example, the mark's last byte arrives together with the 'p' of the header.
        Result<DimacsFile> in_blocks = parse_dimacs_in_blocks(GetParam().text, block, "f.cnf");
        ASSERT_TRUE(in_blocks) << "blocks of " << block << ": " << in_blocks.error().message;
        EXPECT_EQ(clauses_of(in_blocks->formula), three) << "blocks of " << block;
    }
}

// A clause ends at its 0 and not at the line end, so SplitClauses can put "0 2" on one line and
// still start clause two there. NoFinalZero relies on the end of the text closing the clause -3.
// In PercentTrailer the lone 0 after '%' must not count as a fourth, empty clause.
INSTANTIATE_TEST_SUITE_P(
    Dimacs, Layouts,
    ::testing::Values(
        LayoutCase{"Plain", "p cnf 3 3\n1 -2 0\n2 3 -1 0\n-3 0\n"},
        LayoutCase{"PercentTrailer", "p cnf 3 3\n1 -2 0\n2 3 -1 0\n-3 0\n%\n0\n\ngarbage x\n"},
        LayoutCase{"CrLf", "c one\r\np cnf 3 3\r\n1 -2 0\r\n2 3 -1 0\r\n-3 0\r\n"},
        LayoutCase{"Tabs", "p\tcnf\t3\t3\n1\t-2\t0\n\t2 3\t-1 0\n-3\t0\n"},
        LayoutCase{"SplitClauses", "p cnf 3 3\n1\n-2 0 2\n3\n-1\n0 -3\n0\n"},
        LayoutCase{"NoFinalLineFeed", "p cnf 3 3\n1 -2 0\n2 3 -1 0\n-3 0"},
        LayoutCase{"NoFinalZero", "p cnf 3 3\n1 -2 0\n2 3 -1 0\n-3"},
        LayoutCase{"ByteOrderMark", "\xef\xbb\xbfp cnf 3 3\n1 -2 0\n2 3 -1 0\n-3 0\n"},
        // Any line whose first word starts with c is a comment, as the common readers have it.
        LayoutCase{"CommentWords", "c\ncomment p cnf 9 9\n  cx 1 2\np cnf 3 3\n1 -2 0\nc 5 0\n2 3 "
                                   "-1 0\n-3 0\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The message is only the start of the expected text. It begins with the number of the line to be
// blamed, which follows "f.cnf:" directly.
struct RejectCase {
    const char* name;
    std::string text;
    const char* message; // after "f.cnf:"
};

void PrintTo(const RejectCase& c, std::ostream* os) {
    *os << c.name;
}

std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

class Rejections : public ::testing::TestWithParam<RejectCase> {};

TEST_P(Rejections, NameTheLineAndWhatIsWrong) {
    DimacsLimits limits;
    // A small limit lets tiny inputs reach it. The same limit applies to the other cases too,
    // which must still fail for their own reason.
    limits.max_formula_bytes = 1000;
    Result<DimacsFile> file = parse_dimacs(GetParam().text, "f.cnf", limits);
    ASSERT_FALSE(file);
    const std::string& error = file.error().message;
    // rfind with position 0 can match only at the start, so this is a prefix test. OverlongWord
    // needs that: it gives the first ten digits of a word a million characters long.
    EXPECT_EQ(error.rfind(std::string("f.cnf:") + GetParam().message, 0), 0u) << error;
    EXPECT_EQ(file.error().status, exit_input);
}

INSTANTIATE_TEST_SUITE_P(
    Dimacs, Rejections,
    ::testing::Values(
        // A binary file stops at its first control byte, whatever follows.
        RejectCase{"NulBytes", std::string(100000, '\0'),
                   "1: the control byte '\\x00' is not DIMACS text"},
        RejectCase{"EscapeInAClause", "p cnf 3 1\n1 \x1b[31m 0\n",
                   "2: the control byte '\\x1b' is not DIMACS text"},
        RejectCase{"OverlongWord", "p cnf 3 1\n" + std::string(1000000, '1') + " 0\n",
                   "2: the word '1111111111"},
        // The first clause beyond the header's count stops the reader; what follows is unread.
        RejectCase{"MoreClausesThanDeclared", "p cnf 3 1\n1 0\n2 0\n\x01\x02",
                   "1: the header declares 1 clauses, but the file has 2 or more (clause 2 "
                   "begins on line 3)"},
        RejectCase{"HeaderPastTheLimit", "p cnf 3 100\n",
                   "1: too large: 100 clauses take at least 3200 bytes"},
        RejectCase{"LiteralsPastTheLimit", "p cnf 3 1\n" + repeated("1 ", 400) + "0\n",
                   "2: too large: the formula would take more than the 1000 bytes"},
        RejectCase{"QuotedWordIsEscaped", "p cnf 3 1\n1 2\xe2\x80\x8f 0\n",
                   "2: '2\\xe2\\x80\\x8f' is not an integer literal"}),
    [](const auto& info) { return std::string(info.param.name); });

// A 'c seed' comment before the header that kel would read but cannot is a warning that
// names its line; other comments, and any comment after the header, are not read at all.
TEST(SeedComments, AreReadOrWarnedAbout) {
    // These are 64 digits, the 32-digit run from 00 to ff written twice. Dropping the first two
    // with substr(2) leaves 62 and makes the text start with 1122, which the warning below
    // expects.
    const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    struct Case {
        std::string head;
        bool seed;
        const char* warning; // "" for none
    };
    // The seed is taken only when the comment's words are exactly "c", "seed" and the digits. A
    // carriage return at the line end does no harm, while a further word does. "c seeds", "cseed"
    // and "c the seed" are ordinary comments and stay without a warning. A bad seed comment does
    // not fail the parse; it only leaves the seed unset.
    const Case cases[] = {
        {"c seed " + hex + "\n", true, ""},
        {"c seed " + hex + "\r\n", true, ""},
        {"c seed xyz\n", false, "f.cnf:1: the comment 'c seed xyz' is not 'c seed' and 64 hex"},
        {"c\nc seed " + hex.substr(2) + "\n", false, "f.cnf:2: the comment 'c seed 1122"},
        {"c seed " + hex + " extra\n", false, "f.cnf:1: the comment 'c seed 0011"},
        {"c seed\n", false, "f.cnf:1: the comment 'c seed'"},
        {"c seed \x1b]0;title\x07\n", false, "f.cnf:1: the comment 'c seed \\x1b]0;title\\x07'"},
        {"c seeds " + hex + "\n", false, ""},
        {"cseed " + hex + "\n", false, ""},
        {"c the seed " + hex + "\n", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        Result<DimacsFile> file = parse_dimacs(c.head + "p cnf 1 1\n1 0\n", "f.cnf");
        ASSERT_TRUE(file) << file.error().message;
        EXPECT_EQ(file->seed.has_value(), c.seed);
        if (std::string(c.warning).empty()) {
            // The streamed front() is evaluated only when the expectation fails, that is, when
            // there is a warning to show.
            EXPECT_TRUE(file->warnings.empty()) << file->warnings.front();
        } else {
            // This must be an ASSERT, because the next line indexes the first warning.
            ASSERT_EQ(file->warnings.size(), 1u);
            EXPECT_EQ(file->warnings[0].rfind(c.warning, 0), 0u) << file->warnings[0];
        }
    }
    // The same comment gives a warning in the table above, so its place after the header is what
    // silences it here.
    Result<DimacsFile> after = parse_dimacs("p cnf 1 1\nc seed xyz\n1 0\n", "f.cnf");
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_TRUE(after->warnings.empty());
}

// A file bigger than the reader's block, with words cut at every block boundary, reads as
// the same text parsed at once.
TEST(Streaming, BlocksOfAFileGiveTheFormulaOfTheWholeText) {
    // The literal is split after the mark because a hex escape takes as many hex digits as follow,
    // and the 'c' of the comment would be read as one.
    std::string text = "\xef\xbb\xbf"
                       "c big\np cnf 1000 60000\n";
    // The remainder plus one keeps variables within 1 to 1000, so that none is 0 and ends a clause
    // early. For i = 1 the line is "2 -8 14 0". For i = 0 it is "1 -1 1 0", with a repeated
    // literal and its negation, and the count of 60000 below holds only if such clauses are kept.
    for (int i = 0; i < 60000; ++i)
        text += std::to_string(i % 1000 + 1) + " -" + std::to_string((i * 7) % 1000 + 1) + " " +
                std::to_string((i * 13) % 1000 + 1) + " 0\n";
    // Guards the test itself: a text of 786432 bytes or less would no longer be sure to exercise
    // reading in several blocks.
    ASSERT_GT(text.size(), 3u * 256 * 1024);
    std::string path = test::write_file("big.cnf", text);
    Result<DimacsFile> read = read_dimacs(path);
    ASSERT_TRUE(read) << read.error().message;
    Result<DimacsFile> parsed = parse_dimacs(text, path);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(read->formula.num_clauses(), 60000u);
    EXPECT_EQ(clauses_of(read->formula), clauses_of(parsed->formula));
}

// Checks that quoted text can be put in a one-line message: control bytes and bytes above 0x7e
// come out as escapes, and quotes and backslashes are escaped so that the closing quote stays
// recognisable.
TEST(Quote, EscapesControlBytesAndCutsLongText) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    // The cut falls after 80 bytes of the input: 80 letters are quoted whole, 81 lose the last one
    // and gain the total length after the closing quote. The text that begins with a zero byte
    // needs its explicit length of 4, as it would otherwise end up empty.
    const Case cases[] = {
        {"x1", "'x1'"},
        {"", "''"},
        {"\x1b[2J\x1b]0;owned\x07", "'\\x1b[2J\\x1b]0;owned\\x07'"},
        {"a\nb\tc\rd", "'a\\nb\\tc\\rd'"},
        {"it's \\", "'it\\'s \\\\'"},
        {std::string("\0\x7f\x9b\xff", 4), "'\\x00\\x7f\\x9b\\xff'"},
        {std::string(80, 'a'), "'" + std::string(80, 'a') + "'"},
        {std::string(81, 'a'), "'" + std::string(80, 'a') + "'... (81 bytes)"},
        {std::string(1000000, '['), "'" + std::string(80, '[') + "'... (1000000 bytes)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(quote_for_message(c.text), c.quoted);
}

TEST(Compression, IsToldByContentAndChosenByName) {
    // Turns the characters into the unsigned bytes that the function takes, keeping the view's
    // length so that zero bytes inside a signature survive.
    auto of = [](std::string_view bytes) {
        return compression_of_content(
            {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
    };
    using namespace std::string_view_literals;
    // The sv suffix takes the length from the literal itself. Without it, a view made from the
    // pointer would stop at the first zero byte.
    EXPECT_EQ(of("\x1f\x8b\x08\x00"sv), Compression::gzip);
    EXPECT_EQ(of("\xfd"
                 "7zXZ\0\0"sv),
              Compression::xz);
    EXPECT_EQ(of("BZh91AY"sv), Compression::bzip2);
    EXPECT_EQ(of("\x28\xb5\x2f\xfd\x04"sv), Compression::zstd);
    EXPECT_EQ(of("\x5d\x00\x00\x80\x00"sv), Compression::lzma);
    // A signature cut short counts as no compression, as do the empty input and a byte-order mark.
    for (std::string_view plain : {"p cnf 3 1\n"sv, "c seed"sv, ""sv, "\x1f"sv,
                                   "\xfd"
                                   "7zX"sv,
                                   "BZ"sv, "\xef\xbb\xbfp cnf"sv})
        EXPECT_EQ(of(plain), Compression::none) << plain;
    EXPECT_EQ(compression_of_name("a.cnf.gz"), Compression::gzip);
    EXPECT_EQ(compression_of_name("a.cnf.xz"), Compression::xz);
    EXPECT_EQ(compression_of_name("a.bz2"), Compression::bzip2);
    // Only the last extension of the last path component decides, so the folder's .xz has no say,
    // here or in a.xz/b.cnf below. A name such as ".gz", with nothing before the dot, has no
    // extension.
    EXPECT_EQ(compression_of_name("dir.xz/a.cnf.zst"), Compression::zstd);
    EXPECT_EQ(compression_of_name("a.lzma"), Compression::lzma);
    EXPECT_EQ(compression_of_name("a.cnf"), Compression::none);
    EXPECT_EQ(compression_of_name("a.xz/b.cnf"), Compression::none);
    EXPECT_EQ(compression_of_name(".gz"), Compression::none);
}

} // namespace
} // namespace kel::host
