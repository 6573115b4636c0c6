// One call of a module in a child process. The child loads the module, sets the fuel budget,
// makes the call and sends what it saw back through a pipe, so that a fuel stop (the module
// ends the process with status 87), a crash, a runaway or a memory blow-up of the module never
// reaches the host. The last bytes of the child's standard output and error are kept
// (kept_output_bytes of each), the rest only counted. Once the module is called, everything
// the child does or sends is the module's doing: only a failure before it is kel's own.
//
// The child leads a process group of its own and dies with kel (PR_SET_PDEATHSIG); when it
// ends, or its time is up, kel kills the whole group, so nothing the module started outlives
// the call or holds kel's pipes open.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <host/io/error.h>
#include <host/io/instances.h>
#include <host/io/seed.h>
#include <host/run/child_result.h>
#include <host/run/module_loader.h>
#include <host/run/solve_record.h>
#include <kel/module.h>

struct pollfd;
struct rusage;

namespace kel::host {

// A generated challenge, made where the call is made (a fork server generates it itself).
struct ChallengeRecipe {
    Seed seed{};
    Track track;
    std::string name; // for a message about it: "nonce 5"
};

struct CallRequest {
    // solve: one entry_point call; help: one help call; probe: only load the module.
    enum class Kind { solve, help, probe };
    Kind kind = Kind::solve;
    std::string module_path; // as given, for messages
    // The module file as opened once for the whole run (pin_module_file), when it was: every
    // call loads that same file, whatever the path names by then.
    std::string module_file;
    const std::string& file_to_load() const {
        return module_file.empty() ? module_path : module_file;
    }
    // solve: the challenge, read by the child only; it must outlive the judging of the call.
    const kel_challenge* challenge = nullptr;
    // solve through an executor: the challenge to generate instead of `challenge`. The
    // executor holds it until the call is judged, and hands back the judged record.
    std::optional<ChallengeRecipe> recipe;
    std::int64_t fuel = 0;                      // solve: the budget stored in __fuel_remaining
    std::optional<std::string> hyperparameters; // solve: absent when nullopt
    // Wall-clock limit from the fork; at expiry the child's process group is killed.
    std::optional<double> timeout_seconds;
    // CPU-time limit in whole seconds (RLIMIT_CPU of the child, soft and hard alike: the kernel
    // kills it with SIGKILL when it has used them).
    std::optional<std::uint64_t> cpu_timeout_seconds;
    // The bytes the module may hold through the allocator entries (a request that would pass
    // it fails); the child's address space gets a matching RLIMIT_AS as a backstop.
    std::optional<std::uint64_t> max_memory;
    // solve from a fork server: the module as that process loaded it (and never called it),
    // which the child forked from it uses instead of loading the module itself.
    const ModuleSymbols* loaded_module = nullptr;
};

// Runs one challenge in a child process to its end and judges what came back: the public way
// to run a module on a challenge (kel solve, kel bench and the Python bindings use it).
// Fails (exit_host_failure) when the host itself cannot start or watch the child (pipe, fork,
// poll); everything the module does is in the record.
Result<SolveRecord> run_challenge(const CallRequest& request);

// CPU seconds and the peak resident set (ru_maxrss, in KiB, as bytes) of a rusage.
ResourceUse resources_of(const rusage& usage);

// Runs one request of any kind to its end (the building block of run_challenge); fails as
// run_challenge does.
Result<ChildResult> run_call(const CallRequest& request);

// A running child. Poll the descriptors from poll_fds(), hand every ready one to handle(),
// call expire() once deadline() has passed, and finish() once done() is true.
class ChildCall {
public:
    // Forks the child of `request`, or fails (exit_host_failure) when a pipe or the fork
    // cannot be had.
    static Result<std::unique_ptr<ChildCall>> start(const CallRequest& request);
    ChildCall(const ChildCall&) = delete;
    ChildCall& operator=(const ChildCall&) = delete;
    ~ChildCall(); // kills the child's group if it still runs

    void poll_fds(std::vector<pollfd>& fds) const;
    void handle(const pollfd& ready);
    bool done() const;
    std::optional<std::chrono::steady_clock::time_point> deadline() const { return deadline_; }
    void expire();        // the time is up: kills the child's process group
    ChildResult finish(); // reaps the child

private:
    ChildCall() = default;
    Result<void> fork_child(const CallRequest& request);
    void read_from(int index);
    void child_ended();
    void take(const char* data, std::size_t size);
    void keep_output(int index, const char* data, std::size_t size);
    void end_message();
    void close_fd(int index);

    pid_t pid_ = -1;
    int fds_[3] = {-1, -1, -1};      // result, stdout, stderr
    int pidfd_ = -1;                 // readable once the child has ended
    std::uint64_t report_limit_ = 0; // longest report whose bytes are kept
    bool keep_head_ = false;         // the first bytes of the output (help), not the last
    // The message being read: its 9 header bytes, then its payload.
    char header_[9];
    std::size_t header_have_ = 0;
    std::uint64_t payload_left_ = 0;
    std::uint64_t payload_length_ = 0;
    bool keep_payload_ = false;
    std::string payload_;
    ChildResult result_;
    std::chrono::steady_clock::time_point start_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::optional<std::uint64_t> cpu_limit_; // seconds, from the request
};

} // namespace kel::host
