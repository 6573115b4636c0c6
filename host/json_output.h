// The JSON form of a solve record: one object, printed by `kel solve --json` and written one
// per line by `kel bench --out`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/solve_record.h"

namespace kel::host {

// `text` with every byte that is not part of a valid UTF-8 sequence written as the four
// characters \xHH: what every JSON string kel writes holds, so that its JSON stays valid.
std::string valid_utf8(std::string_view text);

// `text` as a JSON string literal (valid_utf8 first), quotes included.
std::string json_string(std::string_view text);

// What the record was run on.
struct RecordSource {
    std::optional<std::uint64_t> nonce;   // bench only
    std::optional<std::string> base_seed; // bench only
    // bench only: the file name of the module (without its folder), which with module_sha256
    // tells the modules of one results file apart
    std::optional<std::string> module_file;
    std::string seed;                     // hex
    std::optional<std::string> track;     // generated challenges
    std::optional<std::string> cnf;       // the DIMACS file, for solve --cnf
    // The sha256 of the module file that made the call.
    std::optional<std::string> module_sha256;
    // How the module was compiled: its provenance note as a JSON object (provenance_json),
    // or "null" for a module without one.
    std::optional<std::string> module_provenance;
};

// One line of JSON without a line feed. "seconds" is the last member.
std::string record_json(const RecordSource& source, const SolveRecord& record);

} // namespace kel::host
