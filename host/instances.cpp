/*
 * Runs the satisfiability generator and turns its two ways of failing, lack of memory and a fatal
 * error, into a message and nullopt. Other exceptions pass through to the caller.
 */
#include "host/instances.h"

#include <new>

#include <fmt/format.h>

#include "challenges/satisfiability/generate_instance.h"
#include "challenges/satisfiability/track_text.h"
#include "runtime/fatal.h"

namespace kel::host {

std::optional<HeldChallenge> generate_challenge(const Seed& seed, const Track& track,
                                                std::string* error) {
    try {
        return HeldChallenge(challenges::satisfiability::generate_instance(seed, track));
    } catch (const std::bad_alloc&) {
        // Three literals and one clause header per clause.
        namespace sat = challenges::satisfiability;
        // Nothing is left of the challenge that failed, so its size is worked out from the track:
        // 1000 clauses count as 3000 literals and 1000 headers. The product is taken in double,
        // where a huge count cannot wrap around.
        std::uint64_t clauses = sat::clause_count(track);
        double bytes =
            static_cast<double>(clauses) * (3 * sizeof(sat::Literal) + sizeof(kel_clause));
        *error = fmt::format("the challenge of the track {} has {} clauses and needs about {:.0f} "
                             "bytes, more than kel could allocate",
                             sat::format_track(track), clauses, bytes);
        return std::nullopt;
    } catch (const rt::FatalError& fatal) {
        *error = fmt::format("the generator cannot build a challenge for the track {} (a fatal "
                             "error at {}:{}, reported above)",
                             challenges::satisfiability::format_track(track), fatal.where.file,
                             fatal.where.line);
        return std::nullopt;
    }
}

} // namespace kel::host
