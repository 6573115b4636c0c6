#include "host/quote.h"

#include <fmt/format.h>

namespace kel::host {
namespace {

void append_escaped(std::string& out, unsigned char c) {
    switch (c) {
    case '\'':
        out += "\\'";
        return;
    case '\\':
        out += "\\\\";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\t':
        out += "\\t";
        return;
    case '\r':
        out += "\\r";
        return;
    default:
        break;
    }
    if (c < 0x20 || c >= 0x7f)
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    else
        out += static_cast<char>(c);
}

} // namespace

std::string quote_for_message(std::string_view text) {
    std::string out = "'";
    std::string_view shown = text.substr(0, quoted_bytes_max);
    for (char c : shown)
        append_escaped(out, static_cast<unsigned char>(c));
    out += '\'';
    if (shown.size() < text.size())
        fmt::format_to(std::back_inserter(out), "... ({} bytes)", text.size());
    return out;
}

} // namespace kel::host
