// A host allocator that fails the k-th request, for every k of a whole call: the module must
// call shared_alloc_failure with exactly that request's size and alignment, and go no further.
#include <gtest/gtest.h>

#include <string>

#include <tests/support/child_process.h>
#include <tests/support/formulas.h>
#include <tests/support/module_host.h>

namespace kel::test {
namespace {

struct FailureCase {
    const char* name;
    Clauses clauses;
    std::uint64_t num_variables;
    std::optional<std::string> hyperparameters;
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class AllocationFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(AllocationFailure, EveryRequestOfACallGoesToTheFailureEntry) {
    const FailureCase& c = GetParam();
    Module module(module_path());
    unlimited_fuel(module);
    ChallengeRecord challenge(c.clauses, c.num_variables);
    CallOptions options;
    options.hyperparameters = c.hyperparameters;

    // The host's own text buffer is allocated before the log starts.
    auto logged_call = [&] {
        record_requests(true);
        CallResult result = call(module, challenge.raw(), options);
        record_requests(false);
        return result;
    };
    CallResult normal = logged_call();
    ASSERT_FALSE(normal.error);
    std::vector<Request> requests = recorded_requests();
    if (options.hyperparameters) requests.erase(requests.begin()); // the host's text buffer
    ASSERT_FALSE(requests.empty());

    for (std::size_t k = 1; k <= requests.size(); ++k) {
        ChildOutcome outcome = run_in_child([&] {
            // The host's buffer is made inside call(); count from after it.
            fail_request_number(k + (options.hyperparameters ? 1 : 0));
            call(module, challenge.raw(), options);
        });
        std::string expected = "shared_alloc_failure size=" + std::to_string(requests[k - 1].size) +
                               " alignment=" + std::to_string(requests[k - 1].alignment) + "\n";
        ASSERT_TRUE(outcome.exited) << "request " << k << " signal " << outcome.signal << "\n"
                                    << outcome.err;
        EXPECT_EQ(outcome.exit_status, 86) << "request " << k << "\n" << outcome.err;
        EXPECT_EQ(outcome.err, expected) << "request " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, AllocationFailure,
    ::testing::Values(
        FailureCase{"Solved", random_formula(30, 60, 7, 0.55), 30, std::nullopt},
        FailureCase{"WithText", {{1, 2}, {-1, 2}, {1, -2}}, 2, "{\"a\":[1,{\"b\":\"c\"}],\"d\":2}"},
        FailureCase{"Contradiction", {{1}, {-1}}, 1, std::nullopt},
        FailureCase{"Unsatisfiable", unsatisfiable_pair(), 2, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kel::test
