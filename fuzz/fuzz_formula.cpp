// entry_point with an arbitrary small formula: any literals (0, negative, out of range),
// empty clauses, up to 16 variables, any solver seed.
//
// Input layout: byte 0 = num_variables (mod 17); bytes 1..8 = seed bytes 0..7; then clauses,
// each a length byte (mod 6) followed by that many literal bytes, each read as a signed byte
// (so literals run from -128 to 127 and often fall outside the variable range).
#include <cstddef>
#include <cstdint>

#include <fuzz/fuzz_support.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 9) return 0;
    std::uint64_t num_variables = data[0] % 17;
    kel::test::Seed seed(32, 0);
    for (int i = 0; i < 8; ++i)
        seed[i] = data[1 + i];

    kel::test::Clauses clauses;
    std::size_t at = 9;
    while (at < size && clauses.size() < 64) {
        std::size_t length = data[at++] % 6;
        std::vector<std::int32_t> clause;
        for (std::size_t k = 0; k < length && at < size; ++k)
            clause.push_back(static_cast<std::int8_t>(data[at++]));
        clauses.push_back(std::move(clause));
    }
    kel::test::ChallengeRecord challenge(std::move(clauses), num_variables, seed);
    kel::fuzz::call_and_check(challenge, {});
    return 0;
}
