#include "arguments.h"

#include <fmt/format.h>

#include "challenges/satisfiability/track_text.h"
#include "host/sha256.h"

namespace py = pybind11;

namespace kel::python {
namespace {

[[noreturn]] void bad_seed(const std::string& shown) {
    // The words of `kel --seed`.
    throw py::value_error(
        fmt::format("bad --seed '{}': expected 64 hex digits (32 bytes, byte 0 first)", shown));
}

std::string hex_of(std::string_view bytes) {
    std::string text;
    for (char c : bytes)
        fmt::format_to(std::back_inserter(text), "{:02x}", static_cast<unsigned char>(c));
    return text;
}

} // namespace

host::Seed seed_argument(py::handle value) {
    if (py::isinstance<py::bytes>(value) || py::isinstance<py::bytearray>(value)) {
        std::string bytes = py::isinstance<py::bytes>(value)
                                ? std::string(py::reinterpret_borrow<py::bytes>(value))
                                : std::string(py::reinterpret_borrow<py::bytearray>(value));
        host::Seed seed{};
        if (bytes.size() != seed.size()) bad_seed(hex_of(bytes));
        for (std::size_t i = 0; i < seed.size(); ++i)
            seed[i] = static_cast<std::uint8_t>(bytes[i]);
        return seed;
    }
    if (py::isinstance<py::str>(value)) {
        std::string text = py::cast<std::string>(value);
        std::optional<host::Seed> seed = host::parse_seed(text);
        if (!seed) bad_seed(text);
        return *seed;
    }
    throw py::type_error(fmt::format("seed must be bytes (32 of them) or str (64 hex digits), not {}",
                                     py::str(py::type::handle_of(value).attr("__name__"))
                                         .cast<std::string>()));
}

host::Track track_argument(const std::string& text) {
    std::string error;
    std::optional<host::Track> track = challenges::satisfiability::parse_track(text, &error);
    if (!track) throw py::value_error(fmt::format("bad --track '{}': {}", text, error));
    return *track;
}

CallSettings call_settings(const std::string& module_path, std::int64_t fuel,
                           std::optional<std::string> hyperparameters) {
    if (fuel <= 0) throw py::value_error(fmt::format("bad fuel {}: the budget must be positive", fuel));
    std::string hash_error;
    return {module_path, fuel, std::move(hyperparameters),
            host::sha256_of_file(module_path, &hash_error)};
}

} // namespace kel::python
