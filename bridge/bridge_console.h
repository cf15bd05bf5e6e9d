// The bridge's console lines: one per event, "::" first, as the hub prints
// its own. Callable from any thread; a line is never torn by another.
#pragma once

// printf-style text of one line, without the leading ":: " and the line break.
void bridge_say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
