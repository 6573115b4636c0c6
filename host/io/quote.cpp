/*
 * Escapes outside text for one-line messages in two ways. quote_for_message cuts the text and
 * writes every byte beyond ASCII as hex, while escape_for_message keeps the whole text and the
 * multi-byte sequences that utf8_sequence recognises. Both share append_control for control bytes.
 */
#include <host/io/quote.h>

#include <fmt/format.h>

namespace kel::host {
namespace {

void append_hex(std::string& out, unsigned char c) {
    fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
}

// \n, \t, \r, or \xHH for the other control bytes; false for a byte that is not one.
bool append_control(std::string& out, unsigned char c) {
    switch (c) {
    case '\n':
        out += "\\n";
        return true;
    case '\t':
        out += "\\t";
        return true;
    case '\r':
        out += "\\r";
        return true;
    default:
        // Bytes from 0x80 up also return false here, so both callers deal with those before they
        // ask.
        if (c >= 0x20 && c != 0x7f) return false;
        append_hex(out, c);
        return true;
    }
}

// The length of the valid UTF-8 sequence that starts at `at`, or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    std::size_t length = lead >= 0xf0 && lead <= 0xf4  ? 4
                         : lead >= 0xe0                ? 3
                         : lead >= 0xc2 && lead < 0xe0 ? 2
                                                       : 0;
    // A lead byte that promises more bytes than the text has left gives 0, which also keeps the
    // loop below inside the text. For c3 a9 the length is 2, and a9 & c0 is 80, so 2 is returned.
    if (length == 0 || at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i)
        if ((byte(at + i) & 0xc0) != 0x80) return 0;
    return length;
}

} // namespace

std::string quote_for_message(std::string_view text) {
    std::string out = "'";
    // The cut may fall inside a multi-byte character; that does no harm, as each of its bytes is
    // written as \xHH anyway.
    std::string_view shown = text.substr(0, quoted_bytes_max);
    for (char ch : shown) {
        auto c = static_cast<unsigned char>(ch);
        // Escaping the backslash keeps the two readings apart: a line feed shows as \n, a
        // backslash followed by n as \\n.
        if (c == '\'' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c >= 0x80) {
            append_hex(out, c);
        } else if (!append_control(out, c)) {
            out += ch;
        }
    }
    out += '\'';
    if (shown.size() < text.size())
        fmt::format_to(std::back_inserter(out), "... ({} bytes)", text.size());
    return out;
}

std::string escape_for_message(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        auto c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            std::size_t length = utf8_sequence(text, at);
            if (length != 0)
                out.append(text.substr(at, length));
            else
                append_hex(out, c);
            // An unrecognised byte is passed alone, so the next byte gets its own chance to start
            // a sequence.
            at += length != 0 ? length : 1;
            continue;
        }
        if (!append_control(out, c)) out += text[at];
        ++at;
    }
    return out;
}

} // namespace kel::host
