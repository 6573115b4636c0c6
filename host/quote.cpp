/*
 * Turns arbitrary bytes into printable text for messages, with or without a length limit. Both
 * entry points share one escaping loop, which copies accepted multi-byte sequences whole and
 * reports the byte offset where it stopped; the limited form compares that offset with the input
 * size to see whether it cut anything.
 */
#include "host/quote.h"

#include <fmt/format.h>

namespace kel::host {
namespace {

constexpr std::size_t shown_characters = 80;

// The length of the valid UTF-8 sequence that starts at `at`, or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    std::size_t length = lead >= 0xf0 && lead <= 0xf4  ? 4
                         : lead >= 0xe0                ? 3
                         : lead >= 0xc2 && lead < 0xe0 ? 2
                                                       : 0;
    // A sequence cut off by the end of the text counts as invalid; this also keeps the loop below
    // in bounds.
    if (length == 0 || at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i)
        if ((byte(at + i) & 0xc0) != 0x80) return 0;
    return length;
}

// Escapes `text` up to `most` shown characters; returns where it stopped.
std::size_t escape_into(std::string& out, std::string_view text, std::size_t most) {
    std::size_t shown = 0, at = 0;
    while (at < text.size() && shown < most) {
        auto c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            std::size_t length = utf8_sequence(text, at);
            if (length != 0) {
                out.append(text.substr(at, length));
                at += length;
            } else {
                fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
                // Skips only this byte, so the next one is tried afresh as a start.
                ++at;
            }
        } else {
            switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case 0x1b:
                out += "\\e";
                break;
            default:
                if (c < 0x20 || c == 0x7f)
                    fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
                else
                    out.push_back(static_cast<char>(c));
            }
            ++at;
        }
        // An escape counts once, so 80 line feeds give 160 characters of output.
        ++shown;
    }
    return at;
}

} // namespace

std::string quote_for_message(std::string_view text) {
    std::string out;
    // 100 ASCII letters give 80 of them and "... (100 bytes)"; exactly 80 get no suffix.
    if (escape_into(out, text, shown_characters) < text.size())
        fmt::format_to(std::back_inserter(out), "... ({} bytes)", text.size());
    return out;
}

std::string escape_for_message(std::string_view text) {
    std::string out;
    // Each shown character uses at least one byte, so this limit never cuts.
    escape_into(out, text, text.size());
    return out;
}

} // namespace kel::host
