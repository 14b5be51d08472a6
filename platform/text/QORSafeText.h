#pragma once
#include <optional>
#include <string>
#include <string_view>

// Text that came from outside (addresses, keys, device names, values, a person's own command
// line), made safe to print on a terminal, so that a sender cannot move the cursor, retitle the
// window, clear the screen, reorder what a line seems to say or forge lines of a report.
//
// The escaping is injective, so that two different texts never look alike:
//   - a backslash is doubled, so a backslash shown always starts an escape made here;
//   - a byte that is not part of valid UTF-8 becomes \xNN (two lowercase hex digits);
//   - C0 controls (newline and tab too), DEL, C1 controls, the bidirectional controls
//     (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069), the zero-width characters
//     (U+200B..U+200D, U+2060, U+FEFF) and the line and paragraph separators (U+2028,
//     U+2029) become \u{N}, N the code point in lowercase hex without leading zeros.
// Everything else, whatever its script, passes unchanged.
//
// The one escaping function of the project: the OSC source names what it discovers with it and
// the host program writes its reports and error lines through it.
std::string QORSafeText(std::string_view text);

// The inverse, for a name a person typed back in the escaped form: nullopt when text holds a
// backslash that does not start one of the escapes above. QORUnescapeText(QORSafeText(t)) is t.
std::optional<std::string> QORUnescapeText(std::string_view text);

// True when text is already what QORSafeText makes of some text (nothing to escape in it, and
// every backslash starts an escape), so that printing it as it stands is safe and reads back.
bool QORIsSafeText(std::string_view text);
