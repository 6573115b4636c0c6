/*
 * Turns one claimed record, or one competition-format claim, into a verdict, without making a
 * module call itself. check_record rebuilds the challenge, tests the assignment, tests the record
 * against itself and any run metadata, and finally picks the module for a replay, which it only
 * marks as due. replay_request then builds that call from the record and the settings, and
 * compare_replay adds the differences between the two results to the same verdict. Findings pass
 * through note, so several checks can fail on one record while a single kind and detail remain.
 * check_competition_claim is a separate path with its own clause check, because such a claim may
 * leave variables unassigned.
 */
#include <host/commands/verify_check.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <challenges/satisfiability/track_text/track_text.h>
#include <host/io/dimacs.h>
#include <host/io/error.h>
#include <host/io/exit_status.h>
#include <host/io/instances.h>
#include <host/io/quote.h>
#include <host/io/seed.h>
#include <host/records/row_text.h>
#include <host/run/child_call.h>

namespace kel::host {

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a Field is added.
const char* field_name(Field field) {
    switch (field) {
    case Field::outcome:
        return "outcome";
    case Field::reports:
        return "reports";
    case Field::assignment:
        return "assignment";
    case Field::fuel:
        return "fuel";
    case Field::signature:
        return "signature";
    case Field::memory:
        return "memory";
    }
    // Reached only by a value that matches no case above.
    return "?";
}

namespace {

// Keeps the verdict of highest precedence (the kinds are declared in that order).
void note(Verdict& v, VerdictKind kind, std::string detail) {
    // The comparison is strict: a second finding of the same kind is dropped and the first detail
    // stays. Reordering the enumerators of VerdictKind would change which finding is reported.
    if (kind < v.kind) {
        v.kind = kind;
        v.detail = std::move(detail);
    }
}

// A copy of `formula` with `seed`.
Formula with_seed(const Formula& formula, const Seed& seed) {
    // The --cnf formula is const and serves as the source for any record that needs it, while the
    // seed belongs to one record. The clauses are therefore copied one by one into a formula that
    // the record's check owns.
    Formula copy;
    copy.set_num_variables(formula.num_variables());
    for (std::uint64_t i = 0; i < formula.num_clauses(); ++i)
        copy.add_clause(formula.clause(i));
    copy.set_seed(seed);
    copy.finish();
    return copy;
}

// The record's challenge, generated from its track or read from --cnf, or why it cannot be.
Result<HeldChallenge> rebuild_challenge(const ClaimedRecord& r, const Seed& seed,
                                        const Formula* cnf) {
    // A track wins over a cnf name when a record has both; the cnf branch is then never looked at.
    if (r.track) {
        std::string why;
        std::optional<Track> track = challenges::satisfiability::parse_track(*r.track, &why);
        if (!track) return fail(exit_input, "bad track {}: {}", quote_for_message(*r.track), why);
        return generate_challenge(seed, *track);
    }
    if (r.cnf) {
        // The file named by the record is not opened, only quoted in the message. The formula must
        // come from the caller.
        if (cnf == nullptr)
            return fail(exit_input,
                        "the challenge is the DIMACS file {}: kel verify opens only the files on "
                        "its command line, so give it with --cnf",
                        quote_for_message(*r.cnf));
        return HeldChallenge(with_seed(*cnf, seed));
    }
    return fail(exit_input, "the record names neither a track nor a cnf file");
}

// A contradiction of the record with itself: an error of the module that made it.
template <class... Args>
tl::unexpected<Error> inconsistent(fmt::format_string<Args...> format, Args&&... args) {
    return fail(exit_module_error, format, std::forward<Args>(args)...);
}

// Fails with why the metering globals contradict the outcome. A fuel stop is the only way
// the budget goes below zero (the charge that overdraws it ends the process), and a module
// that returned holds no more than its peak.
Result<void> metering_contradiction(const ClaimedRecord& r, Outcome outcome) {
    // True for the outcomes in which the call came back by itself. Two of the checks below hold
    // only then, since a call that was cut short can leave its readings in a state a finished one
    // cannot.
    bool returned = outcome == Outcome::solved || outcome == Outcome::unknown;
    if (r.fuel_remaining) {
        // Zero remaining is on the side of a call that still had its budget: out of fuel needs -1
        // or lower, while a solved or unknown record may stand at exactly 0.
        if (outcome == Outcome::out_of_fuel && *r.fuel_remaining >= 0)
            return inconsistent("out of fuel with {} fuel remaining", *r.fuel_remaining);
        if (returned && *r.fuel_remaining < 0)
            return inconsistent("the outcome {} with the budget overdrawn ({} remaining)",
                                outcome_name(r.outcome), *r.fuel_remaining);
    }
    if (r.fuel_remaining && *r.fuel_remaining > r.fuel_budget)
        return inconsistent("fuel_remaining {} above the budget {}", *r.fuel_remaining,
                            r.fuel_budget);
    if (outcome == Outcome::unknown && r.reports == 2)
        return inconsistent("unknown with two reports (the second report is a solution)");
    if (r.memory) {
        const MemoryReading& m = *r.memory;
        // The module releases the hyperparameters text that the host allocated and handed
        // over, and counts that release too: the current reading may fall below zero by as
        // much as that buffer (its capacity is the text's length), never further.
        const std::int64_t handed =
            r.hyperparameters ? static_cast<std::int64_t>(r.hyperparameters->size()) : 0;
        // With a hyperparameters text of 12 bytes, a current reading of -12 passes and -13 fails.
        // Without one the floor is 0. Total and peak have no such allowance.
        if (m.total < 0 || m.peak < 0 || m.current < -handed)
            return inconsistent(
                "a negative memory reading (total {}, current {}, peak {}){}", m.total, m.current,
                m.peak,
                handed > 0
                    ? fmt::format("; the hyperparameters text handed over has {} bytes", handed)
                    : std::string());
        // The total only ever adds up, so it bounds both the peak and the current reading from
        // above. This is tested for every outcome, unlike the next check.
        if (m.total < m.peak || m.total < m.current)
            return inconsistent("memory total {} below the peak {} or the current {}", m.total,
                                m.peak, m.current);
        if (returned && m.current > m.peak)
            return inconsistent("memory current {} above the peak {} after the call returned",
                                m.current, m.peak);
    }
    return {};
}

// Fails with why the record contradicts itself.
Result<void> contradiction(const ClaimedRecord& r, Outcome outcome, const Seed& seed) {
    // The checks below run from the cheapest flags to the seed derivation and stop at the first
    // contradiction, so the message names one problem even when the record has several.
    bool solved_outcome = outcome == Outcome::solved;
    if (r.solved != solved_outcome)
        return inconsistent("\"solved\" is {} but the outcome is {}", r.solved,
                            outcome_name(r.outcome));
    if (solved_outcome && !r.assignment) return inconsistent("solved without an assignment");
    if (!solved_outcome && r.assignment)
        return inconsistent("an assignment with the outcome {}", outcome_name(r.outcome));
    if (solved_outcome && r.reports != 2)
        return inconsistent("solved with {} reports (a solution is the second)", r.reports);
    if (r.fuel_used && r.fuel_remaining) {
        std::int64_t used = 0;
        // The subtraction is checked because both numbers come from the record and may be extreme;
        // a difference that does not fit counts as a contradiction. An overdrawn budget is normal
        // here: budget 1000 with -5 remaining must give 1005 used.
        if (__builtin_sub_overflow(r.fuel_budget, *r.fuel_remaining, &used) || used != *r.fuel_used)
            return inconsistent("fuel_used {} is not fuel_budget {} minus fuel_remaining {}",
                                *r.fuel_used, r.fuel_budget, *r.fuel_remaining);
    }
    if (Result<void> metering = metering_contradiction(r, outcome); !metering) return metering;
    if (Result<void> text = check_seed_text(r.seed, "seed"); !text)
        return inconsistent("{}", text.error().message);
    if (r.track)
        if (Result<void> text = check_track_text(*r.track); !text)
            return inconsistent("{}", text.error().message);
    if (r.module_sha256)
        if (Result<void> text = check_sha256_text(*r.module_sha256); !text)
            return inconsistent("{}", text.error().message);
    // Both fields or neither: one alone would leave the seed's derivation impossible to check.
    if (r.nonce.has_value() != r.base_seed.has_value())
        return inconsistent("a nonce without a base seed, or a base seed without a nonce");
    if (r.nonce) {
        if (Result<void> text = check_seed_text(*r.base_seed, "base seed"); !text)
            return inconsistent("{}", text.error().message);
        // The dereference on the next line relies on check_seed_text having accepted this text
        // just above, so keep the two in this order.
        std::optional<Seed> base = parse_seed(*r.base_seed);
        // Ties the record to its place in the run: the seed must be the one derived from the base
        // seed and this nonce, so a seed chosen freely cannot carry a nonce.
        if (nonce_seed(*base, *r.nonce) != seed)
            return inconsistent("the seed is not that of nonce {} of the base seed", *r.nonce);
    }
    return {};
}

// The 0/1 text as bytes, or why it is not such a text.
Result<std::vector<std::uint8_t>> assignment_bytes(const std::string& text) {
    // The text "101" becomes the bytes 1, 0, 1. An empty text gives an empty vector and no error
    // here; whether the length fits the formula is left to check_assignment. Positions in the
    // error message count from 0.
    std::vector<std::uint8_t> bytes(text.size());
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (text[k] != '0' && text[k] != '1')
            return fail(exit_module_error, "character {} of the assignment is {}, not 0 or 1", k,
                        quote_for_message(text.substr(k, 1)));
        bytes[k] = text[k] == '1' ? 1 : 0;
    }
    return bytes;
}

template <class T>
std::string shown(const std::optional<T>& value) {
    // Strings from a record are quoted before they reach a message, and the other types are
    // formatted as they are. An absent value shows as null, which keeps it apart from a zero or an
    // empty text.
    if constexpr (std::is_same_v<T, std::string>)
        return value ? quote_for_message(*value) : std::string("null");
    else
        return value ? fmt::format("{}", *value) : std::string("null");
}

// Overload resolution prefers this non-template function to the template above, so a memory
// reading is never handed to the generic "{}" formatting.
std::string shown(const std::optional<MemoryReading>& m) {
    return m ? fmt::format("total {} / current {} / peak {}", m->total, m->current, m->peak)
             : std::string("null");
}

bool same(const std::optional<MemoryReading>& a, const std::optional<MemoryReading>& b) {
    // Two absent readings are equal, and one absent reading differs from any present one. Past
    // this line both can be dereferenced.
    if (!a || !b) return a.has_value() == b.has_value();
    return a->total == b->total && a->current == b->current && a->peak == b->peak;
}

} // namespace

void compare_replay(const ClaimedRecord& r, const SolveRecord& again, Verdict& v) {
    std::string detail;
    auto differ = [&](Field field, const std::string& recorded, const std::string& replayed) {
        v.differs[static_cast<std::size_t>(field)] = true;
        // Differences are joined in one detail, such as "reports: recorded 2, replayed 1;
        // signature: recorded null, replayed 7".
        fmt::format_to(std::back_inserter(detail), "{}{}: recorded {}, replayed {}",
                       detail.empty() ? "" : "; ", field_name(field), recorded, replayed);
    };
    if (r.outcome != again.outcome)
        differ(Field::outcome, outcome_name(r.outcome), outcome_name(again.outcome));
    if (r.reports != again.reports)
        differ(Field::reports, fmt::format("{}", r.reports), fmt::format("{}", again.reports));
    // Optionals are compared whole, so an assignment present on one side only is a difference too.
    if (r.assignment != again.assignment)
        differ(Field::assignment, shown(r.assignment), shown(again.assignment));
    // Both fuel readings count as one field: a change in either sets the flag once and prints the
    // two together.
    if (r.fuel_used != again.fuel_used || r.fuel_remaining != again.fuel_remaining)
        differ(Field::fuel,
               fmt::format("{} used / {} remaining", shown(r.fuel_used), shown(r.fuel_remaining)),
               fmt::format("{} used / {} remaining", shown(again.fuel_used),
                           shown(again.fuel_remaining)));
    if (r.signature != again.signature)
        differ(Field::signature, shown(r.signature), shown(again.signature));
    if (!same(r.memory, again.memory)) differ(Field::memory, shown(r.memory), shown(again.memory));
    if (!detail.empty()) note(v, VerdictKind::mismatch, std::move(detail));
}

// The request keeps a pointer to the formula, so the formula must outlive it. The module argument
// is an index into replay.modules, as check_record stores it in RecordCheck::module, and is not
// range-checked here.
CallRequest replay_request(const ClaimedRecord& r, const kel_challenge& formula,
                           const ReplaySettings& replay, std::size_t module) {
    CallRequest request;
    request.module_path = replay.modules[module].path;
    request.challenge = &formula;
    request.fuel = r.fuel_budget;
    // The record's own value comes first and the setting only fills a gap, so the call is repeated
    // under the conditions it was recorded with. The time and memory limits below follow the same
    // rule; the CPU limit comes from the record alone and has no fallback.
    request.hyperparameters = r.hyperparameters ? r.hyperparameters : replay.hyperparameters;
    request.timeout_seconds = r.timeout.value_or(replay.timeout);
    request.max_memory = r.max_memory ? r.max_memory : replay.max_memory;
    request.cpu_timeout_seconds = r.cpu_timeout;
    return request;
}

// A null replay, cnf or metadata pointer means that part was not asked for or given. An unreadable
// seed or challenge ends the check early, since everything after it needs the formula; later
// findings do not end it.
RecordCheck check_record(const ClaimedRecord& r, const ReplaySettings* replay, const Formula* cnf,
                         const RunMetadata* metadata) {
    RecordCheck check;
    Verdict& v = check.verdict;
    std::optional<Seed> seed = parse_seed(r.seed);
    if (!seed) {
        note(v, VerdictKind::unreadable,
             fmt::format("the seed {} is not 64 hex digits", quote_for_message(r.seed)));
        return check;
    }
    const std::optional<Outcome> outcome = r.outcome; // the reader knows every outcome
    Result<HeldChallenge> rebuilt = rebuild_challenge(r, *seed, cnf);
    if (!rebuilt) {
        note(v, VerdictKind::unreadable, std::move(rebuilt.error().message));
        return check;
    }
    // The challenge is moved into the result before the reference is taken, so the reference
    // points at the copy that check owns and not at the emptied local.
    check.formula = std::move(*rebuilt);
    const kel_challenge& formula = check.formula->raw();
    // Tested whatever the outcome says. An assignment on an unsolved record is still checked
    // against the formula here, and contradiction then objects to its presence.
    if (r.assignment) {
        Result<std::vector<std::uint8_t>> bytes = assignment_bytes(*r.assignment);
        // A character other than 0 or 1 ends up as the same kind of problem as an assignment that
        // fails the formula.
        std::optional<std::string> problem =
            bytes ? check_assignment(formula, *bytes) : std::optional(bytes.error().message);
        if (problem)
            note(v, VerdictKind::wrong_assignment, *problem);
        else
            v.satisfying = true;
    }
    if (Result<void> consistent = contradiction(r, *outcome, *seed); !consistent)
        note(v, VerdictKind::inconsistent, std::move(consistent.error().message));
    if (metadata)
        if (Result<void> of_run = record_against_metadata(r, *metadata); !of_run)
            note(v, VerdictKind::inconsistent, std::move(of_run.error().message));
    if (replay) {
        std::optional<std::size_t> module;
        // The module_sha256 test in the loop condition guards the dereference in the body. The
        // search stops at the first match, so a module given twice is used at its first position.
        for (std::size_t m = 0; r.module_sha256 && m < replay->modules.size() && !module; ++m)
            if (replay->modules[m].sha256 == *r.module_sha256) module = m;
        if (!r.module_sha256) {
            note(v, VerdictKind::not_comparable, "the record names no module sha256");
        } else if (!module) {
            std::vector<std::string> given;
            for (const ReplayModule& m : replay->modules)
                given.push_back(m.sha256);
            note(v, VerdictKind::not_comparable,
                 fmt::format("recorded with the module of sha256 {}, replayed with {}",
                             *r.module_sha256, fmt::join(given, ", ")));
        } else {
            // Set even when the verdict already holds a problem: a record with a wrong assignment
            // or a contradiction is still due for replay, and compare_replay can add its flags.
            check.call_due = true;
            check.module = *module;
        }
    }
    return check;
}

Verdict check_competition_claim(const CompetitionClaim& claim, const kel_challenge& challenge,
                                bool replay) {
    const challenges::satisfiability::Challenge formula =
        challenges::satisfiability::view_challenge(challenge);
    Verdict v;
    using Answer = CompetitionClaim::Answer;
    // Returns before the replay note at the end, so this claim carries one finding with or without
    // --replay.
    if (claim.answer == Answer::unsatisfiable) {
        note(v, VerdictKind::unreadable,
             "an UNSATISFIABLE claim cannot be checked: kel verify checks assignments");
        return v;
    }
    if (claim.answer == Answer::satisfiable) {
        // -1 unassigned, else the value.
        std::vector<std::int8_t> value(formula.num_variables, -1);
        std::optional<std::string> problem;
        for (std::int64_t literal : claim.literals) {
            // Negating in unsigned arithmetic is defined even for the lowest 64-bit value, where a
            // signed negation would overflow. The literal -3 gives variable 3.
            std::uint64_t variable = literal < 0 ? 0 - static_cast<std::uint64_t>(literal)
                                                 : static_cast<std::uint64_t>(literal);
            if (variable > value.size()) {
                problem = fmt::format("the literal {} names no variable of the {}", literal,
                                      value.size());
                break;
            }
            std::int8_t wanted = literal > 0 ? 1 : 0;
            std::int8_t& slot = value[variable - 1];
            // Repeating a literal is harmless: 4 listed twice passes, while 4 together with -4 is
            // an error.
            if (slot != -1 && slot != wanted) {
                problem = fmt::format("variable {} is given both values", variable);
                break;
            }
            slot = wanted;
        }
        // Skipped when the literals already gave a problem. Otherwise it ends at the first
        // unsatisfied clause, which the message counts from 1.
        for (std::uint64_t i = 0; !problem && i < formula.clauses.size(); ++i) {
            bool satisfied = false;
            for (std::int32_t literal : formula.clauses[i]) {
                // Widened to 64 bits before the negation, so that the lowest 32-bit value has a
                // positive counterpart.
                std::int64_t signed_variable =
                    literal < 0 ? -static_cast<std::int64_t>(literal) : literal;
                auto variable = static_cast<std::uint64_t>(signed_variable);
                // An unassigned variable holds -1 and matches neither 1 nor 0, so it satisfies no
                // literal. A partial assignment passes as long as each clause has a true literal:
                // with variable 2 set to 0, the clause (1 -2) holds even if variable 1 is missing.
                // An empty clause is never satisfied.
                if (variable >= 1 && variable <= value.size() &&
                    value[variable - 1] == (literal > 0 ? 1 : 0))
                    satisfied = true;
            }
            if (!satisfied)
                problem = fmt::format("the assignment leaves clause {} (of {}) unsatisfied", i + 1,
                                      formula.clauses.size());
        }
        if (problem)
            note(v, VerdictKind::wrong_assignment, *problem);
        else
            v.satisfying = true;
    }
    // Also reached by a claim that is neither satisfiable nor unsatisfiable, for which nothing
    // else is noted.
    if (replay)
        note(v, VerdictKind::not_comparable,
             "the competition format records no module sha256 and no metering");
    return v;
}

} // namespace kel::host
