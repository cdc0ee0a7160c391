/*
 * Turns a Settings record into a JSON object with one member per field, named after the field and
 * holding its value unchanged, so the secrets stay in the clear and sealing them is left to the
 * caller.
 */
#include "settings/settings.h"

namespace velmora {

Json settings_to_json(const Settings& s) {
    Json j = Json::object();
    j["api_key"] = s.api_key;
    j["api_secret"] = s.api_secret;
    j["symbol"] = s.symbol;
    j["sl_pct"] = s.sl_pct;
    j["tp_pct"] = s.tp_pct;
    j["leverage"] = s.leverage;
    j["margin_mode"] = s.margin_mode;
    j["auto_borrow"] = s.auto_borrow;
    j["auto_repay"] = s.auto_repay;
    j["email_enabled"] = s.email_enabled;
    j["email_provider"] = s.email_provider;
    j["smtp_host"] = s.smtp_host;
    j["smtp_port"] = s.smtp_port;
    j["smtp_secure"] = s.smtp_secure;
    j["smtp_user"] = s.smtp_user;
    j["smtp_pass"] = s.smtp_pass;
    j["mail_to"] = s.mail_to;
    return j;
}

}  // namespace velmora
