/*
 * Loads a module, lays out a challenge in the boundary's structs, makes one entry call and
 * collects what came back. The recorder passed as opaque state to the entry point comes back to
 * the save callback, which appends each report to the result and can answer with a host-made
 * error. The recorder points into that result, so it is good only during the call.
 */
#include <tests/support/module_host.h>

#include <stdexcept>

#include <host/run/module_loader.h>

namespace kel::test {
namespace {

// The recording save_solution: its state is the list of reports.
struct Recorder {
    std::vector<Assignment>* reports;
    bool fail;
    std::uint64_t* errors_released;
};

// An error object of the host's own, returned when a test wants save_solution to fail; it
// counts its releases.
struct HostError {
    // Must stay the first member: the module sees only this part, and the release function casts
    // its address back to the whole object.
    kel_error base;
    std::uint64_t* released;
};

void release_host_error(kel_error* error) {
    auto* e = reinterpret_cast<HostError*>(error);
    ++*e->released;
    delete e;
}
const char* host_error_message(const kel_error*) {
    return "host refused the report";
}
const kel_error_table host_error_table = {release_host_error, host_error_message};

kel_error* record(void* state, const kel_solution* solution) {
    auto* recorder = static_cast<Recorder*>(state);
    // Copies the values, so a report outlives the module's own buffer.
    recorder->reports->emplace_back(solution->variables, solution->variables + solution->length);
    if (recorder->fail)
        return &(new HostError{{&host_error_table}, recorder->errors_released})->base;
    return nullptr;
}

} // namespace

std::string module_path(bool metered) {
    return metered ? KEL_MODULE_PATH : KEL_UNMETERED_MODULE_PATH;
}

Module::Module(const std::string& path) {
    host::Result<host::ModuleSymbols> loaded = host::load_module(path);
    // Throwing here skips the destructor, so a failed load is never unloaded.
    if (!loaded) throw std::runtime_error(loaded.error().message);
    static_cast<host::ModuleSymbols&>(*this) = *loaded;
}

Module::~Module() {
    host::unload_module(*this);
}

ChallengeRecord::ChallengeRecord(Clauses clauses, std::uint64_t num_variables, Seed seed)
    : clauses_(std::move(clauses)) {
    for (const auto& clause : clauses_)
        headers_.push_back(
            {clause.capacity(), clause.empty() ? nullptr : clause.data(), clause.size()});
    // Taken after the loop, because adding headers can move their storage.
    raw_.clauses_capacity = headers_.capacity();
    raw_.clauses = headers_.empty() ? nullptr : headers_.data();
    raw_.clauses_length = headers_.size();
    // A shorter seed leaves the remaining bytes zero; bytes past 32 are ignored.
    for (std::size_t i = 0; i < 32 && i < seed.size(); ++i)
        raw_.seed[i] = seed[i];
    raw_.num_variables = num_variables;
}

CallResult call(const Module& module, const kel_challenge& challenge, const CallOptions& options) {
    CallResult result;
    Recorder recorder{&result.reports, options.fail_reports, &result.host_errors_released};
    kel_callable_table table{};
    table.call = record;

    kel_text text{KEL_TEXT_ABSENT, nullptr, 0};
    if (options.hyperparameters) {
        const std::string& s = *options.hyperparameters;
        std::uint64_t capacity = options.text_capacity.value_or(s.size());
        text = {capacity, host_text_buffer(s, capacity), s.size()};
    }
    kel_error* error = module.entry_point(&challenge, &recorder, &table, &text);
    if (error != nullptr) {
        // The message is copied before the release, which may free the error.
        result.error = error->table->message(error);
        error->table->release(error);
    }
    return result;
}

bool satisfies(const Clauses& clauses, const Assignment& assignment) {
    for (const auto& clause : clauses) {
        bool satisfied = false;
        for (std::int32_t literal : clause) {
            // Variables count from 1, so literal -3 reads index 2. Widening before negation keeps
            // the smallest 32-bit value from overflowing; literal 0 wraps to a huge index and
            // satisfies nothing.
            std::uint64_t v =
                static_cast<std::uint64_t>(literal > 0 ? literal : -std::int64_t{literal}) - 1;
            if (v < assignment.size() && (assignment[v] != 0) == (literal > 0)) satisfied = true;
        }
        if (!satisfied) return false;
    }
    return true;
}

} // namespace kel::test
