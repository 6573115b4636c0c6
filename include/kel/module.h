/*
 * kel/module.h - the C boundary of a kel solver module (for example libfilter_sat.so).
 *
 * A host loads the module with dlopen, exports the five allocator entries below from its own
 * executable (the module leaves them undefined), and calls `entry_point` once per challenge.
 * Every record here is a run of little-endian 64-bit words; the structs spell the words out so
 * that a C host needs nothing else.
 *
 * Ownership, in one place:
 *   - the host owns the kel_challenge and everything it points to for the whole call;
 *   - the text buffer named by a present kel_text passes to the module, which releases it;
 *   - a kel_solution handed to save_solution belongs to the module and lives only during the
 *     callback: copy what you keep;
 *   - an error returned by save_solution is released by the module, unread;
 *   - the error returned by entry_point belongs to the host, which releases it through its own
 *     table while the module is still loaded.
 */
#ifndef KEL_MODULE_H
#define KEL_MODULE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One clause header: three words. The literals are signed 32-bit integers; literal x names
 * variable |x| - 1, positively when x > 0. A clause of length 0 may have capacity 0 and an
 * address that is never dereferenced. */
typedef struct kel_clause {
    uint64_t capacity;       /* room, in literals */
    const int32_t* literals; /* first literal */
    uint64_t length;         /* number of literals */
} kel_clause;

/* The challenge: eight words, passed by address, only read by the module. */
typedef struct kel_challenge {
    uint64_t clauses_capacity; /* word 1: room, in clause headers */
    const kel_clause* clauses; /* word 2: first clause header */
    uint64_t clauses_length;   /* word 3: number of clauses */
    uint8_t seed[32];          /* words 4 to 7: the seed, byte 0 first */
    uint64_t num_variables;    /* word 8 */
} kel_challenge;

/* A truth assignment: three words over one byte per variable (0 false, 1 true). Entry k is
 * variable k. Owned by the module; valid only during the save_solution call. */
typedef struct kel_solution {
    uint64_t capacity;
    const uint8_t* variables;
    uint64_t length;
} kel_solution;

/* The optional hyperparameters text: three words. capacity == KEL_TEXT_ABSENT marks it absent
 * (the other words are then not read). A present buffer was allocated by the host through
 * shared_alloc with alignment 1 and `capacity` bytes (no buffer when capacity is 0); with the
 * call it becomes the module's, which releases it. The text must be one JSON object. */
typedef struct kel_text {
    uint64_t capacity;
    uint8_t* bytes;
    uint64_t length;
} kel_text;

#define KEL_TEXT_ABSENT (UINT64_C(1) << 63)

/* Error objects, in both directions: the first word points to the error's table of
 * operations. Entry 0 releases the error and everything it holds. For errors that the module
 * returns, entry 1 returns the NUL-terminated message, valid until the release. */
typedef struct kel_error kel_error;
typedef struct kel_error_table {
    void (*release)(kel_error* error);
    const char* (*message)(const kel_error* error);
} kel_error_table;
struct kel_error {
    const kel_error_table* table;
};

/* The save_solution callable: a state pointer and a table of operations. The module reads
 * only the sixth word of the table (byte offset 40), the call entry, and calls it on the
 * thread of the entry_point call. A non-null result is an error that now belongs to the
 * module, which releases it through its entry 0. The callback must not throw or unwind. */
typedef kel_error* (*kel_save_solution_fn)(void* state, const kel_solution* solution);
typedef struct kel_callable_table {
    void* reserved[5]; /* words 1 to 5: the host's own; never read by the module */
    kel_save_solution_fn call;
} kel_callable_table;

/* Allocator entries the host exports (argument orders fixed). The module never asks for size 0.
 * shared_realloc keeps the contents up to the smaller size and, on null, leaves the old block.
 * shared_dealloc gets the size and alignment of the block's last allocation or resize.
 * shared_alloc_failure is called after a request failed and must not return. */
void* shared_alloc(size_t size, size_t alignment);
void* shared_alloc_zeroed(size_t size, size_t alignment);
void* shared_realloc(void* pointer, size_t old_size, size_t alignment, size_t new_size);
void shared_dealloc(void* pointer, size_t size, size_t alignment);
void shared_alloc_failure(size_t size, size_t alignment);

/* Runs the solver on one challenge. Returns NULL for success, otherwise an error that belongs
 * to the host (a contained fatal error: "Panic occurred calling solve_challenge"). `text` may
 * point to a kel_text whose capacity is KEL_TEXT_ABSENT. */
kel_error* entry_point(const kel_challenge* challenge, void* save_state,
                       const kel_callable_table* save_table, kel_text* text);

/* Writes the solver's one-line help text to standard output. */
void help(void);

/* Metering globals, exported by the module: readable by the host between calls; the host sets
 * the budget in __fuel_remaining before a call. An overdrawn budget ends the process with
 * status KEL_FUEL_STOP_STATUS after printing the stop line to standard output:
 * KEL_FUEL_STOP_LINE_PREFIX, the signature in decimal, a line feed. */
extern int64_t __fuel_remaining;
extern uint64_t __runtime_signature;
extern int64_t __total_memory_usage;
extern int64_t __curr_memory_usage;
extern int64_t __max_memory_usage;

#define KEL_FUEL_STOP_STATUS 87
#define KEL_FUEL_STOP_LINE_PREFIX "\nRuntime signature: "

#ifdef __cplusplus
}
#endif

#endif /* KEL_MODULE_H */
