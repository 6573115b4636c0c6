/* Misbehaving solver modules for the kel host tests, one per FAKE_* definition. Each exports
 * what a module must (unless the variant is about a missing name) and breaks the contract in
 * one way that the host has to catch. */
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include "kel/module.h"

int64_t __fuel_remaining = 10000;
uint64_t __runtime_signature = 0;
int64_t __total_memory_usage = 0;
int64_t __curr_memory_usage = 0;
int64_t __max_memory_usage = 0;

#ifndef FAKE_NO_HELP
void help(void) {}
#endif

__attribute__((unused)) static void report(const kel_callable_table* table, void* state,
                                           const uint8_t* values, uint64_t length) {
    kel_solution s = {length, values, length};
    kel_error* e = table->call(state, &s);
    if (e != NULL) e->table->release(e);
}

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
#endif
    free(values);
    return NULL;
}
