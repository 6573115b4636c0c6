/*
 * greedy: the smallest kel module, in C. It reports the all-false assignment, then sets each
 * variable to the sign it has most often in the formula (one greedy pass) and reports that
 * assignment when it satisfies every clause. Every block is metered by the pass; every
 * allocation goes through the kit's counted allocator.
 */
#include <stdint.h>

#include <kel/kit.h>

/* Hands one assignment to the host; an error it returns is ours to release, unread. */
static void report(void* state, const kel_callable_table* table, const uint8_t* values,
                   uint64_t n) {
    kel_solution solution = {n, values, n};
    kel_error* refused = table->call(state, &solution);
    if (refused != NULL) refused->table->release(refused);
}

/* The variable of literal x, or n when it names none. */
static uint64_t variable_of(int32_t x, uint64_t n) {
    uint64_t magnitude = x < 0 ? (uint64_t)(-(int64_t)x) : (uint64_t)x;
    return magnitude >= 1 && magnitude <= n ? magnitude - 1 : n;
}

static int satisfies(const kel_challenge* c, const uint8_t* values) {
    for (uint64_t i = 0; i < c->clauses_length; ++i) {
        const kel_clause* clause = &c->clauses[i];
        int satisfied = 0;
        for (uint64_t k = 0; k < clause->length && !satisfied; ++k) {
            int32_t x = clause->literals[k];
            uint64_t v = variable_of(x, c->num_variables);
            satisfied = v < c->num_variables && values[v] == (x > 0);
        }
        if (!satisfied) return 0;
    }
    return 1;
}

/* Each variable takes the sign it has most often; a tie leaves it false. */
static void greedy_pass(const kel_challenge* c, uint8_t* values) {
    uint64_t n = c->num_variables;
    int64_t* score = kel_allocate_zeroed(n * sizeof(int64_t), sizeof(int64_t));
    for (uint64_t i = 0; i < c->clauses_length; ++i)
        for (uint64_t k = 0; k < c->clauses[i].length; ++k) {
            int32_t x = c->clauses[i].literals[k];
            uint64_t v = variable_of(x, n);
            if (v < n) score[v] += x > 0 ? 1 : -1;
        }
    for (uint64_t v = 0; v < n; ++v)
        values[v] = score[v] > 0;
    kel_release(score, n * sizeof(int64_t), sizeof(int64_t));
}

KEL_MODULE_EXPORT kel_error* entry_point(const kel_challenge* challenge, void* save_state,
                                         const kel_callable_table* save_table, kel_text* text) {
    kel_release_text(text); /* no hyperparameters are read */
    uint64_t n = challenge->num_variables;
    if (n == 0 || n > (UINT64_C(1) << 32)) {
        if (n != 0) return kel_make_error("greedy: more variables than it handles");
        report(save_state, save_table, NULL, 0);
        return NULL;
    }
    uint8_t* values = kel_allocate_zeroed(n, 1);
    report(save_state, save_table, values, n);
    greedy_pass(challenge, values);
    if (satisfies(challenge, values)) report(save_state, save_table, values, n);
    kel_release(values, n, 1);
    return NULL;
}

KEL_MODULE_EXPORT void help(void) {
    static const char line[] = "greedy: the all-false assignment, then one greedy pass.\n";
    kel_write_stdout(line, sizeof line - 1);
}
