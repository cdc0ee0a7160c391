#include "engine/signal_payload.h"

#include "core/utf8.h"

#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace velmora {

namespace {

constexpr std::array<std::string_view, 4> time_keys = {"at", "timestamp_utc", "ts", "timestamp"};

// Unicode White_Space code points.
bool is_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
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

// json_text recurses into lists and objects, so depth is checked first, without recursing.
void require_printable(const Json& v) {
    if (!v.is_structured()) return;
    std::vector<std::pair<const Json*, size_t>> stack{{&v, 1}};
    while (!stack.empty()) {
        const auto [node, depth] = stack.back();
        stack.pop_back();
        if (!node->is_structured()) continue;
        if (depth > max_signal_value_depth) throw std::runtime_error("signal payload: value nested too deeply");
        for (const auto& child : *node) stack.emplace_back(&child, depth + 1);
    }
}

std::string text_of(const Json& v) {
    require_printable(v);
    return json_text(v);
}

const Json* member(const Json& obj, std::string_view key) {
    const auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

bool is_time_key(std::string_view lowered) {
    for (auto k : time_keys)
        if (lowered == k) return true;
    return false;
}

// Epoch seconds (milliseconds above 1e12) to a moment in the years 1..9999, rounded to the
// nearest microsecond (ties to even) from the fraction alone, so whole seconds stay exact.
std::optional<IsoDateTime> from_epoch_number(double v) {
    if (v > 1e12) v /= 1000.0;
    if (!(std::fabs(v) < 1e12)) return std::nullopt;  // also NaN; far beyond the years 1..9999
    double whole = 0.0;
    const double frac = std::modf(v, &whole);
    const auto micros = static_cast<long long>(whole) * 1'000'000LL + static_cast<long long>(std::nearbyint(frac * 1e6));
    const UtcTime t{std::chrono::microseconds(micros)};
    if (t < iso_min_utc || t >= iso_end_utc) return std::nullopt;
    return IsoDateTime{t, std::chrono::microseconds(0)};
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string_view trim_space(std::string_view text) {
    text.remove_prefix(leading_space(text));
    text.remove_suffix(trailing_space(text));
    return text;
}

std::optional<SignalFields> read_signal_fields(const Json& payload,
                                               const std::function<std::string()>& settings_symbol) {
    if (!payload.is_object()) return std::nullopt;
    SignalFields out;

    // Signal: "signal", else the first member whose key is "signal" in any letter case
    // (taken even when null; the scan stops there).
    const Json* signal = member(payload, "signal");
    if (signal == nullptr || signal->is_null()) {
        for (const auto& [key, value] : payload.items()) {
            if (lower_ascii(key) == "signal") {
                signal = &value;
                break;
            }
        }
    }
    out.signal = (signal == nullptr || signal->is_null()) ? "hold" : lower_ascii(trim_space(text_of(*signal)));

    // Time: the first truthy of the four keys, else the first member named like one of them
    // in any letter case, whatever its value, else the empty text.
    const Json* time = nullptr;
    for (auto key : time_keys) {
        const Json* v = member(payload, key);
        if (v != nullptr && json_truthy(*v)) {
            time = v;
            break;
        }
    }
    if (time == nullptr) {
        for (const auto& [key, value] : payload.items()) {
            if (is_time_key(lower_ascii(key))) {
                time = &value;
                break;
            }
        }
    }
    if (time != nullptr) {
        out.time_text = text_of(*time);  // checks the depth before the copy below recurses
        out.time_value = *time;
    } else {
        out.time_value = "";
    }

    // Pair: exact keys only, then the form's pair.
    const Json* pair = member(payload, "pair");
    if (pair == nullptr || !json_truthy(*pair)) pair = member(payload, "symbol");
    std::string pair_text;
    if (pair != nullptr && json_truthy(*pair)) {
        pair_text = text_of(*pair);
    } else {
        pair_text = settings_symbol ? settings_symbol() : std::string();
        if (pair_text.empty()) pair_text = "BTCUSDC";
    }
    out.pair = upper_ascii(trim_space(pair_text));
    return out;
}

std::optional<IsoDateTime> read_signal_time(const Json& time_value) {
    switch (time_value.type()) {
    case Json::value_t::boolean:
        return from_epoch_number(time_value.get<bool>() ? 1.0 : 0.0);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return from_epoch_number(time_value.get<double>());
    default:
        break;
    }
    if (time_value.is_structured()) return std::nullopt;  // their text form is never a date
    const std::string text(trim_space(json_text(time_value)));
    if (all_digits(text)) {
        double v = 0.0;
        const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
        if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
        return from_epoch_number(v);
    }
    std::string iso;
    iso.reserve(text.size());
    for (char c : text) {
        if (c == 'Z')
            iso += "+00:00";
        else
            iso += c;
    }
    return parse_iso8601(iso);
}

bool is_duplicate_time(const Json& last_signal_at, const std::string& time_text) {
    return json_truthy(last_signal_at) && text_of(last_signal_at) == time_text;
}

bool is_pre_arm(const std::optional<UtcTime>& armed_at, const IsoDateTime& signal_time) {
    return armed_at.has_value() && signal_time.instant() <= *armed_at;
}

}  // namespace velmora
