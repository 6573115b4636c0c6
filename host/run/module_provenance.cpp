/*
 * Reads the provenance note out of a module's ELF file and uses it to tell whether the fuel of two
 * runs can be compared. The bytes go through a bounds-checked view, find_note locates the one
 * matching descriptor, and parse_provenance_text turns it into ordered key=value fields. Those
 * fields are the common form for the rest: they are rendered as JSON, as members of a result row
 * or as lines for people, and a row's members can be turned back into them. The id is a hash of
 * the fields' text, so the order of the fields has to survive each conversion.
 */
#include <host/run/module_provenance.h>

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include <host/io/exit_status.h>
#include <host/io/json_output.h>
#include <host/io/sha256.h>

namespace kel::host {

const std::string* ModuleProvenance::find(std::string_view key) const {
    for (const auto& [k, v] : fields)
        if (k == key) return &v;
    return nullptr;
}

// Rebuilds the note in the form the parser accepts, in the stored order and without the NUL
// padding. id() hashes this text, so a change in this format changes the id of every module.
std::string ModuleProvenance::text() const {
    std::string out;
    for (const auto& [k, v] : fields) {
        out += k;
        out += '=';
        out += v;
        out += '\n';
    }
    return out;
}

std::string ModuleProvenance::id() const {
    // The first 16 hex digits, 64 bits of the hash: short enough to print, but a label rather than
    // the full digest.
    return sha256_hex(text()).substr(0, 16);
}

namespace {

bool key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

} // namespace

// Checks the whole text strictly and fails at the first bad line, so a returned value has unique,
// non-empty keys of lower-case letters, digits and underscores, and values without control
// characters. Both a note from a file and the members of a stored row pass through here.
Result<ModuleProvenance> parse_provenance_text(std::string_view text) {
    // The descriptor may be padded with NULs after its last line.
    while (!text.empty() && text.back() == '\0')
        text.remove_suffix(1);
    if (text.empty()) return fail(exit_module_unusable, "the provenance note is empty");
    if (text.size() > provenance_text_max)
        return fail(exit_module_unusable, "the provenance note is longer than {} bytes",
                    provenance_text_max);
    // The loop below relies on this: each pass finds a line feed. Without one, `feed + 1` would
    // wrap to 0, nothing would be removed and the loop would not end.
    if (text.back() != '\n')
        return fail(exit_module_unusable, "the provenance note's last line has no line feed");
    ModuleProvenance p;
    std::set<std::string, std::less<>> seen;
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        std::size_t feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        text.remove_prefix(feed + 1);
        // The first '=' separates, so "extra_flags=-DN=1" has the value "-DN=1". An empty value is
        // accepted, an empty key is not.
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0)
            return fail(exit_module_unusable, "line {} of the provenance note is not key=value",
                        number);
        std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        if (!std::all_of(key.begin(), key.end(), key_char))
            return fail(exit_module_unusable, "line {} of the provenance note has a bad key",
                        number);
        // The cast matters where char is signed: the bytes of UTF-8 text would be negative and
        // count as below 0x20. Tabs are refused too.
        if (std::any_of(value.begin(), value.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
            return fail(exit_module_unusable,
                        "line {} of the provenance note has a control character", number);
        // Lookups return the first match, so a repeated key would hide its second value; it is an
        // error instead.
        if (!seen.emplace(key).second)
            return fail(exit_module_unusable, "the provenance note names \"{}\" twice",
                        std::string(key));
        p.fields.emplace_back(std::string(key), std::string(value));
    }
    return p;
}

namespace {

// A view of the file that answers only in-bounds reads.
class Bytes {
public:
    explicit Bytes(std::string_view bytes) : bytes_(bytes) {}
    std::size_t size() const { return bytes_.size(); }

    // Whether [offset, offset + count * each) lies inside the file, without overflow.
    bool holds(std::uint64_t offset, std::uint64_t count, std::uint64_t each = 1) const {
        if (offset > bytes_.size()) return false;
        // Dividing the space left avoids the overflow that `count * each` could have. In a
        // 100-byte file at offset 40, entries of 20 bytes fit three times, so a count of 4 is
        // refused. A count of 0 fits even at the very end.
        if (each != 0 && count > (bytes_.size() - offset) / each) return false;
        return true;
    }
    template <class T>
    bool read(std::uint64_t offset, T& out) const {
        if (!holds(offset, 1, sizeof(T))) return false;
        // Copied rather than cast, since an offset from the file need not be aligned for T.
        std::memcpy(&out, bytes_.data() + offset, sizeof(T));
        return true;
    }
    std::string_view slice(std::uint64_t offset, std::uint64_t size) const {
        // substr throws for an offset past the end and shortens a size that is too long, so
        // callers check the range beforehand.
        return bytes_.substr(offset, size);
    }

private:
    // Not a copy: the slices, and the descriptor that find_note returns, point into the caller's
    // buffer and are valid only as long as it is.
    std::string_view bytes_;
};

std::uint64_t align_up(std::uint64_t n, std::uint64_t a) {
    // Rounds up to a multiple of `a`: 13 to 4 adds 3 and gives 16. The outer remainder makes 12
    // add 0 instead of 4.
    return n + (a - n % a) % a;
}

// One object is passed through all note areas of a file, so a second kel note is noticed even in
// another area. Once `problem` is set the search stops, and find_note reports it even if `text`
// was found earlier.
struct NoteSearch {
    std::optional<std::string_view> text; // the kel provenance descriptor
    std::optional<std::string> problem;
};

// Walks the notes of [offset, offset + size) whose entries are aligned to `align` (4 or 8).
void search_notes(const Bytes& file, std::uint64_t offset, std::uint64_t size, std::uint64_t align,
                  NoteSearch& found) {
    // The area as a whole is checked once; the reads and slices below stay inside it, so their
    // results need no check of their own.
    if (!file.holds(offset, size)) {
        found.problem = fmt::format("a note area at offset {} of size {} runs past the end of "
                                    "the file ({} bytes)",
                                    offset, size, file.size());
        return;
    }
    std::uint64_t at = 0;
    while (at + sizeof(Elf64_Nhdr) <= size) {
        Elf64_Nhdr header;
        file.read(offset + at, header);
        std::uint64_t name_at = at + sizeof(Elf64_Nhdr);
        // The header is 12 bytes. With a 4-byte name at the start of an area aligned to 4, the
        // descriptor begins at 16; if it has 10 bytes, the next note begins at 28. The sizes are
        // 32-bit and the sums 64-bit, so a huge size cannot wrap round.
        std::uint64_t desc_at = align_up(name_at + header.n_namesz, align);
        std::uint64_t next = align_up(desc_at + header.n_descsz, align);
        // The descriptor itself must fit, but the padding behind it need not: `next` may then lie
        // past the area, which ends the loop. Comparing with `size - desc_at` is sound only after
        // the first test.
        if (desc_at > size || header.n_descsz > size - desc_at) {
            found.problem = fmt::format("a note at offset {} runs past its area", offset + at);
            return;
        }
        std::string_view name = file.slice(offset + name_at, header.n_namesz);
        // The name's size counts its terminating NUL, hence 4 for an owner of three characters.
        // Notes of other owners or types are passed over.
        if (header.n_type == provenance_note_type && name.size() == 4 &&
            name.substr(0, 3) == provenance_note_owner && name[3] == '\0') {
            if (found.text) {
                found.problem = std::string("the file has two kel provenance notes");
                return;
            }
            found.text = file.slice(offset + desc_at, header.n_descsz);
        }
        at = next;
    }
}

Result<std::string_view> find_note(const Bytes& file) {
    Elf64_Ehdr eh;
    if (!file.read(0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0)
        return fail(exit_module_unusable, "not an ELF file");
    // Headers are copied straight into the Elf64 structures with no byte swapping, so other
    // classes and byte orders are refused.
    if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB)
        return fail(exit_module_unusable, "not a 64-bit little-endian ELF file");
    NoteSearch found;
    // The section table is preferred and the program headers are used only when there is none, as
    // in a file stripped of its sections. A loaded note is normally listed in both, and reading
    // both would count it as two.
    if (eh.e_shoff != 0 && eh.e_shnum != 0) {
        if (eh.e_shentsize != sizeof(Elf64_Shdr) ||
            !file.holds(eh.e_shoff, eh.e_shnum, sizeof(Elf64_Shdr)))
            return fail(exit_module_unusable, "the section header table is not inside the file");
        for (std::uint64_t i = 0; i < eh.e_shnum && !found.problem; ++i) {
            Elf64_Shdr sh;
            file.read(eh.e_shoff + i * sizeof(Elf64_Shdr), sh);
            // Only an alignment of 8 changes the layout; any other value, 0 and 1 included, is
            // walked as 4.
            if (sh.sh_type == SHT_NOTE)
                search_notes(file, sh.sh_offset, sh.sh_size, sh.sh_addralign == 8 ? 8 : 4, found);
        }
    } else if (eh.e_phoff != 0 && eh.e_phnum != 0) {
        if (eh.e_phentsize != sizeof(Elf64_Phdr) ||
            !file.holds(eh.e_phoff, eh.e_phnum, sizeof(Elf64_Phdr)))
            return fail(exit_module_unusable, "the program header table is not inside the file");
        for (std::uint64_t i = 0; i < eh.e_phnum && !found.problem; ++i) {
            Elf64_Phdr ph;
            file.read(eh.e_phoff + i * sizeof(Elf64_Phdr), ph);
            if (ph.p_type == PT_NOTE)
                search_notes(file, ph.p_offset, ph.p_filesz, ph.p_align == 8 ? 8 : 4, found);
        }
    }
    if (found.problem) return fail(exit_module_unusable, *found.problem);
    if (!found.text)
        return fail(exit_module_unusable,
                    "no kel provenance note (the module was built before modules recorded how "
                    "they were compiled, or not with the kel kit)");
    return *found.text;
}

} // namespace

Result<ModuleProvenance> provenance_of_elf(std::string_view bytes) {
    Bytes file(bytes);
    // An error from the search skips the parser and is passed on as it is.
    return find_note(file).and_then(parse_provenance_text);
}

Result<ModuleProvenance> read_module_provenance(const std::string& path) {
    std::string bytes;
    if (Result<void> read =
            read_regular_file(path, [&bytes](std::string_view piece) { bytes.append(piece); });
        !read)
        return tl::unexpected(std::move(read.error()));
    // `bytes` ends with this function, but the parser copies keys and values into strings, so the
    // result does not refer to it.
    return provenance_of_elf(bytes).map_error([&path](Error e) {
        e.message = fmt::format("{}: {}", path, e.message);
        return e;
    });
}

namespace {

// The fields that decide what a unit of fuel is, and how a difference reads.
struct DecidingField {
    const char* key;
    const char* what;
};
// The order decides which difference is reported when several fields differ, since fuel_comparable
// stops at the first.
constexpr DecidingField deciding_fields[] = {
    {"format", "provenance note format"},
    {"fuel_measure", "fuel measure version"},
    {"compiler", "compiler"},
    {"optimisation", "pinned flags"},
    {"extra_flags", "recorded compile flags"},
};

std::string shown(const std::string* value) {
    return value == nullptr ? std::string("none") : fmt::format("\"{}\"", *value);
}

} // namespace

// Goes from the broadest obstacle to the narrowest: a side without provenance, a side that is
// unmetered, then the deciding fields one by one. The text explains a refusal and is empty when
// the two are comparable.
FuelComparison fuel_comparable(const std::optional<ModuleProvenance>& a,
                               const std::optional<ModuleProvenance>& b, std::string_view a_name,
                               std::string_view b_name) {
    if (!a || !b) {
        std::string who =
            !a && !b ? fmt::format("{} or {}", a_name, b_name) : std::string(!a ? a_name : b_name);
        return {false, fmt::format("no provenance is known for {}, so how its fuel was counted "
                                   "is unknown",
                                   who)};
    }
    for (const auto& [p, name] : {std::pair{&*a, a_name}, std::pair{&*b, b_name}}) {
        const std::string* metered = p->find("metered");
        // Anything but exactly "1", an absent field included, counts as unmetered. `a` is tested
        // first, so it is the one named when both are.
        if (metered == nullptr || *metered != "1")
            return {false, fmt::format("{} is unmetered (its fuel is always 0)", name)};
    }
    for (const DecidingField& field : deciding_fields) {
        const std::string* x = a->find(field.key);
        const std::string* y = b->find(field.key);
        // A field absent on both sides also refuses the comparison, as equality is then not known;
        // the message shows "none" for each.
        if (x == nullptr || y == nullptr || *x != *y)
            return {false, fmt::format("{} {} ({}) against {} ({})", field.what, shown(x), a_name,
                                       shown(y), b_name)};
    }
    return {true, ""};
}

std::string provenance_json(const ModuleProvenance& provenance) {
    std::string out = fmt::format("{{\"id\":{}", json_string(provenance.id()));
    for (const auto& [k, v] : provenance.fields)
        fmt::format_to(std::back_inserter(out), ",{}:{}", json_string(k), json_string(v));
    out += "}";
    return out;
}

// Puts the id first and the fields after it in their order, the same sequence as provenance_json.
// provenance_of_members is the inverse.
ProvenanceMembers provenance_members(const ModuleProvenance& provenance) {
    ProvenanceMembers members{{"id", provenance.id()}};
    members.insert(members.end(), provenance.fields.begin(), provenance.fields.end());
    return members;
}

// Gives up the reason: an unreadable file and one without a usable note both become nullopt.
std::optional<ProvenanceMembers> row_provenance(const std::string& module_path) {
    auto p = read_module_provenance(module_path);
    if (!p) return std::nullopt;
    return provenance_members(*p);
}

std::optional<ModuleProvenance> provenance_of_members(const ProvenanceMembers& members) {
    ModuleProvenance p;
    std::optional<std::string> id;
    for (const auto& [key, value] : members) {
        if (key == "id")
            id = value;
        else
            p.fields.emplace_back(key, value);
    }
    // The stored members are not taken on their word. Their text is rebuilt, parsed under the same
    // rules as a note and hashed again, so a changed value, a dropped field or another order no
    // longer matches the id and gives nullopt. Where "id" stands among the members does not
    // matter.
    auto checked = parse_provenance_text(p.text());
    if (!checked || !id || checked->id() != *id) return std::nullopt;
    return std::move(*checked);
}

std::string provenance_summary(const Result<ModuleProvenance>& provenance) {
    if (!provenance) return "none: " + provenance.error().message;
    auto get = [&](const char* key) {
        const std::string* v = provenance->find(key);
        return v == nullptr ? std::string("?") : *v;
    };
    // An absent field shows as "?", while extra flags that are present but empty leave out both
    // the flags and the space before them.
    std::string extra = get("extra_flags");
    return fmt::format("{} ({}, {}{}{}, fuel measure {})", provenance->id(), get("compiler"),
                       get("optimisation"), extra.empty() ? "" : " ", extra, get("fuel_measure"));
}

std::string provenance_lines(const ModuleProvenance& provenance, std::string_view indent) {
    std::string out;
    fmt::format_to(std::back_inserter(out), "{}{:<14}{}\n", indent, "id", provenance.id());
    // Keys are padded to 14 columns to line up with the id; an empty value is written as "(none)"
    // so that the line does not look cut off.
    for (const auto& [k, v] : provenance.fields)
        fmt::format_to(std::back_inserter(out), "{}{:<14}{}\n", indent, k,
                       v.empty() ? "(none)" : v);
    return out;
}

} // namespace kel::host
