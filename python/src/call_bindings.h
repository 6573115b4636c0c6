// kel's child calls from Python: one solve, a module probe, and many generated challenges up
// to `jobs` children at once. All run through the host's call scheduler and judge, as `kel
// solve` and `kel bench` do, with the GIL released while children run; SIGINT (Ctrl-C) stops
// the run, its children are killed and reaped, and Python gets KeyboardInterrupt.
#pragma once

#include <pybind11/pybind11.h>

namespace kel::python {

void bind_calls(pybind11::module_& m);

} // namespace kel::python
