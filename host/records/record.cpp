/*
 * Turns a call's record and a run's metadata into single lines of JSON, and reads such lines back
 * under strict checks. Two member lists, visit_members and visit_metadata, drive both directions:
 * they hand name and field to a generic lambda, and the field's type picks the write_value or
 * read_value overload. A line read goes through parse_checked, then read_result_line looks at its
 * "record" member and passes it to read_call or read_metadata; read_record sits on top and accepts
 * only calls. Refusals come back as Result errors with exit_input. The functions share no state,
 * so calls may come in any order.
 */
#include <host/records/record.h>

#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <host/io/exit_status.h>
#include <host/io/json_output.h>
#include <host/io/quote.h>

namespace kel::host {
namespace {

// How a member is written when it has no value, and whether a reader needs it.
enum class Presence {
    required, // always written; a record without it is refused
    omitted,  // left out when absent
    null,     // written as null when absent
};

// Every member of a record, in the order written. `visit(name, field, presence)`.
template <class R, class V>
void visit_members(R& r, V&& visit) {
    // R is deduced as Record when reading and const Record when writing, so one list serves both.
    // The names go into the JSON as they stand, without escaping, so a new one must hold no quote,
    // backslash or control character. Moving a line changes the written order, and also which
    // error is reported first when several members are bad.
    visit("nonce", r.nonce, Presence::omitted);
    visit("base_seed", r.base_seed, Presence::omitted);
    visit("module_file", r.module_file, Presence::omitted);
    // The six required members (seed, fuel_budget, reports, solved, outcome, seconds) are exactly
    // the fields of Record that are not std::optional. Keep the two in step: an empty optional
    // marked required would be written as null, which read_call then refuses as missing.
    visit("seed", r.seed, Presence::required);
    visit("track", r.track, Presence::omitted);
    visit("cnf", r.cnf, Presence::omitted);
    visit("module_sha256", r.module_sha256, Presence::omitted);
    visit("module_provenance", r.module_provenance, Presence::null);
    visit("fuel_budget", r.fuel_budget, Presence::required);
    visit("reports", r.reports, Presence::required);
    visit("solved", r.solved, Presence::required);
    visit("assignment", r.assignment, Presence::null);
    visit("fuel_used", r.fuel_used, Presence::null);
    visit("fuel_remaining", r.fuel_remaining, Presence::null);
    visit("signature", r.signature, Presence::null);
    visit("memory", r.memory, Presence::null);
    visit("outcome", r.outcome, Presence::required);
    visit("error", r.error, Presence::null);
    visit("seconds", r.seconds, Presence::required);
    visit("timeout", r.timeout, Presence::null);
    visit("max_memory", r.max_memory, Presence::null);
    visit("hyperparameters", r.hyperparameters, Presence::null);
    visit("shard", r.shard, Presence::omitted);
    visit("cpu_timeout", r.cpu_timeout, Presence::null);
    visit("cpu_user_seconds", r.cpu_user_seconds, Presence::null);
    visit("cpu_system_seconds", r.cpu_system_seconds, Presence::null);
    visit("max_rss_bytes", r.max_rss_bytes, Presence::null);
    visit("passes_filter", r.passes_filter, Presence::omitted);
    visit("satisfiable", r.satisfiable, Presence::omitted);
}

// Every member of the run's metadata after "record", in the order written; each is written
// (an absent optional one as null) and required by the reader.
template <class M, class V>
void visit_metadata(M& m, V&& visit) {
    // format must stay first: read_metadata checks it as soon as it is read, so a line of a newer
    // format is refused for its format and not for some later member that was changed or dropped.
    visit("format", m.format);
    visit("kel_version", m.kel_version);
    visit("kel_commit", m.kel_commit);
    visit("date", m.date);
    visit("host", m.host);
    visit("cpu_model", m.cpu_model);
    visit("kernel", m.kernel);
    visit("command_line", m.command_line);
    visit("track", m.track);
    visit("base_seed", m.base_seed);
    visit("fuel_budget", m.fuel_budget);
    visit("first", m.first);
    visit("nonces", m.nonces);
    visit("shard", m.shard);
    visit("hyperparameters", m.hyperparameters);
    visit("timeout", m.timeout);
    visit("cpu_timeout", m.cpu_timeout);
    visit("max_memory", m.max_memory);
    visit("jobs", m.jobs);
    visit("workers", m.workers);
    visit("modules", m.modules);
}

// Tells the visiting lambdas at compile time whether a field can be absent. They need it under if
// constexpr, because a test such as !field does not compile for a std::string and means something
// else for a bool.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// --- writing --------------------------------------------------------------------------------

void write_value(std::string& out, const std::string& v) {
    // The overloads are picked by exact type. They must be declared above write_member_value: for
    // types such as double or bool, a template finds only the overloads visible where it is
    // defined.
    out += json_string(v);
}
void write_value(std::string& out, bool v) {
    // A char pointer or string literal passed to write_value would land here and print true, since
    // the conversion from pointer to bool outranks the one to std::string. Pass a std::string
    // instead.
    out += v ? "true" : "false";
}
void write_value(std::string& out, std::int64_t v) {
    fmt::format_to(std::back_inserter(out), "{}", v);
}
void write_value(std::string& out, std::uint64_t v) {
    fmt::format_to(std::back_inserter(out), "{}", v);
}
void write_value(std::string& out, double v) { // seconds (a time, a limit): to the microsecond
    // Fixed notation with six decimals, so 1.5 becomes 1.500000 and 0.0000004 becomes 0.000000. No
    // exponent is ever written.
    fmt::format_to(std::back_inserter(out), "{:.6f}", v);
}
void write_value(std::string& out, MeasuredSeconds v) {
    write_value(out, v.value);
}
void write_value(std::string& out, Outcome v) {
    out += json_string(outcome_name(v));
}
void write_value(std::string& out, const ProvenanceMembers& members) {
    out += '{';
    for (const auto& [key, value] : members) {
        // Right after the opening brace the last byte is '{', so the first pair gets no comma;
        // after a pair it is the end of the value's JSON string. No members at all gives {}.
        if (out.back() != '{') out += ',';
        out += json_string(key);
        out += ':';
        out += json_string(value);
    }
    out += '}';
}
void write_value(std::string& out, const std::vector<std::string>& items) {
    out += '[';
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (k > 0) out += ',';
        write_value(out, items[k]);
    }
    out += ']';
}
void write_value(std::string& out, const std::vector<ModuleMetadata>& modules) {
    out += '[';
    for (std::size_t k = 0; k < modules.size(); ++k) {
        const ModuleMetadata& m = modules[k];
        if (k > 0) out += ',';
        out += "{\"file\":";
        write_value(out, m.file);
        out += ",\"sha256\":";
        // All three keys are written for a module even when a value is absent, so one without a
        // hash or note reads {"file":"a","sha256":null,"provenance":null}.
        if (m.sha256)
            write_value(out, *m.sha256);
        else
            out += "null";
        out += ",\"provenance\":";
        if (m.provenance)
            write_value(out, *m.provenance);
        else
            out += "null";
        out += '}';
    }
    out += ']';
}
void write_value(std::string& out, const MemoryReading& m) {
    // Doubled braces are literal braces to fmt, so a total of 10, current of 4 and peak of 6 give
    // {"total":10,"current":4,"peak":6}.
    fmt::format_to(std::back_inserter(out), "{{\"total\":{},\"current\":{},\"peak\":{}}}", m.total,
                   m.current, m.peak);
}

// --- reading --------------------------------------------------------------------------------

// Builds a document from the reader's events, refusing to nest deeper than record_depth_max
// or to name a member of one object twice: the reader runs iteratively and stops at the first
// level too many, so a line of a million '[' costs neither stack nor memory.
class CheckedHandler {
public:
    // Keeps a reference, so the document must outlive the handler. The event methods below return
    // what the document returns; a false from any of them makes the reader stop with a termination
    // error.
    explicit CheckedHandler(rapidjson::Document& doc) : doc_(doc) {}
    const std::string& problem() const { return problem_; }

    bool Null() { return doc_.Null(); }
    bool Bool(bool b) { return doc_.Bool(b); }
    bool Int(int i) { return doc_.Int(i); }
    bool Uint(unsigned u) { return doc_.Uint(u); }
    bool Int64(std::int64_t i) { return doc_.Int64(i); }
    bool Uint64(std::uint64_t u) { return doc_.Uint64(u); }
    bool Double(double d) { return doc_.Double(d); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) {
        return doc_.RawNumber(s, n, copy);
    }
    bool String(const char* s, rapidjson::SizeType n, bool copy) { return doc_.String(s, n, copy); }
    bool Key(const char* s, rapidjson::SizeType n, bool copy) {
        // keys_ is not empty here, because a key can only come after StartObject has pushed a set.
        // The name is taken with its length, so names that differ only after a NUL byte count as
        // different.
        if (!keys_.back().emplace(s, n).second) {
            problem_ = fmt::format("the member {} appears twice",
                                   quote_for_message(std::string_view(s, n)));
            return false;
        }
        return doc_.Key(s, n, copy);
    }
    bool StartObject() {
        // The depth is checked before the document hears of the object, so a level too many is
        // never built. The fresh set keeps the names of an inner object apart from those around
        // it: {"a":{"a":1}} is accepted, {"a":1,"a":2} is not.
        if (!enter()) return false;
        keys_.emplace_back();
        return doc_.StartObject();
    }
    bool EndObject(rapidjson::SizeType n) {
        --depth_;
        // Uncovers the set of the enclosing object again, so a name repeated after a nested object
        // is still caught.
        keys_.pop_back();
        return doc_.EndObject(n);
    }
    bool StartArray() { return enter() && doc_.StartArray(); }
    bool EndArray(rapidjson::SizeType n) {
        --depth_;
        return doc_.EndArray(n);
    }

private:
    bool enter() {
        // Objects and arrays both count. The deepest shape written is a module's provenance in the
        // metadata: line object 1, modules array 2, module object 3, provenance object 4, which is
        // just record_depth_max. On failure depth_ stays raised, which does not matter as the
        // reading ends there.
        if (++depth_ <= record_depth_max) return true;
        problem_ = fmt::format("nested more than {} levels deep; a result record is flat",
                               record_depth_max);
        return false;
    }

    rapidjson::Document& doc_;
    unsigned depth_ = 0;
    std::vector<std::unordered_set<std::string>> keys_; // of each object being read
    std::string problem_;
};

Result<rapidjson::Document> parse_checked(std::string_view line) {
    rapidjson::Document doc;
    rapidjson::Reader reader;
    std::string problem;
    auto generate = [&](rapidjson::Document& target) {
        CheckedHandler handler(target);
        // The view need not end in a NUL byte: the stream is bounded by the length.
        rapidjson::MemoryStream bytes(line.data(), line.size());
        reader.Parse<rapidjson::kParseIterativeFlag>(bytes, handler);
        // Copied out because the handler is gone once the lambda returns.
        problem = handler.problem();
        return !reader.HasParseError();
    };
    // Populate takes the finished value from the document's stack only if the generator returns
    // true; otherwise doc stays null, so the errors have to be looked at before doc is used.
    doc.Populate(generate);
    // Tested before the reader's own error: a refusal by the handler also sets a parse error, but
    // one that says only that parsing was terminated.
    if (!problem.empty()) return fail(exit_input, problem);
    if (reader.HasParseError())
        return fail(exit_input, "not JSON: {} (at byte {})",
                    rapidjson::GetParseError_En(reader.GetParseErrorCode()),
                    reader.GetErrorOffset());
    // Valid JSON such as [1] or 3 gets this far. The callers go straight to FindMember, which may
    // only be used on an object.
    if (!doc.IsObject()) return fail(exit_input, "not a JSON object");
    return doc;
}

using Value = rapidjson::Value;

// Returns the bare error, not a Result, so that functions with different result types can all
// return it directly.
tl::unexpected<Error> wrong(const char* name, const char* what) {
    return fail(exit_input, "the member \"{}\" {}", name, what);
}

// The value of `v` into `out`, or why it is not one (exit_input).
Result<void> read_value(const char* name, const Value& v, std::string& out) {
    if (!v.IsString()) return wrong(name, "is not a string");
    out.assign(v.GetString(), v.GetStringLength());
    return {};
}
Result<void> read_value(const char* name, const Value& v, bool& out) {
    if (!v.IsBool()) return wrong(name, "is not true or false");
    out = v.GetBool();
    return {};
}
Result<void> read_value(const char* name, const Value& v, std::int64_t& out) {
    // The value must be written as an integer and fit: 1.0 is refused, as is 9223372036854775808,
    // one above the largest signed value. The unsigned overload accepts that number but refuses
    // -1.
    if (!v.IsInt64()) return wrong(name, "is not a signed 64-bit integer");
    out = v.GetInt64();
    return {};
}
Result<void> read_value(const char* name, const Value& v, std::uint64_t& out) {
    if (!v.IsUint64()) return wrong(name, "is not an unsigned 64-bit integer");
    out = v.GetUint64();
    return {};
}
// Seconds, written to the microsecond: up to seconds_max, where that is well within a double's
// precision (so a line read and written again is the same line).
constexpr double seconds_max = 1e8;
Result<void> read_value(const char* name, const Value& v, double& out) {
    if (!v.IsNumber()) return wrong(name, "is not a number");
    // IsNumber lets integers through too, so 3 reads as 3.0 and 100000000 is still accepted, while
    // -1 and 100000001 are not. The condition is written as a negation so that a NaN, for which
    // both comparisons are false, would be refused.
    if (!(v.GetDouble() >= 0 && v.GetDouble() <= seconds_max))
        return wrong(name, "is not a number of seconds from 0 to 10^8");
    out = v.GetDouble();
    return {};
}
Result<void> read_value(const char* name, const Value& v, MeasuredSeconds& out) {
    // The range of 0 to seconds_max therefore holds for measured CPU times as well.
    return read_value(name, v, out.value);
}
Result<void> read_value(const char* name, const Value& v, Outcome& out) {
    if (!v.IsString()) return wrong(name, "is not a string");
    std::string_view text(v.GetString(), v.GetStringLength());
    std::optional<Outcome> outcome = parse_outcome(text);
    if (!outcome) return fail(exit_input, "unknown outcome {}", quote_for_message(text));
    out = *outcome;
    return {};
}
Result<void> read_value(const char* name, const Value& v, ProvenanceMembers& out) {
    if (!v.IsObject()) return wrong(name, "is not an object");
    for (const auto& m : v.GetObject()) {
        if (!m.value.IsString()) return wrong(name, "is not an object of strings");
        // Appends, so out has to start empty, as the callers here ensure by passing a new object.
        // The order of the line is kept, and names cannot repeat because CheckedHandler has
        // refused that already.
        out.emplace_back(std::string(m.name.GetString(), m.name.GetStringLength()),
                         std::string(m.value.GetString(), m.value.GetStringLength()));
    }
    return {};
}
Result<void> read_value(const char* name, const Value& v, MemoryReading& out) {
    if (!v.IsObject()) return wrong(name, "is not an object");
    // All three parts are needed, and null counts as missing. The error names the part, such as
    // "peak", and not the member that holds it. Other parts are ignored.
    for (auto [part, field] : {std::pair{"total", &out.total}, std::pair{"current", &out.current},
                               std::pair{"peak", &out.peak}}) {
        auto it = v.FindMember(part);
        if (it == v.MemberEnd() || it->value.IsNull()) return wrong(part, "is missing");
        if (Result<void> read = read_value(part, it->value, *field); !read) return read;
    }
    return {};
}

Result<void> read_value(const char* name, const Value& v, std::vector<std::string>& out) {
    if (!v.IsArray()) return wrong(name, "is not an array");
    for (const Value& item : v.GetArray()) {
        if (!item.IsString()) return wrong(name, "holds an item that is not a string");
        // Appends as well: command_line is read straight into the new RunMetadata, where it is
        // still empty.
        out.emplace_back(item.GetString(), item.GetStringLength());
    }
    return {};
}
Result<void> read_value(const char* name, const Value& v, std::vector<ModuleMetadata>& out) {
    if (!v.IsArray()) return wrong(name, "is not an array");
    for (const Value& item : v.GetArray()) {
        if (!item.IsObject()) return wrong(name, "holds an item that is not an object");
        ModuleMetadata module;
        auto file = item.FindMember("file");
        if (file == item.MemberEnd() || !file->value.IsString())
            return wrong(name, "holds a module without its \"file\"");
        module.file.assign(file->value.GetString(), file->value.GetStringLength());
        auto sha = item.FindMember("sha256");
        // Inside a module a missing key and a null are treated alike, unlike the metadata's own
        // members, which have to be present even when null.
        if (sha != item.MemberEnd() && !sha->value.IsNull()) {
            std::string text;
            if (Result<void> read = read_value("sha256", sha->value, text); !read) return read;
            module.sha256 = std::move(text);
        }
        auto provenance = item.FindMember("provenance");
        if (provenance != item.MemberEnd() && !provenance->value.IsNull()) {
            ProvenanceMembers members;
            if (Result<void> read = read_value("provenance", provenance->value, members); !read)
                return read;
            module.provenance = std::move(members);
        }
        out.push_back(std::move(module));
    }
    return {};
}

// A call's record from its parsed line.
Result<Record> read_call(const Value& object) {
    Record r;
    Result<void> read; // fails at the first member that cannot be read
    // The visit cannot be broken off, so after a failure the lambda returns at once for the
    // remaining members; the error kept is the first in the list's order, whatever the order in
    // the line. Members are looked up by name, so unknown ones go unnoticed.
    visit_members(r, [&](const char* name, auto& field, Presence presence) {
        if (!read) return;
        auto it = object.FindMember(name);
        // Null and missing mean the same for a call. A line with "nonce":null thus gives nullopt,
        // and record_json then leaves the member out.
        bool absent = it == object.MemberEnd() || it->value.IsNull();
        using T = std::decay_t<decltype(field)>;
        if (absent) {
            if (presence == Presence::required) read = wrong(name, "is missing");
            return;
        }
        if constexpr (is_optional<T>::value) {
            // Read into a separate value first, so the optional is set only once the reading has
            // succeeded.
            typename T::value_type value{};
            read = read_value(name, it->value, value);
            if (read) field = std::move(value);
        } else {
            read = read_value(name, it->value, field);
        }
    });
    if (!read) return tl::unexpected(std::move(read.error()));
    return r;
}

// The run's metadata from its parsed line: every member present (optional ones may be null).
Result<RunMetadata> read_metadata(const Value& object) {
    RunMetadata m;
    // The default of a new RunMetadata is the newest format known here. It has to be saved before
    // the visit, which overwrites m.format with the number in the line.
    const std::uint64_t newest = m.format;
    Result<void> read; // fails at the first member that cannot be read
    visit_metadata(m, [&](const char* name, auto& field) {
        if (!read) return;
        auto it = object.FindMember(name);
        using T = std::decay_t<decltype(field)>;
        if (it == object.MemberEnd()) {
            read = fail(exit_input, "the metadata lacks the member \"{}\"", name);
            return;
        }
        if constexpr (is_optional<T>::value) {
            // Present but null: the optional keeps its nullopt. Only a key that is not there at
            // all is refused above.
            if (it->value.IsNull()) return;
            typename T::value_type value{};
            read = read_value(name, it->value, value);
            if (read) field = std::move(value);
        } else {
            if (it->value.IsNull()) {
                read = wrong(name, "is null");
                return;
            }
            read = read_value(name, it->value, field);
        }
        // With newest at 1, a line of format 2 fails here, and the members after it are then
        // skipped.
        if (read && std::string_view(name) == "format" && m.format > newest)
            read = fail(exit_input, "the metadata is of format {}, newer than this kel reads ({})",
                        m.format, newest);
    });
    if (!read) return tl::unexpected(std::move(read.error()));
    return m;
}

// A member's value: an absent optional is null.
template <class T>
void write_member_value(std::string& out, const T& field) {
    if constexpr (is_optional<T>::value) {
        if (!field)
            out += "null";
        else
            write_value(out, *field);
    } else {
        write_value(out, field);
    }
}

} // namespace

std::string metadata_json(const RunMetadata& metadata) {
    // The "record" member is not in visit_metadata, as it tells the kinds of line apart and has no
    // field. Since it always comes first, every visited member can start with a comma.
    std::string out = "{\"record\":\"metadata\"";
    visit_metadata(metadata, [&out](const char* name, const auto& field) {
        fmt::format_to(std::back_inserter(out), ",\"{}\":", name);
        write_member_value(out, field);
    });
    out += '}';
    return out;
}

Result<ResultLine> read_result_line(std::string_view line) {
    Result<rapidjson::Document> doc = parse_checked(line);
    if (!doc) return tl::unexpected(doc.error());
    // Refers into doc, which lives until the function returns. The readers copy strings out of it,
    // so the result does not depend on it afterwards.
    const Value& object = *doc;
    auto kind = object.FindMember("record");
    // The absence of "record" is what marks a call, so a Record member must never be given that
    // name. A "record" of null is present and is refused below.
    if (kind == object.MemberEnd()) {
        Result<Record> call = read_call(object);
        if (!call) return tl::unexpected(call.error());
        return ResultLine(std::move(*call));
    }
    if (!kind->value.IsString() || std::string_view(kind->value.GetString()) != "metadata")
        return fail(exit_input, "the member \"record\" names no kind of record kel writes "
                                "(\"metadata\")");
    Result<RunMetadata> metadata = read_metadata(object);
    if (!metadata) return tl::unexpected(metadata.error());
    return ResultLine(std::move(*metadata));
}

std::vector<std::string> metadata_differences(const RunMetadata& a, const RunMetadata& b) {
    std::vector<std::string> differ;
    auto check = [&differ](const char* name, bool same) {
        if (!same) differ.emplace_back(name);
    };
    check("kel_version", a.kel_version == b.kel_version);
    check("kel_commit", a.kel_commit == b.kel_commit);
    check("track", a.track == b.track);
    check("base_seed", a.base_seed == b.base_seed);
    check("fuel_budget", a.fuel_budget == b.fuel_budget);
    check("first", a.first == b.first);
    check("nonces", a.nonces == b.nonces);
    check("shard", a.shard == b.shard);
    check("hyperparameters", a.hyperparameters == b.hyperparameters);
    check("timeout", a.timeout == b.timeout);
    check("cpu_timeout", a.cpu_timeout == b.cpu_timeout);
    check("max_memory", a.max_memory == b.max_memory);
    // Sizes are compared first, which keeps the index into b.modules in range. The comparison goes
    // by position, so the same modules in another order count as a difference; the loop stops at
    // the first unequal pair.
    bool same_modules = a.modules.size() == b.modules.size();
    for (std::size_t m = 0; same_modules && m < a.modules.size(); ++m)
        same_modules =
            a.modules[m].file == b.modules[m].file && a.modules[m].sha256 == b.modules[m].sha256;
    check("modules", same_modules);
    return differ;
}

Result<void> record_against_metadata(const Record& r, const RunMetadata& m) {
    // The record's track and base seed are optional and the metadata's are plain strings: an empty
    // optional never equals a string, so a record without either is refused here.
    if (r.track != m.track || r.base_seed != m.base_seed || r.fuel_budget != m.fuel_budget)
        return fail(exit_input,
                    "its track, base seed or fuel budget is not that of its file's metadata");
    if (r.hyperparameters != m.hyperparameters || r.timeout != m.timeout ||
        r.cpu_timeout != m.cpu_timeout || r.max_memory != m.max_memory)
        return fail(exit_input,
                    "its hyperparameters or limits are not those of its file's metadata");
    for (const ModuleMetadata& module : m.modules)
        if (r.module_file == module.file && r.module_sha256 == module.sha256) return {};
    return fail(exit_input, "its module {} (sha256 {}) is not among those of its file's metadata",
                quote_for_message(r.module_file.value_or("(unnamed)")),
                quote_for_message(r.module_sha256.value_or("unknown")));
}

Record record_of(const RecordSource& source, const SolveRecord& judged,
                 const RecordLimits& limits) {
    // shard, passes_filter and satisfiable are not set here, so they stay nullopt and record_json
    // leaves them out.
    Record r;
    r.nonce = source.nonce;
    r.base_seed = source.base_seed;
    r.module_file = source.module_file;
    r.seed = source.seed;
    r.track = source.track;
    r.cnf = source.cnf;
    r.module_sha256 = source.module_sha256;
    r.module_provenance = source.module_provenance;
    r.fuel_budget = judged.fuel_budget;
    r.reports = judged.reports;
    // Derived from the outcome, so the two agree in a record built here. A record read from a line
    // takes both as written, without comparing them.
    r.solved = judged.outcome == Outcome::solved;
    r.assignment = judged.assignment;
    r.fuel_used = judged.fuel_used;
    r.fuel_remaining = judged.fuel_remaining;
    r.signature = judged.signature;
    r.memory = judged.memory;
    r.outcome = judged.outcome;
    r.error = judged.error;
    r.seconds = judged.seconds;
    r.timeout = limits.timeout;
    r.max_memory = limits.max_memory;
    r.hyperparameters = limits.hyperparameters;
    r.cpu_timeout = limits.cpu_timeout;
    // Without resources the three members stay nullopt and are written as null, which keeps
    // unknown apart from a measured zero.
    if (judged.resources) {
        r.cpu_user_seconds = MeasuredSeconds{judged.resources->user_seconds};
        r.cpu_system_seconds = MeasuredSeconds{judged.resources->system_seconds};
        r.max_rss_bytes = judged.resources->max_rss_bytes;
    }
    return r;
}

std::string record_json(const Record& record) {
    std::string out = "{";
    visit_members(record, [&out](const char* name, const auto& field, Presence presence) {
        using T = std::decay_t<decltype(field)>;
        if constexpr (is_optional<T>::value) {
            // Only an empty optional can be left out. A plain field is written whatever its value,
            // so solved appears as false and reports as 0.
            if (!field && presence == Presence::omitted) return;
        }
        // The first member written varies, as nonce, base_seed and module_file may all be left
        // out: the line then starts {"seed": and only later members get a comma. A size of 1 means
        // that only the brace is there.
        if (out.size() > 1) out += ',';
        fmt::format_to(std::back_inserter(out), "\"{}\":", name);
        write_member_value(out, field);
    });
    out += '}';
    return out;
}

Result<Record> read_record(std::string_view line) {
    Result<ResultLine> read = read_result_line(line);
    if (!read) return tl::unexpected(read.error());
    // Checked before std::get, which would throw if the variant held the metadata.
    if (std::holds_alternative<RunMetadata>(*read))
        return fail(exit_input, "the run's metadata record, not the record of a call");
    return std::move(std::get<Record>(*read));
}

void for_each_member(const Record& record,
                     const std::function<void(std::string_view, const MemberValue&)>& each) {
    visit_members(record, [&](const char* name, const auto& field, Presence presence) {
        using T = std::decay_t<decltype(field)>;
        if constexpr (is_optional<T>::value) {
            // The same test as in record_json; the two must change together, or callers would see
            // other members than the line has.
            if (!field && presence == Presence::omitted) return;
        }
        // Outcome and MeasuredSeconds are not alternatives of MemberValue, so they are turned into
        // a string and a double. A new field type in Record needs an alternative there or a branch
        // here, or this does not compile.
        auto value_of = [](const auto& v) -> MemberValue {
            using U = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<U, Outcome>)
                return std::string(outcome_name(v));
            else if constexpr (std::is_same_v<U, MeasuredSeconds>)
                return v.value;
            else
                return v;
        };
        if constexpr (is_optional<T>::value)
            each(name, field ? value_of(*field) : MemberValue{});
        else
            each(name, value_of(field));
    });
}

} // namespace kel::host
