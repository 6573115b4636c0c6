#include "arguments.h"

#include <fmt/format.h>

#include "host/arguments.h"
#include "host/sha256.h"

namespace py = pybind11;

namespace kel::python {
namespace {

std::string hex_of(std::string_view bytes) {
    std::string text;
    for (char c : bytes)
        fmt::format_to(std::back_inserter(text), "{:02x}", static_cast<unsigned char>(c));
    return text;
}

// The seed of kel's --seed text, refused with kel's own words.
host::Seed parsed_seed(const std::string& text) {
    try {
        return host::parse_seed_argument("--seed", text);
    } catch (const CLI::ValidationError& e) {
        throw py::value_error(e.what());
    }
}

} // namespace

host::Seed seed_argument(py::handle value) {
    if (py::isinstance<py::bytes>(value) || py::isinstance<py::bytearray>(value)) {
        std::string bytes = py::isinstance<py::bytes>(value)
                                ? std::string(py::reinterpret_borrow<py::bytes>(value))
                                : std::string(py::reinterpret_borrow<py::bytearray>(value));
        return parsed_seed(hex_of(bytes));
    }
    if (py::isinstance<py::str>(value)) return parsed_seed(py::cast<std::string>(value));
    throw py::type_error(fmt::format("seed must be bytes (32 of them) or str (64 hex digits), not {}",
                                     py::str(py::type::handle_of(value).attr("__name__"))
                                         .cast<std::string>()));
}

host::Track track_argument(const std::string& text) {
    try {
        return host::parse_track_argument(text);
    } catch (const CLI::ValidationError& e) {
        throw py::value_error(e.what());
    }
}
CallSettings call_settings(const std::string& module_path, std::int64_t fuel,
                           std::optional<std::string> hyperparameters) {
    if (fuel <= 0) throw py::value_error(fmt::format("bad fuel {}: the budget must be positive", fuel));
    std::string hash_error;
    return {module_path, fuel, std::move(hyperparameters),
            host::sha256_of_file(module_path, &hash_error)};
}

} // namespace kel::python
