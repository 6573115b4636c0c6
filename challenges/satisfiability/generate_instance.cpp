#include <challenges/satisfiability/generate_instance.h>

#include <cmath>

#include <random/random_source.h>
#include <random/range_sampler.h>
#include <random/small_random_source.h>
#include <runtime/fatal/fatal.h>

namespace kel::challenges::satisfiability {
namespace {

constexpr std::uint64_t literals_per_clause = 3;
constexpr std::uint64_t max_table_entries = (std::uint64_t{1} << 63) - 1;
constexpr double permille_divisor = 1000.0;
// 2^64 as a double: every quotient at or above it saturates.
constexpr double clause_count_limit = 18446744073709551616.0;
constexpr std::uint32_t seed_byte_mask = 0xff;
constexpr int top_bit = 63;

// The seed of the small generator: the low bytes of the first 32 words of the ChaCha stream.
Seed expand_seed(const Seed& seed) {
    auto stream = random::RandomSource::from_seed_bytes(seed);
    Seed expanded;
    for (auto& byte : expanded)
        byte = static_cast<std::uint8_t>(stream.next32() & seed_byte_mask);
    return expanded;
}

// Variables 1..v for v the signed low 32 bits of the count; v + 1 wraps in 32 bits, so a
// count of 2^31 - 1 gives an empty range just as v <= 0 does.
random::RangeSampler variable_sampler(std::uint64_t num_variables) {
    auto v = static_cast<std::uint32_t>(num_variables);
    auto high = static_cast<std::int32_t>(v + 1);
    return random::RangeSampler(1, high);
}

std::uint64_t table_entries(std::uint64_t clauses) {
    std::uint64_t rows = clauses > 0 ? clauses : 1;
    if (rows > max_table_entries / literals_per_clause) [[unlikely]]
        rt::fatalf(rt::SourceLocation::current(),
                   "generate_instance: the shape of the %llu x %llu literal table is too large",
                   static_cast<unsigned long long>(clauses),
                   static_cast<unsigned long long>(literals_per_clause));
    return clauses * literals_per_clause;
}

// The draw loops call nothing that could see the source, so its state stays in registers.
void draw_values(const random::RangeSampler& sampler, random::SmallRandomSource& source,
                 Literal* values, std::uint64_t count) {
    for (std::uint64_t k = 0; k < count; ++k)
        values[k] = sampler.draw(source);
}

// +1 when the step's most significant bit is set, -1 otherwise: one step per sign.
void draw_signs(random::SmallRandomSource& source, Literal* signs, std::uint64_t count) {
    for (std::uint64_t k = 0; k < count; ++k)
        signs[k] = source.next64() >> top_bit ? 1 : -1;
}

rt::Vec<kel_clause> clause_headers(const rt::Vec<Literal>& literals, std::uint64_t clauses) {
    auto headers = rt::make_reserved<kel_clause>(clauses);
    for (std::uint64_t i = 0; i < clauses; ++i)
        headers.push_back(
            {literals_per_clause, literals.data() + literals_per_clause * i, literals_per_clause});
    return headers;
}

} // namespace

std::uint64_t clause_count(const Track& track) {
    double product = static_cast<double>(track.num_variables) *
                     static_cast<double>(track.clauses_to_variables_permille);
    double clauses = std::floor(product / permille_divisor);
    if (clauses >= clause_count_limit) return UINT64_MAX;
    return static_cast<std::uint64_t>(clauses);
}

GeneratedChallenge generate_instance(const Seed& seed, const Track& track) {
    auto source = random::SmallRandomSource::from_seed_bytes(expand_seed(seed));
    const auto sampler = variable_sampler(track.num_variables);
    const std::uint64_t clauses = clause_count(track);
    const std::uint64_t entries = table_entries(clauses);

    // All values first, clause by clause; only then all signs.
    auto values = rt::make_vec<Literal>(entries);
    draw_values(sampler, source, values.data(), entries);
    auto signs = rt::make_vec<Literal>(entries);
    draw_signs(source, signs.data(), entries);

    auto literals = rt::make_reserved<Literal>(entries);
    for (std::uint64_t k = 0; k < entries; ++k)
        literals.push_back(values[k] * signs[k]);
    auto headers = clause_headers(literals, clauses);
    return GeneratedChallenge(seed, track.num_variables, std::move(literals), std::move(headers));
}

} // namespace kel::challenges::satisfiability
