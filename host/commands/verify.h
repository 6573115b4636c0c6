// kel verify: checks published runs without trusting whoever made them. Every record's
// challenge is rebuilt from its seed and track, every claimed assignment is checked against
// it, and with --replay every call is made again and compared with the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kel::host {

struct VerifyOptions {
    std::vector<std::string> files;
    bool replay = false;
    // The replaying modules: each record is replayed by the one of its module_sha256 (default:
    // the module beside kel).
    std::vector<std::string> modules;
    bool require_replay = false; // a record that no module given can replay is an error
    // For replayed records that do not carry their own (rows of an older kel): the
    // hyperparameters, the time limit (default: bench's) and the memory limit (default:
    // bench's, this process's memory divided by the jobs).
    std::optional<std::string> hyperparameters;
    std::optional<double> timeout;
    std::optional<std::uint64_t> max_memory;
    unsigned jobs = 0; // threads, or with replay child calls at once; 0: one per core
    // The most bytes kel verify holds for the challenges of the records it checks at once
    // (verify_memory.h); nullopt: default_verify_memory().
    std::optional<std::uint64_t> verify_memory;
    // The challenge of competition-format files: a DIMACS file, or a seed and a track.
    std::optional<std::string> cnf;
    std::optional<std::string> seed;
    std::optional<std::string> track;
    std::size_t show = 20; // problems listed on standard error
    bool json = false;     // the verdict as one JSON object on standard output
    // The run the bench records must cover (each record's run told by its track, base seed,
    // budget and module): checked when any is given, as kel summarize checks it.
    std::optional<std::uint64_t> first;
    std::optional<std::uint64_t> nonces;
    std::optional<std::uint64_t> shards;
};

int run_verify(const VerifyOptions& options);

} // namespace kel::host
