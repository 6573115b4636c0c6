// A formula that the host owns, laid out as the module's boundary expects, and the check of
// an assignment against it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <kel/module.h>

namespace kel::host {

class Formula {
public:
    Formula() { rebuild(); }
    Formula(const Formula&) = delete;
    Formula& operator=(const Formula&) = delete;
    Formula(Formula&& other) noexcept;
    Formula& operator=(Formula&& other) noexcept;

    void set_num_variables(std::uint64_t n) { raw_.num_variables = n; }
    template <class Seed>
    void set_seed(const Seed& seed) {
        for (std::size_t i = 0; i < 32; ++i)
            raw_.seed[i] = seed[i];
    }
    // Appends one clause; call finish() before handing raw() to anyone.
    void add_clause(std::span<const std::int32_t> literals);
    // The same one literal at a time: a new, empty last clause, then literals appended to it.
    void begin_clause() { starts_.push_back(literals_.size()); }
    void push_literal(std::int32_t literal) { literals_.push_back(literal); }
    std::uint64_t num_literals() const { return literals_.size(); }
    void finish() { rebuild(); }

    std::uint64_t num_variables() const { return raw_.num_variables; }
    std::uint64_t num_clauses() const { return starts_.size(); }
    std::span<const std::int32_t> clause(std::uint64_t i) const;
    const kel_challenge& raw() const { return raw_; }

private:
    void rebuild();

    std::vector<std::int32_t> literals_;
    std::vector<std::uint64_t> starts_; // first literal of each clause
    std::vector<kel_clause> headers_;
    kel_challenge raw_{};
};

// The machine's physical memory in bytes: no formula the host holds can be larger.
std::uint64_t physical_memory_bytes();

// Why a call on a formula of `num_variables` variables cannot be made within `max_memory`
// (or, without a limit, within the machine's memory), or nullopt when it can. Every report is
// one byte per variable: the module holds its all-false report through the allocator, under
// the limit, and kel holds the solution it checks; a report larger than the limit cannot be
// made, or kept, within it.
std::optional<std::string> report_memory_problem(std::uint64_t num_variables,
                                                 std::optional<std::uint64_t> max_memory);

// Why `assignment` does not satisfy `challenge` (wrong length, an entry other than 0 or 1, the
// first clause that it leaves unsatisfied), or nullopt when it does.
std::optional<std::string> check_assignment(const kel_challenge& challenge,
                                            std::span<const std::uint8_t> assignment);

} // namespace kel::host
