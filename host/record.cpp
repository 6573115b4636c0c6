/*
 * Converts call records to and from single lines of JSON, and walks them member by member for
 * other callers. One visitor lists name, field and presence; the writer, the reader and the walker
 * each pass it a generic lambda, so they agree on names and order. Writing and reading then pick
 * an overload by the field's type. Reading first builds a checked document, then fills a fresh
 * record from it, and the first problem found becomes the returned error.
 */
#include "host/record.h"

#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "host/exit_status.h"
#include "host/json_output.h"
#include "host/quote.h"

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
    // R is Record when reading and const Record otherwise, so one list serves both directions. The
    // required members are plain fields and the others are optionals. Omitted and null differ only
    // in writing, since read_record treats an absent member and a null one alike. A field of a new
    // type also needs write_value and read_value overloads and a place in MemberValue.
    visit("nonce", r.nonce, Presence::omitted);
    visit("base_seed", r.base_seed, Presence::omitted);
    visit("module_file", r.module_file, Presence::omitted);
    visit("seed", r.seed, Presence::required);
    visit("track", r.track, Presence::omitted);
    visit("cnf", r.cnf, Presence::omitted);
    visit("module_sha256", r.module_sha256, Presence::omitted);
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
}

// Tells the lambdas below at compile time whether a field can be empty, so that `*field` is
// compiled only for optionals.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// --- writing --------------------------------------------------------------------------------

void write_value(std::string& out, const std::string& v) {
    out += json_string(v);
}
void write_value(std::string& out, bool v) {
    out += v ? "true" : "false";
}
void write_value(std::string& out, std::int64_t v) {
    fmt::format_to(std::back_inserter(out), "{}", v);
}
void write_value(std::string& out, std::uint64_t v) {
    fmt::format_to(std::back_inserter(out), "{}", v);
}
// Reached by the plain `seconds` field and through MeasuredSeconds: 0.1234567 is written as
// 0.123457. Optional doubles take another path in record_json.
void write_value(std::string& out, double v) { // seconds: to the microsecond
    fmt::format_to(std::back_inserter(out), "{:.6f}", v);
}
void write_value(std::string& out, MeasuredSeconds v) {
    write_value(out, v.value);
}
void write_value(std::string& out, Outcome v) {
    out += json_string(outcome_name(v));
}
void write_value(std::string& out, const MemoryReading& m) {
    fmt::format_to(std::back_inserter(out), "{{\"total\":{},\"current\":{},\"peak\":{}}}", m.total,
                   m.current, m.peak);
}

// --- reading --------------------------------------------------------------------------------

// Builds a document from the reader's events, refusing to nest deeper than record_depth_max
// or to name a member of one object twice: the reader runs iteratively and stops at the first
// level too many, so a line of a million '[' costs neither stack nor memory.
class CheckedHandler {
public:
    // Only a reference is kept, so the document must outlive the handler.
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
        // The last set belongs to the innermost open object, so {"a":{"x":1},"b":{"x":2}} passes
        // while {"x":1,"x":2} is refused. Without this test FindMember would return one of the two
        // equal members and the other would go unnoticed.
        if (!keys_.back().emplace(s, n).second) {
            problem_ = fmt::format("the member {} appears twice",
                                   quote_for_message(std::string_view(s, n)));
            return false;
        }
        return doc_.Key(s, n, copy);
    }
    bool StartObject() {
        if (!enter()) return false;
        keys_.emplace_back();
        return doc_.StartObject();
    }
    bool EndObject(rapidjson::SizeType n) {
        // Undoes StartObject: the level is given back, so objects side by side do not add up, and
        // the enclosing object's keys become current again.
        --depth_;
        keys_.pop_back();
        return doc_.EndObject(n);
    }
    // An array counts as a level but gets no key set, since keys belong to objects.
    bool StartArray() { return enter() && doc_.StartArray(); }
    bool EndArray(rapidjson::SizeType n) {
        --depth_;
        return doc_.EndArray(n);
    }

private:
    bool enter() {
        // The outermost value is level 1. With a limit of 4, {"a":[[[1]]]} passes, its innermost
        // array being level 4, and one more pair of brackets fails. Returning false makes the
        // reader stop at once.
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
        // The stream is bounded by the size, so the line needs no terminating zero. The reader
        // asks for strings to be copied, so the document does not depend on `line` afterwards.
        rapidjson::MemoryStream bytes(line.data(), line.size());
        reader.Parse<rapidjson::kParseIterativeFlag>(bytes, handler);
        // The handler ends with this lambda, so its message is copied out; the reader lives
        // outside and keeps its own error for the tests below.
        problem = handler.problem();
        return !reader.HasParseError();
    };
    // Populate takes over the built value only when generate returns true.
    doc.Populate(generate);
    // Tested first because a handler that returns false also leaves a parse error in the reader,
    // and that error would say only that parsing was terminated.
    if (!problem.empty()) return fail(exit_input, problem);
    if (reader.HasParseError())
        return fail(exit_input, "not JSON: {} (at byte {})",
                    rapidjson::GetParseError_En(reader.GetParseErrorCode()),
                    reader.GetErrorOffset());
    // Valid JSON such as [] or 3 gets this far, and FindMember may be called only on an object.
    if (!doc.IsObject()) return fail(exit_input, "not a JSON object");
    return doc;
}

using Value = rapidjson::Value;

std::string wrong(const char* name, const char* what) {
    return fmt::format("the member \"{}\" {}", name, what);
}

// The value of `v` into `out`, or why not.
std::optional<std::string> read_value(const char* name, const Value& v, std::string& out) {
    if (!v.IsString()) return wrong(name, "is not a string");
    out.assign(v.GetString(), v.GetStringLength());
    return std::nullopt;
}
std::optional<std::string> read_value(const char* name, const Value& v, bool& out) {
    if (!v.IsBool()) return wrong(name, "is not true or false");
    out = v.GetBool();
    return std::nullopt;
}
std::optional<std::string> read_value(const char* name, const Value& v, std::int64_t& out) {
    // Accepts integers only: 5 passes, while 5.0 and 9223372036854775808, one above the largest
    // signed value, do not.
    if (!v.IsInt64()) return wrong(name, "is not a signed 64-bit integer");
    out = v.GetInt64();
    return std::nullopt;
}
std::optional<std::string> read_value(const char* name, const Value& v, std::uint64_t& out) {
    // Negative numbers are refused: -1 fails here but passes the signed overload.
    if (!v.IsUint64()) return wrong(name, "is not an unsigned 64-bit integer");
    out = v.GetUint64();
    return std::nullopt;
}
std::optional<std::string> read_value(const char* name, const Value& v, double& out) {
    // Integers count too, so a limit written as 10 is accepted.
    if (!v.IsNumber()) return wrong(name, "is not a number");
    out = v.GetDouble();
    return std::nullopt;
}
std::optional<std::string> read_value(const char* name, const Value& v, MeasuredSeconds& out) {
    return read_value(name, v, out.value);
}
std::optional<std::string> read_value(const char* name, const Value& v, Outcome& out) {
    if (!v.IsString()) return wrong(name, "is not a string");
    std::string_view text(v.GetString(), v.GetStringLength());
    std::optional<Outcome> outcome = parse_outcome(text);
    // The text comes from the line and may be long or hold control characters, hence the quoting.
    if (!outcome) return fmt::format("unknown outcome {}", quote_for_message(text));
    out = *outcome;
    return std::nullopt;
}
std::optional<std::string> read_value(const char* name, const Value& v, MemoryReading& out) {
    if (!v.IsObject()) return wrong(name, "is not an object");
    // The first bad part ends the loop, and the message names that part, not the enclosing member.
    // `out` may then be partly filled, so a caller must not use it after a problem.
    for (auto [part, field] : {std::pair{"total", &out.total}, std::pair{"current", &out.current},
                               std::pair{"peak", &out.peak}}) {
        auto it = v.FindMember(part);
        if (it == v.MemberEnd() || it->value.IsNull()) return wrong(part, "is missing");
        if (auto problem = read_value(part, it->value, *field)) return problem;
    }
    return std::nullopt;
}

} // namespace

// Gathers the source, the judged result and the limits into one record. `shard` is not set here
// and stays empty, so it is omitted when written.
Record record_of(const RecordSource& source, const SolveRecord& judged,
                 const RecordLimits& limits) {
    Record r;
    r.nonce = source.nonce;
    r.base_seed = source.base_seed;
    r.module_file = source.module_file;
    r.seed = source.seed;
    r.track = source.track;
    r.cnf = source.cnf;
    r.module_sha256 = source.module_sha256;
    r.fuel_budget = judged.fuel_budget;
    r.reports = judged.reports;
    // Derived from the outcome, so the two agree in a record built here; read_record takes them
    // separately and does not compare them.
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
    // Without resource figures the members set here stay empty and are written as null.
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
        // This return has to come before the comma and the name, or an omitted member would leave
        // them behind.
        if constexpr (is_optional<T>::value) {
            if (!field && presence == Presence::omitted) return;
        }
        // The length exceeds 1 once a member follows the brace. This keeps the commas right when
        // leading members are omitted: without nonce, base_seed and module_file the line starts
        // with {"seed": and no comma.
        if (out.size() > 1) out += ',';
        fmt::format_to(std::back_inserter(out), "\"{}\":", name);
        // An optional double is a limit and gets the shortest form that reads back as the same
        // value; write_value would turn 0.00000025 into 0.000000. Measured seconds stay out of
        // this branch by having their own type.
        if constexpr (is_optional<T>::value) {
            if (!field)
                out += "null";
            else if constexpr (std::is_same_v<T, std::optional<double>>)
                fmt::format_to(std::back_inserter(out), "{}", *field); // a limit, as given
            else
                write_value(out, *field);
        } else {
            write_value(out, field);
        }
    });
    out += '}';
    return out;
}

Result<Record> read_record(std::string_view line) {
    Result<rapidjson::Document> doc = parse_checked(line);
    if (!doc) return tl::unexpected(doc.error());
    const Value& object = *doc;
    Record r;
    std::optional<std::string> problem;
    visit_members(r, [&](const char* name, auto& field, Presence presence) {
        // The visit cannot be stopped midway, so the remaining members return here and the message
        // names the first bad member in the listed order.
        if (problem) return;
        auto it = object.FindMember(name);
        bool absent = it == object.MemberEnd() || it->value.IsNull();
        using T = std::decay_t<decltype(field)>;
        if (absent) {
            // A required member written as null is refused as missing too; an optional one keeps
            // its nullopt.
            if (presence == Presence::required) problem = wrong(name, "is missing");
            return;
        }
        if constexpr (is_optional<T>::value) {
            // Read into a temporary, so the optional gets a value only once that value was
            // accepted.
            typename T::value_type value{};
            problem = read_value(name, it->value, value);
            if (!problem) field = std::move(value);
        } else {
            // Written straight into `r`, which is dropped if there is a problem.
            problem = read_value(name, it->value, field);
        }
    });
    if (problem) return fail(exit_input, *problem);
    return r;
}

// The MemberValue passed to `each` is a temporary that ends after the call, so a callback must
// copy what it wants to keep. The names are string literals and stay valid.
void for_each_member(const Record& record,
                     const std::function<void(std::string_view, const MemberValue&)>& each) {
    visit_members(record, [&](const char* name, const auto& field, Presence) {
        using T = std::decay_t<decltype(field)>;
        // Outcome and MeasuredSeconds are not alternatives of MemberValue, so they become a name
        // and a plain double; other types pass unchanged.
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
