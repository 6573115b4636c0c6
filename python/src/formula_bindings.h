// kel.Formula: a host formula with where it came from (a track or a DIMACS file), and
// kel.generate.
#pragma once

#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include <host/io/instances.h>

namespace kel::python {

struct PyFormula {
    host::HeldChallenge formula;      // generated, or read and laid out by the host
    std::optional<std::string> track; // generated: the track's text
    std::optional<std::string> cnf;   // read: the DIMACS file
};

void bind_formula(pybind11::module_& m);

} // namespace kel::python
