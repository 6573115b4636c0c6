/*
 * Turns a seed and a track into a held challenge and estimates the bytes this takes.
 * generate_challenge first weighs the generator's tables against physical memory, then runs the
 * generator and turns its fatal error or a failed allocation into an exit_input error. Both "too
 * large" errors draw their figures from challenge_bytes, whose sums stop at UINT64_MAX instead of
 * wrapping.
 */
#include <host/io/instances.h>

#include <new>

#include <fmt/format.h>

#include <challenges/satisfiability/generate_instance.h>
#include <challenges/satisfiability/track_text/track_text.h>
#include <host/io/dimacs.h>
#include <host/io/exit_status.h>
#include <runtime/fatal/fatal.h>

namespace kel::host {

std::uint64_t challenge_bytes(const Track& track) {
    namespace sat = challenges::satisfiability;
    std::uint64_t clauses = sat::clause_count(track);
    std::uint64_t tables = sat::generator_table_bytes(track);
    // Counts three literals per clause. Once clauses exceeds UINT64_MAX / 3 the product would wrap
    // to a small number and make a huge track look cheap, so the literal count is pinned instead.
    std::uint64_t formula =
        formula_bytes(clauses, clauses > UINT64_MAX / 3 ? UINT64_MAX : 3 * clauses);
    return tables > UINT64_MAX - formula ? UINT64_MAX : tables + formula; // saturated
}

Result<HeldChallenge> generate_challenge(const Seed& seed, const Track& track) {
    namespace sat = challenges::satisfiability;
    // The generator's tables and the challenge it builds, for the message.
    auto too_large = [&](const char* why) {
        std::uint64_t clauses = sat::clause_count(track);
        std::uint64_t bytes = challenge_bytes(track);
        // Divides by 2^30 for the GiB figure: 1610612736 bytes are shown as 1.5 GiB.
        return fail(exit_input,
                    "too large: the track {} has {} clauses, which need about {} bytes "
                    "({:.1f} GiB); {}",
                    sat::format_track(track), clauses, bytes,
                    static_cast<double>(bytes) / (1u << 30), why);
    };
    // Weighs the tables alone, before anything is allocated; a formula that then finds no room is
    // caught as bad_alloc below.
    if (sat::generator_table_bytes(track) > physical_memory_bytes())
        return too_large("this machine has less memory");
    try {
        return HeldChallenge(sat::generate_instance(seed, track));
    } catch (const rt::FatalError& fatal) {
        return fail(exit_input,
                    "the generator cannot build a challenge for the track {} (a fatal "
                    "error at {}:{}, reported above)",
                    sat::format_track(track), fatal.where.file, fatal.where.line);
    } catch (const std::bad_alloc&) {
        return too_large("they could not be allocated");
    }
}

} // namespace kel::host
