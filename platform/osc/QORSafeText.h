#pragma once
#include <string>
#include <string_view>

// Text that came from the network (addresses, keys, names), made safe to print on a terminal:
// control characters (C0, DEL and the C1 range U+0080..U+009F) and bytes that are not valid
// UTF-8 are written as \xNN, one escape per byte, so that a sender cannot move the cursor,
// retitle the window or clear the screen. Everything else passes unchanged.
std::string QORSafeText(std::string_view text);
