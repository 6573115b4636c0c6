// Runs `action`, expecting a kel::rt::FatalError, and returns the report written to stderr.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "runtime/fatal.h"

namespace kel::test {

template <class Action>
std::string expect_fatal(Action&& action) {
    testing::internal::CaptureStderr();
    bool raised = false;
    try {
        action();
    } catch (const rt::FatalError&) {
        raised = true;
    }
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(raised) << "no fatal error was raised";
    return report;
}

} // namespace kel::test
