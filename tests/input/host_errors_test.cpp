// The readers and writers under the commands fail with an Error: the exit status the command
// ends with and a message that names the file and what is wrong with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include <host/io/dimacs.h>
#include <host/io/error.h>
#include <host/io/exit_status.h>
#include <host/io/input_stream.h>
#include <host/io/output_file.h>
#include <host/io/sha256.h>
#include <host/records/row_text.h>
#include <host/records/verify_record.h>
#include <tests/support/kel_runner.h>

namespace kel::host {
namespace {

// Each case holds a function rather than a finished Error, because the table is built before a
// test runs and the scratch folder exists only within a running test.
struct ErrorCase {
    const char* name;
    // The failure of one call; "@/" in the message stands for the test's scratch folder.
    std::function<Error(const std::string& folder)> failure;
    int status;
    std::string message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

// The error of `result`, or one that says it did not fail.
template <class T>
Error error_of(const Result<T>& result) {
    // A call that unexpectedly succeeds still yields an Error. Its message matches none of the
    // expected ones, so the comparison in the test fails and says why.
    return result ? Error{-1, "it did not fail"} : result.error();
}

// The error of writing a line to `path` and closing it.
Error write_error(const std::string& path) {
    Result<std::unique_ptr<OutputFile>> out = OutputFile::create(path);
    // Failing to open is reported here, before there is a stream to write to.
    if (!out) return out.error();
    (*out)->stream() << "p cnf 0 0\n";
    // The line may still sit in a buffer after the write, so the outcome is known only at close.
    // On /dev/full, for instance, opening works and the failure comes with the data.
    return error_of((*out)->close());
}

class HostErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(HostErrors, CarryTheStatusAndSayWhereAndWhat) {
    // scratch() creates the folder and returns a path inside it. The file "x" itself is never
    // created; only its parent is wanted.
    const std::string folder = std::filesystem::path(test::scratch("x")).parent_path().string();
    Error error = GetParam().failure(folder);
    std::string expected = GetParam().message;
    // Replaces each "@/" in turn, since the message for compressed output holds two. The loop ends
    // because the text put in must not itself contain "@/".
    for (std::size_t at; (at = expected.find("@/")) != std::string::npos;)
        expected.replace(at, 2, folder + "/");
    // The whole message is compared, not just its start, so a change of wording in the readers or
    // writers has to be made in the table as well.
    EXPECT_EQ(error.message, expected);
    EXPECT_EQ(error.status, GetParam().status) << error.message;
}

// Input that cannot be read or understood ends with exit_input, while output that cannot be
// written ends with exit_host_failure. A path ending in "/" is the scratch folder itself, which
// hashing refuses as not a regular file and InputStream refuses as a directory. The compressed
// writer's message names the path twice, once as the prefix and once within the reason.
INSTANTIATE_TEST_SUITE_P(
    Io, HostErrors,
    ::testing::Values(
        ErrorCase{"Sha256OfAMissingFile",
                  [](const std::string& f) { return error_of(sha256_of_file(f + "/none")); },
                  exit_input, "@/none: cannot open: No such file or directory"},
        ErrorCase{"Sha256OfAFolder",
                  [](const std::string& f) { return error_of(sha256_of_file(f + "/")); },
                  exit_input, "@/: not a regular file"},
        ErrorCase{"StreamOfAFolder",
                  [](const std::string& f) { return error_of(InputStream::open(f + "/")); },
                  exit_input, "@/: is a directory"},
        ErrorCase{"DimacsOfAMissingFile",
                  [](const std::string& f) { return error_of(read_dimacs(f + "/none.cnf")); },
                  exit_input, "@/none.cnf: cannot open: No such file or directory"},
        ErrorCase{"DimacsWithoutAHeader",
                  [](const std::string&) { return error_of(parse_dimacs("1 0\n", "f.cnf")); },
                  exit_input, "f.cnf:1: a clause before the 'p cnf VARIABLES CLAUSES' header"},
        ErrorCase{"OutputIntoAMissingFolder",
                  [](const std::string& f) { return write_error(f + "/missing/f.cnf"); },
                  exit_host_failure, "@/missing/f.cnf: cannot open: No such file or directory"},
        ErrorCase{"CompressedOutputIntoAMissingFolder",
                  [](const std::string& f) { return write_error(f + "/missing/f.cnf.xz"); },
                  exit_host_failure,
                  "@/missing/f.cnf.xz: cannot open: Failed to open '@/missing/f.cnf.xz'"},
        ErrorCase{"OutputOnAFullDisk", [](const std::string&) { return write_error("/dev/full"); },
                  exit_host_failure, "/dev/full: cannot write"},
        ErrorCase{"CompetitionOutputOfAnUnknownAnswer",
                  [](const std::string&) {
                      return error_of(parse_competition_output("c x\ns MAYBE\n", "out.txt"));
                  },
                  exit_input, "out.txt:2: unknown answer 'MAYBE'"},
        ErrorCase{"CompetitionOutputOfABadLiteral",
                  [](const std::string&) {
                      // The valid status line comes first so that the error can only be about the
                      // 'v' line, and there about its second word.
                      return error_of(
                          parse_competition_output("s SATISFIABLE\nv 1 x 0\n", "out.txt"));
                  },
                  exit_input, "out.txt:2: 'x' is not a literal"},
        ErrorCase{"RowOfAnUnwrittenTrack",
                  [](const std::string&) {
                      // Both settings are valid and only their order is wrong. The message
                      // therefore ends with the track in the expected order, which the test of
                      // successful results below accepts.
                      return error_of(
                          check_track_text("clauses_to_variables_permille=1000,num_variables=10"));
                  },
                  exit_input,
                  "the track 'clauses_to_variables_permille=1000,num_variables=10' is not "
                  "written as kel writes it "
                  "(num_variables=10,clauses_to_variables_permille=1000)"},
        ErrorCase{"RowOfAShortSeed",
                  [](const std::string&) { return error_of(check_seed_text("00", "base seed")); },
                  exit_input, "the base seed '00' is not 64 lower-case hex digits"}),
    [](const auto& info) { return std::string(info.param.name); });

// What does not fail gives its value, and value_or_none() keeps it.
TEST(HostResults, AreTheValueWhenNothingFails) {
    // "abc" is a standard SHA-256 example, so the digest below can be checked with other tools.
    std::string path = test::write_file("abc.txt", "abc");
    Result<std::string> digest = sha256_of_file(path);
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(*digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(value_or_none(sha256_of_file(path)), *digest);
    // The same call on a missing file gives no value: value_or_none() drops the Error, so callers
    // that need the reason must look at the Result instead.
    EXPECT_EQ(value_or_none(sha256_of_file(path + ".none")), std::nullopt);
    // These are the settings of the RowOfAnUnwrittenTrack case in the order that is accepted.
    EXPECT_TRUE(check_track_text("num_variables=10,clauses_to_variables_permille=1000"));
}

} // namespace
} // namespace kel::host
