// Seeds, tracks and call settings from Python values, checked by the host's own parsers and
// rejected with the command line's wording (ValueError for a bad value, TypeError for a bad type).
#pragma once

#include <host/run/module_provenance.h>

#include <cstdint>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include <host/io/instances.h>
#include <host/io/seed.h>

namespace kel::python {

// bytes or bytearray of 32 bytes, or str of 64 hex digits.
host::Seed seed_argument(pybind11::handle value);

// "num_variables=N,clauses_to_variables_permille=P", as `kel --track` takes it.
host::Track track_argument(const std::string& text);

// What every child call of a solve or bench gets.
struct CallSettings {
    std::string module_path;
    std::int64_t fuel = 0;
    std::optional<std::string> hyperparameters;
    std::optional<double> timeout_seconds;   // as kel's --timeout
    std::optional<std::uint64_t> max_memory; // as kel's --max-memory, in bytes
    // What the records carry: max_memory as given, absent when a bench took the machine's
    // share (as kel bench's records do).
    std::optional<std::uint64_t> max_memory_given;
    // The module file's sha256, which every record names; absent when it cannot be read.
    std::optional<std::string> module_sha256;
    // The row member: the module's note ("id" first), or nullopt for null.
    std::optional<host::ProvenanceMembers> module_provenance;
};

// `timeout`: None or seconds (int or float); `max_memory`: None, bytes (int) or text with a
// suffix K, M or G, as kel's --max-memory takes it.
// kel's own parsers of option values, as _kel._parse_count, _parse_fuel, _parse_seconds and
// _parse_bytes (ValueError with kel's words), for the command line of `python3 -m kel`, and
// _check_seed and _check_track for values checked before any work starts.
void bind_arguments(pybind11::module_& m);

CallSettings call_settings(const std::string& module_path, std::int64_t fuel,
                           std::optional<std::string> hyperparameters, pybind11::handle timeout,
                           pybind11::handle max_memory);

} // namespace kel::python
