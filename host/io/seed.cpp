/*
 * Converts seeds between bytes and hex text, two digits per byte in byte order, and derives the
 * seed of a nonce from a base seed.
 */
#include <host/io/seed.h>

#include <charconv>

#include <fmt/format.h>

namespace kel::host {

std::optional<Seed> parse_seed(std::string_view text) {
    Seed seed{};
    // With the exact length settled first, each pair read below lies inside the text.
    if (text.size() != 2 * seed.size()) return std::nullopt;
    for (std::size_t i = 0; i < seed.size(); ++i) {
        const char* first = text.data() + 2 * i;
        const char* last = first + 2;
        // from_chars would accept a sign; a seed digit never is one.
        if (*first == '-' || *first == '+') return std::nullopt;
        auto [end, ec] = std::from_chars(first, last, seed[i], 16);
        // Both digits must be consumed: from_chars reads "4g" as 4 and stops early, which end !=
        // last catches.
        if (ec != std::errc{} || end != last) return std::nullopt;
    }
    return seed;
}

std::string format_seed(const Seed& seed) {
    std::string text;
    text.reserve(2 * seed.size());
    for (std::uint8_t byte : seed)
        fmt::format_to(std::back_inserter(text), "{:02x}", byte);
    return text;
}

Seed nonce_seed(const Seed& base, std::uint64_t nonce) {
    Seed seed = base;
    // Nonce 258 is 0x0102, so byte 24 is XORed with 2, byte 25 with 1, and the rest stay.
    for (std::size_t i = 0; i < 8; ++i)
        seed[24 + i] ^= static_cast<std::uint8_t>(nonce >> (8 * i));
    return seed;
}

} // namespace kel::host
