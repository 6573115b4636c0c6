/*
 * Establishes what a module file is and prints it for the version output. identify_module hashes
 * the file, reads its provenance note and has a child process load it, collecting the results in
 * one ModuleIdentity; version_text then lays that out as text without touching the file again. A
 * fault of the module is kept as `problem` inside a successful result, while a fault in running
 * the child makes the whole result fail.
 */
#include <host/run/module_identity.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include <host/io/sha256.h>
#include <host/run/child_call.h>

#if !defined(KEL_BUILD_SALT) || !defined(KEL_SIGNATURE_START)
#error "KEL_BUILD_SALT and KEL_SIGNATURE_START must be set by the build"
#endif

namespace kel::host {

const char* build_salt() {
    return KEL_BUILD_SALT;
}

std::uint64_t salt_start_signature() {
    return KEL_SIGNATURE_START;
}

Result<ModuleIdentity> identify_module(const std::string& path) {
    ModuleIdentity id;
    id.path = path;
    Result<std::string> sha256 = sha256_of_file(path);
    if (!sha256) {
        // Without a readable file the later steps are skipped, so `provenance` stays at its
        // initial "not read" and no child is started.
        id.problem = std::move(sha256.error().message);
        return id;
    }
    id.sha256 = std::move(*sha256);
    // A missing or malformed note does not stop the identification; the error is kept in the field
    // for version_text to show.
    id.provenance = read_module_provenance(path);
    CallRequest probe;
    probe.kind = CallRequest::Kind::probe;
    probe.module_path = path;
    Result<ChildResult> called = run_call(probe);
    if (!called)
        return fail(called.error().status, "cannot run the module: {}", called.error().message);
    const ChildResult& loaded = *called;
    // The loader's own message comes first. A child that reports neither an error nor its
    // metering, such as one that died while loading, gets the general message.
    if (loaded.load_error)
        id.problem = *loaded.load_error;
    else if (loaded.metering)
        id.start_signature = loaded.metering->signature;
    else
        id.problem = "the child process that loaded the module did not report back";
    return id;
}

namespace {

std::string salt_line(const ModuleIdentity& module) {
    if (!module.start_signature)
        return fmt::format("{} (not checked against the module)", build_salt());
    if (module.salt_agrees())
        return fmt::format("{} (the module's starting signature agrees)", build_salt());
    // A signature that disagrees cannot be turned back into a salt, so both starting values are
    // shown. The width 18 counts the "0x", leaving 16 zero-padded digits.
    return fmt::format("unknown: the module starts __runtime_signature at {:#018x}, the salt "
                       "'{}' of this kel at {:#018x}",
                       *module.start_signature, build_salt(), salt_start_signature());
}

} // namespace

std::string version_text(const ModuleIdentity& module) {
    std::string out = "kel, the host of a satisfiability solver module\n";
    fmt::format_to(std::back_inserter(out), "{:<9}{}\n", "module", module.path);
    fmt::format_to(std::back_inserter(out), "{:<9}{}\n", "sha256",
                   module.sha256.value_or("unknown"));
    fmt::format_to(std::back_inserter(out), "{:<9}{}\n", "salt", salt_line(module));
    if (module.problem)
        fmt::format_to(std::back_inserter(out), "{:<9}{}\n", "problem", *module.problem);
    if (module.provenance)
        out += "provenance (the module's note: how it was compiled and metered)\n" +
               provenance_lines(*module.provenance, "  ");
    else if (module.sha256)
        fmt::format_to(std::back_inserter(out), "provenance none: {}\n",
                       module.provenance.error().message);
    return out;
}

} // namespace kel::host
