// The child's side of a call: everything that runs in the forked process, from taking its
// descriptors into place to the end of the module's call. It never returns.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <sys/types.h>

#include <host/io/error.h>
#include <host/run/child_call.h>

namespace kel::host {

// In the child just forked from `parent`: dies with the parent, leads its own process group,
// puts the write ends of the result, output and error pipes in place, runs the request and
// sends what it saw through the result pipe.
[[noreturn]] void run_child(const CallRequest& request, pid_t parent, int result_w, int out_w,
                            int err_w);

// Loads the module for children forked later from this process (CallRequest::loaded_module),
// its allocator entries bound as a child's would be, or why it cannot be loaded.
Result<ModuleSymbols> preload_module(const std::string& path);

// What an exception that left a module's call says: its what(), or its type.
std::string exception_text(std::exception_ptr thrown);

// The hyperparameters text of a call as the module takes it: absent, or a buffer from the
// host's own allocator entry, which passes to the module with the call (it releases it).
kel_text hyperparameters_text(const std::optional<std::string>& hyperparameters);

} // namespace kel::host
