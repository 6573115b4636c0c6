// The module's exported glue. This is the only code that reads the boundary words: it turns
// them into views once, runs the solver under the guard that contains fatal errors, and turns
// the outcome back into a result word.
#include <optional>

#include <challenges/satisfiability/challenge.h>
#include <kel-algorithms/src/satisfiability/filter_sat/mod.h>
#include <kel-binary/src/hyperparameters_reader/hyperparameters_reader.h>
#include <kel/module.h>
#include <runtime/allocator/allocator.h>
#include <runtime/error_objects/error.h>
#include <runtime/fatal/fatal.h>

#define KEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace sat = kel::challenges::satisfiability;
namespace filter_sat = kel::algorithms::satisfiability::filter_sat;
using kel::algorithms::HyperParameters;

constexpr const char* contained_message = "Panic occurred calling solve_challenge";

// Where a refused hyperparameters text is reported: the position by which hosts know this
// report, kept whatever the layout of this file.
constexpr kel::rt::SourceLocation hyperparameters_location{"kel-binary/src/entry_point", 25, 102};

// The hyperparameters text buffer, which the call owns until it releases it (also when a
// fatal error unwinds through here).
class TextBuffer {
public:
    explicit TextBuffer(const kel_text& text) : text_(text) {}
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;
    ~TextBuffer() { release(); }

    void release() {
        if (text_.capacity != 0)
            kel::rt::release(text_.bytes, static_cast<std::size_t>(text_.capacity), 1);
        text_.capacity = 0;
    }
    const std::uint8_t* bytes() const { return text_.bytes; }
    std::uint64_t length() const { return text_.length; }

private:
    kel_text text_;
};

// The map of a present text; a refused text is a fatal error at the position above. Out of
// line, so that the metered blocks of a call, and with them the fuel and signature of every
// call, do not depend on how a refused text is reported.
[[gnu::noinline]] HyperParameters read_or_refuse(const std::uint8_t* bytes, std::uint64_t length) {
    auto read = kel::binary::read_hyperparameters(bytes, length);
    if (const auto* error = std::get_if<kel::binary::ReadError>(&read))
        kel::rt::fatalf(hyperparameters_location,
                        "a success value was expected, but an error was found: %s at line %llu "
                        "column %llu",
                        error->why, static_cast<unsigned long long>(error->line),
                        static_cast<unsigned long long>(error->column));
    return std::move(std::get<HyperParameters>(read));
}

// Parses a present text; the reader's scratch and then the text buffer are released before
// this returns (and while a refused text unwinds).
std::optional<HyperParameters> take_hyperparameters(const kel_text* text) {
    if (text == nullptr || text->capacity == KEL_TEXT_ABSENT) return std::nullopt;
    TextBuffer buffer(*text);
    std::optional<HyperParameters> map(read_or_refuse(buffer.bytes(), buffer.length()));
    buffer.release();
    return map;
}

// The host's save_solution callable. The callback must not unwind: an exception from it
// reaches this noexcept frame and ends the process.
struct HostCallable {
    void* state;
    const kel_callable_table* table;

    static void save(void* context, const sat::Solution& solution) noexcept {
        auto* self = static_cast<const HostCallable*>(context);
        kel_solution raw{solution.variables.capacity(), solution.variables.data(),
                         solution.variables.size()};
        kel::rt::release_foreign_error(self->table->call(self->state, &raw));
    }
};

kel_error* run(const kel_challenge& raw, const HostCallable& callable, const kel_text* text) {
    sat::Challenge challenge = sat::view_challenge(raw);
    std::optional<HyperParameters> hyperparameters = take_hyperparameters(text);
    filter_sat::Status status = filter_sat::solve_challenge(
        challenge,
        filter_sat::SaveSolution(&HostCallable::save, const_cast<HostCallable*>(&callable)),
        hyperparameters ? &*hyperparameters : nullptr);
    hyperparameters.reset();
    return status.ok() ? nullptr : kel::rt::make_error(status.error);
}

// Building the contained error must not raise again; if it did, the process ends.
kel_error* contained_error() noexcept {
    return kel::rt::make_error(contained_message);
}

} // namespace

KEL_EXPORT kel_error* entry_point(const kel_challenge* challenge, void* save_state,
                                  const kel_callable_table* save_table, kel_text* text) {
    HostCallable callable{save_state, save_table};
    try {
        return run(*challenge, callable, text);
    } catch (const kel::rt::FatalError&) {
        // The report went to standard error when the error was raised; unwinding released
        // every object of the call. The payload is dropped.
        return contained_error();
    } catch (...) {
        kel::rt::abort_unwinding("entry_point");
    }
}

KEL_EXPORT void help() {
    try {
        filter_sat::help();
    } catch (...) {
        kel::rt::abort_unwinding("help");
    }
}
