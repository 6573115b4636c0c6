// How a module was compiled, as its provenance note says: the compiler, the pinned and the
// recorded flags, the metering pass's form and salt, and the version of the fuel measure. The
// build puts the note (owner "kel", type 1, "key=value" lines) into the ELF section
// .note.kel.provenance; kel reads it from the file without loading the module, and decides
// from two notes whether two modules' fuel figures measure the same thing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <host/io/error.h>
#include <host/io/exit_status.h>

namespace kel::host {

// The note's owner name and type.
inline constexpr std::string_view provenance_note_owner = "kel";
inline constexpr std::uint32_t provenance_note_type = 1;
// No note text is longer; a longer descriptor is refused.
inline constexpr std::size_t provenance_text_max = 64 * 1024;

struct ModuleProvenance {
    // The note's lines in their order: key (lower case letters, digits and '_'), value.
    std::vector<std::pair<std::string, std::string>> fields;

    // The value of `key`, or nullptr.
    const std::string* find(std::string_view key) const;
    // The note's text again: one "key=value\n" per field.
    std::string text() const;
    // 16 hex digits of the text's sha256: names the provenance in rows and tables.
    std::string id() const;
};

// The "key=value" lines of a note (each ending in a line feed; a NUL pad after the last is
// allowed). Refuses an empty text, a line without '=', a bad key, a key twice, control bytes.
Result<ModuleProvenance> parse_provenance_text(std::string_view text);

// The provenance note of the ELF file in `bytes` (64-bit little-endian): from the section
// headers' SHT_NOTE sections, or the PT_NOTE segments when the file has no section table.
// Every offset and size is checked against the file; an absent note is an error naming that.
Result<ModuleProvenance> provenance_of_elf(std::string_view bytes);

// The same for a file on disk.
Result<ModuleProvenance> read_module_provenance(const std::string& path);

// Whether two modules' fuel is the same measure: the same compiler, pinned flags, recorded
// flags and fuel measure, both metered. Salt and pass form change signatures only. `why_not`
// says what differs, naming the modules by `a_name` and `b_name`; a module without a note
// (nullopt) is never comparable.
struct FuelComparison {
    bool comparable = false;
    std::string why_not;
};
FuelComparison fuel_comparable(const std::optional<ModuleProvenance>& a,
                               const std::optional<ModuleProvenance>& b,
                               std::string_view a_name = "the first module",
                               std::string_view b_name = "the second module");

// {"id":"...","compiler":"...",...}: every field as a string member, after the id.
std::string provenance_json(const ModuleProvenance& provenance);

// A row's "module_provenance": "id" first, then the note's fields in their order.
using ProvenanceMembers = std::vector<std::pair<std::string, std::string>>;
ProvenanceMembers provenance_members(const ModuleProvenance& provenance);

// The members of the file's note, or nullopt for a module without one (the row says null).
std::optional<ProvenanceMembers> row_provenance(const std::string& module_path);

// The provenance that a row's members name: nullopt unless they are a note kel would write
// whose "id" matches its fields (a row edited by hand names no provenance it does not have).
std::optional<ModuleProvenance> provenance_of_members(const ProvenanceMembers& members);

// "ID (COMPILER, FLAGS, fuel measure N)", or "none: why" for the "c module provenance" line.
std::string provenance_summary(const Result<ModuleProvenance>& provenance);

// "  key  value" lines for kel --version, each ending in a line feed, `indent` before each.
std::string provenance_lines(const ModuleProvenance& provenance, std::string_view indent);

} // namespace kel::host
