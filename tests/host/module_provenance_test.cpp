// The provenance note: read from ELF files without loading them (well-formed and malformed
// images built here, and the real modules), the fuel-comparable decision, and what kel bench and
// kel summarize print for modules of the same and of another provenance.
#include <elf.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <host/run/module_provenance.h>
#include <tests/host/kel_runner.h>

namespace {

using kel::host::fuel_comparable;
using kel::host::ModuleProvenance;
using kel::host::parse_provenance_text;
using kel::host::provenance_of_elf;
using namespace kel::test;

// Eight key=value lines, each closed by a line feed, and the empty value of extra_flags is legal.
// The values reappear in the expected messages below, and the order matters twice: text() must
// give the same string back, and a later test removes fuel_measure by its position, the last of
// the eight.
const std::string note_text = "format=1\ncompiler=Clang 14.0.6\noptimisation=-O3 -DNDEBUG\n"
                              "extra_flags=\nmetered=1\npass_form=registers\nsalt=s\n"
                              "fuel_measure=1\n";

// One note: header, name padded to 4, descriptor padded to 4.
std::string note(std::string_view owner, std::uint32_t type, std::string_view desc) {
    // The name size counts the terminating NUL, so "kel" gives 4, while both sizes leave out the
    // padding. A reader has to round each one up to 4 itself to find what follows.
    Elf64_Nhdr h{static_cast<Elf64_Word>(owner.size() + 1), static_cast<Elf64_Word>(desc.size()),
                 type};
    std::string out(reinterpret_cast<const char*>(&h), sizeof h);
    out += owner;
    out += '\0';
    // Rounding the whole length works because the header is 12 bytes, already a multiple of 4.
    // Owner "kel" ends at 16 and needs no padding, while "kelx" ends at 17 and is padded to 20.
    out.resize((out.size() + 3) / 4 * 4, '\0');
    out += desc;
    out.resize((out.size() + 3) / 4 * 4, '\0');
    return out;
}

// A 64-bit little-endian ELF image: the header, the notes at 64, then a section table (with
// a null section and one SHT_NOTE over the notes) or, with `segments`, a program header table
// with one PT_NOTE.
std::string elf_image(const std::string& notes, bool segments = false) {
    // Zeroed first, so the table that is not built below keeps a count and offset of 0 and the
    // image announces exactly one kind of table.
    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_DYN;
    eh.e_machine = EM_X86_64;
    eh.e_ehsize = sizeof eh;
    // Elf64_Ehdr is itself 64 bytes, so this padding is empty. It ties the notes to offset 64,
    // which both tables below and the patches of the malformed images use as a fixed number.
    std::string body(64 - sizeof eh, '\0');
    body += notes;
    // Aligns the table that follows to 8 bytes. The padding stays outside the note area, whose
    // size is taken from notes.size(). In the image `good` the notes take 32 + 140 = 172 bytes,
    // the body grows to 176 and the table starts at 64 + 176 = 240.
    body.resize((body.size() + 7) / 8 * 8, '\0');
    std::uint64_t table = sizeof eh + body.size();
    std::string tables;
    if (segments) {
        eh.e_phoff = table;
        eh.e_phentsize = sizeof(Elf64_Phdr);
        eh.e_phnum = 1;
        Elf64_Phdr ph{};
        ph.p_type = PT_NOTE;
        ph.p_offset = 64;
        ph.p_filesz = notes.size();
        ph.p_align = 4;
        tables.append(reinterpret_cast<const char*>(&ph), sizeof ph);
    } else {
        eh.e_shoff = table;
        eh.e_shentsize = sizeof(Elf64_Shdr);
        eh.e_shnum = 2;
        // ELF reserves section index 0 for a null entry, so the note section is entry 1 and the
        // count is 2.
        Elf64_Shdr null{}, sh{};
        sh.sh_type = SHT_NOTE;
        sh.sh_offset = 64;
        sh.sh_size = notes.size();
        sh.sh_addralign = 4;
        tables.append(reinterpret_cast<const char*>(&null), sizeof null);
        tables.append(reinterpret_cast<const char*>(&sh), sizeof sh);
    }
    return std::string(reinterpret_cast<const char*>(&eh), sizeof eh) + body + tables;
}

// Overwrites the bytes of `image` at `offset` with those of `value`.
template <class T>
std::string patched(std::string image, std::size_t offset, T value) {
    // Nothing checks the range: offset plus the size of T must lie within the image. T also sets
    // how many bytes change, which is why the callers spell out the integer type. The image is
    // taken by value, so `good` itself is never altered.
    std::memcpy(image.data() + offset, &value, sizeof value);
    return image;
}

// The GNU note comes first, so a reader must step over another owner's note to reach the kel one.
// It also means that a patch at offset 64 damages the GNU note's header. The initialiser reads
// note_text, which must therefore stay above it in this file.
const std::string good = elf_image(note("GNU", 3, "0123456789abcdef") + note("kel", 1, note_text));
// Gives the file offset of section header 1, the SHT_NOTE entry, by stepping over the null entry;
// for `good` that is 240 + 64 = 304. It holds only for images built with a section table, since
// with segments e_shoff is 0.
std::size_t note_section_header(const std::string& image) {
    Elf64_Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof eh);
    return eh.e_shoff + sizeof(Elf64_Shdr);
}

TEST(ModuleProvenance, ReadsTheNoteFromSectionsOrSegments) {
    // The three images cover a foreign note before the right one, a PT_NOTE segment without any
    // sections, and near misses: owner "kel" with type 2, and owner "kelx", which merely begins
    // with the right name. Owner and type must both match in full.
    for (const std::string& image :
         {good, elf_image(note("kel", 1, note_text), true),
          elf_image(note("kel", 2, "other") + note("kelx", 1, "x") + note("kel", 1, note_text))}) {
        auto p = provenance_of_elf(image);
        ASSERT_TRUE(p) << p.error().message;
        EXPECT_EQ(p->text(), note_text);
        ASSERT_NE(p->find("optimisation"), nullptr);
        EXPECT_EQ(*p->find("optimisation"), "-O3 -DNDEBUG");
        EXPECT_EQ(p->id().size(), 16u);
    }
}

// `says` is a fragment that the error message must contain, so the rest of the wording may change
// freely. `name` only labels a failure.
struct Malformed {
    const char* name;
    std::string image;
    const char* says;
};

std::vector<Malformed> malformed_images() {
    std::size_t sh = note_section_header(good);
    // Most cases change one thing in `good`, so the reason reported can be pinned to it. Several
    // are chosen for arithmetic that wraps: a section table at 2^64 - 1 with 128 bytes of entries
    // would end at 127, inside the file, if the sum were not checked. Likewise a descriptor size
    // of 0xfffffff0 plus the 16 bytes before it is 0 in 32 bits. Cutting off one byte is enough to
    // break the table, because it ends the file.
    return {
        {"empty", "", "not an ELF file"},
        {"short header", good.substr(0, 40), "not an ELF file"},
        {"bad magic", patched(good, 0, std::uint8_t{'X'}), "not an ELF file"},
        {"32-bit", patched(good, EI_CLASS, std::uint8_t{ELFCLASS32}), "64-bit little-endian"},
        {"big-endian", patched(good, EI_DATA, std::uint8_t{ELFDATA2MSB}), "64-bit little-endian"},
        {"table past the end", good.substr(0, good.size() - 1), "section header table"},
        {"huge section count", patched(good, offsetof(Elf64_Ehdr, e_shnum), std::uint16_t{0xffff}),
         "section header table"},
        {"table offset wraps", patched(good, offsetof(Elf64_Ehdr, e_shoff), ~std::uint64_t{0}),
         "section header table"},
        {"bad entry size", patched(good, offsetof(Elf64_Ehdr, e_shentsize), std::uint16_t{12}),
         "section header table"},
        {"note area past the end",
         patched(good, sh + offsetof(Elf64_Shdr, sh_size), std::uint64_t{1} << 40), "past the end"},
        {"note area offset wraps",
         patched(good, sh + offsetof(Elf64_Shdr, sh_offset), ~std::uint64_t{0} - 3),
         "past the end"},
        {"descriptor past its area",
         patched(good, 64 + offsetof(Elf64_Nhdr, n_descsz), std::uint32_t{0xfffffff0}),
         "past its area"},
        {"name past its area",
         patched(good, 64 + offsetof(Elf64_Nhdr, n_namesz), std::uint32_t{0xffffffff}),
         "past its area"},
        {"no kel note", elf_image(note("GNU", 3, "abcd")), "no kel provenance note"},
        {"no tables", patched(good, offsetof(Elf64_Ehdr, e_shnum), std::uint16_t{0}),
         "no kel provenance note"},
        {"two notes", elf_image(note("kel", 1, note_text) + note("kel", 1, note_text)),
         "two kel provenance notes"},
        {"bad text", elf_image(note("kel", 1, "no equals sign\n")), "not key=value"},
        {"program table past the end",
         patched(elf_image(note("kel", 1, note_text), true), offsetof(Elf64_Ehdr, e_phnum),
                 std::uint16_t{500}),
         "program header table"},
    };
}

TEST(ModuleProvenance, MalformedFilesAreRefusedWithTheReason) {
    for (const Malformed& m : malformed_images()) {
        auto p = provenance_of_elf(m.image);
        // An assertion that stops the test, because the next check reads error(), which exists
        // only when parsing failed.
        ASSERT_FALSE(p) << m.name;
        EXPECT_NE(p.error().message.find(m.says), std::string::npos)
            << m.name << ": " << p.error().message;
    }
}

TEST(ModuleProvenance, NoteTextRules) {
    struct Case {
        std::string text;
        bool ok;
        const char* says;
    };
    // The second case gives its length, 7, because a string built from the bare literal would stop
    // at the first NUL; zero bytes after the last line feed are accepted as padding. The third
    // shows that a value may itself contain an equals sign. The refusals cover a missing final
    // line feed, an empty or upper-case key, a repeated key and a control character in a value.
    const Case cases[] = {
        {"a=1\nb=\n", true, ""},
        {std::string("a=1\n\0\0\0", 7), true, ""},
        {"a=x=y\n", true, ""},
        {"", false, "empty"},
        {"a=1", false, "no line feed"},
        {"=1\n", false, "not key=value"},
        {"A=1\n", false, "bad key"},
        {"a=1\na=2\n", false, "twice"},
        {"a=\t\n", false, "control character"},
    };
    for (const Case& c : cases) {
        auto p = parse_provenance_text(c.text);
        EXPECT_EQ(static_cast<bool>(p), c.ok) << c.text;
        if (!p)
            EXPECT_NE(p.error().message.find(c.says), std::string::npos)
                << c.text << ": " << p.error().message;
    }
}

// Parses a fresh note and replaces one value, so each case differs from the base in a single
// field. A key that note_text lacks changes nothing and gives no error, so a misspelt key would
// compare two equal notes.
ModuleProvenance with(const std::string& key, const std::string& value) {
    ModuleProvenance p = *parse_provenance_text(note_text);
    for (auto& [k, v] : p.fields)
        if (k == key) v = value;
    return p;
}

TEST(ModuleProvenance, FuelIsComparableOnlyUnderTheSameMeasure) {
    struct Case {
        const char* key;
        const char* value;
        bool comparable;
        const char* says;
    };
    // Salt and pass form may differ without making fuel incomparable. Compiler, optimisation,
    // extra flags, fuel measure, metering and note format each rule the comparison out, and the
    // reason must name the field concerned or the unmetered module.
    const Case cases[] = {
        {"salt", "other", true, ""},
        {"pass_form", "plain", true, ""},
        {"optimisation", "-O0", false,
         "pinned flags \"-O3 -DNDEBUG\" (a.so) against \"-O0\" (b.so)"},
        {"compiler", "Clang 14.0.0", false, "compiler"},
        {"extra_flags", "-fsanitize=address", false, "recorded compile flags"},
        {"fuel_measure", "2", false, "fuel measure version \"1\" (a.so) against \"2\" (b.so)"},
        {"metered", "0", false, "b.so is unmetered"},
        {"format", "2", false, "provenance note format"},
    };
    ModuleProvenance base = *parse_provenance_text(note_text);
    for (const Case& c : cases) {
        // The unchanged note goes first, as a.so, which is why the expected messages quote its
        // value before the one of b.so.
        auto r = fuel_comparable(base, with(c.key, c.value), "a.so", "b.so");
        EXPECT_EQ(r.comparable, c.comparable) << c.key;
        EXPECT_NE(r.why_not.find(c.says), std::string::npos) << c.key << ": " << r.why_not;
    }
    auto missing = fuel_comparable(base, std::nullopt, "a.so", "b.so");
    EXPECT_FALSE(missing.comparable);
    EXPECT_NE(missing.why_not.find("no provenance is known for b.so"), std::string::npos);
    ModuleProvenance without = base;
    // Erases by position: index 7 is the eighth line of note_text. A field inserted before it
    // would make this remove something else. A note that lacks the fuel measure must count as
    // incomparable, not as equal.
    without.fields.erase(without.fields.begin() + 7); // fuel_measure
    EXPECT_FALSE(fuel_comparable(base, without, "a.so", "b.so").comparable);
}

// --- the real modules -----------------------------------------------------------------------

const std::string track = "num_variables=60,clauses_to_variables_permille=4200";

// A copy of the module named `file` whose note has `from` replaced by `to` (same length).
std::string module_copy(const std::string& file, const std::string& from = "",
                        const std::string& to = "") {
    std::string bytes = read_file(KEL_MODULE);
    if (!from.empty()) {
        std::size_t at = bytes.find(from);
        // These are EXPECT checks because gtest's ASSERT macros need a function returning void.
        // The text must occur exactly once, or the edit could land outside the note, and the equal
        // length keeps every offset and size in the ELF file valid. If it is not found, replace()
        // throws for the position npos.
        EXPECT_NE(at, std::string::npos) << from;
        EXPECT_EQ(bytes.find(from, at + 1), std::string::npos) << from;
        EXPECT_EQ(from.size(), to.size());
        bytes.replace(at, from.size(), to);
    }
    return write_file(file, bytes);
}

std::vector<std::string> lines_starting(const std::string& table, const std::string& label) {
    std::vector<std::string> found;
    // rfind with position 0 can match only at the start of the line, so this is a prefix test.
    for (const std::string& line : lines_of(table))
        if (line.rfind(label, 0) == 0) found.push_back(line);
    return found;
}

TEST(KelProvenance, TheModulesCarryNotesThatKelShows) {
    auto metered = kel::host::read_module_provenance(KEL_MODULE);
    auto twin = kel::host::read_module_provenance(KEL_UNMETERED_MODULE);
    ASSERT_TRUE(metered) << metered.error().message;
    ASSERT_TRUE(twin) << twin.error().message;
    EXPECT_EQ(*metered->find("metered"), "1");
    EXPECT_EQ(*twin->find("metered"), "0");
    EXPECT_EQ(*metered->find("salt"), KEL_BUILD_SALT);
    EXPECT_TRUE(fuel_comparable(*metered, *metered).comparable);
    // The twin records metered=0, which alone is enough to refuse the comparison, while a note is
    // comparable with itself.
    EXPECT_FALSE(fuel_comparable(*metered, *twin).comparable);

    KelRun help = run_kel({"module-help", "--json", "--module", KEL_MODULE});
    ASSERT_EQ(help.status, 0) << help.err;
    rapidjson::Document doc = json(help.out);
    ASSERT_TRUE(doc["provenance"].IsObject()) << help.out;
    EXPECT_EQ(std::string(doc["provenance"]["id"].GetString()), metered->id());
    EXPECT_EQ(std::string(doc["provenance"]["fuel_measure"].GetString()),
              *metered->find("fuel_measure"));

    // No module is named here, yet the id printed must be that of KEL_MODULE. The run of spaces is
    // part of the check, so a change to the column width fails it.
    KelRun version = run_kel({"--version"});
    ASSERT_EQ(version.status, 0) << version.err;
    EXPECT_NE(version.out.find("  id            " + metered->id() + "\n"), std::string::npos)
        << version.out;

    // A module without a note (a fake built without the kit) says so, and still runs.
    KelRun fake = run_kel({"module-help", "--json", "--module", KEL_FAKE_GREEDY});
    ASSERT_EQ(fake.status, 0) << fake.err;
    rapidjson::Document fake_doc = json(fake.out);
    EXPECT_TRUE(fake_doc["provenance"].IsNull());
    EXPECT_NE(std::string(fake_doc["provenance_problem"].GetString()).find("no kel provenance"),
              std::string::npos);

    // Every row names the note.
    std::string out = scratch("rows.jsonl");
    // Again without --module: each result row must carry the id computed above from the file of
    // KEL_MODULE.
    ASSERT_EQ(run_kel({"bench", "--track", track, "--nonces", "4", "--out", out}).status, 0);
    for (const std::string& line : result_rows(out))
        EXPECT_EQ(std::string(json(line)["module_provenance"]["id"].GetString()), metered->id());
}

TEST(KelProvenance, FuelSideBySideOnlyUnderTheSameMeasure) {
    std::string same = module_copy("libsame.so");
    // The key and the line feed are part of the search text, so it matches the line of the note
    // and not the same flags stored elsewhere in the file. Only the note changes; the code still
    // runs as before.
    std::string debug =
        module_copy("libdebug.so", "optimisation=-O3 -DNDEBUG\n", "optimisation=-O0 -DNDEBUG\n");
    auto run = [](const std::vector<std::string>& modules, const std::string& extra,
                  const std::string& out) {
        // Modules keep the order given, which decides the columns of the table. Each call gets its
        // own results file, because the files of the first two runs are summarized again further
        // down.
        std::vector<std::string> args = {"bench", "--track", track, "--nonces", "6", "--jobs", "2"};
        for (const std::string& m : modules)
            args.insert(args.end(), {"--module", m});
        args.insert(args.end(), {"--out", out});
        if (!extra.empty()) args.push_back(extra);
        return run_kel(args);
    };

    // The same note: the fuel lines, nothing said.
    KelRun ok = run({KEL_MODULE, same}, "", scratch("same.jsonl"));
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(lines_starting(ok.out, "fuel median").size(), 1u) << ok.out;
    EXPECT_TRUE(lines_starting(ok.out, "fuel differs").empty()) << ok.out;

    // Other pinned flags: no fuel lines but the reason; with the option, marked.
    KelRun hidden = run({KEL_MODULE, debug}, "", scratch("debug.jsonl"));
    ASSERT_EQ(hidden.status, 0) << hidden.err;
    EXPECT_TRUE(lines_starting(hidden.out, "fuel median").empty()) << hidden.out;
    std::vector<std::string> why = lines_starting(hidden.out, "fuel differs");
    // Must be exactly one line, since why[0] is read next; the whole vector is later compared with
    // what summarize prints.
    ASSERT_EQ(why.size(), 1u) << hidden.out;
    EXPECT_NE(why[0].find("pinned flags \"-O3 -DNDEBUG\" (libfilter_sat.so) against \"-O0 "
                          "-DNDEBUG\" (libdebug.so)"),
              std::string::npos)
        << why[0];
    KelRun shown = run({KEL_MODULE, debug}, "--incomparable-fuel", scratch("debug2.jsonl"));
    ASSERT_EQ(shown.status, 0) << shown.err;
    std::vector<std::string> median = lines_starting(shown.out, "fuel median");
    ASSERT_EQ(median.size(), 1u) << shown.out;
    // Skips the label and reads the two module columns. Both modules execute the same code, so the
    // medians are equal and the second differs only by the mark, as in 1234 and 1234*.
    std::istringstream words(median[0].substr(std::strlen("fuel median")));
    std::string first, second;
    words >> first >> second;
    EXPECT_NE(first.back(), '*') << shown.out;
    EXPECT_EQ(second, first + "*") << shown.out; // the same code, the other note

    // kel summarize decides from the records alone, as the bench did.
    KelRun summary = run_kel({"summarize", scratch("debug.jsonl")});
    ASSERT_EQ(summary.status, 0) << summary.err;
    EXPECT_EQ(lines_starting(summary.out, "fuel differs"), why) << summary.out;
    KelRun same_summary = run_kel({"summarize", scratch("same.jsonl")});
    EXPECT_EQ(lines_starting(same_summary.out, "fuel median").size(), 1u) << same_summary.out;

    // A record whose provenance was edited (the id no longer matches) is refused, and so is
    // the metadata record's (which comes first in the file).
    const std::string original = read_file(scratch("same.jsonl"));
    // The metadata record is the first line, so a search starting after the first line feed finds
    // the provenance of a result row instead.
    const std::size_t first_row = original.find('\n') + 1;
    struct Edit {
        const char* name;
        std::size_t from; // the first "optimisation" after this offset is edited
        const char* named;
    };
    for (const Edit& e : {Edit{"the metadata's", 0, "the metadata's provenance"},
                          Edit{"a row's", first_row, "module_provenance"}}) {
        SCOPED_TRACE(e.name);
        std::string edited = original;
        std::size_t at = edited.find("\"optimisation\":\"-O3", e.from);
        ASSERT_NE(at, std::string::npos);
        // Overwrites the one digit after -O, turning -O3 into -O0 in a single record while its id
        // stays as it was. The JSON remains valid, so the refusal has to come from comparing the
        // id with the fields.
        edited.replace(at + std::strlen("\"optimisation\":\"-O"), 1, "0");
        KelRun refused = run_kel({"summarize", write_file("edited.jsonl", edited)});
        EXPECT_EQ(refused.status, 3) << refused.out;
        EXPECT_NE(refused.err.find(e.named), std::string::npos) << refused.err;
    }
}

} // namespace
