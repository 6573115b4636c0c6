/*
 * Turns SIGINT and SIGTERM into a process-wide number that a polling loop can read. The
 * constructor blocks both, a ppoll under the waiting mask lets them in, and the handler stores
 * which one came for stopped().
 */
#include <host/run/stop_signals.h>

#include <ctime>
#include <initializer_list>
#include <poll.h>
#include <unistd.h>

namespace kel::host {
namespace {

volatile std::sig_atomic_t stop_signal = 0;

void note_stop(int signal) {
    stop_signal = signal;
}

} // namespace

StopSignals::StopSignals() {
    stop_signal = 0;
    struct sigaction action {};
    action.sa_handler = &note_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &old_int_);
    sigaction(SIGTERM, &action, &old_term_);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    // The call saves the former mask in waiting_mask_; taking both signals out of it gives ppoll a
    // mask that admits them.
    sigprocmask(SIG_BLOCK, &stops, &waiting_mask_);
    sigdelset(&waiting_mask_, SIGINT);
    sigdelset(&waiting_mask_, SIGTERM);
}

StopSignals::~StopSignals() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
    sigprocmask(SIG_SETMASK, &waiting_mask_, nullptr);
}

void StopSignals::take_pending() const {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) != 0) return;
    if (sigismember(&pending, SIGINT) != 1 && sigismember(&pending, SIGTERM) != 1) return;
    const timespec now{0, 0};
    // With a zero timeout this only swaps the mask for a moment, so note_stop runs for the pending
    // signal.
    ppoll(nullptr, 0, &now, &waiting_mask_);
}

int StopSignals::stopped() {
    return stop_signal;
}

void restore_default_signals() {
    for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP})
        signal(s, SIG_DFL);
    // A forked child inherits the blocked mask, so default dispositions alone would leave SIGINT
    // and SIGTERM undelivered.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

void handle_stop_signals(void (*handler)(int, siginfo_t*, void*)) {
    struct sigaction action {};
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool sent_by_own_group(const siginfo_t* info) {
    const pid_t sender = info->si_pid;
    // A positive si_code means the kernel raised it. Sender 0 must be excluded first, since
    // getpgid(0) gives the caller's own group.
    return info->si_code <= 0 && sender > 0 && (sender == getpid() || getpgid(sender) == getpgrp());
}

} // namespace kel::host
