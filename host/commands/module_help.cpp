// kel module-help --json: the module's identity and its help text in one JSON object.
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <host/commands/commands.h>
#include <host/io/json_output.h>
#include <host/io/output.h>
#include <host/run/child_call.h>
#include <host/run/module_identity.h>
#include <host/run/module_provenance.h>

namespace kel::host {

namespace {

// The module's identity, read by a probe call; the error says why it cannot be told.
Result<ModuleIdentity> identity_of(const std::string& module) {
    Result<ModuleIdentity> id = identify_module(module);
    if (id && id->problem) return fail(exit_module_unusable, *id->problem);
    return id;
}

// The JSON object of the module's identity and the help text of its call.
std::string help_json(const ModuleIdentity& id, const ChildResult& child) {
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
        json.String(id.provenance.error().message.c_str());
    }
    json.Key("help");
    std::string help = valid_utf8(child.out); // the module's bytes, whatever they are
    json.String(help.c_str(), static_cast<rapidjson::SizeType>(help.size()));
    json.EndObject();
    return buffer.GetString();
}

} // namespace

int run_module_help_json(const std::string& module) {
    Result<ModuleIdentity> id = identity_of(module);
    if (!id) return complain_of(id.error());
    Result<ChildResult> child = run_help_call(module);
    if (!child) return complain_of(child.error());
    pass_to_stderr(child->err);
    if (Result<void> returned = help_returned(*child); !returned)
        return complain_of(returned.error());
    print_out("{}\n", help_json(*id, *child));
    flush_out();
    return 0;
}

} // namespace kel::host
