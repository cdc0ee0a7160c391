#pragma once
// The settings form as plain values, and the rules that turn it into a Settings record and
// a stored record into it. No toolkit here: the window keeps the values in Tk variables and
// hands them over as a FormValues; any thread may call these.
#include "core/json_util.h"
#include "settings/settings.h"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// The 17 form variables: texts as typed (numbers too), check buttons as booleans. The
// member initialisers are the form's values before the stored settings are filled in.
struct FormValues {
    std::string api_key;
    std::string api_secret;
    std::string symbol;
    std::string sl_pct;
    std::string tp_pct;
    std::string leverage;
    std::string margin_mode = "isolated";
    bool auto_borrow = true;
    bool auto_repay = true;
    bool email_enabled = false;
    std::string email_provider = "gmail";
    std::string smtp_host;
    std::string smtp_port;
    bool smtp_secure = true;
    std::string smtp_user;
    std::string smtp_pass;
    std::string mail_to;

    bool operator==(const FormValues&) const = default;
};

// A finite decimal number read whole from the trimmed text ("" reads as 0); nothing for any
// other text, infinite and not-a-number values included ("1e999", "inf", "nan"), nor for one
// that is no zero but reads as 0 ("1e-400").
std::optional<double> real_field_value(const std::string& text);
// The same with 0.0 for text that does not read.
double read_real_field(const std::string& text);
// An optional sign and decimal digits, read from the trimmed text; anything else is 0.
long long read_int_field(const std::string& text);

// The record the form stands for.
Settings collect_settings(const FormValues& form);

// Why a number does not count: no number at all ("0,8"), one with a digit other than 0 too
// small to read as anything but 0 ("1e-400"), or a Stop Loss % that gives no stop price.
enum class Refusal { not_a_number, too_small, no_stop_price };

// A real field whose text is neither empty nor a number it can hold: a stop-loss typed "0,8"
// would otherwise trade as no stop-loss at all.
struct UnreadableNumber {
    const char* caption;                  // the field as the user knows it, "Stop Loss %"
    std::string text;                     // as typed
    double collected;                     // what the record holds for it
    Refusal why = Refusal::not_a_number;  // or too_small
    std::string named() const { return std::string(caption) + " '" + text + "'"; }  // Stop Loss % '0,8'
};
// The real fields (Stop Loss %, Take Profit %, Safety %) that do not read, in form order.
std::vector<UnreadableNumber> unreadable_numbers(const FormValues& form);

// A number START refuses, and why.
struct RefusedNumber {
    std::string named;  // Stop Loss % '100'
    Refusal why;
};
// What START refuses, in this order: the real fields that do not read, then a Stop Loss % that
// gives no stop price (below 0, or by the settings' percentage rule a fraction of 1 or more:
// "100", "1e5"). The engine would trade by either as if no stop-loss were set.
std::vector<RefusedNumber> start_refusals(const FormValues& form);

// An armed Stop Loss % that the engine does not take though it reads: blank or 0, or one that
// gives no stop price. The engine keeps `kept` instead.
struct HeldStopLoss {
    std::string text;  // as typed
    double kept;
    bool no_stop_price;         // rather than blank or 0, which leaving the stop-loss off would be
    std::string named() const;  // Stop Loss % vuoto, Stop Loss % '0', Stop Loss % '100'
};

// The form as the engine reads it. While trading is armed, a Stop Loss %, Take Profit % or
// Safety % whose text neither is empty nor reads keeps, for the engine, the last text that
// read: "0,8" typed over 0.8 would otherwise open the next position with no stop-loss.
// Tk writes the field at every keystroke, so typing "0,8" passes through "" and "0"; a text
// counts as read only once it stood for SETTLE_TIME (or was there when START armed), else the
// slip would fall back to the "0" on the way. START arms only when every number reads.
// A cleared or zero Stop Loss % would turn the stop-loss off just as silently, and so would one
// that gives no stop price ("100", "-5"): while armed they are held too, and only a stop-loss
// that prices a stop ever counts as read; leaving the stop-loss off takes STOP and START. A
// stop-loss of 0 that START armed with is the user's own choice.
class EngineForm {
public:
    using Time = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::seconds SETTLE_TIME{2};

    // The UI's new value of a field at `now`. For an armed percentage that stops reading with
    // this write, the field as it is to be named in the log ("Stop Loss % '0,8'") and the
    // value the engine keeps; nothing for any other write, so the user is told once per slip.
    std::optional<UnreadableNumber> write(std::string FormValues::*field, std::string text, Time now);
    void write(bool FormValues::*field, bool value) { _live.*field = _engine.*field = value; }
    // Arms or disarms the rule; either way the engine takes the form as it stands.
    void set_armed(bool armed);
    // Once an armed Stop Loss % held though it reads has stood SETTLE_TIME at `now`: that
    // field, once per text. A blank or 0 one only while the engine keeps a stop-loss above 0.
    // No write comes while a cleared field just stands, so the window asks at each refresh.
    std::optional<HeldStopLoss> held_stop_loss_due(Time now);

    const FormValues& engine() const { return _engine; }
    const FormValues& live() const { return _live; }

private:
    FormValues _live;    // as the user left it
    FormValues _engine;  // as the engine trades by it
    bool _armed = false;
    std::array<std::string, 3> _settled;  // per percentage: the last text that read and stood
    std::array<Time, 3> _written_at{};    // per percentage: when its live text was written
    bool _held_told = false;              // the live Stop Loss % was named as held
};

// What the form shows for a stored record: each member as its text form, the form's default
// for a missing member. Throws std::runtime_error when `stored` is not a JSON object.
FormValues form_from_stored(const Json& stored);

}  // namespace velmora
