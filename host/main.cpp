// kel: runs a satisfiability solver module on generated or DIMACS challenges.
#include <charconv>
#include <cstdint>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "host/commands.h"
#include "host/module_identity.h"
#include "host/module_loader.h"
#include "host/verify.h"

namespace {

using namespace kel::host;

// Shown at the foot of both kel --help and kel solve --help. Scripts depend on these numbers, so
// the table has to change together with the statuses that the commands return.
const char* const exit_statuses = R"(Exit statuses:
  10  solve: the challenge was solved (the assignment was checked against the formula)
   0  solve: not solved (unknown or out of fuel); other commands: success
   1  the module returned an error, or reported an assignment that does not satisfy
   2  bad arguments (including a malformed --seed, --track or --shard)
   3  an input file cannot be read or is malformed; the generator rejected the track
   4  the module cannot be loaded or does not export every name it must
   5  the module crashed the child process that ran it
   6  the host itself failed (fork, pipe, writing output))";

// Gives the digits as text, the form in which --seed arrives; it serves as the bench default and
// in the help examples.
std::string zero_seed() {
    return std::string(64, '0');
}

} // namespace

// Declares each subcommand with its options, parses once, then hands the filled options to one
// run_ function, whose result is the exit status. CLI11 writes through references to the option
// variables, so these are locals of main that live past app.parse. Adding an option means a field
// in the options struct, an add_option line here and its use in the command.
int main(int argc, char** argv) {
    CLI::App app{"kel - runs a satisfiability solver module (default: libfilter_sat.so beside "
                 "this executable) on generated or DIMACS challenges, one call per child "
                 "process."};
    // Exactly one subcommand must be given; the dispatch at the end relies on this.
    app.require_subcommand(1);
    app.footer(exit_statuses);
    // The version callback holds a reference to this string, so it must stay alive until parsing
    // is over.
    const std::string module_default = default_module_path();
    const std::string fuel_text = fmt::format("{}", default_fuel);
    app.set_version_flag(
        "--version",
        [&module_default] {
            // Runs only when --version is given, so other commands do not pay for identifying the
            // module here. A runtime_error becomes the printed text, since the callback has to
            // return a string in either case.
            try {
                std::string text = version_text(identify_module(module_default));
                text.pop_back(); // CLI11 ends the text with its own line feed
                return text;
            } catch (const std::runtime_error& e) {
                return fmt::format("kel: cannot run the module: {}", e.what());
            }
        },
        "Print the default module's sha256 and the salt of this build, and exit");

    // generate
    GenerateOptions generate;
    CLI::App* gen = app.add_subcommand("generate", "Write the challenge of a seed and a track as "
                                                   "DIMACS CNF");
    // Bound as text: neither the digits nor the length is checked during parsing, so a malformed
    // seed is left to the command to refuse. The same goes for --track.
    gen->add_option("--seed", generate.seed, "64 hex digits, byte 0 first")->required();
    gen->add_option("--track", generate.track,
                    "\"num_variables=N,clauses_to_variables_permille=P\"")
        ->required();
    gen->add_option("--out", generate.out, "write to FILE instead of standard output");
    gen->footer("Example:\n  kel generate --seed " + zero_seed() +
                " \\\n      --track num_variables=10,clauses_to_variables_permille=1000 "
                "--out ten.cnf");

    // solve
    SolveOptions solve;
    // Set before the option is declared, because capture_default_str records the value the
    // variable has at that moment for the help text.
    solve.module = module_default;
    CLI::App* sol = app.add_subcommand("solve", "Run the module on one challenge in a child "
                                                "process and check its answer");
    sol->add_option("--module", solve.module, "the solver module")->capture_default_str();
    // The option pointers are kept because the rules between --seed, --track and --cnf are stated
    // once all three exist.
    CLI::Option* seed_opt = sol->add_option(
        "--seed", solve.seed,
        "64 hex digits, byte 0 first (with --cnf: overrides the file's 'c seed' comment; "
        "without either the seed is zero)");
    CLI::Option* track_opt = sol->add_option(
        "--track", solve.track,
        "generate the challenge: \"num_variables=N,clauses_to_variables_permille=P\"");
    CLI::Option* cnf_opt =
        sol->add_option("--cnf", solve.cnf, "read the challenge from a DIMACS CNF file");
    // A challenge is either generated or read from a file, so --track and --cnf refuse each other.
    // --track also demands --seed, while --seed may go with --cnf, where it overrides the file's
    // own seed. That one of the two is present at all is checked after parsing.
    track_opt->excludes(cnf_opt)->needs(seed_opt);
    // default_str changes only what the help shows; the value used without --fuel is the one
    // SolveOptions starts with, so that must agree with default_fuel. A budget of zero is refused
    // by the check.
    sol->add_option("--fuel", solve.fuel, "fuel budget stored in __fuel_remaining")
        ->default_str(fuel_text)
        ->check(CLI::PositiveNumber);
    sol->add_option("--hyperparameters", solve.hyperparameters,
                    "JSON object handed to the module as its hyperparameters text");
    sol->add_flag("--json", solve.json,
                  "print one JSON object instead of the SAT-competition "
                  "output");
    sol->footer(
        "Output: 'c' comment lines (outcome, reports, fuel, signature, memory, time), then\n"
        "'s SATISFIABLE' with 'v ... 0' lines, or 's UNKNOWN'. With --json one object with\n"
        "seed, track or cnf, fuel_budget, reports, solved, assignment, fuel_used,\n"
        "fuel_remaining, signature, memory {total, current, peak}, outcome (solved, unknown,\n"
        "out_of_fuel, error, crashed), error, seconds.\n\n"
        "Examples:\n  kel solve --seed " +
        zero_seed() +
        " \\\n      --track num_variables=10,clauses_to_variables_permille=1000\n"
        "  kel solve --cnf ten.cnf --fuel 5000 --json\n\n" +
        std::string(exit_statuses));

    // bench
    BenchOptions bench;
    // These two are filled in at run time, and ahead of the options below, whose help captures
    // them as defaults.
    bench.module = module_default;
    bench.seed = zero_seed();
    CLI::App* ben = app.add_subcommand("bench", "Run the module on many generated challenges");
    ben->add_option("--module", bench.module, "the solver module")->capture_default_str();
    ben->add_option("--track", bench.track, "\"num_variables=N,clauses_to_variables_permille=P\"")
        ->required();
    ben->add_option("--nonces", bench.nonces, "number of challenges")->required();
    ben->add_option("--first", bench.first, "first nonce")->capture_default_str();
    ben->add_option("--seed", bench.seed, "base seed, 64 hex digits")->capture_default_str();
    // The range is checked while parsing, so 0 or 4097 ends as a usage error before any child is
    // started.
    ben->add_option("--jobs", bench.jobs, "child processes at once")
        ->capture_default_str()
        ->check(CLI::Range(1u, 4096u));
    ben->add_option("--fuel", bench.fuel, "fuel budget of each call")
        ->default_str(fuel_text)
        ->check(CLI::PositiveNumber);
    ben->add_option("--out", bench.out,
                    "write one JSON object per nonce, in nonce order "
                    "(FILE.jsonl)");
    // With --first 10 and --shard 1/4 the positions 1, 5 and 9 are run, which are nonces 11, 15
    // and 19. The shards 0/4 to 3/4 together cover each nonce once. The text is not checked at
    // this point.
    ben->add_option("--shard", bench.shard,
                    "K/N: run only the nonces whose position "
                    "(nonce - first) modulo N is K");
    ben->add_option("--hyperparameters", bench.hyperparameters, "JSON object handed to every call");
    ben->footer(
        "The seed of nonce n is the base seed with its last 8 bytes (bytes 24 to 31) XORed\n"
        "with n as a 64-bit little-endian integer; nonce 0 gets the base seed itself.\n"
        "A progress bar is drawn on standard error when it is a terminal; the summary goes to\n"
        "standard output. Exit status 0 once every challenge has run, whatever its outcome.\n\n"
        "Example:\n  kel bench --track num_variables=100,clauses_to_variables_permille=4000 "
        "\\\n      --nonces 1000 --jobs 8 --out run.jsonl --shard 0/4");

    // summarize
    SummarizeOptions summarize;
    // A count or nonce: digits only and within 64 bits, so "-1" is not read as 2^64 - 1 nor
    // 2^64 as 2^64 - 1.
    const CLI::Validator digits_only(
        [](std::string& text) -> std::string {
            std::uint64_t value = 0;
            // from_chars stops at the first character that is not a digit and reports out_of_range
            // for a value beyond 64 bits, such as 18446744073709551616. Neither the error code nor
            // the end position is enough alone, so both are tested below.
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            bool digits =
                !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
            // Accepts only when all the characters are digits, the value fits and the whole text
            // was consumed; "12x" fails the digit test and an empty argument fails as well.
            if (digits && ec == std::errc{} && end == text.data() + text.size()) return "";
            // CLI11 takes non-empty text returned by a validator as the reason for refusing the
            // value and shows it to the user.
            return fmt::format("expected an integer from 0 to {}, got '{}'", UINT64_MAX, text);
        },
        "UINT");
    CLI::App* sum = app.add_subcommand("summarize", "Merge JSONL outputs of kel bench into one "
                                                    "summary table");
    // ExistingPath admits folders as well as files, unlike the ExistingFile of verify, because
    // summarize also takes a folder of results.
    sum->add_option("files", summarize.paths,
                    "FILE.jsonl written by kel bench --out, or a folder of them (its *.jsonl)")
        ->required()
        ->check(CLI::ExistingPath);
    sum->add_option("--first", summarize.plan.first,
                    "the run's first nonce (default: the smallest found)")
        ->check(digits_only);
    sum->add_option("--nonces", summarize.plan.nonces,
                    "the run's number of nonces (default: up to the largest found)")
        ->check(digits_only);
    // The first bound is spelled as std::uint64_t because Range deduces one type from both bounds;
    // a plain 1 would be an int and would not match shards_max.
    sum->add_option("--shards", summarize.plan.shards,
                    "the number of shards the run was split into: report those found and "
                    "missing")
        ->check(CLI::Range(std::uint64_t{1}, shards_max));
    sum->add_flag("--complete", summarize.complete,
                  "exit with status 3 when anything is missing (by default it is reported "
                  "and the status is 0)");
    sum->footer(
        "Missing nonces (count and first ranges), last lines cut short and missing shards are\n"
        "listed in the table and on standard error. A shard is told by the records' \"shard\"\n"
        "member (\"K/N\") when they have one, otherwise by the nonce: shard K of N holds the\n"
        "nonces whose position (nonce - first) modulo N is K.\n\n"
        "Examples:\n  kel summarize shard-0.jsonl shard-1.jsonl shard-2.jsonl "
        "shard-3.jsonl\n  kel summarize results/ --shards 4 --nonces 1000 --complete");

    // module-help
    std::string help_module = module_default;
    // This subcommand has just two settings, so they are plain locals passed as an argument and a
    // choice of function.
    bool help_json = false;
    CLI::App* mh = app.add_subcommand("module-help", "Call the module's help entry");
    mh->add_option("--module", help_module, "the solver module")->capture_default_str();
    mh->add_flag("--json", help_json,
                 "print one JSON object: module, module_sha256, salt, salt_agrees, "
                 "start_signature, help");
    mh->footer("Example:\n  kel module-help --module build/libfilter_sat_unmetered.so --json");

    // verify
    VerifyOptions verify;
    // Filled in even without --replay, as the value must be there when the option is captured
    // below.
    verify.module = module_default;
    CLI::App* ver = app.add_subcommand("verify", "Check published runs: every claimed assignment "
                                                 "against its regenerated challenge, and with "
                                                 "--replay every call made again");
    ver->add_option("files", verify.files,
                    "JSONL of kel bench --out, output of kel solve --json, or a solver's output "
                    "in the SAT competition's format")
        ->required()
        ->check(CLI::ExistingFile);
    // Kept so that the options which only make sense for a repeated call can be tied to it.
    CLI::Option* replay_opt =
        ver->add_flag("--replay", verify.replay,
                      "make every recorded call again and compare outcome, reports, "
                      "assignment, fuel, signature and memory");
    // needs applies only when --module is typed on the command line: the default set above does
    // not force --replay, but naming a module without --replay is a usage error.
    ver->add_option("--module", verify.module, "the replaying module")
        ->capture_default_str()
        ->needs(replay_opt);
    ver->add_option("--hyperparameters", verify.hyperparameters,
                    "JSON object handed to every replayed call (as the run was given it)")
        ->needs(replay_opt);
    // No default is captured for the help, as the text itself says what an absent value means. The
    // bounds are those of bench.
    ver->add_option("--jobs", verify.jobs,
                    "threads, or with --replay child calls at once (default: one per core)")
        ->check(CLI::Range(1u, 4096u));
    // These two describe the challenge of files that carry no record of it themselves. Unlike in
    // solve, giving neither is accepted here, since JSONL records name their own challenge.
    CLI::Option* vcnf = ver->add_option("--cnf", verify.cnf,
                                        "competition-format files: the DIMACS file of their "
                                        "challenge");
    CLI::Option* vseed = ver->add_option("--seed", verify.seed,
                                         "competition-format files: the seed of their challenge "
                                         "(with --cnf: overrides its 'c seed' comment)");
    // The same rules as for solve: a track excludes a DIMACS file and needs a seed, while a seed
    // alone or next to --cnf passes the parser.
    ver->add_option("--track", verify.track,
                    "competition-format files: generate their challenge from --seed and this "
                    "track")
        ->excludes(vcnf)
        ->needs(vseed);
    ver->add_option("--show", verify.show, "problems listed on standard error")
        ->capture_default_str();
    ver->footer(
        "Each record's challenge is rebuilt from its seed and track (or its cnf file). A record\n"
        "is verified when its assignment, if any, satisfies the challenge, it agrees with\n"
        "itself (outcome, seed of its nonce, fuel used = budget - remaining) and, with\n"
        "--replay, the call made again gives the same record. A record made by a module of\n"
        "another sha256 (or by one not named) is not comparable, not a mismatch.\n"
        "Exit status 1 on any wrong assignment, inconsistent record or mismatch; 3 when a\n"
        "record cannot be read; else 0.\n\n"
        "Examples:\n  kel verify run.jsonl\n  kel verify --replay shard-0.jsonl shard-1.jsonl\n"
        "  kel verify --cnf ten.cnf solver-output.txt");

    // Everything must be declared before this point, as parse works on the options known by then.
    // Only parsing stands inside the try, so an exception from a command is not mistaken for a
    // usage error.
    try {
        app.parse(argc, argv);
        // The option rules above can exclude or demand another option but do not say "one of these
        // two", so it is tested by hand. The error is a ParseError and takes the same way out as
        // the parser's own. The seed needs no test here, because --track already demands it.
        if (sol->parsed() && !solve.cnf && !solve.track)
            throw CLI::RequiredError("solve needs --seed and --track, or --cnf");
    } catch (const CLI::CallForHelp& e) {
        // Help and version requests also derive from ParseError, so their handlers must come
        // before the general one, which would otherwise catch them and turn a successful request
        // into exit_usage. app.exit prints the text and returns success.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Called for its message alone. The status it returns is CLI11's own number for the kind
        // of error, which would clash with the table above, so exit_usage is returned instead.
        app.exit(e);
        return exit_usage;
    }

    // One subcommand has been parsed by now, so at most one of these tests holds and their order
    // does not matter. A new subcommand needs its own line here, or it would parse well and still
    // end with exit_usage.
    if (gen->parsed()) return run_generate(generate);
    if (sol->parsed()) return run_solve(solve);
    if (ben->parsed()) return run_bench(bench);
    if (sum->parsed()) return run_summarize(summarize);
    if (mh->parsed())
        return help_json ? run_module_help_json(help_module) : run_module_help(help_module);
    if (ver->parsed()) return run_verify(verify);
    // Not reached while require_subcommand(1) stands and each subcommand has its line above; it
    // gives main a defined status if either changes.
    return exit_usage;
}
