#pragma once
// Letter case and white space of texts that may come from outside; only ASCII letters change
// case, so UTF-8 text passes through intact.
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

std::string upper_ascii(std::string_view text);
std::string lower_ascii(std::string_view text);

// Without the ASCII white space (" \t\r\n\f\v") at both ends.
std::string trim_ascii(std::string_view text);

// Without Unicode white space at both ends (no-break space, ideographic space, ...);
// bytes that are no valid UTF-8 are never taken for white space.
std::string_view trim_space(std::string_view text);

// The form's pair: trimmed, ASCII upper case, "BTCUSDC" when nothing is left.
std::string pair_text(std::string_view text);

// Control characters: C0 (line breaks and tab included), DEL, C1, and the Unicode line and
// paragraph separators. Text from outside that holds one could break a line in two.
bool has_control(std::string_view text);

// `text` as one line: control characters written as escapes ("\n", "\r", "\t", "\x1b",
// "\u0085", "\u2028") and bytes that are no valid UTF-8 as "\xff"; everything else, emoji
// included, stays byte for byte.
std::string escape_controls(std::string_view text);

// escape_controls(text) when that is at most `max_bytes` long; else as much of its start as
// leaves room for " … [N byte tagliati]", ending on a whole character or escape, where N
// counts the bytes of `text` left out. Never longer than `max_bytes` (a limit well above the
// marker's length), always valid UTF-8. Reads no more than `max_bytes` of `text`, so a
// message of megabytes costs no more than a short one.
std::string one_line(std::string_view text, std::size_t max_bytes);

}  // namespace velmora
