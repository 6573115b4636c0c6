// RapidJSON's SAX reader with iterative parsing (no recursion on the machine stack) and UTF-8
// validation; its scratch stack comes from the module's allocator. The handler builds the
// values and enforces what the reader does not: an object root and the nesting limit.
//
// The reader checks the number syntax and hands each number over as its text; std::from_chars
// then converts it exactly (correctly rounded), which the reader's own full-precision path does
// not do safely for every input (it takes the leading-zero count of a zero significand).
#include <kel-binary/src/hyperparameters_reader/hyperparameters_reader.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include <runtime/allocator/allocator.h>
#include <runtime/fatal/fatal.h>

#define RAPIDJSON_ASSERT(x) ((x) ? void(0) : ::kel::rt::fatal("JSON reader invariant: " #x))
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace kel::binary {
namespace {

using algorithms::HyperParameters;
using algorithms::JsonArray;
using algorithms::JsonNull;
using algorithms::JsonObject;
using algorithms::JsonValue;

constexpr unsigned max_depth = 127;

// RapidJSON's allocator concept frees without a size, so each block carries its size.
class ScratchAllocator {
public:
    [[maybe_unused]] static const bool kNeedFree = true;

    void* Malloc(std::size_t size) {
        if (size == 0) return nullptr;
        auto* block = static_cast<std::size_t*>(rt::allocate(header + size, header));
        *block = header + size;
        return reinterpret_cast<char*>(block) + header;
    }
    void* Realloc(void* original, std::size_t, std::size_t new_size) {
        if (original == nullptr) return Malloc(new_size);
        auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(original) - header);
        if (new_size == 0) {
            Free(original);
            return nullptr;
        }
        block = static_cast<std::size_t*>(rt::reallocate(block, *block, header, header + new_size));
        *block = header + new_size;
        return reinterpret_cast<char*>(block) + header;
    }
    static void Free(void* pointer) {
        if (pointer == nullptr) return;
        auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(pointer) - header);
        rt::release(block, *block, header);
    }

private:
    static constexpr std::size_t header = alignof(std::max_align_t);
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// True when the syntactically valid JSON number [first, last), which std::from_chars found
// out of range, is too large rather than too small: its first significant digit stands at a
// non-negative power of ten once the exponent is applied. Zero never overflows.
bool overflows(const char* first, const char* last) {
    const char* p = first + (*first == '-');
    const char* integer = p;
    while (p != last && is_digit(*p))
        ++p;
    const char* integer_end = p;
    std::int64_t power = 0; // of the first significant digit
    bool significant = false;
    for (const char* d = integer; d != integer_end && !significant; ++d)
        if (*d != '0') significant = true, power = integer_end - d - 1;
    if (p != last && *p == '.') {
        ++p;
        for (std::int64_t place = -1; p != last && is_digit(*p); ++p, --place)
            if (!significant && *p != '0') significant = true, power = place;
    }
    if (!significant) return false;
    std::int64_t exponent = 0;
    if (p != last && (*p == 'e' || *p == 'E')) {
        ++p;
        bool negative = *p == '-';
        if (*p == '-' || *p == '+') ++p;
        constexpr std::int64_t cap = std::int64_t{1} << 40; // far beyond any double's range
        for (; p != last; ++p)
            exponent = exponent >= cap ? cap : exponent * 10 + (*p - '0');
        if (negative) exponent = -exponent;
    }
    return power + exponent >= 0;
}

// Integers that fit 64 bits stay exact; every other number becomes the nearest double, and
// one beyond the double range is refused (nullopt). Underflow gives a signed zero.
std::optional<JsonValue> read_number(const char* first, const char* last) {
    bool integral =
        std::find_if(first, last, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == last;
    if (integral) {
        if (*first == '-') {
            std::int64_t i;
            if (std::from_chars(first, last, i).ec == std::errc()) return JsonValue{i};
        } else {
            std::uint64_t u;
            if (std::from_chars(first, last, u).ec == std::errc()) return JsonValue{u};
        }
    }
    double d;
    auto [end, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range) {
        if (overflows(first, last)) return std::nullopt;
        return JsonValue{*first == '-' ? -0.0 : 0.0};
    }
    return JsonValue{d};
}

// Builds values from the reader's events. A container under construction is a frame; the
// finished top-level object becomes the result.
class Builder {
public:
    // Why the handler stopped the reader, when it did.
    const char* refusal = nullptr;
    std::optional<JsonObject> result;

    bool Null() { return add(JsonValue{JsonNull{}}); }
    bool Bool(bool b) { return add(JsonValue{b}); }
    // With numbers delivered as text these are never called.
    bool Int(int) { return refuse("unexpected binary number"); }
    bool Uint(unsigned) { return refuse("unexpected binary number"); }
    bool Int64(std::int64_t) { return refuse("unexpected binary number"); }
    bool Uint64(std::uint64_t) { return refuse("unexpected binary number"); }
    bool Double(double) { return refuse("unexpected binary number"); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
        std::optional<JsonValue> number = read_number(s, s + n);
        if (!number) return refuse("Number too big to be stored in double.");
        return add(std::move(*number));
    }
    bool String(const char* s, rapidjson::SizeType n, bool) {
        return add(JsonValue{rt::String(s, n)});
    }
    bool StartObject() { return open(JsonValue{JsonObject{}}); }
    bool Key(const char* s, rapidjson::SizeType n, bool) {
        frames_.back().key.assign(s, n);
        return true;
    }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool StartArray() { return open(JsonValue{JsonArray{}}); }
    bool EndArray(rapidjson::SizeType) { return close(); }

private:
    struct Frame {
        JsonValue container;
        rt::String key; // the name of the member whose value comes next (objects only)
    };

    bool refuse(const char* why) {
        refusal = why;
        return false;
    }

    bool open(JsonValue container) {
        if (frames_.empty() && !std::holds_alternative<JsonObject>(container.value))
            return refuse("invalid type: expected a JSON object");
        if (frames_.size() >= max_depth) return refuse("recursion limit exceeded");
        frames_.push_back(Frame{std::move(container), {}});
        return true;
    }

    bool close() {
        JsonValue done = std::move(frames_.back().container);
        frames_.pop_back();
        if (frames_.empty()) {
            result.emplace(std::move(std::get<JsonObject>(done.value)));
            return true;
        }
        return add(std::move(done));
    }

    bool add(JsonValue value) {
        if (frames_.empty()) return refuse("invalid type: expected a JSON object");
        Frame& top = frames_.back();
        if (auto* array = std::get_if<JsonArray>(&top.container.value)) {
            array->push_back(std::move(value));
        } else {
            // A repeated name keeps the value of its last occurrence.
            std::get<JsonObject>(top.container.value)
                .insert_or_assign(std::move(top.key), std::move(value));
            top.key = rt::String();
        }
        return true;
    }

    rt::Vec<Frame> frames_;
};

// Line and column (both from 1, the column in bytes) of byte `offset` of the text.
struct Position {
    std::uint64_t line = 1, column = 1;
};

Position position_of(const std::uint8_t* text, std::uint64_t offset) {
    Position p;
    for (std::uint64_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++p.line;
            p.column = 1;
        } else {
            ++p.column;
        }
    }
    return p;
}

ReadError error_at(const char* why, const std::uint8_t* text, std::uint64_t offset) {
    Position p = position_of(text, offset);
    return ReadError{why, p.line, p.column};
}

} // namespace

std::variant<HyperParameters, ReadError> read_hyperparameters(const std::uint8_t* text,
                                                              std::uint64_t length) {
    constexpr unsigned flags = rapidjson::kParseIterativeFlag |
                               rapidjson::kParseValidateEncodingFlag |
                               rapidjson::kParseNumbersAsStringsFlag;
    Builder builder;
    std::size_t consumed = 0;
    rapidjson::ParseResult outcome;
    {
        ScratchAllocator scratch;
        rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, ScratchAllocator> reader(
            &scratch);
        rapidjson::MemoryStream stream(reinterpret_cast<const char*>(text),
                                       static_cast<std::size_t>(length));
        outcome = reader.Parse<flags>(stream, builder);
        consumed = stream.Tell();
    } // the reader's scratch stack is released here, before anything else happens

    if (outcome.IsError()) {
        const char* why = builder.refusal != nullptr ? builder.refusal
                                                     : rapidjson::GetParseError_En(outcome.Code());
        return error_at(why, text, outcome.Offset());
    }
    // The reader treats a NUL byte as the end of the text; whatever follows it is an error.
    if (consumed != length) return error_at("unexpected NUL byte", text, consumed);
    if (!builder.result) return error_at("invalid type: expected a JSON object", text, consumed);
    return std::move(*builder.result);
}

} // namespace kel::binary
