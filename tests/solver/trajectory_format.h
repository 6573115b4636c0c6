// The course of one solve as the trajectory fixtures hold it, how it is observed through the
// plain library, and its text form.
//
// One case in the text form:
//   case NAME
//   variables N
//   seed HEX           (the 32 seed bytes, byte 0 first)
//   k LITERALS...      (one line per clause of the challenge, in order)
//   assignment BITS    (the initial assignment, one digit per variable; absent when the solve
//                       stopped before the search)
//   unsat CLAUSES...   (the initial unsatisfied list, in list order)
//   flips VARIABLES... (every flipped variable, in order)
//   course COUNT HEX   (instead of flips for long courses: their number and FNV-1a digest)
//   fatal              (present when the solve ended with a fatal error)
//   report BITS        (one line per report, in order)
//   end
#pragma once

#include <cstdint>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <kel-algorithms/src/satisfiability/filter_sat/mod.h>
#include <kel-algorithms/src/satisfiability/filter_sat/observer.h>
#include <runtime/fatal/fatal.h>
#include <tests/support/module_host.h>

namespace kel::test {

struct Trajectory {
    std::string name;
    std::uint64_t num_variables = 0;
    Seed seed = Seed(32, 0);
    Clauses clauses;
    bool searched = false; // the search phase was reached
    Assignment initial;
    std::vector<std::uint64_t> unsat;
    std::vector<std::uint64_t> flips;
    std::uint64_t flip_count = 0, flip_digest = 0; // of `flips`, in the digest form only
    bool fatal = false;
    std::vector<Assignment> reports;

    friend bool operator==(const Trajectory&, const Trajectory&) = default;
};

// FNV-1a over the 8 little-endian bytes of each flipped variable.
inline std::uint64_t digest(const std::vector<std::uint64_t>& flips) {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (std::uint64_t v : flips)
        for (int b = 0; b < 8; ++b)
            h = (h ^ ((v >> (8 * b)) & 0xff)) * 0x100000001b3u;
    return h;
}

// The same course with its flips replaced by their count and digest.
inline Trajectory digested(Trajectory t) {
    t.flip_count = t.flips.size();
    t.flip_digest = t.flips.empty() ? 0 : digest(t.flips);
    t.flips.clear();
    return t;
}

namespace trajectory_detail {

namespace fs = algorithms::satisfiability::filter_sat;

class Recording : public fs::Observer {
public:
    explicit Recording(Trajectory& t) : t_(t) {}
    void initial_assignment(std::span<const std::uint8_t> a) override {
        t_.searched = true;
        t_.initial.assign(a.begin(), a.end());
    }
    void initially_unsatisfied(std::uint64_t c) override { t_.unsat.push_back(c); }
    void flipped(std::uint64_t v) override { t_.flips.push_back(v); }

private:
    Trajectory& t_;
};

inline std::string bits(const Assignment& a) {
    std::string s;
    for (auto b : a)
        s += b != 0 ? '1' : '0';
    return s;
}

inline Assignment from_bits(const std::string& s) {
    Assignment a;
    for (char c : s)
        a.push_back(c == '1' ? 1 : 0);
    return a;
}

} // namespace trajectory_detail

// Solves the challenge of `input` (name, variables, seed and clauses) through the plain
// library and records its course.
inline Trajectory observe_solve(const Trajectory& input) {
    namespace fs = algorithms::satisfiability::filter_sat;
    Trajectory t;
    t.name = input.name;
    t.num_variables = input.num_variables;
    t.seed = input.seed;
    t.clauses = input.clauses;
    ChallengeRecord record(t.clauses, t.num_variables, t.seed);
    trajectory_detail::Recording recording(t);
    fs::SaveSolution save(
        [](void* reports, const challenges::satisfiability::Solution& s) {
            static_cast<std::vector<Assignment>*>(reports)->emplace_back(s.variables.begin(),
                                                                         s.variables.end());
        },
        &t.reports);
    fs::solve_observer = &recording;
    try {
        fs::solve_challenge(challenges::satisfiability::view_challenge(record.raw()), save,
                            nullptr);
    } catch (const rt::FatalError&) {
        t.fatal = true;
    }
    fs::solve_observer = nullptr;
    return t;
}

inline void write_trajectory(std::ostream& out, const Trajectory& t) {
    using trajectory_detail::bits;
    out << "case " << t.name << "\nvariables " << t.num_variables << "\nseed ";
    for (auto b : t.seed)
        out << std::hex << std::setw(2) << std::setfill('0') << unsigned{b};
    out << std::dec << '\n';
    for (const auto& clause : t.clauses) {
        out << 'k';
        for (auto x : clause)
            out << ' ' << x;
        out << '\n';
    }
    if (t.searched) {
        out << "assignment " << bits(t.initial) << "\nunsat";
        for (auto c : t.unsat)
            out << ' ' << c;
        if (t.flip_count != 0 && t.flips.empty()) {
            out << "\ncourse " << t.flip_count << ' ' << std::hex << t.flip_digest << std::dec;
        } else {
            out << "\nflips";
            for (auto v : t.flips)
                out << ' ' << v;
        }
        out << '\n';
    }
    if (t.fatal) out << "fatal\n";
    for (const auto& r : t.reports)
        out << "report " << bits(r) << '\n';
    out << "end\n";
}

// Every case of a fixture file; a malformed file throws, naming the line.
inline std::vector<Trajectory> read_trajectories(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<Trajectory> cases;
    std::string line;
    std::uint64_t number = 0;
    Trajectory* t = nullptr;
    while (std::getline(in, line)) {
        ++number;
        std::istringstream words(line);
        std::string key;
        words >> key;
        auto fail = [&] {
            throw std::runtime_error(path + ":" + std::to_string(number) + ": bad line: " + line);
        };
        if (key == "case") {
            t = &cases.emplace_back();
            words >> t->name;
            continue;
        }
        if (t == nullptr) fail();
        if (key == "variables") {
            words >> t->num_variables;
        } else if (key == "seed") {
            std::string hex;
            words >> hex;
            if (hex.size() != 64) fail();
            for (std::size_t i = 0; i < 32; ++i)
                t->seed[i] =
                    static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
        } else if (key == "k") {
            auto& clause = t->clauses.emplace_back();
            for (std::int32_t x; words >> x;)
                clause.push_back(x);
        } else if (key == "assignment") {
            std::string b;
            words >> b;
            t->searched = true;
            t->initial = trajectory_detail::from_bits(b);
        } else if (key == "unsat") {
            for (std::uint64_t c; words >> c;)
                t->unsat.push_back(c);
        } else if (key == "flips") {
            for (std::uint64_t v; words >> v;)
                t->flips.push_back(v);
        } else if (key == "course") {
            words >> t->flip_count >> std::hex >> t->flip_digest >> std::dec;
        } else if (key == "fatal") {
            t->fatal = true;
        } else if (key == "report") {
            std::string b;
            words >> b;
            t->reports.push_back(trajectory_detail::from_bits(b));
        } else if (key == "end") {
            t = nullptr;
        } else {
            fail();
        }
    }
    if (t != nullptr) throw std::runtime_error(path + ": last case has no end");
    return cases;
}

} // namespace kel::test
