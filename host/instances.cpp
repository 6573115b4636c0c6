#include "host/instances.h"

#include <fmt/format.h>

#include "challenges/satisfiability/generate_instance.h"
#include "challenges/satisfiability/track_text.h"
#include "runtime/fatal.h"

namespace kel::host {

std::optional<HeldChallenge> generate_challenge(const Seed& seed, const Track& track,
                                                std::string* error) {
    try {
        return HeldChallenge(challenges::satisfiability::generate_instance(seed, track));
    } catch (const rt::FatalError& fatal) {
        *error = fmt::format("the generator cannot build a challenge for the track {} (a fatal "
                             "error at {}:{}, reported above)",
                             challenges::satisfiability::format_track(track), fatal.where.file,
                             fatal.where.line);
        return std::nullopt;
    }
}

} // namespace kel::host
