#include "engine/signal_payload.h"

#include "core/text.h"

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
