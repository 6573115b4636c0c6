/*
 * Converts Python arguments into the host's typed values by reducing each one to text and handing
 * that text to a host parser. Where a Python object is taken, its type is checked first and a
 * wrong one raises TypeError; a parser's refusal then goes through one shared helper that raises
 * ValueError. The settings builder joins these converters with the module file's digest and
 * provenance, and the binding function exposes the parsers to Python.
 */
#include <python/src/arguments.h>

#include <fmt/format.h>

#include <host/cli/arguments.h>
#include <host/io/sha256.h>
#include <host/run/module_provenance.h>

namespace py = pybind11;

namespace kel::python {
namespace {

// Two digits per byte, leading zero kept: byte 0x0a gives "0a", so 32 bytes give exactly 64
// digits. The cast keeps bytes from 0x80 up non-negative where char is signed.
std::string hex_of(std::string_view bytes) {
    std::string text;
    for (char c : bytes)
        fmt::format_to(std::back_inserter(text), "{:02x}", static_cast<unsigned char>(c));
    return text;
}

// `parse` of the option's text, refused with kel's own words as ValueError.
template <typename Parse>
auto checked(Parse parse) {
    auto parsed = parse();
    if (!parsed) throw py::value_error(parsed.error().message);
    // The plain auto return type makes this a value moved out of the local result, not a reference
    // into it.
    return std::move(*parsed);
}

// The seed of kel's --seed text, refused with kel's own words.
host::Seed parsed_seed(const std::string& text) {
    return checked([&] { return host::parse_seed_argument("--seed", text); });
}

std::string type_name(py::handle value) {
    return py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
}

// Python's bool is a subclass of int, so without the second test True would pass as the number 1.
bool is_int(py::handle value) {
    return py::isinstance<py::int_>(value) && !py::isinstance<py::bool_>(value);
}

// None, or the seconds of an int or float, checked by kel's own --timeout parser.
std::optional<double> timeout_argument(py::handle value) {
    if (value.is_none()) return std::nullopt;
    if (!is_int(value) && !py::isinstance<py::float_>(value))
        throw py::type_error(fmt::format("timeout must be seconds (int or float) or None, not {}",
                                         type_name(value)));
    // Negative numbers, nan and inf get no test here; they reach the parser as text like any other
    // value.
    std::string text = py::str(value);
    return checked([&] { return host::parse_seconds_argument("timeout", text); });
}

// None, or bytes from an int or from text such as "2G", checked by kel's --max-memory parser.
std::optional<std::uint64_t> max_memory_argument(py::handle value) {
    if (value.is_none()) return std::nullopt;
    if (!is_int(value) && !py::isinstance<py::str>(value))
        throw py::type_error(fmt::format(
            "max_memory must be bytes (int), text with a suffix K, M or G (str) or None, not {}",
            type_name(value)));
    // The int 2048 and the str "2048" become the same text here, so both forms meet the same
    // rules.
    std::string text = py::str(value);
    return checked([&] { return host::parse_bytes_argument("max_memory", text); });
}

} // namespace

host::Seed seed_argument(py::handle value) {
    if (py::isinstance<py::bytes>(value) || py::isinstance<py::bytearray>(value)) {
        std::string bytes = py::isinstance<py::bytes>(value)
                                ? std::string(py::reinterpret_borrow<py::bytes>(value))
                                : std::string(py::reinterpret_borrow<py::bytearray>(value));
        // The length is not tested here: 31 bytes become 62 digits, which the seed parser judges.
        return parsed_seed(hex_of(bytes));
    }
    if (py::isinstance<py::str>(value)) return parsed_seed(py::cast<std::string>(value));
    throw py::type_error(fmt::format(
        "seed must be bytes (32 of them) or str (64 hex digits), not {}", type_name(value)));
}

host::Track track_argument(const std::string& text) {
    return checked([&] { return host::parse_track_argument(text); });
}

void bind_arguments(py::module_& m) {
    // The parsed seed is dropped and Python gets None; only the exception matters.
    m.def("_check_seed", [](py::handle value) { seed_argument(value); });
    m.def("_check_track", [](const std::string& text) { track_argument(text); });
    m.def("_parse_count", [](const std::string& option, const std::string& text, std::uint64_t low,
                             std::uint64_t high) {
        return checked([&] { return host::parse_count_argument(option, text, low, high); });
    });
    m.def("_parse_fuel", [](const std::string& option, const std::string& text) {
        return checked([&] { return host::parse_fuel_argument(option, text); });
    });
    m.def("_parse_seconds", [](const std::string& option, const std::string& text) {
        return checked([&] { return host::parse_seconds_argument(option, text); });
    });
    m.def("_parse_bytes", [](const std::string& option, const std::string& text) {
        return checked([&] { return host::parse_bytes_argument(option, text); });
    });
}

CallSettings call_settings(const std::string& module_path, std::int64_t fuel,
                           std::optional<std::string> hyperparameters, py::handle timeout,
                           py::handle max_memory) {
    // Fuel is signed, so a negative int arrives here and gets this message instead of a failed
    // argument conversion.
    if (fuel <= 0)
        throw py::value_error(fmt::format("bad fuel {}: the budget must be positive", fuel));
    CallSettings settings;
    settings.module_path = module_path;
    settings.fuel = fuel;
    settings.hyperparameters = std::move(hyperparameters);
    settings.timeout_seconds = timeout_argument(timeout);
    settings.max_memory = max_memory_argument(max_memory);
    // Copied before _take_machine_share can fill max_memory. With no limit given, 4 jobs on a 16
    // GiB machine run under 4 GiB each while this stays absent.
    settings.max_memory_given = settings.max_memory;
    // Hashing comes after the argument checks, so a bad timeout or limit raises before the module
    // file is read for its digest.
    settings.module_sha256 = host::value_or_none(host::sha256_of_file(module_path));
    settings.module_provenance = host::row_provenance(module_path);
    return settings;
}

} // namespace kel::python
