// kel's child calls from Python: one solve, and a runner of many generated challenges with up
// to `jobs` children at once. Both run the host's ChildCall and judge, as `kel solve` and
// `kel bench` do, with the GIL released while children run; a signal (Ctrl-C) raises in
// Python and the children still running are killed.
#pragma once

#include <pybind11/pybind11.h>

namespace kel::python {

void bind_calls(pybind11::module_& m);

} // namespace kel::python
