// Loading a solver module: dlopen and the seven exported names of kel/module.h. kel's child
// processes and the test hosts load modules through this one loader.
#pragma once

#include <cstdint>
#include <string>

#include <host/io/error.h>
#include <kel/module.h>

namespace kel::host {

struct ModuleSymbols {
    void* handle = nullptr; // dlopen's handle, for unload_module
    decltype(&::entry_point) entry_point = nullptr;
    decltype(&::help) help = nullptr;
    std::int64_t* fuel_remaining = nullptr;
    std::uint64_t* runtime_signature = nullptr;
    std::int64_t* total_memory = nullptr;
    std::int64_t* current_memory = nullptr;
    std::int64_t* max_memory = nullptr;
};

// Loads the module at `path` (a path without a slash is taken relative to the working
// directory, never searched for) and resolves every name, or says what failed (status
// exit_module_unusable). The module stays loaded until unload_module.
Result<ModuleSymbols> load_module(const std::string& path);

// The module file at `path`, opened once and kept open while this process lives: a path
// ("/proc/<this process>/fd/<n>") by which this process and its children load and read that
// very file even once `path` names another (a module replaced during a run). `path` itself
// when it cannot be opened (its loading then says why).
std::string pin_module_file(const std::string& path);

// dlclose of a module that load_module returned; its symbols are invalid afterwards.
void unload_module(const ModuleSymbols& module);

// libfilter_sat.so in the directory of the running kel executable (a build tree), or, when
// there is none there, in ../lib/kel/ from it (an install).
std::string default_module_path();

} // namespace kel::host
