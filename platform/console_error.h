// The two-line error printout: the failed call, then its code and the
// system's text for it.
#pragma once

#include <cstdint>

// Prints "<text>\n" when `text` is given (an empty text still prints the
// line break), then "   ^ERROR: <code>, <system text>". The system text ends
// with its own line break; a code without one prints "(null)" and no line
// break. Returns `code`, so a caller can print and return in one step.
// Writes to standard output.
uint32_t print_error(uint32_t code, const char* text);
// The same printout on standard error (the buffer pool's report).
uint32_t print_error_stderr(uint32_t code, const char* text);
