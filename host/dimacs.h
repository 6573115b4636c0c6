// DIMACS CNF: the reader for `kel solve --cnf` and the writer for `kel generate`.
//
// The reader takes comment lines ("c ..."), one "p cnf VARIABLES CLAUSES" header before the
// first clause, and clauses as whitespace-separated literals ended by 0, which may run across
// lines. A last clause without its 0 is accepted at the end of the file only; a line "%" ends
// the clauses (the SATLIB convention) and everything after it is ignored.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "host/formula.h"
#include "host/seed.h"

namespace kel::host {

struct DimacsFile {
    Formula formula;
    // The seed from a "c seed HEX" comment before the header (as `kel generate` writes it).
    std::optional<Seed> seed;
};

// Parses `text`; on malformed input returns nullopt with `error` set to
// "NAME:LINE: reason".
std::optional<DimacsFile> parse_dimacs(std::string_view text, std::string_view name,
                                       std::string* error);

// Reads and parses the file at `path`; an unreadable file is an error "PATH: reason".
std::optional<DimacsFile> read_dimacs(const std::string& path, std::string* error);

// Writes `challenge` with the given comment lines first (each gets the "c " prefix).
void write_dimacs(std::ostream& out, const kel_challenge& challenge,
                  std::span<const std::string> comments);

} // namespace kel::host
