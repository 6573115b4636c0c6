// The challenge of one call, as kel holds it: the generator's own record for a seed and a
// track, or a formula read from a DIMACS file. Either way there is one owner and one layout,
// the boundary layout that the module reads.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include <challenges/satisfiability/challenge.h>
#include <host/io/error.h>
#include <host/io/formula.h>
#include <host/io/seed.h>

namespace kel::host {

using Track = challenges::satisfiability::Track;

class HeldChallenge {
public:
    explicit HeldChallenge(challenges::satisfiability::GeneratedChallenge generated)
        : held_(std::move(generated)) {}
    explicit HeldChallenge(Formula formula) : held_(std::move(formula)) {}

    const kel_challenge& raw() const {
        return std::visit([](const auto& held) -> const kel_challenge& { return held.raw(); },
                          held_);
    }

private:
    std::variant<challenges::satisfiability::GeneratedChallenge, Formula> held_;
};

// About the bytes that building the challenge of `track` takes: the generator's tables and the
// formula it builds.
std::uint64_t challenge_bytes(const Track& track);

// The challenge that `seed` and `track` determine, or an error (status exit_input) when the
// track is too large to hold or the generator rejects it (its own report is on standard error
// by then).
Result<HeldChallenge> generate_challenge(const Seed& seed, const Track& track);

} // namespace kel::host
