// The module's boundary through the real .so: the hyperparameters text, containment of fatal
// errors, ownership of everything a call allocates, and help.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <tests/support/child_process.h>
#include <tests/support/module_host.h>

namespace kel::test {
namespace {

// The message of the error that entry_point returns for a contained fatal error. The details, such
// as the position, go to standard error instead.
const std::string contained = "Panic occurred calling solve_challenge";

// Positive and negative literals equally many: the solver reports the all-false assignment
// and stops at its filter, so these tests see the boundary alone.
ChallengeRecord balanced_challenge() {
    // Two positive literals stand against two negative ones, and all-false satisfies the clauses
    // through -2 and -4.
    return ChallengeRecord({{1, -2}, {3, -4}}, 4);
}

// One call whose fatal-error report, if any, goes to `report` rather than to the test's output.
CallResult call_quietly(const Module& module, const ChallengeRecord& challenge,
                        const CallOptions& options = {}, std::string* report = nullptr) {
    // The capture takes in what the module writes to standard error as well as what the test
    // writes. It must end before the caller's checks run, or their failure messages would be
    // swallowed.
    testing::internal::CaptureStderr();
    CallResult result = call(module, challenge.raw(), options);
    std::string written = testing::internal::GetCapturedStderr();
    if (report != nullptr) *report = written;
    return result;
}

// Builds a text nested exactly `levels` deep: 3 gives {"a":[[]]}. It needs at least 2, since 1
// would leave the member without a value.
std::string nested(int levels) {
    // One object, then levels - 1 arrays inside it.
    return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

struct TextCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits or underscores.
    const char* name;
    std::string text;
    bool accepted;
    // Makes GoogleTest show a case by its name instead of dumping the bytes of the struct.
    friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
};

class HyperparametersText : public ::testing::TestWithParam<TextCase> {};

TEST_P(HyperparametersText, IsAcceptedOrContained) {
    // Static, so the cases run in one process share a single load: an accepted text may follow
    // refused ones and must still work.
    static Module module(module_path());
    unlimited_fuel(module);
    ChallengeRecord challenge = balanced_challenge();
    CallOptions options;
    options.hyperparameters = GetParam().text;
    std::string report;
    CallResult result = call_quietly(module, challenge, options, &report);

    // An accepted text: one report and nothing on standard error. A refused one: the solver
    // does not run, and the report names the glue's position and the reader's error.
    const bool accepted = GetParam().accepted;
    EXPECT_EQ(result.error, accepted ? std::nullopt : std::optional(contained));
    EXPECT_EQ(result.reports.size(), accepted ? 1u : 0u);
    const std::string refusal = "kel-binary/src/entry_point:25:102:\n"
                                "a success value was expected, but an error was found: ";
    // Comparing the search result with !accepted checks both ways: a refusal must contain the text
    // and an acceptance must not.
    EXPECT_EQ(report.find(refusal) != std::string::npos, !accepted) << report;
    EXPECT_EQ(report.find(" at line ") != std::string::npos, !accepted) << report;
    EXPECT_EQ(report.empty(), accepted) << report;
    EXPECT_EQ(allocator_stats().live_blocks, 0u) << "the call left memory allocated";
    EXPECT_EQ(allocator_stats().bad_releases, 0u);
}

// Nesting 127 and 128 pin the depth limit from both sides. 1e400 lies beyond the range of a
// double, while the 30-digit integer is within it and only loses precision. The texts with a NUL
// give their length, because a string built from the bare literal would end at the first NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, HyperparametersText,
    ::testing::Values(
        TextCase{"EmptyObject", "{}", true},
        TextCase{"WhitespaceAround", " \t\n\r{ \"k\" : [1, 2.5, -3e2, true, null, \"s\"] } \r\n\t ",
                 true},
        TextCase{"Members", "{\"b\":1,\"a\":{\"x\":\"y\"}}", true},
        TextCase{"RepeatedName", "{\"a\":1,\"a\":[2]}", true},
        TextCase{"Nesting127", nested(127), true},
        TextCase{"Utf8", "{\"\xc3\xa9t\xc3\xa9\":\"\xe2\x82\xac\"}", true},
        TextCase{"HugeNumber", "{\"n\":123456789012345678901234567890}", true},
        TextCase{"Nesting128", nested(128), false},
        TextCase{"NumberBeyondDouble", "{\"n\":1e400}", false},
        TextCase{"AllWhitespace", " \t\r\n", false}, TextCase{"Array", "[]", false},
        TextCase{"Null", "null", false}, TextCase{"Number", "7", false},
        TextCase{"String", "\"text\"", false}, TextCase{"TrailingGarbage", "{} x", false},
        TextCase{"TwoObjects", "{}{}", false}, TextCase{"TrailingComma", "{\"a\":1,}", false},
        TextCase{"Unterminated", "{\"a\":1", false}, TextCase{"BareName", "{a:1}", false},
        TextCase{"TextAfterNul", std::string("{}\0{", 3), false},
        TextCase{"NulAfterWhitespace", std::string("{} \0", 4), false},
        TextCase{"InvalidUtf8", "{\"a\":\"\xff\"}", false},
        TextCase{"OverlongUtf8", "{\"a\":\"\xc0\xaf\"}", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EntryPoint, AbsentTextAndEmptyPresentText) {
    Module module(module_path());
    unlimited_fuel(module);
    ChallengeRecord challenge = balanced_challenge();

    CallResult absent = call(module, challenge.raw());
    EXPECT_FALSE(absent.error);
    // One report, with the four variables all false.
    EXPECT_EQ(absent.reports, std::vector<Assignment>{Assignment(4, 0)});

    // Present but empty (capacity 0): an error, and no buffer to release.
    std::int64_t current = *module.current_memory;
    CallOptions empty;
    // Assigning even an empty string makes the text present; the call above left the option unset,
    // which means absent.
    empty.hyperparameters = "";
    CallResult result = call_quietly(module, challenge, empty);
    EXPECT_EQ(result.error, std::optional(contained));
    EXPECT_TRUE(result.reports.empty());
    // With no text buffer in play, the counter returns to its start only if the module gave back
    // what it allocated, the error included.
    EXPECT_EQ(*module.current_memory, current);
}

TEST(EntryPoint, TextBufferIsReleasedAndCounted) {
    Module module(module_path());
    unlimited_fuel(module);
    ChallengeRecord challenge = balanced_challenge();
    // Capacity 2 fits the text exactly and 40 leaves 38 bytes spare. The counter must fall by the
    // capacity, not by the length of the text.
    for (std::uint64_t capacity : {2u, 40u}) {
        // Read afresh in each round, since the round before has left the counter lower by its own
        // capacity.
        std::int64_t current = *module.current_memory;
        CallOptions options;
        options.hyperparameters = "{}";
        options.text_capacity = capacity; // the buffer may be larger than the text
        CallResult result = call(module, challenge.raw(), options);
        EXPECT_FALSE(result.error);
        // The module counts the release of a buffer whose allocation the host made.
        EXPECT_EQ(*module.current_memory, current - static_cast<std::int64_t>(capacity));
        EXPECT_EQ(allocator_stats().live_blocks, 0u);
        EXPECT_EQ(allocator_stats().bad_releases, 0u);
    }
}

TEST(EntryPoint, ContainedErrorLeavesTheModuleUsable) {
    Module module(module_path());
    unlimited_fuel(module);
    ChallengeRecord challenge = balanced_challenge();
    // Failing and good calls alternate on one loaded module, so state left behind by a contained
    // error would show in the next call, and blocks leaked in any round would add up to the check
    // at the end.
    for (int round = 0; round < 3; ++round) {
        CallOptions bad;
        bad.hyperparameters = "[1]";
        CallResult failed = call_quietly(module, challenge, bad);
        EXPECT_EQ(failed.error, std::optional(contained));

        CallResult fine = call(module, challenge.raw());
        EXPECT_FALSE(fine.error);
        EXPECT_EQ(fine.reports.size(), 1u);
    }
    EXPECT_EQ(allocator_stats().live_blocks, 0u);
}

// Calls entry_point directly, so that the test itself holds the error and can look at the
// allocator before and after releasing it.
TEST(EntryPoint, ReturnedErrorIsTheOnlyLiveBlockUntilReleased) {
    Module module(module_path());
    unlimited_fuel(module);
    ChallengeRecord challenge = balanced_challenge();
    kel_callable_table table{};
    // A lambda without captures converts to the plain function pointer that the table holds.
    table.call = [](void*, const kel_solution*) -> kel_error* { return nullptr; };
    // The buffer must come from the host's counted allocator, because the module releases it
    // during the call.
    std::uint8_t* buffer = host_text_buffer("{", 1);
    kel_text text{1, buffer, 1};

    testing::internal::CaptureStderr();
    kel_error* error = module.entry_point(&challenge.raw(), nullptr, &table, &text);
    testing::internal::GetCapturedStderr();
    // Stops the test here on null, since the lines below dereference the error.
    ASSERT_NE(error, nullptr);
    // The text buffer is already gone by now, so the one block left is the error.
    EXPECT_EQ(allocator_stats().live_blocks, 1u);
    EXPECT_STREQ(error->table->message(error), contained.c_str());
    error->table->release(error);
    EXPECT_EQ(allocator_stats().live_blocks, 0u);
    EXPECT_EQ(allocator_stats().bad_releases, 0u);
}

TEST(EntryPoint, ImpossibleVariableCountIsContainedBeforeAnyReport) {
    Module module(module_path());
    unlimited_fuel(module);
    // The values are 2^63, one more than a signed 64-bit integer can hold, and 2^64 - 1, the
    // largest unsigned one. The single clause names variables 1 to 3, so nothing but the count is
    // out of the ordinary.
    for (std::uint64_t n : {std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
        ChallengeRecord challenge({{1, 2, 3}}, n);
        std::string report;
        CallResult result = call_quietly(module, challenge, {}, &report);
        EXPECT_EQ(result.error, std::optional(contained));
        EXPECT_TRUE(result.reports.empty());
        // Shows that the call ended through the fatal-error path, and not by some quieter refusal.
        EXPECT_NE(report.find("fatal error on thread"), std::string::npos) << report;
        EXPECT_EQ(allocator_stats().live_blocks, 0u);
    }
}

TEST(EntryPoint, ErrorsFromSaveSolutionAreReleasedUnread) {
    Module module(module_path());
    unlimited_fuel(module);
    ChallengeRecord challenge = balanced_challenge();
    CallOptions options;
    options.fail_reports = true;
    CallResult result = call(module, challenge.raw(), options);
    // An error handed back by the callback does not make the call fail.
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.reports.size(), 1u);
    // One release for the one report: fewer would leak the host's error, more would release it
    // twice.
    EXPECT_EQ(result.host_errors_released, result.reports.size());
}

TEST(EntryPoint, ExceptionFromTheHostCallbackAbortsTheProcess) {
    // Runs in a child because the expected abort would take the test process down with it.
    ChildOutcome outcome = run_in_child([] {
        Module module(module_path());
        unlimited_fuel(module);
        ChallengeRecord challenge = balanced_challenge();
        kel_callable_table table{};
        // The challenge is one the solver reports on, so the callback is reached and throws
        // through the module's frames.
        table.call = [](void*, const kel_solution*) -> kel_error* {
            throw std::runtime_error("thrown by the host");
        };
        kel_text absent{KEL_TEXT_ABSENT, nullptr, 0};
        module.entry_point(&challenge.raw(), nullptr, &table, &absent);
    });
    // Killed by a signal, so the child neither returned from the call nor left through exit.
    EXPECT_FALSE(outcome.exited);
    EXPECT_EQ(outcome.signal, SIGABRT);
}

TEST(Help, WritesExactlyOneLineToStandardOutput) {
    // The child's output is collected apart from the test's own, which allows comparing the whole
    // of both streams.
    ChildOutcome outcome = run_in_child([] {
        Module module(module_path());
        unlimited_fuel(module);
        module.help();
    });
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.out, "No help information available.\n");
    EXPECT_EQ(outcome.err, "");
}

TEST(Help, LineReachesTheSystemBeforeTheProcessEnds) {
    // The line is passed on at its line feed, not at exit: _Exit skips every buffer flush.
    ChildOutcome outcome = run_in_child([] {
        Module module(module_path());
        unlimited_fuel(module);
        module.help();
        std::_Exit(0);
    });
    EXPECT_EQ(outcome.out, "No help information available.\n");
}

TEST(Help, FailedWriteAbortsTheProcess) {
    ChildOutcome outcome = run_in_child([] {
        Module module(module_path());
        unlimited_fuel(module);
        // With the descriptor closed, write fails with EBADF. That is not EINTR, so the stream
        // does not retry and raises its fatal error.
        close(STDOUT_FILENO);
        module.help();
    });
    EXPECT_FALSE(outcome.exited);
    // help returns nothing, so it has no error object to hand back as entry_point does; the
    // failure ends the process instead.
    EXPECT_EQ(outcome.signal, SIGABRT);
    EXPECT_NE(outcome.err.find("cannot unwind"), std::string::npos) << outcome.err;
}

} // namespace
} // namespace kel::test
