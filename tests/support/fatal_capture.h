// Runs code that may raise a kel::rt::FatalError, capturing the report written to stderr.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <runtime/fatal/fatal.h>

namespace kel::test {

// Whether `action` raised a fatal error; the report it wrote goes to `report`.
template <class Action>
bool raises_fatal(Action&& action, std::string* report = nullptr) {
    testing::internal::CaptureStderr();
    bool raised = false;
    try {
        action();
    } catch (const rt::FatalError&) {
        raised = true;
    }
    std::string text = testing::internal::GetCapturedStderr();
    if (report != nullptr) *report = text;
    return raised;
}

// Expects `action` to raise a fatal error and returns its report.
template <class Action>
std::string expect_fatal(Action&& action) {
    std::string report;
    EXPECT_TRUE(raises_fatal(action, &report)) << "no fatal error was raised";
    return report;
}

} // namespace kel::test
