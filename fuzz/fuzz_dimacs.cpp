// The DIMACS reader of the kel tool on arbitrary bytes. Invariants: no crash; an accepted file
// has every literal within its header's variable range and fits the reader's memory limit;
// the text read in blocks of any size gives what it gives read at once (the same formula, or
// the same message); writing an accepted formula and reading it back gives the same formula;
// a rejection or a warning names the file and a line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include <host/io/dimacs.h>
#include <host/io/exit_status.h>

namespace {

[[noreturn]] void violated(const char* what) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
}

bool same(const kel::host::Formula& a, const kel::host::Formula& b) {
    if (a.num_variables() != b.num_variables() || a.num_clauses() != b.num_clauses()) return false;
    for (std::uint64_t i = 0; i < a.num_clauses(); ++i) {
        auto x = a.clause(i), y = b.clause(i);
        if (!std::equal(x.begin(), x.end(), y.begin(), y.end())) return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The last byte picks the block size and the memory limit; the rest is the file.
    std::uint8_t control = data[size - 1];
    std::size_t block = control % 16 + 1;
    kel::host::DimacsLimits limits;
    limits.max_formula_bytes = control & 0x80 ? 4096 : 1u << 24;
    std::string_view text(reinterpret_cast<const char*>(data), size - 1);

    auto file = kel::host::parse_dimacs(text, "input.cnf", limits);
    auto blocks = kel::host::parse_dimacs_in_blocks(text, block, "input.cnf", limits);
    if (file.has_value() != blocks.has_value()) violated("blocks change whether the file is read");
    if (!file) {
        const std::string& error = file.error().message;
        if (error.rfind("input.cnf:", 0) != 0) violated("a rejection does not name the file");
        if (error != blocks.error().message) violated("blocks change the message");
        if (file.error().status != kel::host::exit_input) violated("a rejection is no input error");
        return 0;
    }
    const kel::host::Formula& formula = file->formula;
    if (!same(formula, blocks->formula)) violated("blocks change the formula");
    if (file->warnings != blocks->warnings) violated("blocks change the warnings");
    for (const std::string& warning : file->warnings)
        if (warning.rfind("input.cnf:", 0) != 0) violated("a warning does not name the file");
    if (kel::host::formula_bytes(formula.num_clauses(), formula.num_literals()) >
        limits.max_formula_bytes)
        violated("an accepted formula passes the memory limit");
    for (std::uint64_t i = 0; i < formula.num_clauses(); ++i)
        for (std::int32_t literal : formula.clause(i)) {
            std::int64_t magnitude = literal < 0 ? -std::int64_t{literal} : literal;
            if (magnitude == 0 || static_cast<std::uint64_t>(magnitude) > formula.num_variables())
                violated("an accepted literal is out of range");
        }
    std::ostringstream written;
    kel::host::write_dimacs(written, formula.raw(), {});
    std::string again = written.str();
    auto reread = kel::host::parse_dimacs(again, "written.cnf");
    if (!reread) violated("the writer's output is rejected");
    if (!same(formula, reread->formula)) violated("writing and reading back changes the formula");
    return 0;
}
