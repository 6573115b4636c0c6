// Reads the `hyperparameters` text: one JSON object (RFC 8259, UTF-8, at most 127 levels of
// nesting), into an ordered map. Any error is a fatal error reported at the entry glue's
// fixed source location.
#pragma once

#include <cstdint>

#include "kel-algorithms/src/hyperparameters.h"

namespace kel::binary {

algorithms::HyperParameters read_hyperparameters(const std::uint8_t* text, std::uint64_t length);

} // namespace kel::binary
