// kel-fork-server: the fork server of the Python package's kel.bench, a small program of its
// own beside the extension, so that each call's child is forked from it and not from a copy
// of the interpreter. Each record carries whether its formula passes the literal-balance
// filter of the solver.
#include <host/run/fork_server.h>
#include <kel-algorithms/src/satisfiability/filter_sat/mod.h>

namespace {

namespace filter = kel::algorithms::satisfiability::filter_sat;
namespace sat = kel::challenges::satisfiability;

bool passes_filter(const kel_challenge& challenge) {
    return !(filter::literal_balance(sat::view_challenge(challenge).clauses) <
             filter::balance_threshold());
}

} // namespace

int main(int argc, char** argv) {
    return kel::host::fork_server_main(argc, argv, &passes_filter);
}
