// kel module-help --json: the module's identity and its help text in one JSON object.
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <host/commands/commands.h>
#include <host/io/json_output.h>
#include <host/run/child_call.h>
#include <host/run/module_identity.h>
#include <host/run/module_provenance.h>

namespace kel::host {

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
