// What `kel verify` reads besides kel's own records (host/records/record.h): the SAT competition's
// solution format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <host/io/error.h>
#include <host/records/record.h>

namespace kel::host {

// A record of kel's own, as read by the one reader (host/records/record.h).
using ClaimedRecord = Record;

// A solver's output in the SAT competition's format: "c" comments, one "s" line, and for
// SATISFIABLE the "v" lines, whose literals end with 0.
struct CompetitionClaim {
    enum class Answer { satisfiable, unsatisfiable, unknown };
    Answer answer = Answer::unknown;
    std::vector<std::int64_t> literals; // without the closing 0
};

// The claim of `text`; malformed text is an error "NAME:LINE: reason" (status exit_input).
Result<CompetitionClaim> parse_competition_output(std::string_view text, std::string_view name);

} // namespace kel::host
