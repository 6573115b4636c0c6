// Reads the `hyperparameters` text: one JSON object (RFC 8259, UTF-8, at most 127 levels of
// nesting), into an ordered map, or says why the text is not one. What a refused text means
// for the call is the caller's business.
#pragma once

#include <cstdint>
#include <variant>

#include <kel-algorithms/src/hyperparameters/hyperparameters.h>

namespace kel::binary {

// Why a text was refused, at which byte: `line` and `column` count from 1, the column in bytes.
struct ReadError {
    const char* why; // static text
    std::uint64_t line;
    std::uint64_t column;
};

// The map, or the first error in the text. The reader's scratch is released before it returns.
std::variant<algorithms::HyperParameters, ReadError> read_hyperparameters(const std::uint8_t* text,
                                                                          std::uint64_t length);

} // namespace kel::binary
