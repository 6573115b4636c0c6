#include "host/json_output.h"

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
            ++at;
        }
    }
    return out;
}


std::string json_string(std::string_view raw) {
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

namespace {

template <class T>
std::string or_null(const std::optional<T>& value) {
    if (!value) return "null";
    if constexpr (std::is_same_v<T, std::string>)
        return json_string(*value);
    else
        return fmt::format("{}", *value);
}

} // namespace

std::string record_json(const RecordSource& source, const SolveRecord& r) {
    std::string out = "{";
    auto member = [&out](std::string_view name, const std::string& value) {
        if (out.size() > 1) out += ",";
        fmt::format_to(std::back_inserter(out), "\"{}\":{}", name, value);
    };
    if (source.nonce) member("nonce", fmt::format("{}", *source.nonce));
    if (source.base_seed) member("base_seed", json_string(*source.base_seed));
    if (source.module_file) member("module_file", json_string(*source.module_file));
    member("seed", json_string(source.seed));
    if (source.track) member("track", json_string(*source.track));
    if (source.cnf) member("cnf", json_string(*source.cnf));
    if (source.module_sha256) member("module_sha256", json_string(*source.module_sha256));
    if (source.module_provenance) member("module_provenance", *source.module_provenance);
    member("fuel_budget", fmt::format("{}", r.fuel_budget));
    member("reports", fmt::format("{}", r.reports));
    member("solved", r.outcome == Outcome::solved ? "true" : "false");
    member("assignment", or_null(r.assignment));
    member("fuel_used", or_null(r.fuel_used));
    member("fuel_remaining", or_null(r.fuel_remaining));
    member("signature", or_null(r.signature));
    member("memory", r.memory ? fmt::format("{{\"total\":{},\"current\":{},\"peak\":{}}}",
                                            r.memory->total, r.memory->current, r.memory->peak)
                              : "null");
    member("outcome", json_string(outcome_name(r.outcome)));
    member("error", or_null(r.error));
    member("seconds", fmt::format("{:.6f}", r.seconds));
    out += "}";
    return out;
}

} // namespace kel::host
