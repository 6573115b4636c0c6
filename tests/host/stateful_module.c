/* A module that corrupts its own memory on every call: it overwrites a static block and a
 * thread-local counter, moves its metering globals, and with hyperparameters leaks an
 * allocation (their buffer, and 1 MiB). It reports the all-false assignment on a call that
 * finds its memory as loaded; a call that finds any trace of an earlier call crashes instead.
 * A host that runs a call where an earlier one ran would change the records after it. */
#include <signal.h>
#include <stdint.h>
#include <string.h>

#include <kel/module.h>

int64_t __fuel_remaining = 10000;
uint64_t __runtime_signature = 12345;
int64_t __total_memory_usage = 0;
int64_t __curr_memory_usage = 0;
int64_t __max_memory_usage = 0;

void* shared_alloc(size_t size, size_t alignment);

static unsigned long calls;
static __thread unsigned long thread_calls;
static unsigned char scribbled[1 << 16];

void help(void) {}

kel_error* entry_point(const kel_challenge* challenge, void* state, const kel_callable_table* table,
                       kel_text* text) {
    int clean = calls == 0 && thread_calls == 0 && scribbled[0] == 0 &&
                scribbled[sizeof scribbled - 1] == 0 && __runtime_signature == 12345 &&
                __total_memory_usage == 0;
    ++calls;
    ++thread_calls;
    memset(scribbled, 0xa5, sizeof scribbled);
    __runtime_signature ^= 0xdeadbeef;
    __total_memory_usage += 1 << 20;
    __curr_memory_usage += 1 << 20;
    __max_memory_usage += 1 << 20;
    __fuel_remaining -= 17;
    if (text != NULL && text->capacity != KEL_TEXT_ABSENT) (void)shared_alloc(1 << 20, 16);
    if (!clean) raise(SIGSEGV);
    uint64_t n = challenge->num_variables;
    static uint8_t values[64];
    if (n > sizeof values) return NULL;
    for (int i = 0; i < 2; ++i) {
        kel_solution s = {n, values, n};
        kel_error* e = table->call(state, &s);
        if (e != NULL) e->table->release(e);
    }
    return NULL;
}
