// The system's message text for an error code.
#pragma once

#include <cstdint>

// Text for `code` (a mapped socket code or an errno), ending with a line
// break, or nullptr when the system has none. The pointer stays valid until
// the thread's next call.
const char* system_error_text(uint32_t code);
