#pragma once
#include <string>
#include <string_view>

// Text that came from outside (addresses, keys, device names, values, a person's own command
// line), made safe to print on a terminal, so that a sender cannot move the cursor, retitle the
// window, clear the screen or forge lines of a report. Newline, tab and carriage return become
// \n, \t and \r; every other control character (C0, DEL and the C1 range U+0080..U+009F, which
// some terminals obey even inside UTF-8) and every byte that is not valid UTF-8 becomes \xNN,
// one escape per byte. A backslash is doubled, so that a backslash in the output always starts
// an escape made here and a name cannot pass for one. Everything else, whatever its script,
// passes unchanged.
//
// The one escaping function of the project: the OSC source names what it discovers with it and
// the host program writes its reports and error lines through it.
std::string QORSafeText(std::string_view text);
