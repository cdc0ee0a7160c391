/*
 * Turns JSON values into the program's text forms and reads JSON and number text from outside.
 * Outside documents go through parse_json, which first counts bracket depth over the raw text and
 * only then hands it to the library reader, so nothing past MAX_JSON_DEPTH levels is ever built.
 * json_text prints a value recursively: text_at carries the depth down, and literal quotes strings
 * only when they sit inside a list or object. json_to_double and parse_real_text accept numbers or
 * strict decimal text, and real_text gives the shortest round-trip form of a double.
 */
#include "core/json_util.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace velmora {

// discarded counts as false like null; binary, like lists and objects, is true only when it holds
// something.
bool json_truthy(const Json& v) {
    switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        return false;
    case Json::value_t::boolean:
        return v.get<bool>();
    case Json::value_t::number_integer:
        return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
        return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
        return v.get<double>() != 0.0;
    case Json::value_t::string:
        return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
        return !v.empty();
    }
    return false;
}

std::string real_text(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Shortest round-trip digits in scientific form, then laid out by the decimal exponent.
    char buf[64];
    // Without a precision, to_chars gives the shortest digits that read back to v; in scientific
    // form exactly one digit precedes any point, so the exponent alone fixes where the point goes.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::string sign;
    if (!sci.empty() && sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    const auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    const int exp = std::stoi(sci.substr(epos + 1));
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    // 12.5 gives "1.25e+01": digits "125", exp 1, decpt 2, so "12.5". 100.0 gives digits "1" and
    // decpt 3, padded to "100.0". 0.0001 gives decpt -3 and "0.0001".
    const int decpt = exp + 1;  // digits before the decimal point
    // Outside this window the exponent form is used: decpt -4 or lower (below 1e-4) or above 16
    // (1e16 and up). For example, 1e-05 has decpt -4 and prints as "1e-05".
    if (decpt > -4 && decpt <= 16) {
        std::string out;
        if (decpt <= 0) {
            out = "0." + std::string(static_cast<size_t>(-decpt), '0') + digits;
        } else if (static_cast<size_t>(decpt) >= digits.size()) {
            out = digits + std::string(static_cast<size_t>(decpt) - digits.size(), '0') + ".0";
        } else {
            out = digits.substr(0, static_cast<size_t>(decpt)) + "." + digits.substr(static_cast<size_t>(decpt));
        }
        return sign + out;
    }
    std::string out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ebuf[16];
    // The exponent gets a sign and at least two digits, so 1.5e16 ends in "e+16" and 1e-5 in
    // "e-05".
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return sign + out + ebuf;
}

namespace {

// Only the chosen quote character and backslash are escaped, and a newline becomes \n; other
// control characters pass through as they are.
std::string quoted(const std::string& s) {
    // Python picks single quotes unless the text holds one and no double quote.
    const bool use_double = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
    const char q = use_double ? '"' : '\'';
    std::string out(1, q);
    for (char c : s) {
        if (c == q || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    out += q;
    return out;
}

std::string text_at(const Json& v, std::size_t depth);

// Strings are quoted only on this path, that is, as list elements and object members; a top-level
// string is printed bare by text_at.
std::string literal(const Json& v, std::size_t depth) {
    if (v.is_string()) return quoted(v.get_ref<const std::string&>());
    return text_at(v, depth);
}

// `depth` counts the lists and objects around `v`, itself included.
std::string text_at(const Json& v, std::size_t depth) {
    // Only lists and objects are checked, so a scalar inside the deepest allowed list passes.
    // json_text starts at 1, so the top list counts itself.
    if (v.is_structured() && depth > MAX_JSON_DEPTH)
        throw std::runtime_error("value nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
    switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        return "None";
    case Json::value_t::boolean:
        return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
        return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float:
        return real_text(v.get<double>());
    case Json::value_t::string:
        return v.get<std::string>();
    // ["a", 1.0, null] prints as ['a', 1.0, None].
    case Json::value_t::array: {
        std::string out = "[";
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ", ";
            first = false;
            out += literal(e, depth + 1);
        }
        return out + "]";
    }
    case Json::value_t::object: {
        std::string out = "{";
        bool first = true;
        // Members keep the order of the ordered object, and keys are quoted like strings.
        for (const auto& [k, e] : v.items()) {
            if (!first) out += ", ";
            first = false;
            out += quoted(k) + ": " + literal(e, depth + 1);
        }
        return out + "}";
    }
    case Json::value_t::binary:
        // The bytes of a binary value are not printed, so every binary value gives the same text.
        return "b''";
    }
    return "";
}

// Exact for valid JSON; anything else the reader refuses on its own afterwards.
bool nested_deeper_than(std::string_view text, std::size_t limit) {
    // Depth counts open brackets outside string literals, and a closer at depth 0 is ignored
    // rather than going negative. With limit 1, "[[1]]" returns true at its second "[", while
    // ["[["] stays at depth 1 because the inner brackets lie inside a string.
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            // An escaped character, an escaped quote included, never ends the string.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// The reader quotes the token it stopped at, which may be a whole text of the document.
std::string short_reader_message(std::string_view text) {
    constexpr std::size_t max_len = 200;
    if (text.size() <= max_len) return std::string(text);
    std::size_t cut = max_len;
    // Never split a UTF-8 character.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "...";
}

}  // namespace

// Depth 1 counts the top value itself, as text_at expects.
std::string json_text(const Json& v) { return text_at(v, 1); }

Json parse_json(std::string_view text) {
    // The scan runs before the reader, so an over-deep document is refused before the reader
    // recurses into it.
    if (nested_deeper_than(text, MAX_JSON_DEPTH))
        throw std::runtime_error("JSON nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
    try {
        return Json::parse(text);
    } catch (const Json::exception& e) {
        // The library's own exception becomes a runtime_error whose text is at most 200 bytes plus
        // "...", so callers handle one exception type.
        throw std::runtime_error(short_reader_message(e.what()));
    }
}

std::string fixed_text(double v, int decimals) {
    char buf[512];
    // A negative `decimals` is taken by printf as if the precision were omitted, giving six
    // digits.
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

bool parse_real_text(const std::string& text, double& out) {
    // Accept only what a decimal literal may look like; no hex, no "inf", no trailing junk.
    size_t i = 0;
    const size_t n = text.size();
    // This walk checks only the shape, and conversion comes after. "+.5" and "5." pass because one
    // digit on either side of the point suffices, while "." and "1e" fail.
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    size_t int_digits = 0, frac_digits = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++int_digits;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return false;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    if (i != n) return false;
    const char* first = text.data();
    // from_chars does not take a leading "+", so it is skipped; a "-" is left for from_chars to
    // read.
    if (*first == '+') ++first;
    double value = 0.0;
    auto res = std::from_chars(first, text.data() + n, value);
    if (res.ec == std::errc::result_out_of_range) {
        // Overflow reads as infinity, underflow as zero, as a float() conversion would.
        value = std::strtod(text.c_str(), nullptr);
    } else if (res.ec != std::errc() || res.ptr != text.data() + n) {
        return false;
    }
    // out is written only on success, and every false return leaves it untouched.
    out = value;
    return true;
}

double json_to_double(const Json& v, const std::string& what) {
    // Integer and unsigned numbers are converted to double as well, not only reals.
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        double d = 0.0;
        std::string s = v.get<std::string>();
        // Surrounding white space is tolerated, as float() does.
        const auto b = s.find_first_not_of(" \t\r\n");
        const auto e = s.find_last_not_of(" \t\r\n");
        s = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
        if (parse_real_text(s, d)) return d;
        throw std::runtime_error(what + ": could not convert text to a number: '" + v.get<std::string>() + "'");
    }
    // null and booleans land here, named by the library's type name such as "null" or "boolean".
    throw std::runtime_error(what + ": expected a number, got " + std::string(v.type_name()));
}

}  // namespace velmora
