// The satisfiability challenge records.
//
// `Challenge` is a read-only view over a formula held in the boundary layout of
// include/kel/module.h (clause headers of three words over 32-bit literals), so the module reads
// a host's record without copying it and the generator's output can be handed to a module as
// it is. `GeneratedChallenge` owns such a layout.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include <kel/module.h>
#include <runtime/allocator/allocator.h>

namespace kel::challenges::satisfiability {

using Literal = std::int32_t;
using Seed = std::array<std::uint8_t, 32>;
using Clause = std::span<const Literal>;

// The clauses of a challenge, in order, as spans over the host's literals.
class ClauseList {
public:
    ClauseList() = default;
    ClauseList(const kel_clause* headers, std::uint64_t count) : headers_(headers), count_(count) {}

    std::uint64_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    Clause operator[](std::uint64_t i) const {
        const kel_clause& h = headers_[i];
        if (h.length == 0) return {};
        return {h.literals, static_cast<std::size_t>(h.length)};
    }

    class iterator {
    public:
        iterator(const ClauseList* list, std::uint64_t i) : list_(list), i_(i) {}
        Clause operator*() const { return (*list_)[i_]; }
        iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator!=(const iterator& other) const { return i_ != other.i_; }

    private:
        const ClauseList* list_;
        std::uint64_t i_;
    };
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, count_}; }

private:
    const kel_clause* headers_ = nullptr;
    std::uint64_t count_ = 0;
};

struct Challenge {
    Seed seed{};
    std::uint64_t num_variables = 0;
    ClauseList clauses;
};

// Views a boundary record; reads only the words that the layout defines.
inline Challenge view_challenge(const kel_challenge& raw) {
    Challenge c;
    for (std::size_t i = 0; i < c.seed.size(); ++i)
        c.seed[i] = raw.seed[i];
    c.num_variables = raw.num_variables;
    c.clauses = ClauseList(raw.clauses_length == 0 ? nullptr : raw.clauses, raw.clauses_length);
    return c;
}

// One truth value per variable, entry k for variable k (0 false, 1 true).
struct Solution {
    rt::Vec<std::uint8_t> variables;
};

struct Track {
    std::uint64_t num_variables = 0;
    std::uint32_t clauses_to_variables_permille = 0;
};

// A challenge that owns its formula, laid out as the boundary expects: one flat literal
// array and one clause header per clause pointing into it.
class GeneratedChallenge {
public:
    GeneratedChallenge(const Seed& seed, std::uint64_t num_variables, rt::Vec<Literal> literals,
                       rt::Vec<kel_clause> headers)
        : literals_(std::move(literals)), headers_(std::move(headers)) {
        for (std::size_t i = 0; i < seed.size(); ++i)
            raw_.seed[i] = seed[i];
        raw_.num_variables = num_variables;
        raw_.clauses_capacity = headers_.size();
        raw_.clauses = headers_.data();
        raw_.clauses_length = headers_.size();
    }
    GeneratedChallenge(const GeneratedChallenge&) = delete;
    GeneratedChallenge& operator=(const GeneratedChallenge&) = delete;
    GeneratedChallenge(GeneratedChallenge&& other) noexcept
        : literals_(std::move(other.literals_)), headers_(std::move(other.headers_)),
          raw_(other.raw_) {
        raw_.clauses = headers_.data();
    }
    GeneratedChallenge& operator=(GeneratedChallenge&& other) noexcept {
        literals_ = std::move(other.literals_);
        headers_ = std::move(other.headers_);
        raw_ = other.raw_;
        raw_.clauses = headers_.data();
        return *this;
    }

    const kel_challenge& raw() const { return raw_; }
    Challenge view() const { return view_challenge(raw_); }

private:
    rt::Vec<Literal> literals_;
    rt::Vec<kel_clause> headers_;
    kel_challenge raw_{};
};

} // namespace kel::challenges::satisfiability
