// The checks of `kel verify` on one record: the claimed assignment against the formula
// regenerated from the record's seed and track (or read from its DIMACS file), the record's
// agreement with itself, and with --replay the same call made again and compared.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <host/io/formula.h>
#include <host/io/instances.h>
#include <host/records/verify_record.h>
#include <host/run/child_call.h>
#include <host/run/solve_record.h>

namespace kel::host {

// What a replay compares, in the order of the table.
enum class Field { outcome, reports, assignment, fuel, signature, memory };
constexpr std::size_t field_count = 6;
const char* field_name(Field field);

// The verdict of one record. Kinds in decreasing precedence: the first that applies names it.
enum class VerdictKind {
    unreadable,       // the record cannot be read, or its challenge cannot be rebuilt
    wrong_assignment, // the claimed assignment does not satisfy the formula
    inconsistent,     // the record contradicts itself (outcome, seed of its nonce, fuel sums)
    mismatch,         // the replayed call differs in at least one field
    not_comparable,   // replay asked, but the record names another module (or none)
    verified,
};
constexpr std::size_t verdict_kind_count = 6;

struct Verdict {
    VerdictKind kind = VerdictKind::verified;
    bool satisfying = false; // a claimed assignment was checked and satisfies the formula
    std::array<bool, field_count> differs{}; // replayed fields that differ from the record
    std::string detail;                      // what is wrong, for every kind but verified
};

// A module that replays the records of its sha256.
struct ReplayModule {
    std::string path;
    std::string sha256;
};

// The replaying modules, and the settings of a replayed call whose record carries none.
struct ReplaySettings {
    std::vector<ReplayModule> modules;
    std::optional<std::string> hyperparameters;
    double timeout = 0;
    std::optional<std::uint64_t> max_memory;
};

// The checks of one record that need no call. `replay` is null when the calls are not made
// again; otherwise a record whose module is none of the replaying ones (or that names none) is
// not comparable, and the others are due for a replay of `formula` by `module`. With the
// metadata of the record's file, a record that the metadata does not describe (another track,
// base seed, budget, limits or hyperparameters, or a module it does not name) is inconsistent.
struct RecordCheck {
    Verdict verdict;
    std::optional<HeldChallenge> formula; // the rebuilt challenge, unless the record is unreadable
    bool call_due = false;
    std::size_t module = 0; // in ReplaySettings::modules, when call_due
};
// `cnf` is the formula of --cnf, the only DIMACS file a record may name: kel verify opens no
// path that a record holds.
RecordCheck check_record(const ClaimedRecord& record, const ReplaySettings* replay,
                         const Formula* cnf, const RunMetadata* metadata = nullptr);

// The call that replays `record` on its rebuilt challenge by replay.modules[module], with the
// record's limits and hyperparameters (those of `replay` where the record has none).
CallRequest replay_request(const ClaimedRecord& record, const kel_challenge& formula,
                           const ReplaySettings& replay, std::size_t module);

// Compares the replayed call, judged, with the record, field by field, into `verdict`.
void compare_replay(const ClaimedRecord& record, const SolveRecord& again, Verdict& verdict);

// The check of a competition-format claim against `formula`. Variables that no literal names
// are unassigned: a clause needs a true literal among the named ones. A replay has no record
// of the module to compare with, so it makes the claim not comparable.
Verdict check_competition_claim(const CompetitionClaim& claim, const kel_challenge& formula,
                                bool replay);

} // namespace kel::host
