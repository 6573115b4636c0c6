/*
 * kel/kit.h - the module run-time for solver modules built with the kel kit.
 *
 * A module built by kel_add_metered_module() (kelConfig.cmake) links the metering run-time
 * and the module run-time; this header is the part of the latter that C code calls. Every
 * allocation goes through the host's shared_* entries and is counted in the module's memory
 * globals, exactly as in libfilter_sat.so. None of these functions returns an error: memory
 * that the host cannot supply goes to shared_alloc_failure, which does not return, and a failed
 * write to standard output ends the process.
 */
#ifndef KEL_KIT_H
#define KEL_KIT_H

#include <stddef.h>

#include <kel/module.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Marks entry_point and help, the module's two exported functions. */
#define KEL_MODULE_EXPORT __attribute__((visibility("default")))

/* A block of `size` bytes (size > 0) at `alignment` (a power of two); zeroed by the second. */
void* kel_allocate(size_t size, size_t alignment);
void* kel_allocate_zeroed(size_t size, size_t alignment);
/* Releases a block with the size and alignment it was allocated with. */
void kel_release(void* block, size_t size, size_t alignment);
/* Releases a present hyperparameters text buffer, which the call owns. */
void kel_release_text(kel_text* text);

/* Writes to the module's line-buffered standard output (help text). */
void kel_write_stdout(const char* text, size_t length);

/* A new error object carrying a copy of `message`, for entry_point to return. */
kel_error* kel_make_error(const char* message);

#ifdef __cplusplus
}
#endif

#endif /* KEL_KIT_H */
