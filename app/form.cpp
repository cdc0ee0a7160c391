#include "app/form.h"

#include "core/text.h"
#include "engine/trader_engine.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace velmora {

namespace {

// A real field's value, or why it has none.
struct RealRead {
    std::optional<double> value;
    Refusal why = Refusal::not_a_number;
};

RealRead read_real(const std::string& text) {
    const std::string t = trim_ascii(text);
    // Nothing left reads as "0".
    if (t.empty()) return {0.0};
    double v = 0.0;
    // "1e999" overflows to infinity, which the settings file cannot hold and no percentage means.
    if (!parse_real_text(t, v) || !std::isfinite(v)) return {};
    // "1e-400" underflows to 0: a stop-loss typed as a number would trade as none at all. Only a
    // text whose digits (before any exponent) are all zeros is a zero. The user did write a
    // number, so telling them to write one would not help.
    const std::string digits = t.substr(0, t.find_first_of("eE"));
    if (v == 0 && digits.find_first_of("123456789") != std::string::npos) return {std::nullopt, Refusal::too_small};
    return {v};
}

}  // namespace

std::optional<double> real_field_value(const std::string& text) { return read_real(text).value; }

double read_real_field(const std::string& text) { return real_field_value(text).value_or(0.0); }

long long read_int_field(const std::string& text) {
    std::string t = trim_ascii(text);
    if (t.empty()) return 0;
    size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (i == t.size()) return 0;
    for (size_t k = i; k < t.size(); ++k)
        if (!std::isdigit(static_cast<unsigned char>(t[k]))) return 0;
    long long v = 0;
    // A number too large for the port field counts as unreadable.
    auto res = std::from_chars(t.data() + i, t.data() + t.size(), v);
    if (res.ec != std::errc()) return 0;
    return t[0] == '-' ? -v : v;
}

Settings collect_settings(const FormValues& f) {
    Settings s;
    s.api_key = trim_ascii(f.api_key);
    s.api_secret = trim_ascii(f.api_secret);
    s.symbol = pair_text(f.symbol);
    s.sl_pct = read_real_field(f.sl_pct);
    s.tp_pct = read_real_field(f.tp_pct);
    s.leverage = read_real_field(f.leverage);
    s.margin_mode = f.margin_mode.empty() ? "isolated" : f.margin_mode;
    s.auto_borrow = f.auto_borrow;
    s.auto_repay = f.auto_repay;
    s.email_enabled = f.email_enabled;
    s.email_provider = f.email_provider.empty() ? "custom" : f.email_provider;
    s.smtp_host = trim_ascii(f.smtp_host);
    s.smtp_port = read_int_field(f.smtp_port);
    s.smtp_secure = f.smtp_secure;
    s.smtp_user = trim_ascii(f.smtp_user);
    s.smtp_pass = trim_ascii(f.smtp_pass);
    s.mail_to = trim_ascii(f.mail_to);
    return s;
}

namespace {

// The real fields a user may type into, as the form captions them.
struct PercentField {
    const char* caption;
    std::string FormValues::*text;
};
constexpr PercentField PERCENT_FIELDS[] = {
    {"Stop Loss %", &FormValues::sl_pct},
    {"Take Profit %", &FormValues::tp_pct},
    {"Safety %", &FormValues::leverage},
};
constexpr size_t STOP_LOSS = 0;

// Whether a Stop Loss % that reads `v` prices a stop. One setting serves both sides, so it must
// price a long's, which the fraction 1 puts at 0.
bool prices_a_stop(double v) { return _stop_loss_priced(_pct(Json(v)), true); }

// Whether the armed engine trades by this text of percentage `i`: one that reads, and for the
// stop-loss one that prices a stop, since the engine takes any other stop-loss for none.
bool armed_takes(size_t i, const std::string& text) {
    const auto v = real_field_value(text);
    return v && (i != STOP_LOSS || prices_a_stop(*v));
}

std::string stop_loss_named(const std::string& text) {
    return UnreadableNumber{PERCENT_FIELDS[STOP_LOSS].caption, text, 0.0}.named();
}

}  // namespace

std::vector<UnreadableNumber> unreadable_numbers(const FormValues& f) {
    std::vector<UnreadableNumber> out;
    for (const auto& field : PERCENT_FIELDS)
        if (const RealRead r = read_real(f.*field.text); !r.value)
            out.push_back({field.caption, f.*field.text, read_real_field(f.*field.text), r.why});
    return out;
}

std::vector<RefusedNumber> start_refusals(const FormValues& f) {
    std::vector<RefusedNumber> out;
    for (const auto& u : unreadable_numbers(f)) out.push_back({u.named(), u.why});
    const std::string& sl = f.*PERCENT_FIELDS[STOP_LOSS].text;
    // 0 is no stop-loss, which START may arm with.
    if (const auto v = real_field_value(sl); v && *v != 0 && !prices_a_stop(*v))
        out.push_back({stop_loss_named(sl), Refusal::no_stop_price});
    return out;
}

std::string HeldStopLoss::named() const {
    if (trim_ascii(text).empty()) return std::string(PERCENT_FIELDS[STOP_LOSS].caption) + " vuoto";
    return stop_loss_named(text);
}

std::optional<UnreadableNumber> EngineForm::write(std::string FormValues::*field, std::string text, Time now) {
    const std::string before = std::exchange(_live.*field, std::move(text));
    const std::string& typed = _live.*field;
    for (size_t i = 0; i < std::size(PERCENT_FIELDS); ++i) {
        if (PERCENT_FIELDS[i].text != field) continue;
        if (armed_takes(i, before) && now - _written_at[i] >= SETTLE_TIME) _settled[i] = before;
        _written_at[i] = now;
        if (i == STOP_LOSS && typed != before) _held_told = false;
        if (!_armed || armed_takes(i, typed)) break;
        _engine.*field = _settled[i];
        // A stop-loss held though it reads is named once it stood (held_stop_loss_due): "100"
        // passes through "1" and "10". A slip is said when the text stops reading, not at each
        // key that follows.
        if (real_field_value(typed) || !real_field_value(before)) return std::nullopt;
        return UnreadableNumber{PERCENT_FIELDS[i].caption, typed, read_real_field(_settled[i]), read_real(typed).why};
    }
    _engine.*field = typed;
    return std::nullopt;
}

void EngineForm::set_armed(bool armed) {
    _armed = armed;
    _engine = _live;
    for (size_t i = 0; i < std::size(PERCENT_FIELDS); ++i) _settled[i] = _live.*PERCENT_FIELDS[i].text;
    _held_told = false;
}

std::optional<HeldStopLoss> EngineForm::held_stop_loss_due(Time now) {
    const std::string& typed = _live.*PERCENT_FIELDS[STOP_LOSS].text;
    if (!_armed || _held_told || now - _written_at[STOP_LOSS] < SETTLE_TIME) return std::nullopt;
    // A text that does not read was named when it was typed.
    if (!real_field_value(typed) || armed_takes(STOP_LOSS, typed)) return std::nullopt;
    const bool no_stop_price = read_real_field(typed) != 0;
    const double kept = read_real_field(_settled[STOP_LOSS]);
    // Blank or 0 beside a stop-loss of 0 that START armed with changes nothing.
    if (kept <= 0 && !no_stop_price) return std::nullopt;
    _held_told = true;
    return HeldStopLoss{typed, kept, no_stop_price};
}

namespace {

// Strings as they are; numbers in their text form; anything else (only a hand-edited file
// holds it) in the program's general text form of a value.
std::string shown_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_float()) return real_text(v.get<double>());
    return json_text(v);
}

std::string text_member(const Json& s, const char* key, const char* missing) {
    auto it = s.find(key);
    return it == s.end() ? std::string(missing) : shown_text(*it);
}

bool bool_member(const Json& s, const char* key, bool missing) {
    auto it = s.find(key);
    return it == s.end() ? missing : json_truthy(*it);
}

}  // namespace

FormValues form_from_stored(const Json& s) {
    if (!s.is_object())
        throw std::runtime_error(std::string("stored settings are not a JSON object but ") + s.type_name());
    FormValues f;
    f.api_key = text_member(s, "api_key", "");
    f.api_secret = text_member(s, "api_secret", "");
    f.symbol = text_member(s, "symbol", "BTCUSDC");
    f.sl_pct = text_member(s, "sl_pct", "0.8");
    f.tp_pct = text_member(s, "tp_pct", "0");
    f.leverage = text_member(s, "leverage", "9");
    f.margin_mode = text_member(s, "margin_mode", "isolated");
    f.auto_borrow = bool_member(s, "auto_borrow", true);
    f.auto_repay = bool_member(s, "auto_repay", true);
    f.email_enabled = bool_member(s, "email_enabled", false);
    f.email_provider = text_member(s, "email_provider", "gmail");
    f.smtp_host = text_member(s, "smtp_host", "");
    f.smtp_port = text_member(s, "smtp_port", "");
    f.smtp_secure = bool_member(s, "smtp_secure", true);
    f.smtp_user = text_member(s, "smtp_user", "");
    f.smtp_pass = text_member(s, "smtp_pass", "");
    f.mail_to = text_member(s, "mail_to", "");
    return f;
}

}  // namespace velmora
