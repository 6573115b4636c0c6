#include <gtest/gtest.h>

#include "tests/support/module_host.h"

namespace kel::test {
namespace {

TEST(EntryPoint, Smoke) {
    Module module(module_path());
    ChallengeRecord challenge({{1, 2, 3}, {-4, 5, 6}}, 6);
    CallResult result = call(module, challenge.raw());
    EXPECT_FALSE(result.error);
    ASSERT_EQ(result.reports.size(), 1u);
}

} // namespace
} // namespace kel::test
