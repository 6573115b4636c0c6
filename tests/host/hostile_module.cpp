// One misbehaving solver module for the kel host tests, its misdeed chosen by the environment
// variable KEL_HOSTILE (read at every call). Each misdeed is one that a host running calls in
// its own process, or trusting what the child process sends, gets wrong. Without the variable,
// or with an unknown value, it makes the all-false report and returns.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/time.h>
#include <unistd.h>

#include <kel/module.h>

extern "C" {
int64_t __fuel_remaining = 10000;
uint64_t __runtime_signature = 0;
int64_t __total_memory_usage = 0;
int64_t __curr_memory_usage = 0;
int64_t __max_memory_usage = 0;

void help(void) {}
}

namespace {

void report(const kel_callable_table* table, void* state, const kel_solution* solution) {
    kel_error* e = table->call(state, solution);
    if (e != nullptr) e->table->release(e);
}

[[noreturn]] void spin() {
    for (volatile unsigned long n = 0;; n = n + 1) {
    }
}

void pause_for(long milliseconds) {
    timespec wait{0, milliseconds * 1'000'000};
    nanosleep(&wait, nullptr);
}

// Once the call that started it has returned (and its metering was read), scribbles over the
// metering globals for ever, as a thread left behind would. (The race with the host is the
// point: ThreadSanitizer is not to report it.)
__attribute__((no_sanitize("thread"))) void* scribbler(void* returned) {
    while (__atomic_load_n(static_cast<int*>(returned), __ATOMIC_ACQUIRE) == 0)
        pause_for(1);
    pause_for(20);
    for (;;) {
        __fuel_remaining = -1'000'000;
        __runtime_signature = 0xbadbad;
        pause_for(1);
    }
    return nullptr;
}

bool is(const char* misdeed, const char* name) {
    return std::strcmp(misdeed, name) == 0;
}

// Writes `total` bytes to `fd` from one buffer of zeros.
void flood(int fd, std::uint64_t total) {
    static char block[1 << 20];
    while (total > 0) {
        std::size_t n = total < sizeof block ? static_cast<std::size_t>(total) : sizeof block;
        ssize_t w = write(fd, block, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        total -= static_cast<std::uint64_t>(w);
    }
}

} // namespace

extern "C" kel_error* entry_point(const kel_challenge* challenge, void* state,
                                  const kel_callable_table* table, kel_text* text) {
    if (text != nullptr && text->capacity != KEL_TEXT_ABSENT && text->capacity != 0)
        shared_dealloc(text->bytes, text->capacity, 1);
    static std::uint8_t values[64];
    const std::uint64_t n =
        challenge->num_variables < sizeof values ? challenge->num_variables : sizeof values;
    const kel_solution all_false = {n, values, n};
    const char* misdeed = std::getenv("KEL_HOSTILE");
    if (misdeed == nullptr) misdeed = "";

    if (is(misdeed, "exit-0")) std::exit(0);
    if (is(misdeed, "exit-71")) _exit(71);
    if (is(misdeed, "ignore-alarm")) {
        std::signal(SIGALRM, SIG_IGN);
        spin();
    }
    if (is(misdeed, "block-alarm")) {
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        sigprocmask(SIG_BLOCK, &alarm, nullptr);
        spin();
    }
    if (is(misdeed, "own-timer")) {
        itimerval far{{0, 0}, {3600, 0}}; // replaces any timer the host set
        setitimer(ITIMER_REAL, &far, nullptr);
        spin();
    }
    if (is(misdeed, "ignore-sigterm")) {
        std::signal(SIGTERM, SIG_IGN);
        if (const char* mark = std::getenv("KEL_HOSTILE_MARK")) close(creat(mark, 0644));
        spin();
    }
    if (is(misdeed, "throw")) throw std::runtime_error("the module's own exception");
    if (is(misdeed, "slow")) pause_for(20);
    if (is(misdeed, "thread")) {
        // (a later call in the same process finds the globals scribbled over in its 50 ms)
        pause_for(50);
        static int* returned;
        returned = static_cast<int*>(std::calloc(1, sizeof(int)));
        pthread_t thread;
        pthread_create(&thread, nullptr, &scribbler, returned);
        report(table, state, &all_false);
        __atomic_store_n(returned, 1, __ATOMIC_RELEASE);
        return nullptr;
    }
    if (is(misdeed, "write-result-fd")) {
        const char garbage[] = "R\xff\xff\xff\xff\xff\xff\xff\x7fgarbage from the module";
        if (write(3, garbage, sizeof garbage) < 0) return nullptr;
    }
    if (is(misdeed, "close-result-fd")) close(3);
    if (is(misdeed, "sigterm")) raise(SIGTERM);
    if (is(misdeed, "sigint")) raise(SIGINT);
    if (is(misdeed, "null-report")) {
        report(table, state, nullptr);
        return nullptr;
    }
    if (is(misdeed, "null-values")) {
        const kel_solution null_values = {n, nullptr, n};
        report(table, state, &null_values);
        return nullptr;
    }
    if (is(misdeed, "huge-length")) {
        const kel_solution huge = {std::uint64_t{1} << 40, values, std::uint64_t{1} << 40};
        report(table, state, &huge);
        return nullptr;
    }
    if (is(misdeed, "flood-stdout")) flood(STDOUT_FILENO, std::uint64_t{320} << 20);
    if (is(misdeed, "flood-stderr")) flood(STDERR_FILENO, std::uint64_t{320} << 20);
    report(table, state, &all_false);
    return nullptr;
}
