// The parsed `hyperparameters` text: a map from key to JSON value, ordered by bytewise key
// comparison. Built by the module's entry glue, handed to a solver by reference (or null when
// the text was absent).
#pragma once

#include <cstdint>
#include <variant>

#include <runtime/allocator/allocator.h>

namespace kel::algorithms {

struct JsonValue;
using JsonArray = rt::Vec<JsonValue>;
using JsonObject = rt::OrderedMap<rt::String, JsonValue>;

struct JsonNull {
    friend bool operator==(JsonNull, JsonNull) { return true; }
};

struct JsonValue {
    // Integers that fit are kept exactly; every other number as the nearest double.
    std::variant<JsonNull, bool, std::int64_t, std::uint64_t, double, rt::String, JsonArray,
                 JsonObject>
        value;
};

using HyperParameters = JsonObject;

} // namespace kel::algorithms
