// The C face of the module run-time (kel/kit.h), for modules built with the kit. Compiled
// through the metering pass like the rest of a module; not part of libfilter_sat.so.
#include <kel/kit.h>

#include <string_view>

#include <runtime/allocator/allocator.h>
#include <runtime/error_objects/error.h>
#include <runtime/fatal/fatal.h>
#include <runtime/output/stdout_writer.h>

extern "C" {

void* kel_allocate(size_t size, size_t alignment) {
    return kel::rt::allocate(size, alignment);
}

void* kel_allocate_zeroed(size_t size, size_t alignment) {
    return kel::rt::allocate_zeroed(size, alignment);
}

void kel_release(void* block, size_t size, size_t alignment) {
    kel::rt::release(block, size, alignment);
}

void kel_release_text(kel_text* text) {
    if (text == nullptr || text->capacity == KEL_TEXT_ABSENT || text->capacity == 0) return;
    kel::rt::release(text->bytes, static_cast<size_t>(text->capacity), 1);
    text->capacity = 0;
}

// A fatal error here (a failed write) cannot unwind into C code: it ends the process.
void kel_write_stdout(const char* text, size_t length) {
    try {
        kel::rt::write_stdout(std::string_view(text, length));
    } catch (...) {
        kel::rt::abort_unwinding("kel_write_stdout");
    }
}

kel_error* kel_make_error(const char* message) {
    return kel::rt::make_error(message);
}
}
