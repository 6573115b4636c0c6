// What every module fuzzer checks after a call: the result is success or the contained error,
// every report has one entry per variable, a second report satisfies the formula, and nothing
// of the module's is left allocated.
#pragma once

#include <tests/support/module_host.h>

namespace kel::fuzz {

// The metered module, loaded once, with a budget that no input can exhaust.
const test::Module& module();

// Makes one call and checks the invariants; aborts (a fuzzer crash) on a violation.
void call_and_check(const test::ChallengeRecord& challenge, const test::CallOptions& options);

} // namespace kel::fuzz
