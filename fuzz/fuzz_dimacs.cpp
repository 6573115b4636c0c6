// The DIMACS reader of the kel tool on arbitrary bytes. Invariants: no crash; an accepted file
// has every literal within its header's variable range; writing an accepted formula and
// reading it back gives the same formula; a rejection names the file and a line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "host/dimacs.h"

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
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto file = kel::host::parse_dimacs(text, "input.cnf", &error);
    if (!file) {
        if (error.rfind("input.cnf:", 0) != 0) violated("a rejection does not name the file");
        return 0;
    }
    const kel::host::Formula& formula = file->formula;
    for (std::uint64_t i = 0; i < formula.num_clauses(); ++i)
        for (std::int32_t literal : formula.clause(i)) {
            std::int64_t magnitude = literal < 0 ? -std::int64_t{literal} : literal;
            if (magnitude == 0 || static_cast<std::uint64_t>(magnitude) > formula.num_variables())
                violated("an accepted literal is out of range");
        }
    std::ostringstream written;
    kel::host::write_dimacs(written, formula.raw(), {});
    std::string again = written.str();
    auto reread = kel::host::parse_dimacs(again, "written.cnf", &error);
    if (!reread) violated("the writer's output is rejected");
    if (!same(formula, reread->formula)) violated("writing and reading back changes the formula");
    return 0;
}
