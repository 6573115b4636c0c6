// One call of a module in a child process. The child loads the module, sets the fuel budget,
// makes the call and sends what it saw back through a pipe, so that a fuel stop (the module
// ends the process with status 87) or a crash of the module never reaches the host. The
// child's standard output and error are captured.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "host/formula.h"

struct pollfd;

namespace kel::host {

struct CallRequest {
    // solve: one entry_point call; help: one help call; probe: only load the module.
    enum class Kind { solve, help, probe };
    Kind kind = Kind::solve;
    std::string module_path;
    const Formula* formula = nullptr;           // solve: the challenge, read by the child only
    std::int64_t fuel = 0;                      // solve: the budget stored in __fuel_remaining
    std::optional<std::string> hyperparameters; // solve: absent when nullopt
};

// The five metering globals as the child read them.
struct Metering {
    std::int64_t fuel_remaining = 0;
    std::uint64_t signature = 0;
    std::int64_t total_memory = 0;
    std::int64_t current_memory = 0;
    std::int64_t peak_memory = 0;
};

struct AllocationFailure {
    std::uint64_t size = 0;
    std::uint64_t alignment = 0;
};

// Everything a finished child left behind.
struct ChildResult {
    bool exited = false;  // ended through exit; otherwise killed by `signal`
    int exit_status = -1; // with exited
    int signal = 0;       // without exited
    std::string out;      // the child's standard output
    std::string err;      // the child's standard error

    std::optional<std::string> load_error; // the module could not be loaded
    std::optional<AllocationFailure> allocation_failure;
    bool returned = false;                   // the call (entry_point or help) returned
    std::optional<std::string> module_error; // the message of the error entry_point returned
    std::uint64_t reports = 0;               // save_solution calls
    std::vector<std::vector<std::uint8_t>> first_reports; // the first two, copied
    // After the call returned, or as the process ended inside the call (a fuel stop).
    std::optional<Metering> metering;
    bool garbled = false; // the child's messages could not be read
    double seconds = 0;   // from fork to the end of the child
};

// A running child. Poll the descriptors from poll_fds(), hand every ready one to handle(),
// and call finish() once done() is true.
class ChildCall {
public:
    explicit ChildCall(const CallRequest& request); // forks; throws std::runtime_error
    ChildCall(const ChildCall&) = delete;
    ChildCall& operator=(const ChildCall&) = delete;
    ~ChildCall();

    void poll_fds(std::vector<pollfd>& fds) const;
    void handle(const pollfd& ready);
    bool done() const;
    ChildResult finish(); // reaps the child

private:
    void parse_messages();

    pid_t pid_ = -1;
    int fds_[3] = {-1, -1, -1}; // result, stdout, stderr
    std::string pending_;       // result bytes not yet parsed
    ChildResult result_;
    std::chrono::steady_clock::time_point start_;
};

// Runs one child to its end.
ChildResult run_call(const CallRequest& request);

} // namespace kel::host
