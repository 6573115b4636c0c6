/*
 * Stores a formula as one flat run of literals plus the start offset of each clause, and derives
 * from these the headers and the record that the module boundary expects. Clauses are appended to
 * the flat storage first; rebuild() makes the pointers afterwards, and again after a move. The
 * free functions weigh a report against the available memory and test an assignment through the
 * same kind of record.
 */
#include <host/io/formula.h>

#include <limits>
#include <unistd.h>

#include <fmt/format.h>

#include <challenges/satisfiability/challenge.h>

namespace kel::host {

// Both sides are rebuilt: this object needs headers of its own, and `other` must drop those that
// point at storage it has given away.
Formula::Formula(Formula&& other) noexcept
    : literals_(std::move(other.literals_)), starts_(std::move(other.starts_)), raw_(other.raw_) {
    rebuild();
    other.rebuild();
}

Formula& Formula::operator=(Formula&& other) noexcept {
    literals_ = std::move(other.literals_);
    starts_ = std::move(other.starts_);
    raw_ = other.raw_;
    rebuild();
    other.rebuild();
    return *this;
}

// Growth of literals_ may move its storage, so headers made earlier are stale until the next
// rebuild().
void Formula::add_clause(std::span<const std::int32_t> literals) {
    starts_.push_back(literals_.size());
    literals_.insert(literals_.end(), literals.begin(), literals.end());
}

// `i` must be below num_clauses(); it is not checked. The last clause has no successor in starts_
// and ends with the literals: after {1, -2} and {3}, starts_ is {0, 2}, so clause 0 is [0, 2) and
// clause 1 is [2, 3).
std::span<const std::int32_t> Formula::clause(std::uint64_t i) const {
    std::uint64_t begin = starts_[i];
    std::uint64_t end = i + 1 < starts_.size() ? starts_[i + 1] : literals_.size();
    return std::span<const std::int32_t>(literals_).subspan(begin, end - begin);
}

// Points the headers and the record at the current storage.
void Formula::rebuild() {
    headers_.clear();
    headers_.reserve(starts_.size());
    for (std::uint64_t i = 0; i < starts_.size(); ++i) {
        std::span<const std::int32_t> c = clause(i);
        headers_.push_back({c.size(), c.empty() ? nullptr : c.data(), c.size()});
    }
    raw_.clauses_capacity = headers_.size();
    raw_.clauses = headers_.empty() ? nullptr : headers_.data();
    raw_.clauses_length = headers_.size();
}

std::uint64_t physical_memory_bytes() {
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    // sysconf gives -1 for a value it cannot tell; the maximum then stands for no limit.
    if (pages <= 0 || page <= 0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

std::optional<std::string> report_memory_problem(std::uint64_t num_variables,
                                                 std::optional<std::uint64_t> max_memory) {
    const std::uint64_t room = max_memory.value_or(physical_memory_bytes());
    if (num_variables <= room) return std::nullopt;
    return fmt::format("too large for the memory: a report of its {} variables takes {} bytes "
                       "({:.1f} GiB), more than {} ({} bytes)",
                       num_variables, num_variables,
                       static_cast<double>(num_variables) / (1u << 30),
                       max_memory ? "the call's memory limit" : "this machine's memory", room);
}

std::optional<std::string> check_assignment(const kel_challenge& challenge,
                                            std::span<const std::uint8_t> assignment) {
    const challenges::satisfiability::Challenge formula =
        challenges::satisfiability::view_challenge(challenge);
    if (assignment.size() != formula.num_variables)
        return fmt::format("the assignment has {} entries for {} variables", assignment.size(),
                           formula.num_variables);
    for (std::size_t k = 0; k < assignment.size(); ++k)
        if (assignment[k] > 1)
            return fmt::format("entry {} of the assignment is {}, not 0 or 1", k, assignment[k]);
    for (std::uint64_t i = 0; i < formula.clauses.size(); ++i) {
        bool satisfied = false;
        for (std::int32_t literal : formula.clauses[i]) {
            // Widened before the negation, since -2147483648 has no positive counterpart in 32
            // bits. Literal -3 has magnitude 3 and reads entry 2; a 0 there makes it true.
            std::int64_t magnitude = literal < 0 ? -static_cast<std::int64_t>(literal) : literal;
            if (magnitude == 0 || static_cast<std::uint64_t>(magnitude) > assignment.size())
                return fmt::format("clause {} holds the literal {}, which names no variable", i + 1,
                                   literal);
            bool value = assignment[static_cast<std::size_t>(magnitude - 1)] != 0;
            if (value == (literal > 0)) {
                satisfied = true;
                break;
            }
        }
        // An empty clause gets here with no literal tried and so counts as unsatisfied.
        if (!satisfied)
            return fmt::format("the assignment leaves clause {} (of {}) unsatisfied", i + 1,
                               formula.clauses.size());
    }
    return std::nullopt;
}

} // namespace kel::host
