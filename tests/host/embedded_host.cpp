// kel_host inside a shared library, as the Python bindings use it: a library loaded with local
// symbols that runs one challenge through run_challenge.
#include <challenges/satisfiability/track_text/track_text.h>
#include <host/io/instances.h>
#include <host/run/child_call.h>

// The outcome of the 10-variable example (zero seed) run through `module`, as its number.
extern "C" __attribute__((visibility("default"))) int embedded_solve(const char* module,
                                                                     char* error, int room) {
    using namespace kel::host;
    std::string reason;
    std::optional<Track> track = kel::challenges::satisfiability::parse_track(
        "num_variables=10,clauses_to_variables_permille=1000", &reason);
    Result<HeldChallenge> challenge = generate_challenge(Seed{}, *track);
    CallRequest request;
    request.module_path = module;
    request.challenge = &challenge->raw();
    request.fuel = 1'000'000'000;
    Result<SolveRecord> ran = run_challenge(request);
    if (!ran) {
        std::snprintf(error, static_cast<std::size_t>(room), "%s", ran.error().message.c_str());
        return -1;
    }
    const SolveRecord& record = *ran;
    std::snprintf(error, static_cast<std::size_t>(room), "%s", record.error.value_or("").c_str());
    return static_cast<int>(record.outcome);
}
