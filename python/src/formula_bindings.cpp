/*
 * Lets Python build, read, generate, inspect and write CNF formulas. Construction from clause
 * lists, DIMACS reading and generation each end in a PyFormula around a host::HeldChallenge, and
 * the properties, the filter test, the model check and the DIMACS writer work from its raw() view.
 * Python's 64-bit literals are checked against the variable count before they are narrowed to 32
 * bits. Host results that carry an error become Python exceptions here: ValueError for reading and
 * generating, OSError for writing.
 */
#include <python/src/formula_bindings.h>

#include <cmath>
#include <fstream>
#include <vector>

#include <fmt/format.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <challenges/satisfiability/track_text/track_text.h>
#include <host/io/dimacs.h>
#include <host/io/instances.h>
#include <host/io/output_file.h>
#include <kel-algorithms/src/satisfiability/filter_sat/mod.h>
#include <python/src/arguments.h>

namespace py = pybind11;

namespace kel::python {
namespace {

namespace sat = challenges::satisfiability;
namespace filter = algorithms::satisfiability::filter_sat;

using Clauses = std::vector<std::vector<std::int64_t>>;

// Negates in unsigned arithmetic, because negating INT64_MIN as a signed value would overflow;
// here it gives 2^63.
std::uint64_t magnitude(std::int64_t literal) {
    return literal < 0 ? 0 - static_cast<std::uint64_t>(literal)
                       : static_cast<std::uint64_t>(literal);
}

// The clauses as lists of ints; a bool (an int to Python) is no literal, and a literal
// beyond 64 bits is out of range (ValueError), not of the wrong type.
Clauses clauses_argument(const py::iterable& given) {
    Clauses clauses;
    for (py::handle clause : given) {
        // The clause is not appended yet, so size() is its zero-based index; the literal errors
        // below run after emplace_back and use size() - 1 for the same number.
        if (!py::isinstance<py::iterable>(clause))
            throw py::type_error(
                fmt::format("clause {}: expected a list of ints, not {}", clauses.size(),
                            py::str(py::type::of(clause).attr("__name__")).cast<std::string>()));
        std::vector<std::int64_t>& literals = clauses.emplace_back();
        for (py::handle literal : clause) {
            // An int, or what stands for one (__index__: numpy's integers).
            py::object number;
            // A bool leaves number empty and so ends in the same TypeError as an object that
            // PyNumber_Index refuses.
            if (!PyBool_Check(literal.ptr()))
                number = py::reinterpret_steal<py::object>(PyNumber_Index(literal.ptr()));
            if (!number) {
                // PyNumber_Index has left its own Python error set; it must be cleared before more
                // Python calls are made for the message and another exception is thrown.
                PyErr_Clear();
                throw py::type_error(fmt::format(
                    "clause {}: a literal must be an int, not {}", clauses.size() - 1,
                    py::str(py::type::of(literal).attr("__name__")).cast<std::string>()));
            }
            int overflow = 0;
            long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
            // Overflow is reported through the flag, with no Python exception set, so the
            // ValueError is raised here. The value -1 returned with it must not be taken for a
            // literal.
            if (overflow != 0)
                throw py::value_error(fmt::format("clause {}: the literal {} is out of range",
                                                  clauses.size() - 1,
                                                  py::str(literal).cast<std::string>()));
            literals.push_back(value);
        }
    }
    return clauses;
}

// Every literal names a variable in 1..num_variables and fits 32 bits.
PyFormula from_clauses(const py::iterable& given, std::optional<std::uint64_t> num_variables,
                       const py::object& seed) {
    const Clauses clauses = clauses_argument(given);
    // Stays 0 when there are no clauses or all are empty, so the formula then has no variables
    // unless num_variables is given.
    std::uint64_t largest = 0;
    for (const auto& clause : clauses)
        for (std::int64_t literal : clause)
            largest = std::max(largest, magnitude(literal));
    std::uint64_t n = num_variables.value_or(largest);
    // This bound makes the later cast to int32_t lossless: a literal that passes has a magnitude
    // of at most n, hence at most 2147483647. The literal -2147483648 is refused, since its
    // magnitude is one more.
    if (n > INT32_MAX)
        throw py::value_error(
            fmt::format("{} variables: at most {} fit 32-bit literals", n, INT32_MAX));
    host::Formula formula;
    formula.set_num_variables(n);
    formula.set_seed(seed.is_none() ? host::Seed{} : seed_argument(seed));
    std::vector<std::int32_t> literals;
    for (std::size_t i = 0; i < clauses.size(); ++i) {
        literals.clear();
        for (std::int64_t literal : clauses[i]) {
            // Zero is refused because it names no variable and has no sign; in DIMACS it ends a
            // clause. With n = 3, both 4 and -4 fail here.
            if (literal == 0 || magnitude(literal) > n)
                throw py::value_error(fmt::format(
                    "clause {}: the literal {} is out of range: the formula has {} variables", i,
                    literal, n));
            literals.push_back(static_cast<std::int32_t>(literal));
        }
        formula.add_clause(literals);
    }
    // Closes the formula after its last clause and before it is moved into the HeldChallenge.
    formula.finish();
    return {host::HeldChallenge(std::move(formula)), std::nullopt, std::nullopt};
}

// Copies and widens every literal, so Python gets a new list on each access and changes to that
// list do not reach the formula.
Clauses clauses_of(const kel_challenge& challenge) {
    const sat::Challenge formula = sat::view_challenge(challenge);
    Clauses out(formula.clauses.size());
    for (std::uint64_t i = 0; i < formula.clauses.size(); ++i) {
        auto clause = formula.clauses[i];
        out[i].assign(clause.begin(), clause.end());
    }
    return out;
}

host::Seed seed_of(const kel_challenge& challenge) {
    host::Seed seed{};
    for (std::size_t i = 0; i < seed.size(); ++i)
        seed[i] = challenge.seed[i];
    return seed;
}

// Both literal_balance and passes_filter go through here, so the number shown to Python is the one
// that is tested.
float balance_of(const kel_challenge& challenge) {
    return filter::literal_balance(sat::view_challenge(challenge).clauses);
}

// PySAT's model (one signed literal per variable, any order) as one 0/1 byte per variable.
std::vector<std::uint8_t> assignment_of(const kel_challenge& challenge,
                                        const std::vector<std::int64_t>& model) {
    const std::uint64_t n = challenge.num_variables;
    // A second array is needed because a 0 in values may mean either false or not set yet. For n =
    // 3 the model [3, -1, 2] gives the values 0, 1, 1.
    std::vector<std::uint8_t> values(n, 0), seen(n, 0);
    for (std::int64_t literal : model) {
        std::uint64_t v = magnitude(literal);
        if (literal == 0 || v > n)
            throw py::value_error(
                fmt::format("the model's literal {} names no variable in 1..{}", literal, n));
        // A repeated variable is refused even when both literals have the same sign.
        if (seen[v - 1]) throw py::value_error(fmt::format("the model sets variable {} twice", v));
        seen[v - 1] = 1;
        values[v - 1] = literal > 0;
    }
    // Extra and repeated literals were refused above, so what remains is to find variables the
    // model left out; v is zero-based, hence v + 1 in the message.
    for (std::uint64_t v = 0; v < n; ++v)
        if (!seen[v])
            throw py::value_error(fmt::format("the model gives no value to variable {}", v + 1));
    return values;
}

PyFormula generate(py::handle seed_value, const std::string& track_text) {
    host::Seed seed = seed_argument(seed_value);
    host::Track track = track_argument(track_text);
    host::Result<host::HeldChallenge> challenge = host::generate_challenge(seed, track);
    if (!challenge) throw py::value_error(challenge.error().message);
    // The track is kept as formatted from its parsed form, not as the caller typed it.
    return {std::move(*challenge), sat::format_track(track), std::nullopt};
}

PyFormula from_dimacs(const std::string& path) {
    host::Result<host::DimacsFile> file = host::read_dimacs(path);
    if (!file) throw py::value_error(file.error().message);
    // A file without a seed gets the all-zero one, the same default as the constructor. It is set
    // before the formula is moved away.
    file->formula.set_seed(file->seed.value_or(host::Seed{}));
    return {host::HeldChallenge(std::move(file->formula)), std::nullopt, path};
}

void to_dimacs(const PyFormula& f, const std::filesystem::path& path) {
    std::vector<std::string> comments = {
        "written by kel (Python)",
        fmt::format("seed {}", host::format_seed(seed_of(f.formula.raw())))};
    // The track is written as a comment only: from_dimacs leaves track empty, so a formula read
    // back has none.
    if (f.track) comments.push_back(fmt::format("track {}", *f.track));
    // Compressed by the file name's suffix (.gz, .xz, ...), as kel generate --out writes.
    host::Result<void> written =
        host::OutputFile::create(path.string())
            .and_then([&](const std::unique_ptr<host::OutputFile>& out) {
                // If create fails, this lambda is skipped and its error is reported. Otherwise the
                // result is that of close(), so a failure reported there raises OSError instead of
                // being lost.
                host::write_dimacs(out->stream(), f.formula.raw(), comments);
                return out->close();
            });
    if (!written) {
        PyErr_SetString(PyExc_OSError, written.error().message.c_str());
        throw py::error_already_set();
    }
}

} // namespace

void bind_formula(py::module_& m) {
    py::class_<PyFormula>(m, "Formula",
                          "A CNF formula as the module gets it: clauses of signed literals "
                          "(literal x names variable |x|, true when x > 0), a variable count and "
                          "a 32-byte seed.")
        .def(py::init(&from_clauses), py::arg("clauses"), py::arg("num_variables") = py::none(),
             py::arg("seed") = py::none(),
             "Clauses as lists of nonzero ints (PySAT's form); num_variables defaults to the "
             "largest variable named, seed to 32 zero bytes.")
        .def_static("_read_dimacs", &from_dimacs, py::arg("path"),
                    "Reads a DIMACS CNF file with kel's reader (its 'c seed HEX' comment gives "
                    "the seed).")
        .def("to_dimacs", &to_dimacs, py::arg("path"),
             "Writes DIMACS CNF with the seed (and the track, if generated) as comments.")
        .def_property_readonly("clauses",
                               [](const PyFormula& f) { return clauses_of(f.formula.raw()); })
        .def_property_readonly("num_variables",
                               [](const PyFormula& f) { return f.formula.raw().num_variables; })
        .def_property_readonly("num_clauses",
                               [](const PyFormula& f) { return f.formula.raw().clauses_length; })
        .def_property_readonly("seed",
                               [](const PyFormula& f) {
                                   host::Seed s = seed_of(f.formula.raw());
                                   // Built as bytes from pointer and length, since a seed may
                                   // contain zero bytes that would end a C string.
                                   return py::bytes(reinterpret_cast<const char*>(s.data()),
                                                    s.size());
                               })
        .def_property_readonly(
            "track", [](const PyFormula& f) { return f.track; },
            "The track text of a generated formula, else None.")
        .def(
            "literal_balance", [](const PyFormula& f) { return balance_of(f.formula.raw()); },
            "|positive - other literals| / clauses in single precision, as the solver's "
            "filter computes it (NaN without clauses).")
        .def(
            "passes_filter",
            [](const PyFormula& f) {
                // Written as a negated less-than so that NaN passes: a formula without clauses is
                // not skipped. A balance equal to the threshold passes too. The fork server's
                // filter uses the same form, and the two must agree.
                return !(balance_of(f.formula.raw()) < filter::balance_threshold());
            },
            "False when the solver skips the formula: its literal balance is below the "
            "threshold.")
        .def(
            "satisfied_by",
            [](const PyFormula& f, const std::vector<std::int64_t>& model) {
                std::vector<std::uint8_t> values = assignment_of(f.formula.raw(), model);
                // check_assignment returns a value when it objects, so an empty result means
                // satisfied. An incomplete or malformed model never gets this far: assignment_of
                // raises ValueError rather than giving False.
                return !host::check_assignment(f.formula.raw(), values).has_value();
            },
            py::arg("model"),
            "Whether the model (one signed literal per variable, PySAT's form) satisfies every "
            "clause.")
        .def("__len__", [](const PyFormula& f) { return f.formula.raw().clauses_length; })
        .def("__repr__", [](const PyFormula& f) {
            // For example <kel.Formula 3 variables, 2 clauses>, with the track added before the
            // closing bracket when there is one.
            return fmt::format("<kel.Formula {} variables, {} clauses{}>",
                               f.formula.raw().num_variables, f.formula.raw().clauses_length,
                               f.track ? ", track " + *f.track : std::string());
        });

    m.def("_generate", &generate, py::arg("seed"), py::arg("track"));
    // Widening float to double is exact, so comparing literal_balance() with this value in Python
    // gives the same answer as the single-precision test.
    m.attr("BALANCE_THRESHOLD") = static_cast<double>(filter::balance_threshold());
}

} // namespace kel::python
