// kel generate, solve, summarize and module-help. (bench is in bench.cpp.)
#include <host/commands/commands.h>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include <fmt/format.h>

#include <challenges/satisfiability/track_text/track_text.h>
#include <host/io/dimacs.h>
#include <host/io/instances.h>
#include <host/io/output.h>
#include <host/io/output_file.h>
#include <host/io/quote.h>
#include <host/io/seed.h>
#include <host/io/sha256.h>
#include <host/records/record.h>
#include <host/report/summary.h>
#include <host/run/call_scheduler.h>
#include <host/run/child_call.h>
#include <host/run/module_provenance.h>
#include <host/run/solve_record.h>

namespace kel::host {
namespace {

namespace sat = challenges::satisfiability;

// "-1 2 3 0" over one or more "v" lines of at most about 80 characters.
void print_v_lines(const std::string& assignment) {
    std::string line = "v";
    for (std::size_t k = 0; k < assignment.size(); ++k) {
        // Variables count from 1, so index 0 is variable 1. Only the character '1' prints a
        // positive literal: "011" becomes " -1 2 3".
        std::string literal = fmt::format(" {}{}", assignment[k] == '1' ? "" : "-",
                                          static_cast<std::uint64_t>(k) + 1);
        // The length is tested before the literal is added, so a literal is never split and a full
        // line holds at most 80 characters. The closing " 0" is not counted, so the last line can
        // reach 82.
        if (line.size() + literal.size() > 80) {
            print_out("{}\n", line);
            line = "v";
        }
        line += literal;
    }
    // The single 0 ends the whole assignment, not each line; an empty assignment prints "v 0".
    print_out("{} 0\n", line);
}

template <class T>
std::string shown(const std::optional<T>& value) {
    return value ? fmt::format("{}", *value) : std::string("unknown");
}

// The error of a record as a message shows it: the module's own text quoted (cut and escaped),
// kel's own escaped.
std::string shown_error(const SolveRecord& r, const ChildResult& child) {
    // Both branches dereference r.error, so callers must first check that it is set.
    return r.error == child.module_error ? quote_for_message(*r.error)
                                         : escape_for_message(*r.error);
}

// Lines starting with "c" are comments in the SAT competition output format, and a reader takes
// the result from the "s" and "v" lines alone. Anything added here for people to read must keep
// the "c" prefix.
void print_competition_output(const RecordSource& source, const std::string& module,
                              const SolveRecord& r, const ChildResult& child) {
    print_out("c kel solve, module {}\n", shown_path(module));
    if (source.module_sha256) print_out("c module sha256 {}\n", *source.module_sha256);
    print_out("c module provenance {}\n", provenance_summary(read_module_provenance(module)));
    print_out("c seed {}\n", source.seed);
    // solve_challenge_of sets either the track or the cnf path, so one of these two lines appears.
    if (source.track) print_out("c track {}\n", *source.track);
    if (source.cnf) print_out("c cnf {}\n", shown_path(*source.cnf));
    print_out("c outcome {}\n", outcome_name(r.outcome));
    if (r.error) print_out("c error {}\n", shown_error(r, child));
    print_out("c reports {}\n", r.reports);
    print_out("c fuel budget {}, used {}, remaining {}\n", r.fuel_budget, shown(r.fuel_used),
              shown(r.fuel_remaining));
    print_out("c signature {}\n", shown(r.signature));
    if (r.memory)
        print_out("c memory total {}, current {}, peak {}\n", r.memory->total, r.memory->current,
                  r.memory->peak);
    else
        print_out("c memory unknown\n");
    print_out("c time {:.6f} s\n", r.seconds);
    // The assignment is dereferenced without a check, which relies on a solved record holding one.
    if (r.outcome == Outcome::solved) {
        print_out("s SATISFIABLE\n");
        print_v_lines(*r.assignment);
    } else {
        // Every outcome but solved ends up here, errors included. Unsatisfiability is not claimed,
        // since a module that finds nothing proves nothing.
        print_out("s UNKNOWN\n");
    }
}

// An error is split by its cause, and an unusable module takes precedence over a host failure if
// both flags are set. All other outcomes take their status from the outcome table.
int exit_status_of(const SolveRecord& r) {
    if (r.outcome == Outcome::error)
        return r.module_unusable ? exit_module_unusable
               : r.host_failure  ? exit_host_failure
                                 : exit_module_error;
    return outcome_info(r.outcome).exit_status;
}

// One call in a child process; a failure of the host itself (fork, pipe) is an error.
Result<ChildResult> run_in_child(const CallRequest& request) {
    // Only the message gains a prefix; whatever else the error carries, such as its exit status,
    // passes through unchanged.
    return run_call(request).map_error([](Error e) {
        e.message = fmt::format("cannot run the module: {}", e.message);
        return e;
    });
}

// The challenge of a solve, read or generated, what it was made from, and what the reader
// warns of.
struct SolveChallenge {
    // Owns the challenge that run_solve borrows through raw(), so this struct must outlive the
    // call and the judging.
    HeldChallenge challenge;
    // Filled here with the seed and the track or path; run_solve adds the module's hash and
    // provenance.
    RecordSource source;
    std::vector<std::string> warnings;
};

// The cnf option wins when it is given. Without it both the seed and the track must be set,
// because they are dereferenced unchecked.
Result<SolveChallenge> solve_challenge_of(const SolveOptions& options) {
    RecordSource source;
    if (options.cnf) {
        Result<DimacsFile> file = read_dimacs(*options.cnf);
        if (!file) return tl::unexpected(std::move(file.error()));
        // The number of variables is known only once the file has been read, so the memory limit
        // is checked after reading here, but before generating in the track case below.
        if (std::optional<std::string> problem =
                report_memory_problem(file->formula.num_variables(), options.max_memory))
            return fail(exit_input, "{}: {}", shown_path(*options.cnf), *problem);
        // A seed from the options overrides the one in the file, and the default Seed stands in
        // when neither has one.
        Seed seed = options.seed.value_or(file->seed.value_or(Seed{}));
        // The seed must be set before the formula is moved into the HeldChallenge below. The same
        // value goes into source.seed, so the record names the seed the module was given.
        file->formula.set_seed(seed);
        source.seed = format_seed(seed);
        source.cnf = *options.cnf;
        return SolveChallenge{HeldChallenge(std::move(file->formula)), std::move(source),
                              std::move(file->warnings)};
    }
    // The track already tells the number of variables, so a limit that is too small fails before
    // any work goes into generating.
    if (std::optional<std::string> problem =
            report_memory_problem(options.track->num_variables, options.max_memory))
        return fail(exit_input, "the track {}: {}", sat::format_track(*options.track), *problem);
    Result<HeldChallenge> generated = generate_challenge(*options.seed, *options.track);
    if (!generated) return tl::unexpected(std::move(generated.error()));
    source.seed = format_seed(*options.seed);
    source.track = sat::format_track(*options.track);
    return SolveChallenge{std::move(*generated), std::move(source), {}};
}

// Writes the challenge to `path`, compressed by the file name's suffix (.gz, .xz, ...).
Result<void> write_dimacs_file(const std::string& path, const kel_challenge& challenge,
                               std::span<const std::string> comments) {
    // If the file cannot be created, and_then skips the lambda and passes that error on. The
    // result of close() is returned, so a failure at closing also reaches the caller.
    return OutputFile::create(path).and_then([&](const std::unique_ptr<OutputFile>& out) {
        write_dimacs(out->stream(), challenge, comments);
        return out->close();
    });
}

} // namespace

// The seed and the track must both be set by the caller; they are dereferenced unchecked.
int run_generate(const GenerateOptions& options) {
    Result<HeldChallenge> challenge = generate_challenge(*options.seed, *options.track);
    if (!challenge) return complain_of(challenge.error());
    // The seed and the track are the only inputs of generate_challenge, so these lines tell how to
    // make the same challenge again.
    std::vector<std::string> comments = {
        "generated by kel generate",
        fmt::format("seed {}", format_seed(*options.seed)),
        fmt::format("track {}", sat::format_track(*options.track)),
    };
    if (options.out && *options.out != "-") { // "-" is standard output
        if (Result<void> written = write_dimacs_file(*options.out, challenge->raw(), comments);
            !written)
            return complain_of(written.error());
    } else {
        write_dimacs(std::cout, challenge->raw(), comments);
        // Output may still sit in the stream's buffer, so the state is tested only after the
        // flush; otherwise a full disk or closed pipe could go unnoticed.
        std::cout.flush();
        // A stream can fail without setting errno, and EIO then serves as the reason.
        if (!std::cout) write_failed("standard output", errno != 0 ? errno : EIO);
    }
    return 0;
}

// Makes the challenge, runs the module on it in a child process, judges the result, prints the
// record and turns it into an exit status. An error before judging ends the command without a
// record.
int run_solve(const SolveOptions& options) {
    Result<SolveChallenge> challenge = solve_challenge_of(options);
    if (!challenge) return complain_of(challenge.error());
    for (const std::string& warning : challenge->warnings)
        complain("warning: {}", warning);
    RecordSource& source = challenge->source;
    // Refers into `challenge`, which must stay alive and unmoved until judge has run.
    const kel_challenge& raw = challenge->challenge.raw();
    // A hash that cannot be computed does not stop the solve; the record then goes without one.
    source.module_sha256 = value_or_none(sha256_of_file(options.module));
    source.module_provenance = row_provenance(options.module);

    CallRequest request;
    request.module_path = options.module;
    // The request holds a pointer to the challenge and does not own it.
    request.challenge = &raw;
    request.fuel = options.fuel;
    request.hyperparameters = options.hyperparameters;
    request.timeout_seconds = options.timeout;
    request.max_memory = options.max_memory;
    request.cpu_timeout_seconds = options.cpu_timeout;
    Result<ChildResult> ran = run_in_child(request);
    // This covers only failures to make the call. What goes wrong inside the module arrives in the
    // ChildResult and is left to judge.
    if (!ran) return complain_of(ran.error());
    ChildResult& child = *ran;
    // The module's own reports (fatal errors) go where they would have gone.
    if (child.err_dropped != 0)
        complain("the module wrote {} bytes to standard error; the last {} follow",
                 child.err_dropped + child.err.size(), child.err.size());
    pass_to_stderr(child.err);
    SolveRecord record = judge(child, raw, options.fuel);

    if (options.json)
        print_out("{}\n", record_json(record_of(source, record,
                                                {options.timeout, options.max_memory,
                                                 options.hyperparameters, options.cpu_timeout})));
    else
        print_competition_output(source, options.module, record, child);
    // Flushed before the complaint below, so the result comes ahead of the error message when both
    // streams go to one terminal.
    flush_out();
    if (record.error) {
        // The module is named as the source only if it was usable, the outcome is an error and the
        // text is its own. Other errors are printed without that prefix.
        if (record.outcome == Outcome::error && !record.module_unusable &&
            record.error == child.module_error)
            complain("the module returned an error: {}", shown_error(record, child));
        else
            complain("{}", shown_error(record, child));
    }
    return exit_status_of(record);
}

namespace {

// The table of merged records and what is missing from them.
struct Summarized {
    Completeness completeness;
    std::string table;
};

// One module's records: the single table.
Result<Summarized> summarize_one(MergedRecords& merged, const SummarizeOptions& options,
                                 std::size_t files) {
    // Stands in when the files held no records, so that an empty table is made instead of calling
    // front() on an empty vector.
    ModuleRecords none;
    ModuleRecords& records = merged.modules.empty() ? none : merged.modules.front();
    // Must come before format_summary, which is given the rows by move.
    Result<Completeness> completeness =
        check_completeness(records, merged.shard_count, merged.incomplete_lines, options.plan);
    if (!completeness) return tl::unexpected(std::move(completeness.error()));
    double seconds = 0;
    for (const SummaryRow& row : records.rows)
        seconds += row.seconds;
    std::string time_line =
        fmt::format("{:<13}not measured across {} files; {:.3f} s summed over challenges",
                    "wall time", files, seconds);
    std::string table =
        format_summary(merged.header, std::move(records.rows), time_line, completeness->notes);
    return Summarized{std::move(*completeness), std::move(table)};
}

// Several modules' records: one column each, and what is missing from each, named.
Result<Summarized> summarize_columns(MergedRecords& merged, const SummarizeOptions& options,
                                     std::size_t files) {
    // Gathers the notes and gaps of all modules, each prefixed with the module's name so that a
    // reader can tell them apart.
    Completeness all;
    std::vector<SummaryColumn> columns;
    std::vector<std::string> missing;
    for (ModuleRecords& records : merged.modules) {
        // Passes 0 for the incomplete lines, because they are counted for the files together and
        // not per module. They are added once after the loop; passing them here would repeat them
        // for each module.
        Result<Completeness> c = check_completeness(records, merged.shard_count, 0, options.plan);
        if (!c) return tl::unexpected(std::move(c.error()));
        std::string name = records.module.file.value_or("(unnamed)");
        for (const SummaryNote& note : c->notes)
            all.notes.push_back({note.label, fmt::format("{}: {}", name, note.value)});
        if (!c->complete) missing.push_back(fmt::format("{}: {}", name, c->summary));
        // The rows are moved out, so the completeness check above has to come first.
        columns.push_back(
            {records.module, std::move(records.rows), std::nullopt, 0, records.provenance});
    }
    if (merged.incomplete_lines > 0) {
        all.notes.push_back(cut_short_note(merged.incomplete_lines));
        missing.push_back(cut_short_text(merged.incomplete_lines));
    }
    // Complete means that no module lacks anything and no line was cut short; one cut line is
    // enough to make the whole set incomplete.
    all.complete = missing.empty();
    for (std::size_t i = 0; i < missing.size(); ++i)
        all.summary += (i > 0 ? "; " : "") + missing[i];
    std::string time_line = fmt::format("{:<17}not measured across {} files; call seconds are "
                                        "summed over challenges",
                                        "wall time", files);
    std::string table = format_summary_columns(merged.header, std::move(columns), time_line,
                                               all.notes, options.incomparable_fuel);
    return Summarized{std::move(all), std::move(table)};
}

} // namespace

int run_summarize(const SummarizeOptions& options) {
    std::vector<std::string> warnings;
    Result<std::vector<std::string>> paths = expand_record_paths(options.paths, warnings);
    if (!paths) return complain_of(paths.error());
    Result<MergedRecords> merged = read_bench_records(*paths);
    if (!merged) return complain_of(merged.error());
    // Files without any module's records also take the single-table path, which handles the empty
    // case.
    Result<Summarized> summarized = merged->modules.size() > 1
                                        ? summarize_columns(*merged, options, paths->size())
                                        : summarize_one(*merged, options, paths->size());
    if (!summarized) return complain_of(summarized.error());
    warnings.insert(warnings.end(), merged->warnings.begin(), merged->warnings.end());
    // Warnings wait until the summary has been built, so a failure before this point prints only
    // its error.
    for (const std::string& warning : warnings)
        complain("warning: {}", warning);
    print_out(summarized->table);
    flush_out();
    const Completeness& completeness = summarized->completeness;
    // The table is printed either way. Gaps are a warning with status 0 unless options.complete is
    // set, which turns them into a failure.
    if (!completeness.complete) {
        complain("{}: {}", options.complete ? "incomplete" : "warning: incomplete",
                 completeness.summary);
        if (options.complete) return exit_input;
    }
    return 0;
}

Result<ChildResult> run_help_call(const std::string& module) {
    CallRequest request;
    request.kind = CallRequest::Kind::help;
    request.module_path = module;
    return run_in_child(request);
}

// A load error is tested first because it has its own exit status and names the cause. After that
// the call must have returned and the child must also have exited with 0, since a child can still
// fail after the call.
Result<void> help_returned(const ChildResult& child) {
    if (child.load_error) return fail(exit_module_unusable, *child.load_error);
    if (!child.returned || !child.exited || child.exit_status != 0)
        return fail(exit_crashed, "help did not return: the child process {}",
                    child.exited ? fmt::format("exited with status {}", child.exit_status)
                                 : fmt::format("was killed by signal {} ({})", child.signal,
                                               strsignal(child.signal)));
    return {};
}

int run_module_help(const std::string& module) {
    Result<ChildResult> ran = run_help_call(module);
    if (!ran) return complain_of(ran.error());
    // What the module wrote is printed before the result is checked, so the output of a help call
    // that crashed midway is still shown.
    print_out(ran->out);
    flush_out();
    pass_to_stderr(ran->err);
    if (Result<void> returned = help_returned(*ran); !returned)
        return complain_of(returned.error());
    return 0;
}

} // namespace kel::host
