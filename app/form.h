#pragma once
// The settings form as plain values, and the rules that turn it into a Settings record and
// a stored record into it. No toolkit here: the window keeps the values in Tk variables and
// hands them over as a FormValues; any thread may call these.
#include "core/json_util.h"
#include "settings/settings.h"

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
// other text, infinite and not-a-number values included ("1e999", "inf", "nan").
std::optional<double> real_field_value(const std::string& text);
// The same with 0.0 for text that does not read.
double read_real_field(const std::string& text);
// An optional sign and decimal digits, read from the trimmed text; anything else is 0.
long long read_int_field(const std::string& text);

// The record the form stands for.
Settings collect_settings(const FormValues& form);

// A real field whose text is neither empty nor a number: a stop-loss typed "0,8" would
// otherwise trade as no stop-loss at all.
struct UnreadableNumber {
    const char* caption;  // the field as the user knows it, "Stop Loss %"
    std::string text;     // as typed
    double collected;     // what the record holds for it
    std::string named() const { return std::string(caption) + " '" + text + "'"; }  // Stop Loss % '0,8'
};
// The real fields (Stop Loss %, Take Profit %, Safety %) that do not read, in form order.
std::vector<UnreadableNumber> unreadable_numbers(const FormValues& form);

// What the form shows for a stored record: each member as its text form, the form's default
// for a missing member. Throws std::runtime_error when `stored` is not a JSON object.
FormValues form_from_stored(const Json& stored);

}  // namespace velmora
