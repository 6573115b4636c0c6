/*
 * Builds JSON string literals from arbitrary bytes. json_string first passes its input through
 * valid_utf8, which replaces the bytes that are not UTF-8 with visible text, and then escapes
 * quotes, backslashes and control characters in the result.
 */
#include <host/io/json_output.h>

#include <fmt/format.h>
#include <rapidjson/encodings.h>
#include <rapidjson/memorystream.h>

namespace kel::host {

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            out.push_back(text[at++]);
            continue;
        }
        // The stream covers the rest of the text and yields NUL at its end. NUL is no continuation
        // byte, so a sequence cut short by the end fails validation.
        rapidjson::MemoryStream in(text.data() + at, text.size() - at);
        struct Discard { // the validated bytes are taken from `text` itself
            void Put(char) {}
        } sequence;
        if (rapidjson::UTF8<>::Validate(in, sequence)) {
            out.append(text.substr(at, in.Tell()));
            at += in.Tell();
        } else {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}",
                           static_cast<unsigned char>(text[at]));
            // Steps over one byte only, so a good sequence right after a bad byte is still found:
            // a, byte ff, b gives the six characters a\xffb.
            ++at;
        }
    }
    return out;
}

std::string json_string(std::string_view raw) {
    // Runs before the escaping, which doubles the backslash of each inserted \xHH; a parser of the
    // JSON then gets back the visible text \xff for a byte ff. The string must outlive the view
    // taken of it below.
    std::string checked = valid_utf8(raw);
    std::string_view text = checked;
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20 || c == 0x7f)
                fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
            else
                out.push_back(ch);
        }
    }
    out.push_back('"');
    return out;
}

} // namespace kel::host
