#include <host/run/module_identity.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <host/run/child_call.h>
#include <host/commands/commands.h>
#include <host/io/json_output.h>
#include <host/io/sha256.h>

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

ModuleIdentity identify_module(const std::string& path) {
    ModuleIdentity id;
    id.path = path;
    std::string error;
    id.sha256 = sha256_of_file(path, &error);
    if (!id.sha256) {
        id.problem = error;
        return id;
    }
    id.provenance = read_module_provenance(path);
    CallRequest probe;
    probe.kind = CallRequest::Kind::probe;
    probe.module_path = path;
    ChildResult loaded = run_call(probe);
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
        fmt::format_to(std::back_inserter(out), "provenance none: {}\n", module.provenance.error());
    return out;
}

int run_module_help_json(const std::string& module) {
    ModuleIdentity id;
    ChildResult child;
    try {
        id = identify_module(module);
        if (id.problem) {
            fmt::print(stderr, "kel: {}\n", *id.problem);
            return exit_module_unusable;
        }
        CallRequest request;
        request.kind = CallRequest::Kind::help;
        request.module_path = module;
        child = run_call(request);
    } catch (const std::runtime_error& e) {
        fmt::print(stderr, "kel: cannot run the module: {}\n", e.what());
        return exit_host_failure;
    }
    std::fwrite(child.err.data(), 1, child.err.size(), stderr);
    if (child.load_error) {
        fmt::print(stderr, "kel: {}\n", *child.load_error);
        return exit_module_unusable;
    }
    if (!child.returned || !child.exited || child.exit_status != 0) {
        fmt::print(stderr, "kel: help did not return: the child process {}\n",
                   child.exited ? fmt::format("exited with status {}", child.exit_status)
                                : fmt::format("was killed by signal {} ({})", child.signal,
                                              strsignal(child.signal)));
        return exit_crashed;
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> json(buffer);
    json.StartObject();
    json.Key("module");
    std::string path = valid_utf8(id.path);
    json.String(path.c_str(), static_cast<rapidjson::SizeType>(path.size()));
    json.Key("module_sha256");
    json.String(id.sha256->c_str());
    json.Key("salt");
    json.String(build_salt());
    json.Key("salt_agrees");
    json.Bool(id.salt_agrees());
    json.Key("start_signature");
    json.Uint64(*id.start_signature);
    json.Key("provenance");
    if (id.provenance) {
        std::string text = provenance_json(*id.provenance);
        json.RawValue(text.data(), text.size(), rapidjson::kObjectType);
    } else {
        json.Null();
        json.Key("provenance_problem");
        json.String(id.provenance.error().c_str());
    }
    json.Key("help");
    std::string help = valid_utf8(child.out); // the module's bytes, whatever they are
    json.String(help.c_str(), static_cast<rapidjson::SizeType>(help.size()));
    json.EndObject();
    fmt::print("{}\n", buffer.GetString());
    return 0;
}

} // namespace kel::host
