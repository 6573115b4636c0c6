// The extension kel._kel: formulas, the generator and child calls of the host.
#include <dlfcn.h>

#include <pybind11/pybind11.h>

#include <python/src/arguments.h>
#include <python/src/call_bindings.h>
#include <python/src/formula_bindings.h>

namespace py = pybind11;

namespace {

// A solver module takes the shared_* allocator entries from the global scope of the process
// that loads it (in `kel`, the executable exports them). Python loads this extension with
// RTLD_LOCAL, so its entries reach a module only once the extension is opened again with
// RTLD_GLOBAL. Its version script exports nothing but those entries and PyInit__kel, so no
// other name of it becomes global.
void make_allocator_entries_global() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&make_allocator_entries_global), &info) == 0 ||
        info.dli_fname == nullptr)
        throw py::import_error("kel: cannot find the file of the extension kel._kel");
    // The handle is never closed: the extension stays loaded for the life of the process.
    if (dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL) == nullptr) {
        const char* reason = dlerror();
        throw py::import_error(std::string("kel: cannot make the allocator entries global: ") +
                               (reason != nullptr ? reason : "unknown reason"));
    }
}

} // namespace

PYBIND11_MODULE(_kel, m) {
    m.doc() = "kel's host in Python: formulas, the generator, and module calls in child processes";
    make_allocator_entries_global();
    kel::python::bind_formula(m);
    kel::python::bind_arguments(m);
    kel::python::bind_calls(m);
}
