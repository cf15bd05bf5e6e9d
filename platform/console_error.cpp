#include "platform/console_error.h"

#include <cstdio>

#include "platform/system_text.h"

namespace {

uint32_t print_error_to(std::FILE* stream, uint32_t code, const char* text) {
    const char* system_text = system_error_text(code);
    // One call for both lines, so another thread's output cannot land
    // between them.
    std::fprintf(stream, "%s%s   ^ERROR: %u, %s", text != nullptr ? text : "", text != nullptr ? "\n" : "", code,
                 system_text != nullptr ? system_text : "(null)");
    return code;
}

}  // namespace

uint32_t print_error(uint32_t code, const char* text) {
    return print_error_to(stdout, code, text);
}

uint32_t print_error_stderr(uint32_t code, const char* text) {
    return print_error_to(stderr, code, text);
}
