// kel: runs a satisfiability solver module on generated or DIMACS challenges.
#include <map>
#include <new>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "host/kel_version.h"
#include <host/cli/arguments.h>
#include <host/commands/commands.h>
#include <host/commands/compare.h>
#include <host/commands/report_page.h>
#include <host/commands/summary_table.h>
#include <host/commands/verify.h>
#include <host/io/output.h>
#include <host/report/summary.h>
#include <host/run/machine.h>
#include <host/run/module_identity.h>
#include <host/run/module_loader.h>

namespace {

using namespace kel::host;

// Shown as the top-level footer and again at the end of solve's. The numbers are typed by hand
// while the code returns named constants (exit_usage, exit_input, exit_host_failure here, others
// in the commands), so a change to a constant must be repeated in this text. The footers of bench
// and verify restate some of the same statuses and need the same care.
const char* const exit_statuses = R"(Exit statuses:
  10  solve: the challenge was solved (the assignment was checked against the formula)
   0  solve: not solved (unknown or out of fuel); bench: every challenge ran and none ended in
      error, crash, timeout or memory limit; other commands: success
   1  the module returned an error, or reported an assignment that does not satisfy
   2  bad arguments (including a malformed --seed, --track, --shard or number)
   3  an input file cannot be read or is malformed, or is too large to hold in memory; the
      generator rejected the track
   4  the module cannot be loaded or does not export every name it must
   5  the module crashed the child process that ran it
   6  kel itself failed (fork, pipe, its own side of the child, writing output: the reason
      is printed)
   7  solve: the call was stopped by --timeout or --max-memory
   8  bench: every challenge ran, and at least one ended in error, crash, timeout or memory
      limit (the summary counts them)
  128+N  stopped by signal N (SIGINT, SIGTERM): children killed; bench leaves FILE.partial)";

// Text of the all-zero seed: 32 bytes at two hex digits each give 64 characters. It serves only
// help text here, in the examples of generate and solve and as the default shown for bench --seed;
// it sets no option.
std::string zero_seed() {
    return std::string(64, '0');
}

// A std::string rather than a character pointer, because solve puts a prefix before it with +,
// which two plain literals would not allow. The quotes are part of the text the user sees.
const std::string track_help = "\"num_variables=N,clauses_to_variables_permille=P\"";
// Common start of the --max-memory help of solve and bench. It names no default, since the two
// differ: solve appends "none", bench a figure computed for this machine.
const std::string memory_help = "bytes the module may hold (suffix K, M or G): a request "
                                "that would pass it ends the call with the outcome "
                                "memory_limit; the child's address space is limited to match. "
                                "A formula whose report (one byte per variable) is larger is "
                                "refused before any call (exit status 3)";

// --cpu-timeout: whole seconds of CPU time (RLIMIT_CPU of the call's child).
void add_cpu_timeout_option(CLI::App& command, std::optional<std::uint64_t>& seconds,
                            const std::string& default_text) {
    // The lower bound is 1, so "no limit" is expressed by leaving the option out and not by 0.
    // default_text only fills the help sentence; it does not set `seconds`, so a caller that
    // passes another text must also supply that default itself.
    add_count_option(command, "--cpu-timeout", seconds, 1, cpu_timeout_max,
                     fmt::format("CPU-time limit of each call in whole seconds, user and system "
                                 "time of its process (default: {}); the kernel kills a call "
                                 "that uses them and the outcome is timeout",
                                 default_text))
        ->type_name("SECONDS");
}

// Like the other add_ functions, this binds each option to a field by reference and parses nothing
// yet. CLI11 writes through those references during app.parse, so `generate` must outlive the
// parse. The returned pointer belongs to `app`; run_command keeps it only to ask parsed()
// afterwards.
CLI::App* add_generate(CLI::App& app, GenerateOptions& generate) {
    CLI::App* gen = app.add_subcommand("generate", "Write the challenge of a seed and a track as "
                                                   "DIMACS CNF");
    // Seed and track are both required here because generate has no other source for a challenge.
    // In solve a DIMACS file can stand in for them, so there neither is marked required.
    add_seed_option(*gen, generate.seed, "64 hex digits, byte 0 first")->required();
    add_track_option(*gen, generate.track, track_help)->required();
    gen->add_option("--out", generate.out,
                    "write to FILE instead of standard output (- is standard output)")
        ->type_name("FILE");
    // The example spells out a full seed through zero_seed(), so it can be pasted as it stands: 10
    // variables at 1000 permille ask for one clause per variable.
    gen->footer("Example:\n  kel generate --seed " + zero_seed() +
                " \\\n      --track num_variables=10,clauses_to_variables_permille=1000 "
                "--out ten.cnf");
    return gen;
}

// The challenge comes either from --seed with --track or from --cnf. The relations between the
// options refuse wrong combinations during the parse; the case where no source is given at all is
// left to run_command, which checks it once the parse has ended.
CLI::App* add_solve(CLI::App& app, SolveOptions& solve) {
    CLI::App* sol = app.add_subcommand("solve", "Run the module on one challenge in a child "
                                                "process and check its answer");
    add_module_option(*sol, solve.module);
    // Not required, and allowed beside --cnf, where it overrides the seed comment of the file. The
    // pointer is kept for the relation with --track below.
    CLI::Option* seed_opt = add_seed_option(
        *sol, solve.seed,
        "64 hex digits, byte 0 first (with --cnf: overrides the file's 'c seed' comment; "
        "without either the seed is zero)");
    CLI::Option* track_opt =
        add_track_option(*sol, solve.track, "generate the challenge: " + track_help);
    CLI::Option* cnf_opt =
        sol->add_option("--cnf", solve.cnf,
                        "read the challenge from a DIMACS CNF file (- for standard input)")
            ->type_name("FILE");
    // excludes refuses --track together with --cnf, and needs refuses --track without --seed. The
    // need runs one way only: "--seed S --cnf F" is accepted, and "--seed S" alone passes here and
    // is stopped in run_command, which finds neither cnf nor track.
    track_opt->excludes(cnf_opt)->needs(seed_opt);
    // The upper end 2^63-1 is the largest std::int64_t, the type that carries the budget in
    // CallRequest::fuel.
    add_fuel_option(*sol, solve.fuel, "fuel budget stored in __fuel_remaining (1 to 2^63-1)");
    sol->add_option("--hyperparameters", solve.hyperparameters,
                    "JSON object handed to the module as its hyperparameters text")
        ->type_name("JSON");
    sol->add_flag("--json", solve.json,
                  "print one JSON object instead of the SAT-competition output");
    add_seconds_option(*sol, "--timeout", solve.timeout,
                       "wall-clock limit of the call in seconds (default: none); at expiry the "
                       "child's process group is killed and the outcome is timeout");
    add_bytes_option(*sol, "--max-memory", solve.max_memory, memory_help + " (default: none)");
    add_cpu_timeout_option(*sol, solve.cpu_timeout, "none");
    // The output fields are listed by hand, so a key added to or renamed in the JSON of solve has
    // to be changed here too. The full status table follows because the result of solve is told by
    // the exit status as well as by the text.
    sol->footer(
        "Output: 'c' comment lines (outcome, reports, fuel, signature, memory, time), then\n"
        "'s SATISFIABLE' with 'v ... 0' lines, or 's UNKNOWN'. With --json one object with\n"
        "seed, track or cnf, fuel_budget, reports, solved, assignment, fuel_used,\n"
        "fuel_remaining, signature, memory {total, current, peak}, outcome (solved, unknown,\n"
        "out_of_fuel, error, crashed, timeout, memory_limit), error, seconds.\n\n"
        "Examples:\n  kel solve --seed " +
        zero_seed() +
        " \\\n      --track num_variables=10,clauses_to_variables_permille=1000\n"
        "  kel solve --cnf ten.cnf --fuel 5000 --json --timeout 60 --max-memory 2G\n\n" +
        std::string(exit_statuses));
    return sol;
}

// Declared ahead because add_bench uses it and the definition stands further down, beside the
// commands that also print tables.
void add_format_option(CLI::App& command, TableFormat& format);

// run_command completes what is registered here: it refuses --resume without a file, fills in the
// default module and stores the command line. Several help texts quote figures of this machine, so
// default_jobs() and machine_memory() run at every start of kel, whichever command was given, as
// the whole command tree is built before the parse.
CLI::App* add_bench(CLI::App& app, BenchOptions& bench) {
    CLI::App* ben = app.add_subcommand("bench", "Run the module on many generated challenges");
    // The target is a list, and CLI11 would let one --module take several values in a row.
    // allow_extra_args(false) limits each --module to one, so "--module a.so b.so" does not add
    // b.so as a second module; the option must be repeated. default_str only prints the path in
    // the help: the list stays empty when the option is absent, and run_command then adds the
    // default.
    ben->add_option("--module", bench.modules,
                    "the solver module; give it again for each further module: they run one "
                    "after another on the same nonces, and the summary has one column per "
                    "module")
        ->default_str(default_module_path())
        ->type_name("FILE")
        ->allow_extra_args(false);
    add_track_option(*ben, bench.track, track_help)->required();
    add_count_option(*ben, "--nonces", bench.nonces, 1, 1'000'000'000'000,
                     "number of challenges (1 to 10^12)")
        ->required();
    // The full 64-bit range is accepted, since a nonce is an unsigned 64-bit number. default_str
    // is help text only; the value used without the option is the one BenchOptions starts with.
    add_count_option(*ben, "--first", bench.first, 0, UINT64_MAX, "first nonce")->default_str("0");
    // A callback instead of a bound field, because the text must be turned into seed bytes first.
    // It runs only when --seed is given, so the zeros shown as the default describe the initial
    // value of bench.seed and do not assign it.
    ben->add_option_function<std::string>(
           "--seed",
           [&bench](const std::string& text) {
               bench.seed = option_value(parse_seed_argument("--seed", text));
           },
           "base seed, 64 hex digits")
        ->default_str(zero_seed())
        ->type_name("HEX");
    // default_jobs() is called here just to print the number for this machine. The accepted range
    // ends at 4096, the same limit as in verify --jobs.
    add_count_option(*ben, "--jobs", bench.jobs, 1, 4096,
                     fmt::format("child processes at once (default: $SLURM_CPUS_PER_TASK when "
                                 "set, otherwise the CPUs this process may use: {} here); "
                                 "clamped with a warning to what the open-file limit allows",
                                 default_jobs()));
    add_fuel_option(*ben, bench.fuel, "fuel budget of each call (1 to 2^63-1)");
    // Three states matter later: no value, "-" for standard output, and a file name. --resume is
    // possible only with the last one, and run_command tells them apart.
    ben->add_option("--out", bench.out,
                    "write the run's metadata record (kel, machine, command line, settings, "
                    "modules) and then one JSON object per nonce, in nonce order, to "
                    "FILE.partial in the same folder, renamed to FILE once every challenge has "
                    "run (FILE is never touched before); the partial file is locked while a run "
                    "writes it. A FILE named .gz, .xz or .zst (.bz2, .lzma) is written "
                    "compressed as the run ends, its partial file plain. With "
                    "several modules FILE holds the records of each in turn, in the order "
                    "given, each naming its module_file and module_sha256. With --out - the "
                    "records go to standard output as they come and the summary table to "
                    "standard error")
        ->type_name("FILE");
    // The flag's name is a shared constant, so bench and summarize offer it under the same
    // spelling.
    ben->add_flag(incomparable_fuel_option, bench.incomparable_fuel,
                  "with several modules: print the fuel lines even for modules whose provenance "
                  "notes say their fuel is counted differently (other compiler, flags or fuel "
                  "measure), each such cell marked '*'; by default one line says why not");
    // The dependency on --out is not declared here. run_command checks it, because the value
    // matters as well as the presence: "--out -" is present but leaves no partial file to
    // continue.
    ben->add_flag("--resume", bench.resume,
                  "with --out: keep the complete records of FILE.partial left by a stopped run "
                  "and run only the rest; the final FILE is the one an uninterrupted run writes. "
                  "Refused (exit status 3) when the partial file's metadata record names other "
                  "settings (hyperparameters, limits, budget, nonces, modules, kel) or it has "
                  "none");
    add_shard_option(*ben, bench.shard);
    ben->add_option("--hyperparameters", bench.hyperparameters, "JSON object handed to every call")
        ->type_name("JSON");
    add_seconds_option(*ben, "--timeout", bench.timeout,
                       fmt::format("wall-clock limit of each call in seconds (default: {}); at "
                                   "expiry the child's process group is killed and the outcome "
                                   "is timeout",
                                   default_bench_timeout));
    // Division binds tighter than the shift, so the figure is (memory / jobs) in bytes, then cut
    // to whole MiB. With 16 GiB and 8 jobs: 2 GiB per job, shown as 2048. It uses default_jobs(),
    // not the value of --jobs, which is unknown until the parse, hence "with the default jobs" in
    // the text. The division needs default_jobs() to be at least 1.
    add_bytes_option(*ben, "--max-memory", bench.max_memory,
                     memory_help + fmt::format(" (default: the machine's memory, or its "
                                               "cgroup's limit when lower, divided by --jobs: "
                                               "{} MiB per job here with the default jobs)",
                                               machine_memory() / default_jobs() >> 20));
    add_cpu_timeout_option(*ben, bench.cpu_timeout, "none");
    // The transformer turns the word into its ExecutorKind while parsing, and a word that is not
    // in the map becomes a command-line error. The keys come from executor_kind_name, so the
    // accepted spelling follows that function, but the help text writes the three names out and
    // must be kept equal by hand. A new kind needs an entry in the map to be selectable.
    ben->add_option("--workers", bench.workers,
                    "fork-server (default): a worker per job loads the module once and forks "
                    "each call's child from itself; per-call: each call's child is forked from "
                    "kel and loads the module itself (both: a process per call); in-process: "
                    "the worker makes the calls itself and puts the module's memory back after "
                    "each, a call that does not return (fuel stop, crash, limit) is run again "
                    "in a child (faster, but a module that writes outside its own memory can "
                    "change later calls). All three write the same records")
        ->transform(CLI::CheckedTransformer(std::map<std::string, ExecutorKind>{
            {executor_kind_name(ExecutorKind::fork_server), ExecutorKind::fork_server},
            {executor_kind_name(ExecutorKind::per_call), ExecutorKind::per_call},
            {executor_kind_name(ExecutorKind::in_process), ExecutorKind::in_process}}))
        ->type_name("MODE");
    add_format_option(*ben, bench.format);
    // An example of the seed rule: with the all-zero base seed, nonce 1 gives byte 24 the value
    // 01, which is the 49th and 50th hex digit, as byte 0 is written first. Nonce 256 leaves byte
    // 24 at 00 and sets byte 25 to 01, since the integer is little-endian.
    ben->footer(
        "The seed of nonce n is the base seed with its last 8 bytes (bytes 24 to 31) XORed\n"
        "with n as a 64-bit little-endian integer; nonce 0 gets the base seed itself.\n"
        "A progress bar is drawn on standard error when it is a terminal; the summary goes to\n"
        "standard output. Exit status 0 once every challenge has run and none ended in error,\n"
        "crash, timeout or memory limit; 8 when some did (the summary counts them). SIGINT or\n"
        "SIGTERM kills the children, leaves FILE.partial ending on a complete record and exits\n"
        "with 128 + the signal; --resume then continues it.\n"
        "--format json|csv|markdown prints the summary as kel summarize --format prints it for\n"
        "the run's records: one row per module.\n\n"
        "Examples:\n  kel bench --track num_variables=100,clauses_to_variables_permille=4000 "
        "\\\n      --nonces 1000 --jobs 8 --out run.jsonl --shard 0/4\n"
        "  kel bench --module libfilter_sat.so --module libmine.so \\\n"
        "      --track num_variables=20,clauses_to_variables_permille=2000 --nonces 200");
    return ben;
}

// --format text|json|csv|markdown, read into `format`.
void add_format_option(CLI::App& command, TableFormat& format) {
    // Shared by bench, summarize and compare, so the three accept the same names. The lambda holds
    // `format` by reference, which must therefore live until the parse is over; without --format
    // it keeps the value it already had.
    command
        .add_option_function<std::string>(
            "--format",
            [&format](const std::string& name) {
                // An unknown name gives an empty optional. The ValidationError thrown for it is a
                // CLI::ParseError, so it leaves app.parse and ends in usage_error like CLI11's own
                // complaints. `format` is assigned only after this test, so a bad name never
                // changes it.
                std::optional<TableFormat> f = parse_table_format(name);
                if (!f)
                    throw CLI::ValidationError("--format", fmt::format("'{}': expected one of {}",
                                                                       name, table_format_names()));
                format = *f;
            },
            fmt::format("{} (default text)", table_format_names()))
        ->type_name("FORMAT");
}

// Fills two structures: `summarize` says which records to read and what a complete run would hold,
// `layout` how the table is arranged. run_command asks layout.classic() to choose between the two
// functions that can print it, and only the other one receives `layout`.
CLI::App* add_summarize(CLI::App& app, SummarizeOptions& summarize, SummaryLayout& layout) {
    CLI::App* sum = app.add_subcommand("summarize", "Merge JSONL outputs of kel bench into one "
                                                    "summary table, one column per module");
    // The name has no dashes, so this is a positional list. ExistingPath accepts files and folders
    // alike and is tested during the parse, so a mistyped path is reported as a bad argument
    // before a command starts.
    sum->add_option(
           "files", summarize.paths,
           "FILE.jsonl written by kel bench --out (plain or compressed), or a folder of them "
           "(its *.jsonl files, and *.jsonl.gz, .xz, .zst, .bz2, .lzma)")
        ->required()
        ->check(CLI::ExistingPath);
    add_count_option(*sum, "--first", summarize.plan.first, 0, UINT64_MAX,
                     "the run's first nonce (default: the smallest found)");
    add_count_option(*sum, "--nonces", summarize.plan.nonces, 0, UINT64_MAX,
                     "the run's number of nonces (default: up to the largest found)");
    // shards_max also bounds verify --shards, so a split that one command accepts is accepted by
    // the other.
    add_count_option(*sum, "--shards", summarize.plan.shards, 1, shards_max,
                     "the number of shards the run was split into: report those found and "
                     "missing");
    sum->add_flag(incomparable_fuel_option, summarize.incomparable_fuel,
                  "with several modules: print the fuel lines even for modules whose records' "
                  "module_provenance says their fuel is counted differently, each such cell "
                  "marked '*'; by default one line says why not");
    sum->add_flag("--complete", summarize.complete,
                  "exit with status 3 when anything is missing (by default it is reported "
                  "and the status is 0)");
    add_format_option(*sum, layout.format);
    // As with --workers, the word is mapped to its enum value during the parse and an unknown word
    // is an error. Here the keys are plain literals, repeated in type_name, so a new SummaryBy
    // value needs both.
    sum->add_option("--by", layout.by,
                    "one row (text: one column) per module of the files merged (default), per "
                    "track of the files merged (a sweep), or per file (runs that share nonces "
                    "or differ in budget)")
        ->transform(CLI::CheckedTransformer(std::map<std::string, SummaryBy>{
            {"module", SummaryBy::module}, {"track", SummaryBy::track}, {"run", SummaryBy::run}}))
        ->type_name("module|track|run");
    // An example of telling the shard by the nonce: with first nonce 10 and 4 shards, nonce 17 is
    // at position 7, and 7 modulo 4 is 3, so it belongs to shard 3/4. The position counts from
    // --first, so another first nonce moves the same nonce to a different shard.
    sum->footer(
        "Missing nonces (count and first ranges), last lines cut short and missing shards are\n"
        "listed in the table and on standard error. A shard is told by the records' \"shard\"\n"
        "member (\"K/N\") when they have one, otherwise by the nonce: shard K of N holds the\n"
        "nonces whose position (nonce - first) modulo N is K.\n"
        "Records are grouped by their module_file and module_sha256: records of several modules\n"
        "give one column per module, each checked for what is missing on its own.\n\n"
        "--format json|csv|markdown gives one row per module, track or file (--by); --by track\n"
        "or run in text gives one column each. --first, --nonces, --shards and --complete go\n"
        "with the text table by module.\n\n"
        "Examples:\n  kel summarize shard-0.jsonl shard-1.jsonl shard-2.jsonl "
        "shard-3.jsonl\n  kel summarize results/ --shards 4 --nonces 1000 --complete\n"
        "  kel summarize --by track --format csv sweep.jsonl\n"
        "  kel summarize --by run first.jsonl rerun.jsonl");
    return sum;
}

// The order of the paths matters: the first run of a track is the one the others are measured
// against, so swapping two files swaps "only A" and "only B" and inverts the fuel ratio.
CLI::App* add_compare(CLI::App& app, CompareOptions& compare) {
    CLI::App* cmp = app.add_subcommand(
        "compare", "Compare runs challenge by challenge: each against the first run of its "
                   "track");
    cmp->add_option("runs", compare.paths,
                    "JSONL of kel bench --out (plain or compressed), or a folder of them (its "
                    "*.jsonl files, plain or compressed): one run each; a file of several "
                    "modules gives one run per module")
        ->required()
        ->check(CLI::ExistingPath);
    add_format_option(*cmp, compare.format);
    // capture_default_str copies the current value of compare.show into the help at this moment.
    // The default shown thus follows the structure, provided the field is not changed between here
    // and the parse.
    cmp->add_option("--show", compare.show, "regressions listed per comparison (text, markdown)")
        ->type_name("N")
        ->capture_default_str();
    // A worked p-value: with 5 nonces solved only by A and 1 only by B, the exact two-sided test
    // gives 2 * (1 + 6) / 2^6 = 14/64, about 0.22. Nonces that both or neither solved do not enter
    // it.
    cmp->footer(
        "For each run B against the first run A, on the nonces both hold: how many both solved,\n"
        "only A, only B, neither; the two-sided exact McNemar p-value of only A against only B;\n"
        "the fuel of B over A (median and geometric mean) on the challenges both solved; the\n"
        "nonces A solved and B did not (regressions); and whether their fuel is comparable.\n"
        "The runs must be of the same track and base seed; their budgets may differ.\n\n"
        "Examples:\n  kel compare first.jsonl rerun.jsonl\n"
        "  kel compare --format markdown two-modules.jsonl");
    return cmp;
}

// Takes the same kind of inputs as compare but writes a page to a file instead of printing a
// table, so it has no --format.
CLI::App* add_report(CLI::App& app, ReportOptions& report) {
    CLI::App* rep = app.add_subcommand(
        "report", "Write one self-contained HTML page of runs: tables, comparisons, charts");
    rep->add_option("runs", report.paths,
                    "JSONL of kel bench --out (plain or compressed), or a folder of them (its "
                    "*.jsonl files, plain or compressed): one run each")
        ->required()
        ->check(CLI::ExistingPath);
    // Required, so there is no fallback to standard output as generate has. CLI11 reads the comma
    // as two names of one option, -o and --out.
    rep->add_option("-o,--out", report.out, "the page to write")->required()->type_name("FILE");
    rep->add_option("--title", report.title, "the page's title")->type_name("TEXT");
    rep->add_flag("--verify", report.verify,
                  "check every record as kel verify does (no replay) and show the verdict");
    rep->footer("The page needs nothing else to open: its chart library and data are inside it.\n\n"
                "Example:\n  kel report first.jsonl rerun.jsonl -o report.html");
    return rep;
}

// The two results are plain variables of run_command instead of an options structure. `json`
// chooses which of two functions is called there, and both receive only the module path.
CLI::App* add_module_help(CLI::App& app, std::string& module, bool& json) {
    CLI::App* mh = app.add_subcommand("module-help", "Call the module's help entry");
    add_module_option(*mh, module);
    mh->add_flag("--json", json,
                 "print one JSON object: module, module_sha256, salt, salt_agrees, "
                 "start_signature, provenance (the module's note as an object, or null with "
                 "provenance_problem), help");
    mh->footer("Example:\n  kel module-help --module build/libfilter_sat_unmetered.so --json");
    return mh;
}

// Two levels of checking share this command. Without --replay no module is called and records are
// checked against rebuilt challenges; options that only shape replayed calls are tied to --replay,
// so giving one without it is a command-line error instead of being ignored.
CLI::App* add_verify(CLI::App& app, VerifyOptions& verify) {
    CLI::App* ver = app.add_subcommand("verify", "Check published runs: every claimed assignment "
                                                 "against its regenerated challenge, and with "
                                                 "--replay every call made again");
    ver->add_option("files", verify.files,
                    "JSONL of kel bench --out, output of kel solve --json, or a solver's output "
                    "in the SAT competition's format; compressed, or a folder of *.jsonl files "
                    "(plain or compressed)")
        ->required()
        ->check(CLI::ExistingPath);
    // The pointer is kept because the options below name it in needs(), so this flag has to be
    // registered before them.
    CLI::Option* replay_opt =
        ver->add_flag("--replay", verify.replay,
                      "make every recorded call again and compare outcome, reports, "
                      "assignment, fuel, signature and memory");
    // One value per --module, as in bench. needs(replay_opt) concerns only a --module that was
    // typed: run_command puts the default path into the empty list even when there is no --replay.
    ver->add_option("--module", verify.modules,
                    "a replaying module; give it again for each further one: each record is "
                    "replayed by the module of its module_sha256")
        ->default_str(default_module_path())
        ->type_name("FILE")
        ->allow_extra_args(false)
        ->needs(replay_opt);
    ver->add_flag("--require-replay", verify.require_replay,
                  "a record that none of the modules can replay (another module, or none "
                  "named) is an error (exit status 1), not only counted as not comparable")
        ->needs(replay_opt);
    ver->add_option("--hyperparameters", verify.hyperparameters,
                    "JSON object handed to every replayed call whose record does not name "
                    "its own (records of an older kel)")
        ->type_name("JSON")
        ->needs(replay_opt);
    // The help quotes default_bench_timeout, the constant bench's own help uses, so the two texts
    // cannot drift apart.
    add_seconds_option(*ver, "--timeout", verify.timeout,
                       fmt::format("wall-clock limit of a replayed call whose record carries "
                                   "none (default: {} s, bench's); a record's own limits are "
                                   "always used",
                                   default_bench_timeout))
        ->needs(replay_opt);
    // This limit is for the child that makes a replayed call, hence the tie to --replay. The
    // memory kel itself uses for challenges is governed by --verify-memory.
    add_bytes_option(*ver, "--max-memory", verify.max_memory,
                     "memory limit of a replayed call whose record carries none (default: "
                     "bench's, the memory of this machine or control group divided by --jobs); "
                     "a record's own limit is always used")
        ->needs(replay_opt);
    // Not tied to --replay, because challenges are rebuilt in a plain verification too. It can
    // lower the number of records checked at once below --jobs, so a larger --jobs does not always
    // mean more work in parallel.
    add_bytes_option(*ver, "--verify-memory", verify.verify_memory,
                     "the most memory kel verify holds for the challenges it rebuilds at once "
                     "(default: half the memory of this machine or control group); a record "
                     "whose challenge and assignment would take more is unreadable, too large "
                     "to verify, and fewer records are checked at once than --jobs allows "
                     "when theirs do not fit together");
    ver->add_option("--jobs", verify.jobs,
                    "threads, or with --replay child calls at once (default: one per core)")
        ->type_name("N")
        ->check(CLI::Range(1u, 4096u));
    // vcnf and vseed are kept because --track refers to both, which is why it is registered after
    // them.
    CLI::Option* vcnf = ver->add_option("--cnf", verify.cnf,
                                        "the DIMACS file of competition-format files and of "
                                        "records made with kel solve --cnf")
                            ->type_name("FILE");
    CLI::Option* vseed = ver->add_option("--seed", verify.seed,
                                         "competition-format files: the seed of their challenge "
                                         "(with --cnf: overrides its 'c seed' comment)")
                             ->type_name("HEX");
    // The same rule as in solve: --track cannot go with --cnf and cannot go without --seed, while
    // --seed may go with either of them.
    ver->add_option("--track", verify.track,
                    "competition-format files: generate their challenge from --seed and this "
                    "track")
        ->type_name("TRACK")
        ->excludes(vcnf)
        ->needs(vseed);
    ver->add_option("--show", verify.show, "problems listed on standard error")
        ->type_name("N")
        ->capture_default_str();
    ver->add_flag("--json", verify.json,
                  "print the verdict as one JSON object (counts, incomplete runs, every problem)");
    // These three describe what a whole run should hold. Without them, nonces absent from the
    // start or the end of a run cannot be noticed, since the range is then taken from the records
    // found.
    add_count_option(*ver, "--first", verify.first, 0, UINT64_MAX,
                     "bench records: the run's first nonce (default: the smallest found)");
    add_count_option(*ver, "--nonces", verify.nonces, 0, UINT64_MAX,
                     "bench records: the run's number of nonces; a missing one is an error");
    add_count_option(*ver, "--shards", verify.shards, 1, shards_max,
                     "bench records: the number of shards the run was split into");
    ver->footer(
        "Each record's challenge is rebuilt from its seed and track (or its cnf file). A record\n"
        "is verified when its assignment, if any, satisfies the challenge, it agrees with\n"
        "itself (outcome, seed of its nonce, fuel used = budget - remaining) and, with\n"
        "--replay, the call made again gives the same record. Each record is replayed by the\n"
        "--module of its module_sha256; a record of another module (or of none named) is not\n"
        "comparable, not a mismatch (an error with --require-replay), and a replay that makes\n"
        "no call at all is an error. A file that begins with the run's metadata record has each\n"
        "record checked against it, and a metadata naming another kel or module is said on\n"
        "standard error. A record whose\n"
        "challenge is a DIMACS file is checked against --cnf: no path in a record is opened.\n"
        "A second record of one run and nonce is a duplicate; with --first, --nonces or\n"
        "--shards every run must hold all of its nonces, as kel summarize counts them.\n"
        "Memory: the challenges held at once stay under --verify-memory (a record whose own\n"
        "would pass it is unreadable, too large to verify), and every replayed call has a\n"
        "memory limit: the record's, else --max-memory, else bench's default.\n"
        "Exit status 1 on any wrong assignment, inconsistent record, duplicate, mismatch,\n"
        "incomplete run, replay of nothing or (--require-replay) record not replayed; 3 when a\n"
        "record cannot be read; else 0.\n\n"
        "Examples:\n  kel verify run.jsonl\n  kel verify --replay shard-0.jsonl shard-1.jsonl\n"
        "  kel verify --replay --module a.so --module b.so --require-replay two.jsonl.zst\n"
        "  kel verify --cnf ten.cnf solver-output.txt");
    return ver;
}

// --version: "kel X.Y.Z (commit)", then the default module's sha256 and the salt of this build.
void add_version_flag(CLI::App& app) {
    // The text is given as a function, which CLI11 calls only when --version is on the command
    // line. The module file is therefore not read to identify it in ordinary runs.
    app.set_version_flag(
        "--version",
        [] {
            // A failure is returned as the text itself, in the "kel: MESSAGE" form. The lambda
            // declares no return type, so both returns must yield the same type, here std::string
            // from fmt::format and from `text`.
            Result<ModuleIdentity> module = identify_module(default_module_path());
            if (!module) return fmt::format("kel: {}", module.error().message);
            std::string text =
                fmt::format("kel {} ({})\n", KEL_VERSION, KEL_COMMIT) + version_text(*module);
            // Removes exactly one character and relies on version_text ending with a line feed; if
            // that ever changes, this would cut a real character. The string is never empty here,
            // as it starts with the "kel" line.
            text.pop_back(); // CLI11 ends the text with its own line feed
            return text;
        },
        "Print kel's version and commit, the default module's sha256 and the salt of this "
        "build, and exit");
}

// A command-line error as one line, "kel: MESSAGE (see kel [COMMAND] --help)", like every
// other error of kel (CLI11 would print the message and a second line of its own).
int usage_error(const CLI::App& app, const CLI::ParseError& e) {
    // Works on a copy, because the text must be changed to fit on one line.
    std::string message = e.what();
    for (char& c : message)
        if (c == '\n') c = ' ';
    // Has to come after the replacement, which turns a final line feed into a trailing space: "bad
    // value\n" becomes "bad value " and then "bad value". The empty() test comes first because
    // back() on an empty string is undefined.
    while (!message.empty() && message.back() == ' ')
        message.pop_back();
    std::string command = "kel";
    // Names the command whose help is relevant. If bench lacks --track the hint reads "see kel
    // bench --help"; if the error came before a command was recognised, `command` stays "kel" and
    // the hint points to the general help.
    for (const CLI::App* sub : app.get_subcommands())
        if (sub->parsed()) command += " " + sub->get_name();
    // The message is passed as an argument and not as the format string, so braces in it, as in a
    // mistyped JSON value, are printed as they are.
    complain("{} (see {} --help)", message, command);
    return exit_usage;
}

// Builds the whole command tree, parses, applies the checks that CLI11's relations do not cover,
// then hands over to one command and returns its status. Nothing is run before the parse and those
// checks have succeeded.
int run_command(int argc, char** argv) {
    CLI::App app{"kel - runs a satisfiability solver module (default: libfilter_sat.so beside "
                 "this executable) on generated or DIMACS challenges, one call per child "
                 "process."};
    // Demands exactly one command. A bare "kel" therefore fails in the parse, and the dispatch
    // below can rely on one of the parsed() tests being true.
    app.require_subcommand(1);
    app.footer(exit_statuses);
    add_version_flag(app);

    // The option structures are locals of this function because the parser writes into them by
    // reference and the commands read them afterwards. Moving one into a narrower scope would
    // leave CLI11 with a dangling reference during the parse.
    GenerateOptions generate;
    CLI::App* gen = add_generate(app, generate);
    SolveOptions solve;
    CLI::App* sol = add_solve(app, solve);
    BenchOptions bench;
    CLI::App* ben = add_bench(app, bench);

    SummarizeOptions summarize;
    SummaryLayout layout;
    CLI::App* sum = add_summarize(app, summarize, layout);
    std::string help_module;
    bool help_json = false;
    CLI::App* mh = add_module_help(app, help_module, help_json);
    VerifyOptions verify;
    CLI::App* ver = add_verify(app, verify);
    CompareOptions compare;
    CLI::App* cmp = add_compare(app, compare);
    ReportOptions report;
    CLI::App* rep = add_report(app, report);

    // The checks after the parse stay inside the try block so that what they throw takes the same
    // road to usage_error as CLI11's own errors.
    try {
        app.parse(argc, argv);
        // Covers the case the option relations let through, no source for the challenge. --seed
        // need not be tested, because --track cannot be given without it.
        if (sol->parsed() && !solve.cnf && !solve.track)
            throw CLI::RequiredError("solve needs --seed and --track, or --cnf");
        if (ben->parsed() && bench.resume && !bench.out)
            throw CLI::RequiredError("bench --resume needs --out");
        // Resuming reads back a partial file, and records sent to standard output leave none.
        if (ben->parsed() && bench.resume && bench.out == "-")
            throw CLI::ValidationError("--resume needs a file: --out - is standard output");
        // Supplies the real default for the list; default_str in add_bench only displayed it. A
        // module named by the user leaves the list non-empty and so replaces the default instead
        // of joining it.
        if (ben->parsed() && bench.modules.empty()) bench.modules.push_back(default_module_path());
        // Copies the arguments, program name included, for the metadata record that bench --out
        // writes. It is done for every command, but only run_bench is given this structure.
        bench.command_line.assign(argv, argv + argc);
        if (ver->parsed() && verify.modules.empty())
            verify.modules.push_back(default_module_path());
    } catch (const CLI::CallForHelp& e) {
        // The help and version requests are exceptions derived from ParseError, so their handlers
        // must stand before the general one. Otherwise --help would be reported as a usage error.
        // app.exit prints the requested text and returns CLI11's success status.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return usage_error(app, e);
    }

    // require_subcommand(1) lets only one command be parsed, so the order of these tests does not
    // matter.
    if (gen->parsed()) return run_generate(generate);
    if (sol->parsed()) return run_solve(solve);
    if (ben->parsed()) return run_bench(bench);
    // Both functions get the same inputs; classic() is asked only now because `layout` has its
    // final values only after the parse.
    if (sum->parsed())
        return layout.classic() ? run_summarize(summarize) : run_summary_table(summarize, layout);
    if (mh->parsed())
        return help_json ? run_module_help_json(help_module) : run_module_help(help_module);
    if (ver->parsed()) return run_verify(verify);
    if (cmp->parsed()) return run_compare(compare);
    if (rep->parsed()) return run_report(report);
    // Needed so that each path returns a value. A subcommand that is registered above but
    // forgotten in this list would end here, with the usage status and no message.
    return exit_usage;
}

} // namespace

// Turns exceptions that leave a command into the documented statuses with one printed line. Just
// three types are caught, so a command has to deal with other exceptions itself; one that escapes
// main ends the process through std::terminate, without one of these statuses.
int main(int argc, char** argv) {
    try {
        return run_command(argc, argv);
    } catch (const OutputFailure& e) {
        // A failed write counts as a failure of kel and not of the input, so it gets the status
        // listed for "writing output".
        complain("{}", e.what());
        return exit_host_failure;
    } catch (const std::bad_alloc&) {
        // Running out of memory is put down to the size of the input, so it shares the status of
        // unreadable input files.
        complain("out of memory: the input is too large to hold (an allocation failed)");
        return exit_input;
    } catch (const std::length_error& e) {
        // Standard containers throw length_error when asked for more than max_size(), before they
        // try to allocate. To the user this is the same condition as bad_alloc, so it gets the
        // same status.
        complain("out of memory: the input is too large to hold ({})", e.what());
        return exit_input;
    }
}
