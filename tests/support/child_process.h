// Runs a function in a forked child with its standard output and error captured, for calls
// that end the process (a fuel stop, an abort) or whose exact output is under test.
#pragma once

#include <functional>
#include <string>

namespace kel::test {

struct ChildOutcome {
    bool exited = false;  // ended through exit; otherwise killed by `signal`
    int exit_status = -1; // with exited
    int signal = 0;       // without exited
    std::string out;      // everything written to standard output
    std::string err;      // everything written to standard error
};

// Reads two pipes to their end (so a writer that fills one never blocks) and closes them.
void read_both(int out_fd, int err_fd, std::string& out, std::string& err);

// The child runs `body` and then exits with status 0 (after flushing the C library's streams).
ChildOutcome run_in_child(const std::function<void()>& body);

} // namespace kel::test
