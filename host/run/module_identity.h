// Which module produced a run: the sha256 of its file, and whether it was built with the salt
// that this kel was built with. The salt itself does not survive in the module, but the
// starting value of __runtime_signature is derived from it, so a module of another salt shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <host/run/module_provenance.h>

namespace kel::host {

// KEL_BUILD_SALT of the build that made this kel (and its default module).
const char* build_salt();

// The value of __runtime_signature at load in a module built with build_salt().
std::uint64_t salt_start_signature();

struct ModuleIdentity {
    std::string path;
    std::optional<std::string> sha256;            // nullopt when the file cannot be read
    std::optional<std::string> problem;           // why the file cannot be read or loaded
    std::optional<std::uint64_t> start_signature; // __runtime_signature as loaded
    // The module's provenance note, read from the file, or why there is none.
    Result<ModuleProvenance> provenance = fail(exit_module_unusable, "not read");
    bool salt_agrees() const { return start_signature == salt_start_signature(); }
};

// Hashes the file, reads its provenance note and loads it once in a child process to read its
// starting signature. Fails (exit_host_failure, "cannot run the module: ...") when the host
// cannot run the child; a module that cannot be read or loaded is the identity's `problem`.
Result<ModuleIdentity> identify_module(const std::string& path);

// `kel --version`: a few "name  value" lines, each ending in a line feed, then the lines of the
// module's provenance.
std::string version_text(const ModuleIdentity& module);

} // namespace kel::host
