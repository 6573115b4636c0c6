/*
 * Turns text that claims a solver result into structured claims, rejecting malformed input with a
 * reason. JSON records go through parse_claimed_record, where a Members reader checks presence and
 * type and remembers the first problem, so the fields can be read in one run and checked once at
 * the end. Competition output goes through parse_competition_output, which walks the lines,
 * collects literals across "v" lines and checks how the "s" and "v" lines fit together after the
 * last one. Neither path checks whether the claimed result is true.
 */
#include "host/verify_record.h"

#include <charconv>

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

namespace kel::host {
namespace {

using Value = rapidjson::Value;

// Reads the members of one object; the first problem is kept in `reason`.
class Members {
public:
    // Holds a reference and a pointer, so both the JSON object and the reason string must outlive
    // the reader.
    Members(const Value& object, std::string* reason) : object_(object), reason_(reason) {}
    bool ok() const { return ok_; }

    // The member, or nullptr when it is absent or null (a problem unless `optional`).
    const Value* find(const char* name, bool optional) {
        auto it = object_.FindMember(name);
        if (it == object_.MemberEnd() || it->value.IsNull()) {
            if (!optional) fail(name, "is missing");
            return nullptr;
        }
        return &it->value;
    }
    // `optional` excuses only absence or null: a member that is present with the wrong type is a
    // problem either way. The result is a copy, independent of the JSON document.
    template <class T>
    std::optional<T> get(const char* name, bool optional) {
        const Value* v = find(name, optional);
        if (v == nullptr) return std::nullopt;
        if constexpr (std::is_same_v<T, std::string>) {
            // The explicit length keeps any NUL characters embedded in the JSON string.
            if (v->IsString()) return std::string(v->GetString(), v->GetStringLength());
            fail(name, "is not a string");
        } else if constexpr (std::is_same_v<T, bool>) {
            if (v->IsBool()) return v->GetBool();
            fail(name, "is not true or false");
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            if (v->IsUint64()) return v->GetUint64();
            fail(name, "is not an unsigned 64-bit integer");
        } else {
            static_assert(std::is_same_v<T, std::int64_t>);
            if (v->IsInt64()) return v->GetInt64();
            fail(name, "is not a signed 64-bit integer");
        }
        return std::nullopt;
    }

private:
    void fail(const char* name, const char* what) {
        // Later problems must not overwrite the first, which is the one reported.
        if (ok_) *reason_ = fmt::format("the member \"{}\" {}", name, what);
        ok_ = false;
    }

    const Value& object_;
    std::string* reason_;
    bool ok_ = true;
};

// Returns nullopt both for an absent reading and for a malformed one; only the latter writes to
// `reason`. All three numbers are required once the object is there.
std::optional<MemoryReading> memory_of(Members& top, std::string* reason) {
    const Value* v = top.find("memory", true);
    if (v == nullptr) return std::nullopt;
    if (!v->IsObject()) {
        *reason = "the member \"memory\" is not an object";
        return std::nullopt;
    }
    Members m(*v, reason);
    std::optional<std::int64_t> total = m.get<std::int64_t>("total", false);
    std::optional<std::int64_t> current = m.get<std::int64_t>("current", false);
    std::optional<std::int64_t> peak = m.get<std::int64_t>("peak", false);
    if (!m.ok()) return std::nullopt;
    // The dereferences rely on the ok() check above, since each required get() that comes back
    // empty has cleared it.
    return MemoryReading{*total, *current, *peak};
}

} // namespace

std::optional<ClaimedRecord> parse_claimed_record(std::string_view line, std::string* reason) {
    rapidjson::Document doc;
    // Parsing by length means the view needs no terminating NUL. Text after the first JSON value
    // is a parse error.
    doc.Parse(line.data(), line.size());
    if (doc.HasParseError()) {
        *reason =
            fmt::format("not JSON: {} (at byte {})",
                        rapidjson::GetParseError_En(doc.GetParseError()), doc.GetErrorOffset());
        return std::nullopt;
    }
    if (!doc.IsObject()) {
        *reason = "not a JSON object";
        return std::nullopt;
    }
    Members m(doc, reason);
    ClaimedRecord r;
    r.nonce = m.get<std::uint64_t>("nonce", true);
    r.base_seed = m.get<std::string>("base_seed", true);
    // The value_or defaults for required members only keep the reads going; a missing one makes
    // ok() false, so no default reaches the caller.
    r.seed = m.get<std::string>("seed", false).value_or("");
    r.track = m.get<std::string>("track", true);
    r.cnf = m.get<std::string>("cnf", true);
    r.module_sha256 = m.get<std::string>("module_sha256", true);
    r.fuel_budget = m.get<std::int64_t>("fuel_budget", false).value_or(0);
    r.reports = m.get<std::uint64_t>("reports", false).value_or(0);
    r.solved = m.get<bool>("solved", false).value_or(false);
    r.outcome = m.get<std::string>("outcome", false).value_or("");
    r.assignment = m.get<std::string>("assignment", true);
    r.fuel_used = m.get<std::int64_t>("fuel_used", true);
    r.fuel_remaining = m.get<std::int64_t>("fuel_remaining", true);
    r.signature = m.get<std::uint64_t>("signature", true);
    if (!m.ok()) return std::nullopt;
    // Starts empty so that text in it tells a malformed reading from an absent one, which is
    // accepted.
    std::string memory_reason;
    r.memory = memory_of(m, &memory_reason);
    if (!memory_reason.empty()) {
        *reason = memory_reason;
        return std::nullopt;
    }
    return r;
}

namespace {

// Stripping '\r' lets files with CRLF line ends parse like those with LF.
std::string_view trimmed(std::string_view s) {
    std::size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    std::size_t last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// Appends the literals of one "v" line; `closed` is set by its 0.
bool read_v_line(std::string_view rest, CompetitionClaim& claim, bool& closed,
                 std::string& reason) {
    while (true) {
        std::size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) return true;
        rest.remove_prefix(start);
        std::size_t end = rest.find_first_of(" \t");
        std::string_view word = rest.substr(0, end);
        rest.remove_prefix(word.size());
        std::int64_t literal = 0;
        auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), literal);
        // The whole word must be a number: "12x" stops early at 'x', and a value beyond 64 bits
        // sets ec.
        if (ec != std::errc{} || p != word.data() + word.size()) {
            reason = fmt::format("'{}' is not a literal", word);
            return false;
        }
        // `closed` lives in the caller, so this also catches literals on a later "v" line, and a
        // second 0.
        if (closed) {
            reason = "a literal after the closing 0";
            return false;
        }
        if (literal == 0)
            closed = true;
        else
            claim.literals.push_back(literal);
    }
}

} // namespace

std::optional<CompetitionClaim>
parse_competition_output(std::string_view text, std::string_view name, std::string* error) {
    CompetitionClaim claim;
    bool have_answer = false, have_values = false, closed = false;
    std::uint64_t line_number = 0;
    auto fail = [&](const std::string& reason) {
        *error = fmt::format("{}:{}: {}", name, line_number, reason);
        return std::nullopt;
    };
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = trimmed(text.substr(0, end));
        // The last line may lack its newline; end + 1 would then wrap around to 0 and the loop
        // would never finish.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++line_number;
        // Only the first character decides the kind of line, so no space is needed after it.
        if (line.empty() || line[0] == 'c') continue;
        if (line[0] == 's') {
            if (have_answer) return fail("a second 's' line");
            std::string_view answer = trimmed(line.substr(1));
            if (answer == "SATISFIABLE")
                claim.answer = CompetitionClaim::Answer::satisfiable;
            else if (answer == "UNSATISFIABLE")
                claim.answer = CompetitionClaim::Answer::unsatisfiable;
            else if (answer == "UNKNOWN")
                claim.answer = CompetitionClaim::Answer::unknown;
            else
                return fail(fmt::format("unknown answer '{}'", answer));
            have_answer = true;
        } else if (line[0] == 'v') {
            std::string reason;
            if (!read_v_line(line.substr(1), claim, closed, reason)) return fail(reason);
            have_values = true;
        } else {
            return fail("a line that is not 'c', 's' or 'v'");
        }
    }
    // These checks wait for the end because "v" lines may come before the "s" line. Their errors
    // carry the number of the last line read, or 0 for empty text.
    if (!have_answer) return fail("no 's' line");
    bool satisfiable = claim.answer == CompetitionClaim::Answer::satisfiable;
    if (have_values && !satisfiable) return fail("'v' lines without 's SATISFIABLE'");
    // Also rejects a satisfiable claim with no "v" line at all, while a lone "v 0" passes with no
    // literals.
    if (satisfiable && !closed) return fail("the 'v' lines do not end with 0");
    return claim;
}

} // namespace kel::host
