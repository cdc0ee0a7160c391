#include "core/text.h"

#include "core/utf8.h"

#include <algorithm>

namespace velmora {

namespace {

// Unicode White_Space code points.
bool is_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// True when s[pos, pos+len) is exactly one valid UTF-8 character.
bool decode_exact(std::string_view s, size_t pos, size_t len, char32_t& cp) { return utf8_decode(s, pos, cp) == len; }

// Bytes of white space at the start of `s`.
size_t leading_space(std::string_view s) {
    size_t pos = 0;
    while (pos < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[pos]);
        const size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
        char32_t cp = 0;
        if (!decode_exact(s, pos, len, cp) || !is_space(cp)) break;
        pos += len;
    }
    return pos;
}

// Bytes of white space at the end of `s`.
size_t trailing_space(std::string_view s) {
    size_t end = s.size();
    while (end > 0) {
        // Step back over continuation bytes to the character's first byte (at most three).
        size_t start = end - 1;
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        char32_t cp = 0;
        if (!decode_exact(s, start, end - start, cp) || !is_space(cp)) break;
        end = start;
    }
    return s.size() - end;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029; }

void append_hex(std::string& out, const char* prefix, unsigned value, int digits) {
    static const char* hex = "0123456789abcdef";
    out += prefix;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
}

// Appends the one-line form of the character at `pos` (itself, or its escape); returns how
// many bytes of `text` it stood for.
size_t append_escaped(std::string& out, std::string_view text, size_t pos) {
    char32_t cp = 0;
    const size_t len = utf8_decode(text, pos, cp);
    if (len == 0) {
        append_hex(out, "\\x", static_cast<unsigned char>(text[pos]), 2);
        return 1;
    }
    if (!is_control(cp))
        out.append(text.substr(pos, len));
    else if (cp == '\n')
        out += "\\n";
    else if (cp == '\r')
        out += "\\r";
    else if (cp == '\t')
        out += "\\t";
    else if (cp < 0x80)
        append_hex(out, "\\x", static_cast<unsigned>(cp), 2);
    else
        append_hex(out, "\\u", static_cast<unsigned>(cp), 4);
    return len;
}

std::string cut_marker(size_t left_out) { return " … [" + std::to_string(left_out) + " byte tagliati]"; }

}  // namespace

std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string trim_ascii(std::string_view text) {
    while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::string_view trim_space(std::string_view text) {
    text.remove_prefix(leading_space(text));
    text.remove_suffix(trailing_space(text));
    return text;
}

std::string pair_text(std::string_view text) {
    std::string out = upper_ascii(trim_space(text));
    return out.empty() ? std::string("BTCUSDC") : out;
}

bool has_control(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        char32_t cp = 0;
        const size_t len = utf8_decode(text, pos, cp);
        if (len > 0 && is_control(cp)) return true;
        pos += len > 0 ? len : 1;
    }
    return false;
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) pos += append_escaped(out, text, pos);
    return out;
}

std::string one_line(std::string_view text, std::size_t max_bytes) {
    // Room for the longest marker this text can need, so the cut is found in one pass.
    const size_t marker_room = cut_marker(text.size()).size();
    const size_t keep_max = max_bytes > marker_room ? max_bytes - marker_room : 0;
    std::string out;
    out.reserve(std::min(text.size(), max_bytes) + 8);
    size_t pos = 0;
    size_t kept_pos = 0;  // the longest start that fits beside the marker: its end in `text`
    size_t kept_size = 0;  // and in `out`
    while (pos < text.size() && out.size() <= max_bytes) {
        pos += append_escaped(out, text, pos);
        if (out.size() <= keep_max) {
            kept_pos = pos;
            kept_size = out.size();
        }
    }
    if (pos == text.size() && out.size() <= max_bytes) return out;
    out.resize(kept_size);
    out += cut_marker(text.size() - kept_pos);
    return out;
}

}  // namespace velmora
