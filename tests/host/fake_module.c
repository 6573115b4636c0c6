/* Misbehaving solver modules for the kel host tests, one per FAKE_* definition. Each exports
 * what a module must (unless the variant is about a missing name) and breaks the contract in
 * one way that the host has to catch. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <kel/module.h>

int64_t __fuel_remaining = 10000;
uint64_t __runtime_signature = 0;
int64_t __total_memory_usage = 0;
int64_t __curr_memory_usage = 0;
int64_t __max_memory_usage = 0;

#if defined(FAKE_BAD_UTF8)
void help(void) {
    static const char text[] = "help \xff\xfe text\n";
    if (write(1, text, sizeof text - 1) < 0) return;
}
#elif defined(FAKE_HELP_EXITS)
void help(void) {
    _exit(3);
}
#elif !defined(FAKE_NO_HELP)
void help(void) {}
#endif

__attribute__((unused)) static void report(const kel_callable_table* table, void* state,
                                           const uint8_t* values, uint64_t length) {
    kel_solution s = {length, values, length};
    kel_error* e = table->call(state, &s);
    if (e != NULL) e->table->release(e);
}

/* Writes a process id to the file named by the hyperparameters text, if there is one. */
__attribute__((unused)) static void write_pid(const kel_text* text, pid_t pid) {
    if (text == NULL || text->capacity == KEL_TEXT_ABSENT || text->length == 0) return;
    char path[4096];
    size_t n = text->length < sizeof path - 1 ? (size_t)text->length : sizeof path - 1;
    memcpy(path, text->bytes, n);
    path[n] = 0;
    FILE* f = fopen(path, "w");
    if (f == NULL) return;
    fprintf(f, "%d\n", (int)pid);
    fclose(f);
}

#if defined(FAKE_BAD_UTF8)
/* An error whose message is not valid UTF-8: a stray byte, a surrogate, an overlong form,
 * a cut sequence, around one valid two-byte character. */
#define FAKE_ESCAPE_MESSAGE "bad \xff bytes \xed\xa0\x80 \xc0\xaf \xc3\xa9 \xe2\x82"
#elif defined(FAKE_ESCAPE)
#define FAKE_ESCAPE_MESSAGE                                                                        \
    "\x1b]0;owned\x07\x1b[31mred\nsecond line "                                                    \
    "0123456789012345678901234567890123456789012345678901234567890123456789"                       \
    "0123456789012345678901234567890123456789012345678901234567890123456789"
#endif
#if defined(FAKE_ESCAPE_MESSAGE)
/* An error whose message carries terminal escape sequences and runs long, or bad UTF-8. */
static void no_release(kel_error* error) {
    (void)error;
}
static const char* escape_message(const kel_error* error) {
    (void)error;
    return FAKE_ESCAPE_MESSAGE;
}
static const kel_error_table escape_table = {no_release, escape_message};
static kel_error escape_error = {&escape_table};
#endif

kel_error* entry_point(const kel_challenge* challenge, void* state, const kel_callable_table* table,
                       kel_text* text) {
    (void)text;
    (void)state;
    (void)table;
    uint64_t n = challenge->num_variables;
    uint8_t* values = calloc(n + 1, 1);
#if defined(FAKE_CRASH)
    report(table, state, values, n);
    raise(SIGSEGV);
#elif defined(FAKE_WRONG)
    /* Claims the all-false assignment as a solution. */
    report(table, state, values, n);
    report(table, state, values, n);
#elif defined(FAKE_SHORT)
    report(table, state, values, n);
    report(table, state, values, n == 0 ? 0 : n - 1);
#elif defined(FAKE_MANY)
    for (int i = 0; i < 3; ++i)
        report(table, state, values, n);
#elif defined(FAKE_EXIT87)
    exit(87);
#elif defined(FAKE_LOOP)
    /* Runs for ever without returning (so without a fuel charge). */
    write_pid(text, getpid());
    for (volatile unsigned long spin = 0;; ++spin) {
    }
#elif defined(FAKE_HUGE_REPORT)
    /* A report of 1.2 GB, far longer than the formula (the pages stay the zero page). */
    uint64_t huge = (uint64_t)1200 << 20;
    uint8_t* big = calloc(huge, 1);
    if (big != NULL) report(table, state, big, huge);
    free(big);
#elif defined(FAKE_CLOSED_PIPE)
    /* Takes kel's result pipe away from kel's own side of the child before reporting. */
    close(3);
    report(table, state, values, n);
#elif defined(FAKE_GRANDCHILD)
    /* Leaves a process behind that holds the child's output pipes, then returns. */
    pid_t grandchild = fork();
    if (grandchild == 0) {
        sleep(300);
        _exit(0);
    }
    write_pid(text, grandchild);
#elif defined(FAKE_GREEDY)
    /* Takes 1 MiB after 1 MiB through the host's allocator until a request fails. */
    for (;;) {
        void* block = shared_alloc(1 << 20, 16);
        if (block == NULL) shared_alloc_failure(1 << 20, 16);
    }
#elif defined(FAKE_KILLED)
    raise(SIGKILL);
#elif defined(FAKE_ESCAPE_MESSAGE)
    free(values);
    return &escape_error;
#endif
    free(values);
    return NULL;
}
