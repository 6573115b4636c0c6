// DIMACS CNF: the reader for `kel solve --cnf` and the writer for `kel generate`.
//
// The reader takes comment lines (any line whose first word starts with "c"), one
// "p cnf VARIABLES CLAUSES" header before the first clause, and clauses as whitespace-separated
// literals ended by 0, which may run across lines. A last clause without its 0 is accepted at
// the end of the file only; a line "%" ends the clauses (the SATLIB convention) and everything
// after it is ignored. A UTF-8 byte-order mark at the start is skipped; CRLF line ends, tabs
// and a missing final line feed are accepted.
//
// The reader streams: it holds one buffer of the file, the word it is reading (at most
// dimacs_word_max bytes) and the formula, and it stops as soon as the input cannot be DIMACS
// (a control byte, an overlong word, more clauses than the header declares) or the formula
// would pass its memory limit. Files compressed with gzip, xz, bzip2, zstd or lzma are
// recognised by their first bytes and decompressed on the way.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <host/io/error.h>
#include <host/io/formula.h>
#include <host/io/seed.h>

namespace kel::host {

// No literal or count needs more bytes than this; a longer word is not DIMACS.
constexpr std::size_t dimacs_word_max = 64;

// Bytes a formula of `clauses` clauses and `literals` literals takes in a Formula.
std::uint64_t formula_bytes(std::uint64_t clauses, std::uint64_t literals);

struct DimacsLimits {
    // What the formula may take in memory (formula_bytes); beyond it the input is too large.
    std::uint64_t max_formula_bytes = physical_memory_bytes();
};

struct DimacsFile {
    Formula formula;
    // The seed from a "c seed HEX" comment before the header (as `kel generate` writes it).
    std::optional<Seed> seed;
    // "NAME:LINE: ..." for what was read but ignored (a "c seed" comment that is not a seed).
    std::vector<std::string> warnings;
};

// Parses `text`; malformed input is an error "NAME:LINE: reason" (status exit_input).
Result<DimacsFile> parse_dimacs(std::string_view text, std::string_view name,
                                const DimacsLimits& limits = {});

// The same, with the text handed to the reader `block` bytes at a time, as a file's blocks are
// (for tests of the reader's streaming).
Result<DimacsFile> parse_dimacs_in_blocks(std::string_view text, std::size_t block,
                                          std::string_view name, const DimacsLimits& limits = {});

// Reads and parses the file at `path`, plain or compressed; an unreadable file is an error
// "PATH: reason" (for example "PATH: is a directory", "PATH: truncated compressed input"),
// status exit_input like a malformed one.
Result<DimacsFile> read_dimacs(const std::string& path, const DimacsLimits& limits = {});

// Writes `challenge` with the given comment lines first (each gets the "c " prefix).
void write_dimacs(std::ostream& out, const kel_challenge& challenge,
                  std::span<const std::string> comments);

} // namespace kel::host
