// walksat: a plain WalkSAT module written with the kel kit. It reports the all-false
// assignment, then searches from it: while a clause is unsatisfied, take the first one, and
// with probability `noise` (hyperparameters {"noise": 0.5}, the default) flip a random variable
// of it, otherwise the one whose flip leaves the fewest clauses unsatisfied. A satisfying
// assignment is reported. Every choice is drawn from RandomSource, seeded by the challenge seed.
#include <cstdint>
#include <optional>
#include <variant>

#include <challenges/satisfiability/challenge.h>
#include <kel-binary/src/hyperparameters_reader/hyperparameters_reader.h>
#include <kel/kit.h>
#include <random/random_source.h>
#include <runtime/allocator/allocator.h>
#include <runtime/fatal/fatal.h>

namespace {

namespace sat = kel::challenges::satisfiability;
using kel::rt::Vec;

struct Host {
    void* state;
    const kel_callable_table* table;

    void report(const Vec<std::uint8_t>& values) const {
        kel_solution solution{values.size(), values.data(), values.size()};
        if (kel_error* refused = table->call(state, &solution)) refused->table->release(refused);
    }
};

// {"noise": x} with 0 <= x <= 1; absent means 0.5. Anything else is a fatal error.
double read_noise(kel_text* text) {
    double noise = 0.5;
    if (text != nullptr && text->capacity != KEL_TEXT_ABSENT && text->capacity != 0) {
        auto read = kel::binary::read_hyperparameters(text->bytes, text->length);
        kel_release_text(text);
        auto* map = std::get_if<kel::algorithms::HyperParameters>(&read);
        if (map == nullptr) kel::rt::fatal("walksat: the hyperparameters are not a JSON object");
        if (auto it = map->find("noise"); it != map->end()) {
            if (const double* d = std::get_if<double>(&it->second.value))
                noise = *d;
            else
                kel::rt::fatal("walksat: noise must be a number with a fraction, like 0.5");
        }
    }
    if (!(noise >= 0.0 && noise <= 1.0)) kel::rt::fatal("walksat: noise must be in [0, 1]");
    return noise;
}

class Search {
public:
    explicit Search(const sat::Challenge& c)
        : c_(c), values_(kel::rt::make_vec<std::uint8_t>(c.num_variables)) {}

    const Vec<std::uint8_t>& values() const { return values_; }

    bool satisfied(sat::Clause clause) const {
        for (auto x : clause)
            if (values_[variable(x)] == (x > 0 ? 1 : 0)) return true;
        return false;
    }

    // The first unsatisfied clause, or none.
    std::optional<std::uint64_t> unsatisfied() const {
        for (std::uint64_t i = 0; i < c_.clauses.size(); ++i)
            if (!satisfied(c_.clauses[i])) return i;
        return std::nullopt;
    }

    std::uint64_t unsatisfied_count() const {
        std::uint64_t count = 0;
        for (auto clause : c_.clauses)
            count += satisfied(clause) ? 0 : 1;
        return count;
    }

    // The variable of `clause` whose flip leaves the fewest clauses unsatisfied.
    std::uint64_t best_flip(sat::Clause clause) {
        std::uint64_t best = variable(clause[0]), fewest = UINT64_MAX;
        for (auto x : clause) {
            flip(variable(x));
            std::uint64_t count = unsatisfied_count();
            flip(variable(x));
            if (count < fewest) best = variable(x), fewest = count;
        }
        return best;
    }

    void flip(std::uint64_t v) { values_[v] ^= 1; }

    // The variable of a literal; a literal outside the variable range is a fatal error.
    std::uint64_t variable(std::int32_t x) const {
        std::uint64_t v = static_cast<std::uint64_t>(x < 0 ? -static_cast<std::int64_t>(x) : x) - 1;
        kel::rt::check_index(v, c_.num_variables);
        return v;
    }

private:
    const sat::Challenge& c_;
    Vec<std::uint8_t> values_;
};

void solve(const sat::Challenge& challenge, const Host& host, double noise) {
    Search search(challenge);
    host.report(search.values());
    auto random = kel::random::RandomSource::from_seed_bytes(challenge.seed);
    auto noise_below = static_cast<std::uint64_t>(noise * 4294967296.0);
    for (std::uint64_t flips = 0; flips < 100 * challenge.num_variables; ++flips) {
        std::optional<std::uint64_t> open = search.unsatisfied();
        if (!open) return host.report(search.values());
        sat::Clause clause = challenge.clauses[*open];
        if (clause.empty()) return; // an empty clause: unsatisfiable
        if (random.next32() < noise_below)
            search.flip(
                search.variable(clause[random.below(static_cast<std::uint32_t>(clause.size()))]));
        else
            search.flip(search.best_flip(clause));
    }
    if (!search.unsatisfied()) host.report(search.values());
}

} // namespace

KEL_MODULE_EXPORT kel_error* entry_point(const kel_challenge* challenge, void* save_state,
                                         const kel_callable_table* save_table, kel_text* text) {
    try {
        double noise = read_noise(text);
        solve(sat::view_challenge(*challenge), Host{save_state, save_table}, noise);
        return nullptr;
    } catch (const kel::rt::FatalError&) {
        // The report went to standard error; unwinding released the call's objects.
        return kel_make_error("Panic occurred calling solve_challenge");
    } catch (...) {
        kel::rt::abort_unwinding("entry_point");
    }
}

KEL_MODULE_EXPORT void help() {
    static const char line[] = "walksat: WalkSAT from the all-false assignment; {\"noise\": 0.5}\n";
    kel_write_stdout(line, sizeof line - 1);
}
