// SIGINT and SIGTERM while kel runs children: while a StopSignals lives they are blocked
// except inside ppoll (with waiting_mask()), where they end the wait and are noted; the former
// dispositions and mask come back at its end (the dispositions first: a signal still pending
// then reaches the handler it would have reached had no run been going, Python's for one).
// The executors use it.
#pragma once

#include <csignal>

namespace kel::host {

class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    const sigset_t* waiting_mask() const { return &waiting_mask_; }
    // Lets a stop signal that is pending now be noted, without waiting.
    void take_pending() const;
    // The signal noted since the construction, or 0.
    static int stopped();

private:
    struct sigaction old_int_ {};
    struct sigaction old_term_ {};
    sigset_t waiting_mask_{};
};

// In a process just forked while a StopSignals lives: the default dispositions of SIGINT,
// SIGTERM, SIGPIPE and SIGHUP, and no signal blocked.
void restore_default_signals();

// Where a module runs: `handler` (SA_SIGINFO) for SIGINT and SIGTERM.
void handle_stop_signals(void (*handler)(int, siginfo_t*, void*));
// Whether the signal described by `info` was sent by this process or a process of its group
// (a module's own kill or raise), not from outside. Async-signal-safe.
bool sent_by_own_group(const siginfo_t* info);

} // namespace kel::host
