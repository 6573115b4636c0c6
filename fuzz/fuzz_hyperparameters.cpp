// entry_point with an arbitrary hyperparameters text: any bytes, invalid UTF-8 and NUL
// included. The formula is fixed and small, so the text decides the course of the call.
#include <cstddef>
#include <cstdint>
#include <string>

#include <fuzz/fuzz_support.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const kel::test::ChallengeRecord challenge({{1, 2, -3}, {-1, 3}, {2, 3}}, 3);
    kel::test::CallOptions options;
    options.hyperparameters = std::string(reinterpret_cast<const char*>(data), size);
    kel::fuzz::call_and_check(challenge, options);
    return 0;
}
