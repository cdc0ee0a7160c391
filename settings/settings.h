#pragma once
// The user's settings record: the form's 17 fields, in the order of the settings file.
// Plain data; copied freely between threads.
#include "core/json_util.h"

#include <string>

namespace velmora {

struct Settings {
    std::string api_key;
    std::string api_secret;
    std::string symbol = "BTCUSDC";
    double sl_pct = 0.8;
    double tp_pct = 0.0;
    double leverage = 9.0;  // a safety percentage taken off the exchange's borrowable amount
    std::string margin_mode = "isolated";
    bool auto_borrow = true;
    bool auto_repay = true;
    bool email_enabled = false;
    std::string email_provider = "gmail";
    std::string smtp_host;
    long long smtp_port = 0;
    bool smtp_secure = true;
    std::string smtp_user;
    std::string smtp_pass;
    std::string mail_to;

    bool operator==(const Settings&) const = default;
};

// The record as a JSON object: the 17 fields in record order, secrets as they are.
Json settings_to_json(const Settings& s);

}  // namespace velmora
