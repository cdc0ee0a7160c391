#pragma once
// JSON helpers shared by every subsystem: which values count as true, and the
// text forms the program writes numbers and values in.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// Member order of a payload matters (case-insensitive key scans), so every reader uses this.
using Json = nlohmann::ordered_json;

// Deepest nesting of lists and objects the program takes from outside. Copying, comparing and
// printing a value recurse once per level: a deeper document would overflow a thread's stack.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// Parses a whole document that came from outside (a reply, a file). Throws
// std::runtime_error when it is no JSON (the reader's message, cut short) or is nested
// deeper than MAX_JSON_DEPTH.
Json parse_json(std::string_view text);

// False for null, false, numeric zero, "" , [] and {}; true otherwise.
bool json_truthy(const Json& v);

// Shortest text that reads back to the same double, ".0" after whole values,
// exponent form below 1e-4 and from 1e16 on ("1e-05", "1.5e+16"), "inf"/"nan".
std::string real_text(double v);

// Text form of a JSON value: strings as they are, integers in decimal digits, reals as
// real_text, "None"/"True"/"False", lists and objects in a Python-like literal form.
// Throws std::runtime_error for a value nested deeper than MAX_JSON_DEPTH.
std::string json_text(const Json& v);

// Fixed-point text with exactly `decimals` digits after the point, rounded to nearest.
std::string fixed_text(double v, int decimals);

// Reads a JSON value as a double: numbers as they are, decimal text parsed whole.
// Throws std::runtime_error naming `what` for anything else (null, bool, bad text).
double json_to_double(const Json& v, const std::string& what);

// Strict decimal number text (optional sign, digits with optional point, optional exponent).
bool parse_real_text(const std::string& text, double& out);

}  // namespace velmora
