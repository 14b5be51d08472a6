#pragma once
#include <string>
#include <string_view>

// Text that came from a device (names, values) may hold anything a sender put in it. Before it
// reaches a terminal, control characters are written as escapes (\n, \t, \r, \\ for a
// backslash, \xNN for the rest), so that a hostile name cannot move the cursor, clear the screen
// or forge lines of the report. That covers C0, DEL, the C1 controls (U+0080..U+009F, which
// some terminals obey even inside UTF-8) and bytes that are not valid UTF-8; every other
// character, whatever its script, passes unchanged.
std::string EscapeForTerminal(std::string_view text);
