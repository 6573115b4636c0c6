/* A host written in C against kel/module.h alone: it exports the allocator entries, loads the
 * module, calls entry_point on a small challenge with and without a bad hyperparameters text,
 * reads the returned error's message and releases it, and calls help. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kel/module.h>

void* shared_alloc(size_t size, size_t alignment) {
    /* aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up:
       10 bytes aligned to 8 become 16. */
    return aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}
void* shared_alloc_zeroed(size_t size, size_t alignment) {
    void* p = shared_alloc(size, alignment);
    if (p != NULL) memset(p, 0, size);
    return p;
}
/* Standard C has no realloc that keeps an alignment, so this allocates, copies and frees. On
   failure the old block is neither freed nor changed and still belongs to the caller. */
void* shared_realloc(void* pointer, size_t old_size, size_t alignment, size_t new_size) {
    void* p = shared_alloc(new_size, alignment);
    if (p == NULL) return NULL;
    /* The smaller size bounds the copy, so shrinking does not write past the new block and growing
       does not read past the old one. */
    memcpy(p, pointer, old_size < new_size ? old_size : new_size);
    free(pointer);
    return p;
}
void shared_dealloc(void* pointer, size_t size, size_t alignment) {
    (void)size;
    (void)alignment;
    free(pointer);
}
void shared_alloc_failure(size_t size, size_t alignment) {
    fprintf(stderr, "out of memory: %zu bytes aligned to %zu\n", size, alignment);
    abort();
}

static int reports;
static kel_error* count_report(void* state, const kel_solution* solution) {
    (void)state;
    printf("report of %llu variables\n", (unsigned long long)solution->length);
    ++reports;
    /* NULL tells the module that the report was taken without an error. */
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (module == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    kel_error* (*call)(const kel_challenge*, void*, const kel_callable_table*, kel_text*);
    void (*print_help)(void);
    *(void**)&call = dlsym(module, "entry_point");
    *(void**)&print_help = dlsym(module, "help");
    int64_t* fuel = dlsym(module, "__fuel_remaining");
    if (call == NULL || print_help == NULL || fuel == NULL) return 1;

    static const int32_t literals[] = {1, -2, 2, -3};
    /* Both clauses point into the one literals array: the first has 1 and -2, the second 2 and -3. */
    kel_clause clauses[2] = {{2, &literals[0], 2}, {2, &literals[2], 2}};
    kel_challenge challenge;
    memset(&challenge, 0, sizeof challenge);
    challenge.clauses_capacity = 2;
    challenge.clauses = clauses;
    challenge.clauses_length = 2;
    challenge.num_variables = 3;
    kel_callable_table table;
    memset(&table, 0, sizeof table);
    table.call = count_report;

    kel_text absent = {KEL_TEXT_ABSENT, NULL, 0};
    kel_error* error = call(&challenge, NULL, &table, &absent);
    printf("absent text: %s\n", error == NULL ? "success" : "error");

    const char* bad = "[1, 2]";
    /* The buffer comes from shared_alloc because the call takes it over and gives it back through
       shared_dealloc; the host does not free it. It holds the 6 characters without a terminating
       NUL. */
    kel_text text = {strlen(bad), shared_alloc(strlen(bad), 1), strlen(bad)};
    memcpy(text.bytes, bad, strlen(bad));
    error = call(&challenge, NULL, &table, &text);
    if (error != NULL) {
        /* The message is read before the release, and both go through the error's own table, so
           they must come before dlclose. */
        printf("bad text: %s\n", error->table->message(error));
        error->table->release(error);
    }
    fflush(stdout); /* the module writes through its own stream */
    print_help();
    printf("reports: %d\n", reports);
    dlclose(module);
    return 0;
}
